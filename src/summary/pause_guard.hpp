#pragma once
// The built-in pause guard: while a summary runs on the built-in engine it
// has the machine to itself. Acquiring waits for the one process-wide
// built-in lock (built-in generations run one after another), waits for
// jobs that are being cancelled to finish (35 s at most), pauses every
// running pausable job (60 s park wait each), raises BUILTIN_SUMMARY_GENERATING
// and emits "builtin-summary-started". Releasing (destroying the guard)
// lowers the flag, emits "builtin-summary-finished" and resumes the jobs it
// paused once no recording and no other built-in summary holds the machine.
//
// Every wait of the acquire races the run's cancellation token, which wins.
// The guard is acquired and destroyed on the run's own thread. The resume
// runs as timer tasks on the caller's scheduler; it waits at most
// kResumeGateLimit for the gates and retries a refused resume a few times,
// so that a job is never left paused without a word in the log.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "jobs/cancel_token.hpp"
#include "jobs/types.hpp"

namespace corvane {
class EventSink;
}
namespace corvane::jobs {
class JobManager;
}

namespace corvane::summary {

// True while the built-in summary engine generates. Written only by
// BuiltinPauseGuard; the app core and the job manager read it through
// app::AppHooks::summary_generating, which this area's register function sets.
extern std::atomic<bool> BUILTIN_SUMMARY_GENERATING;

inline constexpr std::chrono::seconds kCancellingDrainLimit{35};
inline constexpr std::chrono::seconds kParkWaitLimit{60};
inline constexpr std::chrono::milliseconds kResumeRecheck{500};
inline constexpr std::chrono::hours kResumeGateLimit{12};
inline constexpr int kResumeAttempts = 5;

class BuiltinPauseGuard {
 public:
  struct Deps {
    std::shared_ptr<jobs::JobManager> jobs;  // null: nothing is paused or resumed
    std::shared_ptr<EventSink> events;
    // The recording gate: closed while a recording is starting, running or stopping.
    std::function<bool()> recording_busy;
    // Runs `task` once after `delay` off the calling thread.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> schedule;
  };

  // The guard, or nothing when `cancel` fired during the acquire (then the
  // flag was never raised and no event was sent).
  static std::unique_ptr<BuiltinPauseGuard> acquire(Deps deps, const jobs::CancelToken& cancel);
  ~BuiltinPauseGuard();
  BuiltinPauseGuard(const BuiltinPauseGuard&) = delete;
  BuiltinPauseGuard& operator=(const BuiltinPauseGuard&) = delete;

  // The jobs this guard paused, in the order they were paused.
  const std::vector<jobs::JobId>& paused_jobs() const { return paused_; }

 private:
  struct LockHold;
  BuiltinPauseGuard(Deps deps, std::unique_ptr<LockHold> lock, std::vector<jobs::JobId> paused);
  Deps deps_;
  std::unique_ptr<LockHold> lock_;
  std::vector<jobs::JobId> paused_;
};

// Resumes `ids` once both gates are open (see above). Returns at once.
void resume_paused_jobs(const BuiltinPauseGuard::Deps& deps, std::vector<jobs::JobId> ids);

}  // namespace corvane::summary
