#pragma once
// The process clock: monotonic whole milliseconds since an instant taken the
// first time anything in the process reads it. The queue gauges, the save
// counters, the reliability metrics and the heartbeat compare times written
// on different threads and areas, so they all read this one clock. Any
// thread; never goes back.
#include <chrono>
#include <cstdint>

namespace corvane {

inline std::uint64_t process_clock_ms() noexcept {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

}  // namespace corvane
