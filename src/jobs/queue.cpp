/*
 * Hands one turn from job to job: acquire() takes it or waits, release() picks the next holder
 * under the lock and then runs its grant.
 */
#include "jobs/queue.hpp"

#include <algorithm>

namespace corvane::jobs {

void JobQueue::acquire(const JobId& id, Grant granted) {
  {
    std::lock_guard lk(mu_);
    if (holder_ || !waiting_.empty()) {
      waiting_.emplace_back(id, std::move(granted));
      return;
    }
    holder_ = id;
  }
  granted();
}

bool JobQueue::withdraw(const JobId& id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](auto& w) { return w.first == id; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

void JobQueue::release(const JobId& id) {
  Grant next;
  {
    std::lock_guard lk(mu_);
    if (holder_ != id) return;
    holder_.reset();
    if (!waiting_.empty()) {
      // Named under the same lock, so a job calling acquire() meanwhile finds the turn taken and
      // cannot overtake.
      holder_ = waiting_.front().first;
      next = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
  }
  if (next) next();
}

}  // namespace corvane::jobs
