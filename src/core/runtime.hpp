#pragma once
// The shared multi-threaded async runtime (an Asio io_context run by a pool
// of threads). UI commands, the gateway, jobs and periodic tasks run on it.
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace corvane {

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
