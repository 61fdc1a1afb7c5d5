#pragma once
// The small helpers the speaker steps of imports and retranscriptions share:
// the stop bridge, the degraded event, the usage report. (What the user did
// to a meeting's speakers is carried over by speakers/user_edits.)
//
// The job's worker thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "imports/services.hpp"

namespace corvane::jobs {
class WorkerControl;
}

namespace corvane::imports {

// Sets `work` (and first `cancel_seen` or `pause_seen`) once the kind's
// cancel or pause flag is set, so that a speaker identification that cannot
// stop at a pause point stops early. Polls every 50 ms on a thread of its own
// until stopped; stopping before a request leaves all three flags clear.
class StopBridge {
 public:
  StopBridge(std::shared_ptr<jobs::WorkerControl> workers, bool import_kind, std::shared_ptr<std::atomic<bool>> work);
  ~StopBridge();  // stops and joins
  void stop();
  bool cancel_seen() const { return cancel_seen_.load(); }
  bool pause_seen() const { return pause_seen_.load(); }

 private:
  std::atomic<bool> cancel_seen_{false};
  std::atomic<bool> pause_seen_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// "diarization-degraded" {meetingId, reason} through the service, or here
// when the service is not in this run.
void emit_diarization_degraded(const ImportServices& services, const std::string& meeting_id,
                               const std::string& reason);

// One usage report per speaker step (the first finish wins).
class DiarizationReport {
 public:
  DiarizationReport(const ImportServices& services, DiarizationUsage::Source source, DiarizationUsage::Attempt attempt)
      : services_(services) {
    usage_.source = source;
    usage_.attempt = attempt;
  }
  void finish(DiarizationUsage::Status status, std::string reason, std::optional<std::uint64_t> speakers = {},
              std::optional<std::uint64_t> rows = {});
  // The usage of a diarization that returned (speaker count and embedding loss decide).
  void finish_with(const DiarizeSummary& s);

 private:
  const ImportServices& services_;
  DiarizationUsage usage_;
  bool sent_ = false;
};

}  // namespace corvane::imports
