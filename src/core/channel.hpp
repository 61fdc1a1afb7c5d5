#pragma once
// An unbounded multi-producer, single-consumer channel between threads.
//
//   auto [tx, rx] = make_channel<PipelineChunk>();
//
// `Sender` is copyable; when the last copy is gone the channel is closed and
// the receiver drains what is left, then sees the end. `Receiver` is
// move-only; when it is gone, sends fail (return false) so a producer can
// tell that its consumer has ended. A send never waits, but it allocates: it
// is for worker threads, never for a real-time audio callback (those write
// lock-free rings instead).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;              // guarded by mu
  std::size_t senders = 0;          // guarded by mu
  bool receiver_alive = true;       // guarded by mu
  std::atomic<std::size_t> depth{0};  // queue size, readable without the lock
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty); the value is dropped.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
      s_->depth.store(s_->queue.size(), std::memory_order_relaxed);
    }
    s_->cv.notify_one();
    return true;
  }
  bool valid() const { return s_ != nullptr; }
  std::size_t depth() const { return s_ ? s_->depth.load(std::memory_order_relaxed) : 0; }
  // Drops this sender's hold on the channel now (the last one closes it).
  void reset() {
    detach();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

// A look at a channel's queue from any thread: it visits what waits there,
// oldest first, and neither takes values nor keeps the channel open.
template <class T>
class QueueView {
 public:
  QueueView() = default;
  explicit QueueView(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  template <class Fn>
  void for_each(Fn fn) const {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    for (const T& v : s_->queue) fn(v);
  }

 private:
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }
  // Waits at most `timeout`; nothing on a time-out or at the end (see `finished`).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    return pop_locked();
  }
  // True when no value is left and none can come.
  bool finished() const {
    std::lock_guard lk(s_->mu);
    return s_->queue.empty() && s_->senders == 0;
  }
  std::size_t depth() const { return s_ ? s_->depth.load(std::memory_order_relaxed) : 0; }
  bool valid() const { return s_ != nullptr; }
  QueueView<T> view() const { return QueueView<T>(s_); }
  // Refuses further sends; values already queued are dropped with the receiver.
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->depth.store(s_->queue.size(), std::memory_order_relaxed);
    return v;
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvane
