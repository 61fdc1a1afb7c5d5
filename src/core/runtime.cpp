#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane {

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  // Some command bodies block while they wait for work to settle; keep enough
  // threads that a few of them cannot stall the rest on a small machine.
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  impl_->guard.emplace(impl_->io.get_executor());
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::post(std::function<void()> task) { boost::asio::post(impl_->io, std::move(task)); }

boost::asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

}  // namespace corvane
