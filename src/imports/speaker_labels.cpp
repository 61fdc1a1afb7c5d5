/*
 * Relays a job's cancel or pause request to a speaker identification run, and reports how such a
 * run turned out. A polling thread turns either request into the run's single stop flag and
 * remembers which one it was. Reports go out through callbacks that may be unset, and a usage
 * report is sent at most once.
 */
#include "imports/speaker_labels.hpp"

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::imports {

namespace {
constexpr auto kBridgePoll = std::chrono::milliseconds(50);
}  // namespace

// ---------------------------------------------------------------- stop bridge

StopBridge::StopBridge(std::shared_ptr<jobs::WorkerControl> workers, bool import_kind,
                       std::shared_ptr<std::atomic<bool>> work) {
  // The lambda owns both shared pointers, so the reference `f` and the stop flag stay valid until
  // the thread ends.
  thread_ = std::thread([this, workers = std::move(workers), import_kind, work = std::move(work)] {
    const auto& f = workers->of(import_kind ? jobs::JobKind::Import : jobs::JobKind::Retranscription);
    while (!quit_.load()) {
      // Cancel is tested first: with both flags set, only `cancel_seen_` is recorded.
      if (f.cancel_requested.load()) {
        cancel_seen_.store(true);
        work->store(true);
        return;
      }
      if (f.pause_requested.load()) {
        pause_seen_.store(true);
        work->store(true);
        return;
      }
      // Someone else set the stop flag: the thread ends with neither seen flag set.
      if (work->load()) return;
      std::this_thread::sleep_for(kBridgePoll);
    }
  });
}

StopBridge::~StopBridge() { stop(); }

void StopBridge::stop() {
  // The join can take about one poll interval; a repeated call finds nothing to join.
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- reports

void emit_diarization_degraded(const ImportServices& services, const std::string& meeting_id,
                               const std::string& reason) {
  if (services.speakers.emit_degraded) {
    services.speakers.emit_degraded(meeting_id, reason);
    return;
  }
  if (services.events) services.events->emit("diarization-degraded", {{"meetingId", meeting_id}, {"reason", reason}});
}

void DiarizationReport::finish(DiarizationUsage::Status status, std::string reason,
                               std::optional<std::uint64_t> speakers, std::optional<std::uint64_t> rows) {
  if (sent_) return;
  sent_ = true;
  usage_.status = status;
  usage_.reason = std::move(reason);
  usage_.speaker_count = speakers;
  usage_.assigned_rows = rows;
  if (services_.track_diarization) services_.track_diarization(usage_);
}

void DiarizationReport::finish_with(const DiarizeSummary& s) {
  using S = DiarizationUsage::Status;
  if (s.speaker_count > 0) {
    // 3 rejected of 10 gives 0.3, a loss; 2 of 10 is exactly the limit and still counts as
    // success. A zero total skips the division.
    const bool loss = s.total_embeddings > 0 &&
                      static_cast<double>(s.rejected_embeddings) / static_cast<double>(s.total_embeddings) > 0.2;
    finish(loss ? S::Degraded : S::Success, loss ? "partial_embedding_loss" : "completed", s.speaker_count,
           s.assigned_rows);
    return;
  }
  if (s.artifact_present) {
    finish(S::Degraded, "no_speakers_found", s.speaker_count, s.assigned_rows);
    return;
  }
  finish(S::Success, "completed", s.speaker_count, s.assigned_rows);
}

}  // namespace corvane::imports
