#pragma once
// The wait streams' shared machinery for one gateway run: a small pool of
// worker threads that does the streams' blocking work (access re-checks and
// probes read the database), and the count of open waits per consumer.
//
// A wait holds no thread while it waits: it is driven by the bus's
// readiness callback and the server's timers, which only post work here.
// Owned by the run's GatewayState; the destructor stops and joins the
// workers (a worker that drops the last reference detaches itself instead).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gateway::routes {

inline constexpr std::size_t kWaitWorkers = 2;
// Open waits one consumer may hold at once; more are refused with 429.
inline constexpr std::size_t kMaxWaitsPerConsumer = 16;

class WaitCoordinator {
 public:
  explicit WaitCoordinator(std::size_t workers = kWaitWorkers, std::size_t per_consumer = kMaxWaitsPerConsumer);
  ~WaitCoordinator();
  WaitCoordinator(const WaitCoordinator&) = delete;
  WaitCoordinator& operator=(const WaitCoordinator&) = delete;

  // Runs `task` on a worker; dropped once the coordinator is stopping.
  void post(std::function<void()> task);
  // Takes one of the consumer's wait slots; false when it holds them all.
  bool acquire(const std::string& consumer);
  void release(const std::string& consumer);
  std::size_t open_waits() const;
  // Keeps an open stream alive until `drop`: nothing else owns a waiting
  // stream between its timer and bus callbacks. Released on destruction.
  void hold(const void* key, std::shared_ptr<void> owner);
  void drop(const void* key);

 private:
  void run();
  const std::size_t per_consumer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::map<std::string, std::size_t> open_;  // guarded by mu_
  std::map<const void*, std::shared_ptr<void>> held_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace corvane::gateway::routes
