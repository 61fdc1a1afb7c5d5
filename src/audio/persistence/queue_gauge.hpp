#pragma once
// Queue gauges: one process-wide record per audio queue ("pipe_in" of the
// pipeline; "sv_mixed", "sv_mic", "sv_sys", "sv_aec" of the saver channels).
// Each gauge is written by its queue's one consumer and read without locks by
// the heartbeat and the queue report; every field is one atomic word.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

namespace corvane::audio::persistence {

struct QueueGauge {
  std::atomic<std::uint64_t> queued{0};          // waiting just after the last take
  std::atomic<std::uint64_t> mean_chunk_us{0};   // exponentially weighted (1/8)
  std::atomic<std::uint64_t> peak_backlog_us{0};
  std::atomic<std::uint64_t> peak_at_ms{0};
  std::atomic<std::uint64_t> last_chunk_ms{0};
  std::atomic<std::uint64_t> producer_mask{0};

  std::uint64_t backlog_us() const {
    std::uint64_t producers = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::popcount(producer_mask.load())));
    return queued.load() * mean_chunk_us.load() / producers;
  }
  void reset(std::uint64_t now_ms) {
    queued = 0;
    mean_chunk_us = 0;
    peak_backlog_us = 0;
    peak_at_ms = 0;
    last_chunk_ms = now_ms;
    producer_mask = 0;
  }
  // One chunk taken: `waiting` still queued behind it.
  void on_take(std::uint64_t waiting, std::uint64_t samples, std::uint32_t rate, std::uint64_t now_ms) {
    queued = waiting;
    if (samples > 0 && rate > 0) {
      std::uint64_t d = samples * 1'000'000 / rate;
      std::uint64_t mean = mean_chunk_us.load();
      mean_chunk_us = mean == 0 ? d : (d + 7 * mean) / 8;
    }
    last_chunk_ms = now_ms;
    std::uint64_t b = backlog_us();
    std::uint64_t peak = peak_backlog_us.load();
    while (peak < b) {
      if (peak_backlog_us.compare_exchange_weak(peak, b)) {
        peak_at_ms = now_ms;
        break;
      }
    }
  }
};

// The five gauges, in report order.
struct QueueGauges {
  QueueGauge pipe_in, sv_mixed, sv_mic, sv_sys, sv_aec;
};
inline QueueGauges& queue_gauges() {
  static QueueGauges g;
  return g;
}

}  // namespace corvane::audio::persistence
