/*
 * Hands audio chunks between threads through a mutex-guarded FIFO measured in samples, not chunks.
 * Pushing, popping and draining change `queued_` under the same lock as `fifo_`, so the two agree.
 * Closing only stops intake: queued chunks can still be popped, after which `pop_wait` returns at
 * once.
 */
#include "audio/capture/live_queue.hpp"

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {
constexpr const char* kLog = "app_lib::audio::capture::live_queue";
}

LiveQueue::LiveQueue(TrackKind kind, std::shared_ptr<std::atomic<std::uint64_t>> recording_drops, std::uint64_t bound)
    : kind_(kind), recording_drops_(std::move(recording_drops)), bound_(bound) {}

void LiveQueue::count_dropped(std::uint64_t n) {
  dropped_total_.fetch_add(n, std::memory_order_relaxed);
  if (recording_drops_) recording_drops_->fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t LiveQueue::push(LiveChunk chunk) {
  // Read before the move below empties `chunk`.
  const std::uint64_t len = chunk.samples.size();
  std::uint64_t evicted = 0;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      count_dropped(len);
      // `exchange` returns the old flag, so one caller alone logs.
      if (!late_warned_.exchange(true))
        CV_WARN(kLog,
                "[LIVE_QUEUE] audio arrived after Stop closed the live queue: {} samples dropped, missing from the "
                "saved recording and the transcript until gap-fill",
                len);
      return 0;
    }
    fifo_.push_back(std::move(chunk));
    queued_ += len;
    // With bound 10 and chunks 4, 4 queued, pushing 5 gives 13; evicting one 4 leaves 9. A lone
    // oversized chunk stays.
    while (queued_ > bound_ && fifo_.size() >= 2) {
      const std::uint64_t n = fifo_.front().samples.size();
      fifo_.pop_front();
      queued_ -= n;
      evicted += n;
    }
  }
  if (evicted) count_dropped(evicted);
  cv_.notify_one();
  return evicted;
}

std::optional<LiveChunk> LiveQueue::pop_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate absorbs spurious wakeups and skips the wait when a chunk is already queued.
  cv_.wait_for(lk, timeout, [&] { return !fifo_.empty() || closed_; });
  if (fifo_.empty()) return std::nullopt;
  LiveChunk c = std::move(fifo_.front());
  fifo_.pop_front();
  queued_ -= c.samples.size();
  return c;
}

std::deque<LiveChunk> LiveQueue::take_all() {
  std::lock_guard lk(mu_);
  std::deque<LiveChunk> out;
  out.swap(fifo_);
  queued_ = 0;
  return out;
}

void LiveQueue::close() {
  {
    std::lock_guard lk(mu_);
    // Set under `mu_` so a consumer about to sleep cannot miss the wakeup.
    closed_ = true;
  }
  cv_.notify_all();
}

bool LiveQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::uint64_t LiveQueue::queued_samples() const {
  std::lock_guard lk(mu_);
  return queued_;
}

}  // namespace corvane::audio::capture
