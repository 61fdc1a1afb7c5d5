#pragma once
// The job manager's single global queue: one job holds it and runs, the
// others wait their turn in the order they joined (first come, first served).
// Thread-safe; a grant is called outside the queue's lock.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "jobs/types.hpp"

namespace corvane::jobs {

class JobQueue {
 public:
  using Grant = std::function<void()>;

  // Joins the queue. `granted` runs at once on this thread when the queue is
  // free, else on the thread that releases the turn before it.
  void acquire(const JobId& id, Grant granted);
  // Leaves the queue before the turn came; false when `id` was not waiting
  // (its grant has run or is about to).
  bool withdraw(const JobId& id);
  // The holder passes the queue to the next waiting job; a job that does not
  // hold it changes nothing.
  void release(const JobId& id);

 private:
  std::mutex mu_;
  std::optional<JobId> holder_;                  // guarded by mu_
  std::deque<std::pair<JobId, Grant>> waiting_;  // guarded by mu_
};

}  // namespace corvane::jobs
