#pragma once
// Speakers across an import or a retranscription: the names the user gave
// to a meeting's speakers, kept through a retranscription that rebuilds the
// speaker roster (snapshot before, re-match by voice after), and the small
// helpers both jobs' speaker steps share (the stop bridge, the degraded
// event, the usage report).
//
// Blocking database work; the job's worker thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "imports/services.hpp"

namespace corvane::database {
class Pool;
}
namespace corvane::jobs {
class WorkerControl;
}

namespace corvane::imports {

// One speaker whose label the user set, as it was before the transcript changed.
struct UserSpeakerLabel {
  std::int64_t id = 0;
  std::string label;
  std::int64_t display_order = 0;
  std::optional<std::vector<float>> embedding;
};

// The meeting's speakers that carry a label of the user's (not "Speaker N")
// and at least one transcript row. A failure is logged and reads as empty.
std::vector<UserSpeakerLabel> snapshot_user_speaker_labels(const std::shared_ptr<database::Pool>& pool,
                                                           const std::string& meeting_id);

struct RemapCounts {
  std::uint64_t restored = 0;
  std::uint64_t dropped = 0;
};
// Gives each snapshot label to the new speaker whose voice matches it best
// (each new speaker at most once, the most similar claim first), in one
// transaction. A label counts as restored only when its row really changed.
// Never fails: database problems drop the whole snapshot (logged).
RemapCounts remap_speaker_labels(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                                 const std::vector<UserSpeakerLabel>& snapshot, bool diarization_enabled);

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
