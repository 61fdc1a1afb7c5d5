#pragma once
// A first-in first-out queue of samples for the pipeline thread: append at
// the back, take or drop at the front, and insert silence at either end.
// Storage is one vector with a moving front; it is compacted in place, so
// once it has grown to its working size it never allocates again. Not
// thread-safe: one owner (the pipeline thread).
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace corvane::audio::capture {

class SampleFifo {
 public:
  SampleFifo() = default;
  explicit SampleFifo(std::size_t capacity) { data_.reserve(capacity); }

  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  float operator[](std::size_t i) const { return data_[head_ + i]; }
  std::span<const float> view() const { return {data_.data() + head_, size()}; }

  void push(std::span<const float> samples) {
    make_room(samples.size());
    data_.insert(data_.end(), samples.begin(), samples.end());
  }
  void push_zeros(std::size_t n) {
    make_room(n);
    data_.resize(data_.size() + n, 0.0f);
  }
  // Puts `n` zeros in front of the oldest sample.
  void push_front_zeros(std::size_t n) {
    if (n <= head_) {
      head_ -= n;
      std::fill_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), n, 0.0f);
      return;
    }
    data_.insert(data_.begin() + static_cast<std::ptrdiff_t>(head_), n, 0.0f);
  }
  // Removes up to `n` samples from the front; answers how many went.
  std::size_t drop_front(std::size_t n) {
    n = std::min(n, size());
    head_ += n;
    if (head_ == data_.size()) clear();
    return n;
  }
  // Removes up to `n` samples from the back; answers how many went.
  std::size_t drop_back(std::size_t n) {
    n = std::min(n, size());
    data_.resize(data_.size() - n);
    if (head_ == data_.size()) clear();
    return n;
  }
  // Moves up to `n` front samples to the end of `out`; answers how many.
  std::size_t take_front(std::size_t n, std::vector<float>& out) {
    n = std::min(n, size());
    auto first = data_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
    return drop_front(n);
  }
  void clear() {
    data_.clear();
    head_ = 0;
  }
  // Gives the storage back (what a joiner frees when it is released).
  void release() {
    std::vector<float>().swap(data_);
    head_ = 0;
  }

 private:
  // Before growing, slide the live samples to the front when that makes room.
  void make_room(std::size_t n) {
    if (head_ == 0) return;
    if (data_.size() + n <= data_.capacity() && head_ < data_.size() / 2) return;
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<float> data_;
  std::size_t head_ = 0;
};

}  // namespace corvane::audio::capture
