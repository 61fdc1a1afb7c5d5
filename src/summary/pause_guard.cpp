/*
 * Keeps batch jobs out of the way while the built-in engine writes a summary. Acquiring a guard
 * takes a process-wide lock, waits for jobs being cancelled, pauses the running ones and only then
 * raises the global flag; a cancellation on the way yields no guard. Destroying the guard lowers
 * the flag, hands the paused jobs to a Resumer and finally frees the lock. The Resumer can outlive
 * the guard, retrying on the scheduler until each job is resumed or given up.
 */
#include "summary/pause_guard.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "jobs/manager.hpp"

namespace corvane::summary {

// A plain flag is enough, with no count, because the lock allows one guard at a time.
std::atomic<bool> BUILTIN_SUMMARY_GENERATING{false};

namespace {

constexpr const char* kLog = "app_lib::summary::service";
// Also the longest a waiting acquire normally takes to notice a cancellation.
constexpr std::chrono::milliseconds kLockPoll{50};

// One built-in generation at a time, process-wide.
std::timed_mutex& builtin_summary_lock() {
  static std::timed_mutex mu;
  return mu;
}

void emit(const std::shared_ptr<EventSink>& events, std::string_view name) {
  if (events) events->emit(name, nullptr);
}

// The resume of the jobs a guard paused: looks at the gates every
// kResumeRecheck, resumes once both are open, retries a refused resume.
struct Resumer : std::enable_shared_from_this<Resumer> {
  BuiltinPauseGuard::Deps deps;
  std::vector<jobs::JobId> ids;
  // Counts refused resumes per job; looks that find a gate closed do not count.
  std::map<jobs::JobId, int> attempts;
  // Limits the wait for the gates only. It is tested only while one is closed, so a late look that
  // finds them open still resumes the jobs.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kResumeGateLimit;
  bool deferral_logged = false;

  bool gates_closed() const {
    // Without a recording_busy callback, recording is taken as not running.
    return BUILTIN_SUMMARY_GENERATING.load() || (deps.recording_busy && deps.recording_busy());
  }

  void again() {
    if (!deps.schedule) {
      CV_WARN(kLog, "BuiltinPauseGuard: no scheduler to resume {} job(s) later; they stay paused", ids.size());
      return;
    }
    // The scheduled callback owns a reference to the Resumer, which keeps it alive between looks;
    // once nothing more is scheduled it is freed.
    deps.schedule(kResumeRecheck, [self = shared_from_this()] { self->look(); });
  }

  void look() {
    if (gates_closed()) {
      if (!deferral_logged) {
        CV_INFO(kLog, "BuiltinPauseGuard: deferring resume of {} job(s) until recording/summary gates clear",
                ids.size());
        deferral_logged = true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        CV_WARN(kLog,
                "BuiltinPauseGuard: the recording/summary gates stayed closed for {}h; {} job(s) stay paused and can "
                "be resumed by hand",
                kResumeGateLimit.count(), ids.size());
        return;
      }
      again();
      return;
    }
    std::vector<jobs::JobId> retry;
    for (const auto& id : ids) {
      auto resumed = deps.jobs->resume(id);
      if (resumed) continue;
      CV_WARN(kLog, "BuiltinPauseGuard: resume({}) failed: {}", id, resumed.error().message);
      // The count starts at 0 and rises before the test, so a limit of 3 would mean three tries,
      // the third refusal dropping the job.
      if (++attempts[id] < kResumeAttempts) {
        retry.push_back(id);
      } else {
        CV_WARN(kLog, "BuiltinPauseGuard: giving up resuming job {} after {} attempts; it stays paused", id,
                kResumeAttempts);
      }
    }
    // Only refused jobs remain, so one that was resumed is not resumed again by a later look.
    ids = std::move(retry);
    if (!ids.empty()) again();
  }
};

}  // namespace

struct BuiltinPauseGuard::LockHold {
  // A std::timed_mutex must be unlocked by the thread that locked it, so a guard has to be
  // destroyed on the thread that acquired it.
  std::unique_lock<std::timed_mutex> lock;
};

BuiltinPauseGuard::BuiltinPauseGuard(Deps deps, std::unique_ptr<LockHold> lock, std::vector<jobs::JobId> paused)
    : deps_(std::move(deps)), lock_(std::move(lock)), paused_(std::move(paused)) {}

// Returns null only on cancellation. A missing job manager, a drain that runs out of time or a
// failed park wait is logged, and the guard is still given.
std::unique_ptr<BuiltinPauseGuard> BuiltinPauseGuard::acquire(Deps deps, const jobs::CancelToken& cancel) {
  auto without_guard = [] {
    CV_INFO(kLog,
            "BuiltinPauseGuard: cancelled during acquire — proceeding to summary (which will observe the same cancel "
            "token and return immediately)");
    return std::unique_ptr<BuiltinPauseGuard>();
  };
  auto hold = std::make_unique<LockHold>();
  // Deferred, because locking in the constructor would block without watching the token. Every
  // early return below drops `hold` and with it the lock.
  hold->lock = std::unique_lock<std::timed_mutex>(builtin_summary_lock(), std::defer_lock);
  for (;;) {
    if (cancel.cancelled()) return without_guard();
    if (hold->lock.try_lock_for(kLockPoll)) break;
  }

  std::vector<jobs::JobId> kept;
  if (!deps.jobs) {
    CV_WARN(kLog, "BuiltinPauseGuard: JobManager state unavailable; skipping pause");
  } else {
    auto drained = deps.jobs->has_cancelling_jobs(kCancellingDrainLimit, cancel);
    // An empty result is handled as a cancellation; a true one means jobs were still cancelling at
    // the limit, which only earns a warning.
    if (!drained) return without_guard();
    if (*drained)
      CV_WARN(kLog,
              "BuiltinPauseGuard: in-flight Cancelling job(s) did not drain within 35s — proceeding anyway (drain "
              "wedged; expect possible sidecar/engine contention)");
    auto running = deps.jobs->pause_all_pausable();
    if (!running.empty()) {
      CV_INFO(kLog, "BuiltinPauseGuard: pausing {} batch job(s) for built-in summary", running.size());
      // A cancellation during the sweep hands the jobs paused so far (and the
      // one whose pause was under way) to the resume and ends without a guard.
      auto abort_sweep = [&](std::size_t processed) {
        CV_INFO(kLog,
                "BuiltinPauseGuard: cancel observed during pause-sweep ({}/{} ids processed) — aborting acquire "
                "without setting global gate",
                processed, running.size());
        // This call has not raised the flag, so the first look can resume the jobs at once unless
        // a recording is busy.
        resume_paused_jobs(deps, std::move(kept));
        return without_guard();
      };
      for (std::size_t i = 0; i < running.size(); ++i) {
        const auto& id = running[i];
        if (cancel.cancelled()) return abort_sweep(i);
        auto wait = deps.jobs->pause_and_wait_parked(id, kParkWaitLimit, cancel);
        if (wait.cancelled) {
          kept.push_back(id);
          return abort_sweep(i);
        }
        // Such a job must stay off the list, or release would try to resume a job this guard did
        // not pause.
        if (!wait.paused) continue;  // no longer running or pausable
        if (!wait.parked) CV_WARN(kLog, "BuiltinPauseGuard: pause_and_wait_parked({}) failed: {}", id, wait.parked.error().message);
        kept.push_back(id);  // resumed on release even when the park wait failed
      }
    }
  }
  // Raised after the last cancellation check, so no early return has to lower it; from here on
  // that is the destructor's task.
  BUILTIN_SUMMARY_GENERATING.store(true);
  emit(deps.events, "builtin-summary-started");
  return std::unique_ptr<BuiltinPauseGuard>(new BuiltinPauseGuard(std::move(deps), std::move(hold), std::move(kept)));
}

BuiltinPauseGuard::~BuiltinPauseGuard() {
  // Has to come before the resume: with the flag still up, the first look would find the gate
  // closed and put the jobs off by kResumeRecheck.
  BUILTIN_SUMMARY_GENERATING.store(false);
  emit(deps_.events, "builtin-summary-finished");
  if (deps_.jobs && !paused_.empty()) {
    CV_INFO(kLog, "BuiltinPauseGuard: resuming {} previously-paused job(s)", paused_.size());
    resume_paused_jobs(deps_, std::move(paused_));
  }
  // lock_ goes last: the next built-in run may start only now.
}

void resume_paused_jobs(const BuiltinPauseGuard::Deps& deps, std::vector<jobs::JobId> ids) {
  if (!deps.jobs || ids.empty()) return;
  auto r = std::make_shared<Resumer>();
  // A copy, since later looks may run after the guard and its deps are gone.
  r->deps = deps;
  r->ids = std::move(ids);
  r->look();  // the first look at once; later ones on the scheduler
}

}  // namespace corvane::summary
