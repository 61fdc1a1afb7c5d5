#pragma once
// A multi-producer multi-consumer channel. Capacity 0 means unbounded. The
// channel closes for receivers once every sender is done and it is empty;
// once the receiving side is dropped every send fails.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace diarize::detail {

template <class T>
class Channel {
 public:
  Channel(std::size_t capacity, std::size_t senders, std::size_t receivers = 1)
      : capacity_(capacity), senders_(senders), receivers_(receivers) {}

  // Blocks while full. False when the receiving side is gone.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receiver_dropped_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (receiver_dropped_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty and senders remain. Nothing once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // One sender has finished.
  void sender_done() {
    std::lock_guard lock(mu_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }

  // One receiver has finished; when none is left the receiving side is gone.
  void receiver_done() {
    std::lock_guard lock(mu_);
    if (receivers_ > 0 && --receivers_ == 0) {
      receiver_dropped_ = true;
      queue_.clear();
      not_full_.notify_all();
    }
  }

  // The receiving side is gone: pending and future sends fail.
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_dropped_ = true;
    queue_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> queue_;
  std::size_t capacity_;
  std::size_t senders_;
  std::size_t receivers_;
  bool receiver_dropped_ = false;
};

}  // namespace diarize::detail
