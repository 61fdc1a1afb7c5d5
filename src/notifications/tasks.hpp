#pragma once
// Short background tasks of the notification and detection areas (offers,
// start and readiness watches, stops requested from a notice), each on a
// thread of its own that the group owns. `stop()` wakes every task that
// waits in `wait_for` and joins them all; the destructor stops too. Tasks
// may spawn further tasks. Any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::notifications {

class TaskGroup {
 public:
  explicit TaskGroup(std::string thread_name = "corvane-notice");
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread; refused (false) once the group stops. A task
  // that throws is logged.
  bool spawn(std::function<void()> task);
  // Waits `d`; false (at once) when the group is stopping.
  bool wait_for(std::chrono::milliseconds d);
  bool stopping() const;
  // Wakes the waits and joins every task (a task calling it is not joined).
  void stop();

 private:
  void reap_locked();
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mu_
  };
  std::list<Entry> threads_;  // guarded by mu_
};

}  // namespace corvane::notifications
