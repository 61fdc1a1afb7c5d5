/*
 * Decides whether an exit request may go through and queues such requests for the main loop.
 * handle_exit_requested gathers recording, job and storage state, lets the exit pass when all are
 * idle or a forced quit is set, and otherwise shows the window and sends the payload to the front
 * end. ExitController is a mutex-guarded queue between the threads that ask for an exit and the
 * one that waits.
 */
#include "app_api/quit_guard.hpp"

#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"

namespace corvane::app {

namespace {
constexpr const char* kTarget = "app_lib::quit_guard";
}

// An absent kind is written as null, so the key is there in every payload.
void to_json(nlohmann::ordered_json& j, const QuitBlockedPayload& p) {
  j = nlohmann::ordered_json::object();
  j["has_recording"] = p.has_recording;
  j["active_job_count"] = p.active_job_count;
  j["has_transfer"] = p.has_transfer;
  j["transfer_kind"] = p.transfer_kind ? nlohmann::ordered_json(*p.transfer_kind) : nlohmann::ordered_json(nullptr);
}

QuitDecision handle_exit_requested(AppContext& ctx, bool can_hold) {
  CV_INFO(kTarget, "ExitRequested fired");
  if (FORCE_QUIT.load()) {
    CV_INFO(kTarget, "ExitRequested: FORCE_QUIT flag set, allowing exit");
    return {};
  }
  auto work = ctx.states().get<ActiveWork>();

  QuitBlockedPayload p;
  p.has_recording = (work && work->is_recording) ? work->is_recording() : is_recording_in_progress();

  std::uint64_t total_jobs = 0;
  std::uint64_t active_jobs = 0;
  // The list is preferred because it tells active jobs from the rest: three jobs with one active
  // give total 3, active 1. The plain count fills both numbers.
  if (work && work->list_jobs) {
    for (const auto& job : work->list_jobs()) {
      ++total_jobs;
      if (job.active) ++active_jobs;
      CV_INFO(kTarget, "quit_guard job snapshot: id={} kind={} state={} progress={}", job.id, job.kind, job.state,
              job.progress);
    }
  } else if (work && work->active_job_count) {
    active_jobs = total_jobs = work->active_job_count();
  }

  // Read once, so the flag and the kind come from the same reading.
  auto slot = ExclusiveStorageOp::read();
  p.has_transfer = slot.in_progress;
  if (slot.in_progress) p.transfer_kind = std::string(storage_op_kind_name(slot.kind.value_or(0)));
  p.active_job_count = active_jobs;

  CV_INFO(kTarget, "quit_guard gate: has_recording={} total_jobs={} active_jobs={} has_transfer={} transfer_kind={}",
          p.has_recording, total_jobs, active_jobs, p.has_transfer,
          p.transfer_kind ? "Some(\"" + *p.transfer_kind + "\")" : std::string("None"));

  if (active_jobs == 0 && !p.has_recording && !p.has_transfer) {
    CV_INFO(kTarget, "ExitRequested: no active work, allowing exit");
    return {};
  }

  if (auto hooks = ctx.states().get<AppHooks>(); hooks && hooks->show_main_window) hooks->show_main_window();
  if (auto sent = ctx.events().deliver(kQuitBlockedEvent, nlohmann::ordered_json(p)); sent)
    CV_INFO(kTarget, "Quit blocked, emitted quit-blocked-by-active-work");
  else
    CV_ERROR(kTarget, "Failed to emit quit-blocked-by-active-work: {}", sent.error().message);
  if (!can_hold) {
    CV_WARN(kTarget, "ExitRequested cannot be held back; exiting with active work (has_recording={} active_jobs={} "
                     "has_transfer={})",
            p.has_recording, active_jobs, p.has_transfer);
    // Allowed, yet blocked is filled in, which lets the caller tell this from an idle exit.
    return {true, p};
  }
  return {false, p};
}

void ExitController::request_exit(int code, bool can_hold, std::string reason, bool from_outside) {
  // Logged first, because reason is moved into the queue below.
  CV_INFO(kTarget, "Exit requested: {}", reason);
  {
    std::lock_guard lk(mu_);
    queue_.push_back({code, can_hold, std::move(reason), from_outside});
  }
  cv_.notify_all();
}

ExitController::Request ExitController::wait() {
  std::unique_lock lk(mu_);
  // The predicate covers spurious wake-ups and requests queued before the wait began. Requests
  // come out in the order they were queued, one per call.
  cv_.wait(lk, [&] { return !queue_.empty(); });
  auto r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace corvane::app
