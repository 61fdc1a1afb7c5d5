/*
 * Runs the diarization of one stored meeting as a background job. The factory looks up the
 * recording folder and builds the runner; run() then checks that service, storage and database are
 * available, claims the meeting and hands a request to the service, whose progress comes back
 * through job_stage_of. Pausing goes through the flags of PauseGate, which belong to the process
 * and not to a single job. Once the tracker exists, each return from run() is preceded by a finish
 * event. If no transcript rows were assigned, the job stays a little longer to apply the stored
 * result to rows that arrive late.
 */
#include "speakers/job.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "database/repositories/meeting.hpp"
#include "speakers/commands.hpp"
#include "speakers/engine_run.hpp"
#include "speakers/persist.hpp"
#include "speakers/runs.hpp"
#include "speakers/service_impl.hpp"

namespace corvane::speakers {

namespace {

constexpr const char* kLog = "app_lib::jobs::diarization_job";
constexpr const char* kCommandsLog = "app_lib::jobs::commands";
constexpr int kRowPolls = 10;
constexpr auto kRowPollInterval = std::chrono::seconds(2);
constexpr auto kParkPoll = std::chrono::milliseconds(100);

// Holds the service weakly, so a queued job does not keep it alive; run() locks it for the length
// of the run.
class DiarizationJob final : public jobs::JobRunner {
 public:
  DiarizationJob(std::weak_ptr<SpeakerService> service, jobs::DiarizationRequest request, std::filesystem::path folder)
      : service_(std::move(service)), request_(std::move(request)), folder_(std::move(folder)) {}

  jobs::JobKind kind() const override { return jobs::JobKind::Diarization; }
  jobs::ResourceClass resource_class() const override { return jobs::ResourceClass::None; }
  jobs::JobSnapshot initial_snapshot() const override {
    jobs::JobSnapshot s;
    s.kind = jobs::JobKind::Diarization;
    s.state = jobs::JobState::Queued;
    s.resource_class = jobs::ResourceClass::None;
    s.display_title = "Identifying speakers";
    s.provider = "local";
    s.model = "pyannote community-1";
    s.meeting_id = request_.meeting_id;
    s.stage = "queued";
    s.progress = 0.0f;
    s.created_at = jobs::now_utc();
    s.is_retryable = true;
    s.origin = request_.origin;
    s.requested_speaker_count = request_.requested_speaker_count;
    return s;
  }
  bool is_retryable() const override { return true; }
  // Only raises the flag and returns. The engine notices it at its next checkpoint, so a caller
  // that needs the engine idle must follow up with wait_until_parked.
  void request_pause() override { PauseGate::flags().pause_requested.store(true); }
  void request_resume() override { PauseGate::flags().pause_requested.store(false); }
  bool is_pausable() const override { return true; }
  // Polls the gate until a run is parked or no run is in progress; both mean the engine is not
  // working. The flags are read before the deadline, so a zero timeout still gets one look, and
  // the 100 ms sleep means a timeout can be reported slightly late.
  Status wait_until_parked(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (PauseGate::is_parked() || !PauseGate::flags().in_progress.load()) return ok_status();
      if (std::chrono::steady_clock::now() >= deadline) return Error::timed_out("timed out waiting for diarization to park");
      std::this_thread::sleep_for(kParkPoll);
    }
  }
  std::optional<std::string> dedup_meeting_id() const override { return request_.meeting_id; }

  jobs::JobRunResult run(jobs::CancelToken token, jobs::ProgressSender progress) override {
    // Whatever way the run ends, the pause request goes and the job stops counting.
    struct Marks {
      // From here on wait_until_parked has to see the run park or end; before this it returns at
      // once.
      Marks() { PauseGate::flags().in_progress.store(true); }
      ~Marks() {
        // A request left standing would make the next pausable run wait at its first checkpoint
        // until someone asked for a resume.
        PauseGate::flags().pause_requested.store(false);
        PauseGate::flags().in_progress.store(false);
      }
    } marks;
    ActiveRun active;
    // The strong reference is held until run() returns, because the tracker and `s` below refer
    // into the service.
    auto svc = service_.lock();
    if (!svc) return jobs::RunFailed{"the speaker diarization service has shut down"};
    auto& s = svc->impl();
    Tracker tracker{s, jobs::to_string(request_.attempt), request_.requested_speaker_count};
    // Tested before the meeting is claimed, so a deferred job leaves no claim behind. The event
    // says cancelled/deferred, while the manager gets a failure whose text asks for a retry.
    if (ExclusiveStorageOp::in_progress.load()) {
      tracker.finish({}, {}, "cancelled", "deferred");
      return jobs::RunFailed{"a recordings transfer is in progress; retry diarization after it finishes"};
    }
    auto pool = s.pool();
    if (!pool) {
      CV_WARN(kLog, "DiarizationJob::run: AppState not yet managed; failing job gracefully.");
      tracker.finish({}, {}, "failed", kDegradedFailed);
      return jobs::RunFailed{"AppState not yet managed; diarization job failed"};
    }
    if (s.deps.app_data_dir.empty()) {
      tracker.finish({}, {}, "failed", kDegradedFailed);
      return jobs::RunFailed{"app data dir unavailable: no app data folder"};
    }
    auto flag = RunRegistry::instance().claim(request_.meeting_id);
    if (!flag) {
      tracker.finish({}, {}, "failed", kDegradedFailed);
      return jobs::RunFailed{flag.error().message};
    }
    // The claim is given back by the guard inside run_claimed. A return added between the claim
    // and that call would leave the meeting claimed.
    const CancelFlag cancel = *flag;
    Result<BatchDiarizationOutcome> outcome = Error::failed("");
    // A fault inside the diarization ends the job failed with what crashed;
    // the claim on the meeting goes with the unwinding run.
    try {
      outcome = run_claimed(*svc, token, progress, cancel);
    } catch (const std::exception& e) {
      tracker.finish({}, {}, "failed", kDegradedFailed);
      return jobs::RunFailed{std::string("Diarization crashed unexpectedly: ") + e.what()};
    } catch (...) {
      tracker.finish({}, {}, "failed", kDegradedFailed);
      return jobs::RunFailed{"Diarization crashed unexpectedly: unknown error"};
    }
    // A cancelled run also comes back as an error, so the job's token is asked first; without
    // that, a user's cancel would be shown as a failure.
    if (!outcome) {
      if (token.cancelled()) {
        tracker.finish({}, {}, "cancelled", "cancelled");
        return jobs::RunCancelled{};
      }
      tracker.finish({}, {}, "failed", kDegradedFailed);
      return jobs::RunFailed{classify_diarization_failure(outcome.error().message)};
    }
    // A cancel that arrives after the result was persisted is too late to undo anything, so such a
    // run goes on to be reported as completed.
    if (token.cancelled() && !outcome->persisted) {
      tracker.finish({}, {}, "cancelled", "cancelled");
      return jobs::RunCancelled{};
    }
    s.report_degradation(request_.meeting_id, *outcome);
    const auto reason = degradation_reason(outcome->speaker_count, outcome->rejected_embeddings,
                                           outcome->total_embeddings, outcome->artifact_present);
    // A degraded run still completes for the job manager; the difference shows in the event and in
    // the report above.
    tracker.finish(outcome->speaker_count, outcome->assigned_rows, reason ? "degraded" : "success",
                   reason ? *reason : "completed");
    // The event has already gone out, so the polling does not delay it. The counts returned below
    // stay those of the run, even if rows are attributed during the wait.
    if (outcome->assigned_rows == 0) wait_for_rows(*svc, *pool, token);
    return jobs::RunCompleted{jobs::DiarizationOutcome{request_.meeting_id, request_.requested_speaker_count,
                                                       outcome->speaker_count, outcome->assigned_rows}};
  }

 private:
  // The run under the meeting's claim, which goes however the run ends.
  Result<BatchDiarizationOutcome> run_claimed(SpeakerService& svc, const jobs::CancelToken& token,
                                              const jobs::ProgressSender& progress, const CancelFlag& cancel) {
    // Declared before the bridge so that it is destroyed after it: the cancel callback is removed
    // first, then the claim goes.
    ClaimGuard claim(request_.meeting_id, cancel);
    // The job's cancellation reaches the run through the claim's flag.
    const auto bridge = token.on_cancel([cancel] { cancel->store(true); });
    struct Unbridge {
      const jobs::CancelToken& token;
      std::uint64_t id;
      ~Unbridge() { token.remove_callback(id); }
    } unbridge{token, bridge};
    DiarizeRequest req;
    req.meeting_id = request_.meeting_id;
    req.meeting_folder = folder_;
    req.requested_speaker_count = request_.requested_speaker_count;
    req.cancel = cancel;
    req.pausable = true;
    req.progress = [progress](DiarizationProgress p) {
      const auto st = job_stage_of(p);
      progress.offer(st.stage, st.progress, std::string(st.message));
    };
    return svc.run_batch_diarization(std::move(req));
  }

  // Sends the finish event at most once per run; `sent` turns later calls into no-ops, and without
  // a track_event hook nothing is sent.
  struct Tracker {
    SpeakerService::Impl& s;
    std::string_view attempt;
    std::optional<std::uint64_t> requested;
    bool sent = false;
    void finish(std::optional<std::uint64_t> speakers, std::optional<std::uint64_t> rows, const std::string& status,
                const std::string& reason) {
      if (sent || !s.deps.track_event) return;
      sent = true;
      // The underproduced field compares found with requested speakers: 3 found for 4 requested
      // gives "true", 4 for 4 gives "false", and a missing count on either side gives "unknown".
      s.deps.track_event("speaker_diarization_session_finished",
                         {{"feature_area", "speaker_diarization"},
                          {"lifecycle_stage", "execution"},
                          {"source", "recording"},
                          {"attempt", std::string(attempt)},
                          {"status", status},
                          {"reason", reason},
                          {"speaker_count_bucket", speaker_count_bucket(speakers)},
                          {"requested_speaker_count_bucket", speaker_count_bucket(requested)},
                          {"requested_speaker_count_underproduced",
                           speakers && requested ? (*speakers < *requested ? "true" : "false") : "unknown"},
                          {"assigned_segment_count_bucket", segment_count_bucket(rows)}});
    }
  };

  // The meeting's rows may be written only after the run: re-apply the
  // artifact once they are there (best effort, about 20 s at most).
  void wait_for_rows(SpeakerService& svc, const PoolPtr& pool, const jobs::CancelToken& token) {
    const auto& id = request_.meeting_id;
    // The first load happens at once and a 2 s wait follows each empty one, so ten polls make up
    // the 20 s. The first non-empty load gets a single attempt at attribution, and the polling
    // ends whether or not that succeeds.
    for (int attempt = 0; attempt < kRowPolls; ++attempt) {
      if (token.cancelled()) return;
      auto rows = load_transcript_rows(pool, id, false);
      if (!rows) {
        CV_WARN(kLog, "[diarization-reattribute] row poll load failed for {}; giving up: {}", id, rows.error().message);
        return;
      }
      if (!rows->empty()) {
        auto r = svc.reattribute_from_artifact_file(id, folder_);
        if (r)
          CV_INFO(kLog, "[diarization-reattribute] post-run reattribute for {}: artifact_present={} rows_updated={} attributed={}/{}",
                  id, r->artifact_present, r->rows_updated, r->attributed, r->total);
        else
          CV_WARN(kLog, "[diarization-reattribute] post-run reattribute failed for {} (transcript stands; api_save_transcript stays as safety net): {}",
                  id, r.error().message);
        return;
      }
      if (token.wait_for(kRowPollInterval)) return;
    }
  }

  std::weak_ptr<SpeakerService> service_;
  jobs::DiarizationRequest request_;
  std::filesystem::path folder_;
};

}  // namespace

// Maps the service's stages onto one rising percentage: decode 2, segment 4, engine 4 to 95, align
// 96, persist 98. A changed number has to keep that order, or the bar would jump back.
JobStage job_stage_of(const DiarizationProgress& p) {
  switch (p.kind) {
    case ProgressKind::Segment: return {"segment", "Finding speech segments", 4.0f};
    case ProgressKind::Align: return {"align", "Aligning transcript", 96.0f};
    case ProgressKind::Persist: return {"persist", "Saving speakers", 98.0f};
    case ProgressKind::Engine: {
      const float pct = static_cast<float>(std::min<std::uint8_t>(p.percent, 100));
      // Engine percent 0 to 70 is stretched over 4 to 80 and the rest over 80 to 95. For example
      // 35 gives 35 / 70 * 76 + 4 = 42, and 85 gives 15 / 30 * 15 + 80 = 87.5; at 70 both formulas
      // give 80, so the stages join without a step.
      if (pct < 70.0f) return {"embed", "Analyzing speaker voices", pct / 70.0f * 76.0f + 4.0f};
      return {"cluster", "Grouping speakers", (pct - 70.0f) / 30.0f * 15.0f + 80.0f};
    }
    case ProgressKind::Decode: break;
  }
  return {"decode", "Decoding audio", 2.0f};
}

// The folder is resolved when the runner is built, so a meeting without one is refused before any
// job runs. The weak capture lets the factory outlive the service, in which case it answers
// Unavailable.
jobs::DiarizationRunnerFactory make_diarization_job_factory(std::weak_ptr<SpeakerService> service) {
  return [service](const jobs::DiarizationRequest& request) -> Result<std::shared_ptr<jobs::JobRunner>> {
    auto svc = service.lock();
    if (!svc) return Error::unavailable("AppState unavailable; cannot resolve meeting folder");
    auto pool = svc->impl().pool();
    if (!pool) return Error::unavailable("AppState unavailable; cannot resolve meeting folder");
    auto stored = database::meetings::fetch_meeting_folder_path(*pool, request.meeting_id);
    // Two levels are told apart here: the outer result is the lookup itself, whose error is logged
    // in redacted form, and the inner optional is the path, which may be absent for a meeting.
    if (!stored) {
      CV_WARN(kCommandsLog, "jobs_submit_diarization: folder lookup failed for {}: {}", request.meeting_id,
              redact_for_log(stored.error().text()));
      return Error::failed("Couldn't load this meeting's recording. Please try again.");
    }
    if (!*stored) return Error::not_found("Recording folder missing for this meeting");
    return std::shared_ptr<jobs::JobRunner>(
        std::make_shared<DiarizationJob>(service, request, svc->impl().resolve_folder(**stored)));
  };
}

}  // namespace corvane::speakers
