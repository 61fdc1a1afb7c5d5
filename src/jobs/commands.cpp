/*
 * Puts the job manager behind named UI commands and holds the submit and retry rules they share.
 * Each command looks the JobManager up when it is called, hands it the arguments and turns the
 * result into an Outcome. Submitting validates the request, asks the registered factory for a
 * runner and enqueues it; both retries do their checks and their enqueue under the manager's retry
 * guard, then link the old job to the new one. At start-up, register_jobs adds the commands,
 * connects the ActiveWork hooks or, without them, an exit step, and schedules the creation of the
 * manager.
 */
#include "jobs/commands.hpp"

#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/manager_internal.hpp"

namespace corvane::jobs {

using json = nlohmann::ordered_json;
using app::Mode;
using app::Outcome;
using app::Request;

namespace {

// Used when a request carries no timeoutMs.
constexpr std::uint64_t kDefaultTimeoutMs = 60'000;
// Longer time-outs are waited as this (about 34 years) so the deadline cannot overflow.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 40;

// The cap is applied while the value is still unsigned, so the cast to a signed count cannot turn
// negative. No timeoutMs gives 60,000 ms, 5,000 stays 5,000, and 2^63 becomes 2^40 ms. Zero is
// passed on as it is.
std::chrono::milliseconds timeout_of(const Request& r) {
  auto ms = std::min(r.opt_arg<std::uint64_t>("timeoutMs").value_or(kDefaultTimeoutMs), kLongestTimeoutMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}
constexpr const char* kNotRetryableState = "Only failed or cancelled jobs can be retried.";
constexpr const char* kAnotherJobActive =
    "Another background job is currently running or paused. Finish or cancel it before retrying.";

// Only the message reaches the caller; the kind of error (invalid, conflict, unavailable) is
// dropped here, so the texts have to explain themselves.
Outcome answer(const Result<JobId>& a) {
  if (a) return Outcome::success(*a);
  return Outcome::failure(a.error().message);
}

// Used for requests that are well formed but clash with the present state of a job or of the app.
Error refused(std::string text) { return Error::conflict(std::move(text)); }

json ids_json(const std::vector<JobId>& ids) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json out = json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

bool is_valid_meeting_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // The ranges are spelled out so that the result does not depend on the locale. "mtg_42-a"
    // passes; "a.b", "a/b" and any byte of a non-ASCII character are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The common path of the initial, rerun and diarization retry commands. The checks go from cheap
// to costly: id, conflict, factory, runner. Nothing is enqueued until all of them have passed, so
// a refusal leaves the queue as it was.
Result<JobId> submit_diarization_job(JobManager& manager, const DiarizationRequest& request) {
  if (!is_valid_meeting_id(request.meeting_id)) return Error::invalid("invalid meetingId");
  // Only a rerun is checked against the diarizations the manager knows of; Initial and Retry skip
  // this step.
  if (request.attempt == DiarizationAttempt::Rerun)
    CORVANE_CHECK(manager.check_diarization_conflict(request.meeting_id, request.requested_speaker_count));
  auto factory = manager.diarization_factory();
  if (!factory)
    return Error::unavailable(
        "Speaker identification jobs are not available yet: no diarization runner is registered.");
  // The factory can fail in two ways, with an error of its own or with a success that holds no
  // runner. The null check below catches the second before it can reach the queue.
  CORVANE_TRY(runner, factory(request));
  if (!runner) return Error::failed("Speaker identification job could not be built.");
  // A rerun carries its requested speaker count into the queue along with the runner; the other
  // attempts enqueue the runner alone.
  if (request.attempt == DiarizationAttempt::Rerun)
    return manager.enqueue(EnqueueRequest{std::move(runner), {}, true, request.requested_speaker_count});
  return manager.enqueue(std::move(runner));
}

// The refusals are ordered from the job itself (unknown, wrong state, no manifest) to the
// surroundings (summary, recording, other jobs), so the user is told first about what waiting
// would not cure.
Result<JobId> retry_job(JobManager& manager, const JobId& id) {
  // Held until the function returns, over the checks, the enqueue and the link. Without it two
  // retries could both pass the idle check and start the same job twice.
  auto guard = manager.retry_guard();
  auto snap = manager.get(id);
  if (!snap) return Error::not_found("Job not found");
  if (snap->state != JobState::Failed && snap->state != JobState::Cancelled) return refused(kNotRetryableState);
  if (!snap->retry_manifest)
    return refused("Retry data is unavailable for this job \u2014 it was started before retry was supported.");
  // A copy of its own, so the enqueuer works on the manifest as it stood when the checks were
  // made.
  JobParams manifest = *snap->retry_manifest;
  if (manager.summary_generating())
    return refused("Built-in summary is generating. Wait for it to finish, then retry.");
  if (manager.recording_busy()) return refused("A recording is in progress. Stop the recording first, then retry.");
  if (manager.has_active_or_paused_job()) return refused(kAnotherJobActive);
  // The manifest decides the kind, and the kind picks the enqueuer; an empty enqueuer means that
  // no runner for that kind has been registered.
  JobKind kind = kind_of(manifest);
  auto enqueuer = manager.retry_enqueuer(kind);
  if (!enqueuer)
    return Error::unavailable(kind == JobKind::Import
                                  ? "Import jobs are not available yet: no import runner is registered."
                                  : "Retranscription jobs are not available yet: no retranscription runner is "
                                    "registered.");
  CORVANE_TRY(new_id, enqueuer(manager, manifest));
  // Reached only with a new id in hand, so a failed enqueue leaves the old job unlinked and it can
  // be retried again.
  manager.set_superseded_by(id, new_id);
  return new_id;
}

Result<JobId> retry_diarization_job(JobManager& manager, const JobId& id, const std::string& meeting_id) {
  // A speaker identification may run again whatever its old job's state: a
  // finished one is run anew, and a live one counts as another job at work,
  // so nothing runs beside it. The retry lock makes the check and the enqueue
  // one step, as for the other retries: two retries at once cannot both find
  // the queue empty and queue the same meeting twice.
  auto guard = manager.retry_guard();
  if (manager.has_active_or_paused_job()) return refused(kAnotherJobActive);
  // An empty count is not an error: it means auto-detect and also selects the kind of attempt
  // below.
  auto count = manager.preserved_speaker_count(id);
  if (!count)
    CV_INFO(kLogCommands, "jobs_retry_diarization: no preserved speaker count for {}; retrying as auto-detect",
            meeting_id);
  DiarizationRequest req;
  req.meeting_id = meeting_id;
  req.requested_speaker_count = count;
  req.origin = JobOrigin::Desktop;
  // With a preserved count of 3 this becomes a Rerun, which goes through the conflict check and is
  // enqueued with that 3. Without a count it becomes a Retry, which skips the conflict check and
  // enqueues the bare runner.
  req.attempt = count ? DiarizationAttempt::Rerun : DiarizationAttempt::Retry;
  CORVANE_TRY(new_id, submit_diarization_job(manager, req));
  manager.set_superseded_by(id, new_id);
  return new_id;
}

void register_job_commands(app::AppContext& ctx) {
  // The lookup happens on each request and not at registration, because the manager is created
  // later, by the start-up step in register_jobs.
  auto mgr = [](Request& r) { return r.state<JobManager>("state"); };

  ctx.add_command({"jobs_list", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     // An explicit array, so that an empty job list is sent as [] and not as null.
                     json out = json::array();
                     for (const auto& s : m->list()) out.push_back(json(s));
                     return Outcome::success(std::move(out));
                   }});
  ctx.add_command({"jobs_cancel", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     m->cancel(r.arg<std::string>("id"));
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_cancel_and_wait", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     auto ids = r.arg<std::vector<std::string>>("ids");
                     auto timeout = timeout_of(r);
                     // The jobs are handled one after another and each gets the full time-out:
                     // three ids at the default may take up to 180 seconds. A job that does not
                     // end in time is logged and the loop goes on.
                     for (const auto& id : ids) {
                       if (auto ended = m->cancel_and_wait_terminal(id, timeout); !ended)
                         CV_WARN(kLogCommands, "cancel_and_wait_terminal for {} failed: {}", id, ended.error().message);
                     }
                     // Answers the ids as they were asked for, including those whose wait failed;
                     // callers cannot read from it which jobs have ended.
                     return Outcome::success(ids_json(ids));
                   }});
  ctx.add_command({"jobs_pause", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     m->pause_and_release(r.arg<std::string>("id"));
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_resume", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     if (auto resumed = m->resume(r.arg<std::string>("id")); !resumed)
                       return Outcome::failure(resumed.error().message);
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_resume_ids", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     std::string failures;
                     // One refused resume does not stop the others. Failures are gathered into one
                     // text such as "a: reason; b: reason", and the command fails if there is at
                     // least one, although the remaining jobs have been resumed.
                     for (const auto& id : r.arg<std::vector<std::string>>("ids")) {
                       if (auto resumed = m->resume(id); !resumed) {
                         if (!failures.empty()) failures += "; ";
                         failures += id + ": " + resumed.error().message;
                       }
                     }
                     if (!failures.empty()) return Outcome::failure(failures);
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_pause_all_pausable", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     std::vector<JobId> paused;
                     // The ids from pause_all_pausable are candidates; only those whose
                     // pause_and_release says yes are reported as paused.
                     for (const auto& id : m->pause_all_pausable())
                       if (m->pause_and_release(id)) paused.push_back(id);
                     return Outcome::success(ids_json(paused));
                   }});
  ctx.add_command({"jobs_pause_all_pausable_and_wait", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     auto timeout = timeout_of(r);
                     std::vector<JobId> paused;
                     for (const auto& id : m->pause_all_pausable()) {
                       // The answer has two parts: whether the pause was accepted, and whether the
                       // worker parked within the time-out. A job whose pause was not accepted is
                       // left out of the list; one that is merely slow to park stays in. The
                       // time-out starts afresh for each job.
                       auto w = m->pause_and_wait_parked(id, timeout);
                       if (!w.paused) continue;
                       // Asked to pause all the same: it stays pausing until its worker parks.
                       if (!w.parked)
                         CV_WARN(kLogCommands, "pause_and_wait_parked for {} failed: {}", id, w.parked.error().message);
                       paused.push_back(id);
                     }
                     // The manager is given the same list the caller gets, even when it is empty.
                     m->set_paused_for_recording(paused);
                     return Outcome::success(ids_json(paused));
                   }});
  ctx.add_command({"jobs_has_local_whisper_active", Mode::Async, [mgr](Request& r) {
                     return Outcome::success(mgr(r)->has_local_whisper_active());
                   }});
  ctx.add_command({"jobs_reconcile_orphans", Mode::Async, [mgr](Request& r) {
                     mgr(r)->reconcile_orphans();
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_clear_completed", Mode::Async, [mgr](Request& r) {
                     mgr(r)->clear_completed();
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_force_remove", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     m->force_remove(r.arg<std::string>("id"));
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_dismiss", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     m->dismiss(r.arg<std::string>("id"));
                     return Outcome::success();
                   }});
  ctx.add_command({"jobs_retry", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     return answer(retry_job(*m, r.arg<std::string>("id")));
                   }});
  ctx.add_command({"jobs_retry_diarization", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     auto id = r.arg<std::string>("id");
                     auto meeting = r.arg<std::string>("meetingId");
                     return answer(retry_diarization_job(*m, id, meeting));
                   }});
  ctx.add_command({"jobs_submit_diarization", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     DiarizationRequest req;
                     req.meeting_id = r.arg<std::string>("meetingId");
                     req.origin = JobOrigin::Desktop;
                     req.attempt = DiarizationAttempt::Initial;
                     return answer(submit_diarization_job(*m, req));
                   }});
  ctx.add_command({"jobs_submit_diarization_rerun", Mode::Async, [mgr](Request& r) {
                     auto m = mgr(r);
                     DiarizationRequest req;
                     req.meeting_id = r.arg<std::string>("meetingId");
                     // Optional: without requestedSpeakerCount the rerun goes ahead with no count.
                     req.requested_speaker_count = r.opt_arg<std::uint64_t>("requestedSpeakerCount");
                     req.origin = JobOrigin::Desktop;
                     req.attempt = DiarizationAttempt::Rerun;
                     return answer(submit_diarization_job(*m, req));
                   }});
}

}  // namespace corvane::jobs

namespace corvane::app {

// Runs before the JobManager exists, so everything set up here finds the manager later through the
// state registry and copes with its absence.
void register_jobs(AppContext& ctx) {
  using corvane::jobs::JobManager;
  corvane::jobs::register_job_commands(ctx);

  auto active = ctx.states().get<ActiveWork>();
  if (active) {
    // The hooks keep this plain pointer, so the context must outlive them.
    AppContext* c = &ctx;
    // Until the start-up step has run, or when no manager is registered, the count is 0,
    // cancel_all_jobs does nothing and list_jobs is empty.
    active->active_job_count = [c]() -> std::size_t {
      auto m = c->states().get<JobManager>();
      return m ? m->live_count() : 0;
    };
    active->cancel_all_jobs = [c] {
      if (auto m = c->states().get<JobManager>()) m->cancel_all();
    };
    active->list_jobs = [c] {
      std::vector<JobSummary> out;
      if (auto m = c->states().get<JobManager>()) {
        for (const auto& s : m->list())
          out.push_back(JobSummary{s.id, std::string(corvane::jobs::title_case(s.kind)),
                                   std::string(corvane::jobs::title_case(s.state)), s.progress,
                                   corvane::jobs::is_live(s.state)});
      }
      return out;
    };
  } else {
    // Without the app core's hooks the jobs drain themselves at exit.
    ctx.add_exit_step({exit_order::kJobDrain, "job drain", [](AppContext& c) {
                         // With no manager there is nothing to drain, so the step reports success.
                         auto m = c.states().get<JobManager>();
                         return m ? m->shutdown() : true;
                       }});
  }

  // What the manager asks of other areas; filled by the app's wiring.
  auto probes = std::make_shared<JobManager::Probes>();
  // The registry and the start-up step below share this one object, so what the wiring writes into
  // it is what the step hands over.
  ctx.states().manage(probes);
  // Exists before the manager, so that the wiring can hand its abort check to the speech engines.
  auto engine_calls = std::make_shared<corvane::jobs::EngineCallFlags>();
  ctx.states().manage(engine_calls);
  // The probes are read when this step runs, so the wiring has to fill them before then. The
  // manager is registered only after set_probes, so whoever finds it in the registry finds its
  // probes set.
  ctx.add_startup_step({startup_order::kJobManager, "job manager", false, [probes, engine_calls](AppContext& c) {
                          auto manager = std::make_shared<JobManager>(c.runtime().io(), c.events_ptr(),
                                                                      JobManager::Options{}, engine_calls);
                          manager->set_probes(*probes);
                          c.states().manage<JobManager>(manager);
                          return true;
                        }});
}

}  // namespace corvane::app
