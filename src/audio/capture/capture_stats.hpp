#pragma once
// Statistics of one capture stream: what it delivered and when it opened,
// first delivered, stopped and first failed. Shared by reference counting
// between the stream, its data and error callbacks (on the sound server's
// loop thread: lock-free, no allocation) and the capture-gap tracking of
// the reliability metrics (audio/persistence/capture_gaps.hpp), which reads
// it while the stream runs. Times are milliseconds of the process clock
// (core/process_clock.hpp); `kNotYet` means the instant has not come.
#include <atomic>
#include <cstdint>
#include <limits>

namespace corvane::audio::capture {

struct CaptureStats {
  static constexpr std::uint64_t kNotYet = std::numeric_limits<std::uint64_t>::max();

  std::atomic<std::uint64_t> samples_delivered{0};  // interleaved, over all channels
  std::atomic<std::uint64_t> opened_at_ms{0};
  std::atomic<std::uint64_t> first_packet_at_ms{kNotYet};  // first non-empty block
  std::atomic<std::uint64_t> closed_at_ms{kNotYet};        // the stream stopped
  std::atomic<std::uint64_t> dead_since_ms{kNotYet};       // first failure other than an overrun
  std::atomic<std::uint64_t> samples_at_dead{0};           // `samples_delivered` then

  // Each instant is set once: the first writer wins.
  void mark_first_packet(std::uint64_t now_ms) { set_once(first_packet_at_ms, now_ms); }
  void mark_closed(std::uint64_t now_ms) { set_once(closed_at_ms, now_ms); }
  void mark_dead(std::uint64_t now_ms) {
    const std::uint64_t delivered = samples_delivered.load();
    if (set_once(dead_since_ms, now_ms)) samples_at_dead.store(delivered);
  }

 private:
  static bool set_once(std::atomic<std::uint64_t>& slot, std::uint64_t v) {
    std::uint64_t none = kNotYet;
    return slot.compare_exchange_strong(none, v);
  }
};

}  // namespace corvane::audio::capture
