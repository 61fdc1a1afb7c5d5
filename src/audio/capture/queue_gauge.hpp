#pragma once
// Queue gauges: one process-wide record per audio queue of a recording,
// "pipe_in" (the pipeline's input, kept by the pipeline loop) and "sv_mixed",
// "sv_mic", "sv_sys", "sv_aec" (the saver channels, kept by the savers'
// accumulation tasks). Each gauge is written by its queue's one consumer and
// read without locks by the heartbeat and the queue monitor
// (audio/persistence/queue_monitor.hpp); every field is one atomic word.
// Times are milliseconds of the process clock (core/process_clock.hpp).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::capture {

// Bits of a gauge's producer mask.
inline constexpr std::uint64_t kSourceMic = 1;
inline constexpr std::uint64_t kSourceSystem = 2;
inline std::uint64_t source_bit(TrackKind t) { return t == TrackKind::Microphone ? kSourceMic : kSourceSystem; }

struct QueueGauge {
  std::atomic<std::uint64_t> queued{0};          // waiting just after the last look
  std::atomic<std::uint64_t> mean_chunk_us{0};   // exponentially weighted (1/8)
  std::atomic<std::uint64_t> peak_backlog_us{0};
  std::atomic<std::uint64_t> peak_at_ms{0};
  std::atomic<std::uint64_t> last_chunk_ms{0};   // when the consumer last looked at its queue
  std::atomic<std::uint64_t> producer_mask{0};   // backlogs are divided among the producers seen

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
  // The consumer looked at its queue: `waiting` messages are queued.
  void observe(std::uint64_t waiting, std::uint64_t now_ms) {
    queued = waiting;
    last_chunk_ms = now_ms;
    raise_peak(now_ms);
  }
  // The consumer took a chunk of `samples` at `rate`: the mean follows it.
  void add_chunk(std::uint64_t samples, std::uint32_t rate) {
    update_mean(samples, rate);
    raise_peak(last_chunk_ms.load());
  }
  // One chunk taken: `waiting` still queued behind it.
  void on_take(std::uint64_t waiting, std::uint64_t samples, std::uint32_t rate, std::uint64_t now_ms) {
    queued = waiting;
    update_mean(samples, rate);
    last_chunk_ms = now_ms;
    raise_peak(now_ms);
  }

 private:
  void update_mean(std::uint64_t samples, std::uint32_t rate) {
    if (samples == 0 || rate == 0) return;
    const std::uint64_t d = samples * 1'000'000 / rate;
    const std::uint64_t mean = mean_chunk_us.load();
    mean_chunk_us = mean == 0 ? d : (d + 7 * mean) / 8;
  }
  // A compare-and-swap maximum; the time is set by the call that raised it.
  void raise_peak(std::uint64_t now_ms) {
    const std::uint64_t b = backlog_us();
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

}  // namespace corvane::audio::capture
