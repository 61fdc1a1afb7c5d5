/*
 * Runs the registered exit steps in ascending order around a drain of the background jobs, and
 * gives back a report of what was logged, what failed and how the drain ended. run_exit_sequence
 * sorts the steps, hands each to run_bounded, which gives it a thread and a deadline, and turns
 * the result into log lines and report fields. A failed or late step does not stop the later ones.
 * The logging macro writes to a local named report, so it works only where one is in scope.
 */
#include "app_api/exit_cleanup.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "core/process_flags.hpp"

namespace corvane::app {

namespace {

constexpr const char* kTarget = "app_lib";
constexpr const char* kJobsTarget = "app_lib::jobs::manager";

// Logs a line and keeps it in the report.
#define CV_EXIT_LOG(level, target, ...)             \
  do {                                              \
    std::string text_ = fmt::format(__VA_ARGS__);   \
    CV_LOG(level, target, "{}", text_);             \
    report.lines.push_back({level, std::move(text_)}); \
  } while (0)

enum class StepResult { Ok, Failed, TimedOut };

// Runs one step on its own thread and waits at most its time limit. A step
// that overruns is left behind: the process ends under it, or, when the
// context is destroyed instead, the context waits for it first.
StepResult run_bounded(AppContext& ctx, const ExitStep& step) {
  // The promise is shared and the function copied because an overrunning thread outlives this call
  // and the caller's list of steps. Only ctx is captured by reference, so it has to outlive the
  // thread.
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto fn = step.run;
  std::thread worker([promise, fn, &ctx] {
    bool ok = false;
    try {
      // A step with no function counts as done. An exception becomes a plain failure here, since
      // one that escaped a std::thread would terminate the process.
      ok = fn ? fn(ctx) : true;
    } catch (...) {
      ok = false;
    }
    promise->set_value(ok);
  });
  if (future.wait_for(std::chrono::milliseconds(step.timeout_ms)) != std::future_status::ready) {
    // A std::thread that is still joinable must not be destroyed, as that calls std::terminate, so
    // the context takes it over.
    ctx.keep_step_thread(std::move(worker));
    return StepResult::TimedOut;
  }
  worker.join();
  return future.get() ? StepResult::Ok : StepResult::Failed;
}

// Whole seconds are shortened: 10000 ms gives "10s", while 1500 ms stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

ExitReport run_exit_sequence(AppContext& ctx, const ExitOptions& options) {
  ExitReport report;
  using L = log::Level;

  std::vector<ExitStep> steps = ctx.exit_steps();
  // Steps of equal order keep the sequence in which the context listed them.
  std::stable_sort(steps.begin(), steps.end(), [](auto& a, auto& b) { return a.order < b.order; });

  auto run_generic = [&](const ExitStep& s) {
    switch (run_bounded(ctx, s)) {
      case StepResult::Ok: return true;
      case StepResult::Failed:
        CV_EXIT_LOG(L::Warn, kTarget, "Exit step {} did not complete (failed or had nothing to do; see the lines above)",
            s.name);
        break;
      case StepResult::TimedOut:
        CV_EXIT_LOG(L::Error, kTarget, "Exit step {} did not finish within {} ms; going on", s.name, s.timeout_ms);
        report.left_behind = true;
        break;
    }
    report.failed_steps.push_back(s.name);
    return false;
  };

  // 1. Steps before the drain (the heartbeat summary).
  for (const auto& s : steps)
    if (s.order < exit_order::kJobDrain) run_generic(s);

  CV_EXIT_LOG(L::Info, kTarget, "Application exiting, cleaning up resources...");

  // 2. Background jobs.
  auto work = ctx.states().get<ActiveWork>();
  // Either hook is enough to enter the drain; with neither, the outcome stays NoJobManager, which
  // does not count against a complete clean-up below. With no count hook the jobs count as 0, so
  // the drain ends at its first check.
  if (work && (work->active_job_count || work->cancel_all_jobs)) {
    CV_EXIT_LOG(L::Info, kTarget, "Draining active background jobs...");
    CV_EXIT_LOG(L::Info, kJobsTarget, "JobManager shutdown — signalling all jobs");
    if (work->cancel_all_jobs) work->cancel_all_jobs();
    auto count = [&]() -> std::size_t { return work->active_job_count ? work->active_job_count() : 0; };
    std::size_t remaining = 0;
    // A forced quit still signals the jobs but counts them just once, without waiting.
    if (FORCE_QUIT.load()) {
      CV_EXIT_LOG(L::Info, kJobsTarget, "JobManager shutdown: skipping drain (force-quit requested by user)");
      remaining = count();
      report.drain = remaining == 0 ? DrainOutcome::Drained : DrainOutcome::SkippedForceQuit;
    } else {
      // Assumed until a count of 0 disproves it. With the default options the loop counts at about
      // 0, 200 and so on up to 9800 ms.
      report.drain = DrainOutcome::TimedOut;
      for (int poll = 0; poll < options.drain_polls; ++poll) {
        remaining = count();
        if (remaining == 0) {
          report.drain = DrainOutcome::Drained;
          break;
        }
        std::this_thread::sleep_for(options.drain_interval);
      }
      // The loop ends on a sleep, so jobs that finished during it are caught by one more count.
      // With drain_polls at 0 this is the first count.
      if (report.drain == DrainOutcome::TimedOut) {
        remaining = count();
        if (remaining == 0) report.drain = DrainOutcome::Drained;
      }
      if (report.drain == DrainOutcome::TimedOut)
        CV_EXIT_LOG(L::Warn, kJobsTarget,
            "JobManager shutdown drain budget ({}) elapsed with active jobs still present — runtime teardown will "
            "kill remaining workers",
            seconds_text(options.drain_interval * options.drain_polls));
    }
    switch (report.drain) {
      case DrainOutcome::Drained: CV_EXIT_LOG(L::Info, kTarget, "Background jobs drained"); break;
      case DrainOutcome::SkippedForceQuit:
        CV_EXIT_LOG(L::Warn, kTarget, "Background job drain skipped (force quit): {} job(s) still active", remaining);
        break;
      case DrainOutcome::TimedOut:
        CV_EXIT_LOG(L::Warn, kTarget, "Background jobs not drained: {} job(s) still active after {}", remaining,
            seconds_text(options.drain_interval * options.drain_polls));
        break;
      case DrainOutcome::NoJobManager: break;
    }
  }

  // 3. The steps after the drain (the database checkpoint and pool close,
  // which logs its own lines, then the summary engine, which gets its
  // announcement line even when nothing was registered: the engine never ran).
  bool sidecar_announced = false;
  for (const auto& s : steps) {
    if (s.order < exit_order::kJobDrain) continue;
    if (s.order >= exit_order::kSessionMarker) continue;
    if (s.order >= exit_order::kSummaryEngine && !sidecar_announced) {
      CV_EXIT_LOG(L::Info, kTarget, "Cleaning up sidecar...");
      sidecar_announced = true;
    }
    run_generic(s);
  }
  if (!sidecar_announced) CV_EXIT_LOG(L::Info, kTarget, "Cleaning up sidecar...");

  // Judges only what has run so far: a marker step that fails below enters failed_steps but not
  // this line.
  if (report.failed_steps.empty() && report.drain != DrainOutcome::TimedOut &&
      report.drain != DrainOutcome::SkippedForceQuit) {
    CV_EXIT_LOG(L::Info, kTarget, "Application cleanup complete");
  } else {
    std::string what;
    // Two failed steps a and b plus a timed-out drain give "a, b, background jobs".
    for (const auto& n : report.failed_steps) what += (what.empty() ? "" : ", ") + n;
    if (report.drain == DrainOutcome::TimedOut || report.drain == DrainOutcome::SkippedForceQuit)
      what += std::string(what.empty() ? "" : ", ") + "background jobs";
    CV_EXIT_LOG(L::Warn, kTarget, "Application cleanup complete; not completed: {}", what);
  }

  // 4. The clean-end marker and anything after it.
  for (const auto& s : steps)
    if (s.order >= exit_order::kSessionMarker) run_generic(s);
  for (const auto& what : ctx.left_running()) {
    CV_EXIT_LOG(L::Warn, kTarget, "Left running at exit: {}; the program ends without waiting for it", what);
    report.left_behind = true;
  }
  return report;
}

}  // namespace corvane::app
