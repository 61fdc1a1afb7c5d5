#pragma once
// The signal the crash tests and the kill-loss benchmark feed a recording:
// a tone gliding between 250 and 850 Hz and back every 7 s, so each stretch
// of it belongs at one place of the timeline only (a stretch lost, doubled
// or out of order no longer matches the signal where it lies).
#include <cmath>
#include <cstdint>
#include <numbers>

namespace corvane::audio::persistence::test {

inline constexpr double kCrashSignalPeriodS = 7.0;

// Sample `i` (16 kHz) of the glide at amplitude `amp`.
inline float crash_signal(std::uint64_t i, double amp = 0.25) {
  const double t = static_cast<double>(i) / 16000.0;
  // The phase of a frequency of 550 + 300 sin(2 pi t / P) Hz, 0 at the start.
  const double phase = 2 * std::numbers::pi * 550 * t -
                       300 * kCrashSignalPeriodS * (std::cos(2 * std::numbers::pi * t / kCrashSignalPeriodS) - 1);
  return static_cast<float>(amp * std::sin(phase));
}

}  // namespace corvane::audio::persistence::test
