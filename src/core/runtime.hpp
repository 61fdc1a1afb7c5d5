#pragma once
// The shared multi-threaded async runtime (an Asio io_context run by a pool
// of threads). UI commands, the gateway, jobs and periodic tasks run on it.
//
// Tasks handed to `post` are measured: how many wait, how many are alive and
// how long each worker has been inside its current task, so that a watchdog
// outside the runtime (the recording heartbeat) can tell a queue that backs
// up and a worker that blocks. Handlers that Asio runs for timers and sockets
// are not counted; they are short by design.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace corvane {

struct RuntimeStats {
  std::size_t workers = 0;           // threads serving the runtime (0 once it stopped)
  std::uint64_t alive_tasks = 0;     // posted tasks not yet finished (waiting or running)
  std::uint64_t global_queue = 0;    // posted tasks not yet started
  std::size_t busy_workers = 0;      // workers inside a posted task
  std::uint64_t longest_busy_ms = 0;  // the longest time a worker has spent in its current task
  std::uint64_t max_queue_delay_ms = 0;  // the longest wait between post and start since the last take
};

// The runtime's figures, kept in an object of their own so that a reader on
// another thread may hold it past the runtime's end (it then reads zeros).
class RuntimeMonitor {
 public:
  // Thread-safe; `take_queue_delay` resets the largest queue delay seen.
  RuntimeStats stats(bool take_queue_delay = false) const;

 private:
  friend class Runtime;
  struct State;
  explicit RuntimeMonitor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: one per core, at least 4
  ~Runtime();                                 // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void post(std::function<void()> task);
  boost::asio::io_context& io();
  // Stops the threads (handlers not yet started are abandoned) and joins them.
  void stop();

  RuntimeStats stats() const;
  std::shared_ptr<const RuntimeMonitor> monitor() const;
  // The runtime whose worker thread calls this, or null off the runtime.
  static Runtime* current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
