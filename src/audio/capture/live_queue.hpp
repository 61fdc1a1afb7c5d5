#pragma once
// The live queue of one track: 16 kHz mono chunks from the track thread
// (the only producer) to the track's live branch thread "corvane-live" (the
// only consumer), which sends them on to the pipeline as `PipelineChunk`s.
//
// Bounded to 120 s of audio: when a push goes over the bound the oldest
// chunks are evicted (the newest one always stays) and their samples are
// counted, here and in the recording-wide drop counter. After the live
// branch closed the queue, pushed chunks are dropped and counted, with one
// warning per queue. The mutex is held only to append, evict or take.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::capture {

struct LiveChunk {
  std::vector<float> samples;   // mono, 16 kHz
  double capture_time = 0.0;    // seconds on the monotonic clock: capture instant of the first sample
  double recording_time = 0.0;  // wall-clock seconds since the capture start (0 when unset)
};

class LiveQueue {
 public:
  static constexpr std::uint64_t kBound = 1'920'000;  // 120 s at 16 kHz

  // `recording_drops` is the recording-wide count of dropped live samples
  // (may be null in tests).
  LiveQueue(TrackKind kind, std::shared_ptr<std::atomic<std::uint64_t>> recording_drops,
            std::uint64_t bound = kBound);

  // Producer. Queues the chunk and answers how many samples were evicted to
  // respect the bound (0 when the chunk itself was dropped after close).
  std::uint64_t push(LiveChunk chunk);

  // Consumer. The next chunk, waiting at most `timeout`; nothing on a
  // time-out, or once the queue is closed and empty.
  std::optional<LiveChunk> pop_wait(std::chrono::milliseconds timeout);
  // Everything queued now, without waiting.
  std::deque<LiveChunk> take_all();
  // Refuses further chunks and wakes the consumer; what is queued stays.
  void close();

  bool closed() const;
  TrackKind kind() const { return kind_; }
  std::uint64_t queued_samples() const;
  std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  void count_dropped(std::uint64_t n);
  const TrackKind kind_;
  const std::shared_ptr<std::atomic<std::uint64_t>> recording_drops_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LiveChunk> fifo_;    // guarded by mu_
  std::uint64_t queued_ = 0;      // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  const std::uint64_t bound_;
  std::atomic<std::uint64_t> dropped_total_{0};
  std::atomic<bool> late_warned_{false};
};

// The consumer thread of a live queue (the track's live branch); stopping it
// closes the queue, wakes the thread and joins it within a time limit.
class LiveBranch {
 public:
  virtual ~LiveBranch() = default;
  virtual void stop() = 0;
};
// Starts a track's live branch on its queue. Called once per track, by
// `spawn_track_thread`; unset means no branch (the queue only fills).
using LiveBranchStarter = std::function<std::unique_ptr<LiveBranch>(std::shared_ptr<LiveQueue> queue,
                                                                    const std::string& device_name, TrackKind kind)>;

}  // namespace corvane::audio::capture
