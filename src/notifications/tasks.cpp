/*
 * Runs each task on its own thread and keeps the threads in a list, so that they can be joined
 * later. A task marks its entry done as its last step; the next `spawn` joins and drops the marked
 * entries, and `stop` takes whatever is left. One mutex guards the list, the done marks and the
 * stop flag.
 */
#include "notifications/tasks.hpp"

#include <pthread.h>

#include <exception>

#include "core/log.hpp"

namespace corvane::notifications {

TaskGroup::TaskGroup(std::string thread_name) : name_(std::move(thread_name)) {}

TaskGroup::~TaskGroup() { stop(); }

// The caller holds `mu_`. Joining under the lock is short: a done mark seen here means the task
// has already released `mu_` and has only to exit.
void TaskGroup::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done && it->thread.get_id() != std::this_thread::get_id()) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  reap_locked();
  auto done = std::make_shared<bool>(false);
  try {
    // The new thread may finish before its entry is in the list, but it needs `mu_` to set its
    // mark, and `spawn` holds that until it returns.
    threads_.push_back({std::thread([this, done, name = name_, task = std::move(task)] {
                          // Linux limits a thread name to 15 characters and the terminating zero;
                          // a longer one would be refused, not shortened.
                          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                          try {
                            task();
                          } catch (const std::exception& e) {
                            CV_ERROR("app_lib::notifications", "A notification task failed: {}", e.what());
                          } catch (...) {
                            CV_ERROR("app_lib::notifications", "A notification task failed");
                          }
                          std::lock_guard lk2(mu_);
                          *done = true;
                        }),
                        done});
  } catch (const std::exception& e) {
    CV_ERROR("app_lib::notifications", "A notification task could not start: {}", e.what());
    return false;
  }
  return true;
}

bool TaskGroup::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The predicate makes a spurious wake-up go on waiting, and a stop set before the call return at
  // once.
  return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

bool TaskGroup::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void TaskGroup::stop() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The entries are moved out so that the joins run without `mu_`; a task needs that lock to
    // finish, and joining under it would deadlock.
    all.swap(threads_);
  }
  cv_.notify_all();
  for (auto& e : all) {
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();  // a task stopping its own group ends by itself right after
      continue;
    }
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace corvane::notifications
