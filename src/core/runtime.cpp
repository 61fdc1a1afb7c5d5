#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane {

namespace {

std::uint64_t steady_ms() {
  using namespace std::chrono;
  // +1 keeps 0 free to mean "idle" in the worker slots.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}

thread_local Runtime* t_current = nullptr;
thread_local std::size_t t_worker = 0;

void raise(std::atomic<std::uint64_t>& slot, std::uint64_t v) {
  auto cur = slot.load(std::memory_order_relaxed);
  while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

struct RuntimeMonitor::State {
  explicit State(std::size_t n) : busy_since(n) {
    for (auto& s : busy_since) s.store(0);
  }
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> alive{0};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> max_delay_ms{0};
  std::vector<std::atomic<std::uint64_t>> busy_since;  // per worker; 0 = not in a posted task
};

RuntimeMonitor::RuntimeMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

RuntimeStats RuntimeMonitor::stats(bool take_queue_delay) const {
  RuntimeStats s;
  if (!state_->running.load()) return s;
  s.workers = state_->busy_since.size();
  s.alive_tasks = state_->alive.load();
  s.global_queue = state_->queued.load();
  s.max_queue_delay_ms = take_queue_delay ? state_->max_delay_ms.exchange(0) : state_->max_delay_ms.load();
  const std::uint64_t now = steady_ms();
  for (const auto& slot : state_->busy_since) {
    std::uint64_t since = slot.load();
    if (since == 0) continue;
    ++s.busy_workers;
    s.longest_busy_ms = std::max(s.longest_busy_ms, now > since ? now - since : 0);
  }
  return s;
}

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::once_flag stopped;
  std::shared_ptr<RuntimeMonitor::State> state;
  std::shared_ptr<RuntimeMonitor> monitor;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  // Some command bodies block while they wait for work to settle; keep enough
  // threads that a few of them cannot stall the rest on a small machine.
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  impl_->state = std::make_shared<RuntimeMonitor::State>(threads);
  impl_->monitor = std::shared_ptr<RuntimeMonitor>(new RuntimeMonitor(impl_->state));
  impl_->guard.emplace(impl_->io.get_executor());
  try {
    for (std::size_t i = 0; i < threads; ++i)
      impl_->threads.emplace_back([this, i] {
        t_current = this;
        t_worker = i;
        impl_->io.run();
        t_current = nullptr;
      });
  } catch (...) {
    // The system refused a thread: the ones already started are stopped and
    // joined, so the refusal reaches the caller instead of ending the process.
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::post(std::function<void()> task) {
  auto state = impl_->state;
  state->alive.fetch_add(1);
  state->queued.fetch_add(1);
  boost::asio::post(impl_->io, [state, posted = steady_ms(), task = std::move(task)] {
    state->queued.fetch_sub(1);
    const std::uint64_t start = steady_ms();
    raise(state->max_delay_ms, start - posted);
    // Only the runtime's own workers run its handlers, so the slot exists.
    auto& slot = state->busy_since[t_worker < state->busy_since.size() ? t_worker : 0];
    slot.store(start);
    struct Done {
      RuntimeMonitor::State& s;
      std::atomic<std::uint64_t>& slot;
      ~Done() {
        slot.store(0);
        s.alive.fetch_sub(1);
      }
    } done{*state, slot};
    task();
  });
}

boost::asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
    impl_->state->running.store(false);
  });
}

RuntimeStats Runtime::stats() const { return impl_->monitor->stats(); }

std::shared_ptr<const RuntimeMonitor> Runtime::monitor() const { return impl_->monitor; }

Runtime* Runtime::current() { return t_current; }

}  // namespace corvane
