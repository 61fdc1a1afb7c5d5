#pragma once
// The metrics clock: one process-wide monotonic millisecond clock, counted
// from an instant taken the first time anything reads it. The save counters,
// the queue gauges and the reliability metrics all use it. Any thread.
#include <chrono>
#include <cstdint>

namespace corvane::audio::persistence {

inline std::uint64_t metrics_clock_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

}  // namespace corvane::audio::persistence
