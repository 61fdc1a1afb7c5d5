#pragma once
// The process clock: monotonic whole milliseconds since the program loaded.
// The queue gauges, the capture streams' statistics, the save counters, the
// reliability metrics and the heartbeat compare times written on different
// threads and areas, so they all read this one clock. Any thread; never goes
// back; never waits (the origin is set while the program loads, not on first
// use, so the sound server's thread meets no initialisation guard).
#include <chrono>
#include <cstdint>

namespace corvane {

inline const std::chrono::steady_clock::time_point kProcessClockOrigin = std::chrono::steady_clock::now();

inline std::uint64_t process_clock_ms() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessClockOrigin)
          .count());
}

}  // namespace corvane
