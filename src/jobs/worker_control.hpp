#pragma once
// Pause and cancel requests between the job manager and the workers its
// runners start. One WorkerControl is owned by each JobManager and handed to
// the runners of its jobs (JobManager::worker_control()); workers never call
// the manager: they read these flags at their pause points and publish
// whether they are parked or still at work. Lock-free; any thread.
//
// Who writes what:
//   pause_requested   the runner's request_pause()/request_resume() (the
//                     manager asks); cleared by the manager on cancel
//   cancel_requested  the manager, when a started job of the kind is cancelled
//   parked            the worker, at its pause point
//   in_progress       the worker, while it has work
#include <atomic>

#include "jobs/types.hpp"

namespace corvane::jobs {

class WorkerControl {
 public:
  struct Flags {
    std::atomic<bool> pause_requested{false};
    std::atomic<bool> parked{false};
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> in_progress{false};
  };

  Flags& of(JobKind kind) { return flags_[index(kind)]; }
  const Flags& of(JobKind kind) const { return flags_[index(kind)]; }

  // A cancelled import or retranscription worker that has not stopped yet.
  bool cancelled_worker_draining() const {
    auto draining = [this](JobKind k) { return of(k).cancel_requested.load() && of(k).in_progress.load(); };
    return draining(JobKind::Import) || draining(JobKind::Retranscription);
  }
  // An import or retranscription worker has work in hand.
  bool batch_work_in_progress() const {
    return of(JobKind::Import).in_progress.load() || of(JobKind::Retranscription).in_progress.load();
  }

 private:
  static constexpr std::size_t kKinds = 3;
  static std::size_t index(JobKind kind) {
    switch (kind) {
      case JobKind::Import: return 0;
      case JobKind::Retranscription: return 1;
      case JobKind::Diarization: break;
    }
    return 2;
  }
  Flags flags_[kKinds];
};

}  // namespace corvane::jobs
