#pragma once
// Small pieces shared by the reliability metrics of a recording (save
// ledger, capture gaps, queue gauges, heartbeat): the rate limiter of a recurring log line, and log lines gathered
// under a lock and written after it is released.
//
// All of it is lock-free and may be used from any thread.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/persistence/metrics_clock.hpp"
#include "core/log.hpp"

namespace corvane::audio::persistence {

inline constexpr std::uint64_t kNoTime = std::numeric_limits<std::uint64_t>::max();

// The throttle of one recurring log line. A line is due when none was
// written yet or `interval_ms` has passed since the last one; a line that is
// not due is counted as suppressed, and the next written line carries that
// count as " suppressed=N".
class LogLimiter {
 public:
  explicit LogLimiter(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}

  // The suffix to append ("" or " suppressed=N") when a line may be written
  // at `now_ms`; none when it is held back.
  std::optional<std::string> admit(std::uint64_t now_ms);
  std::uint64_t suppressed() const { return suppressed_.load(); }

 private:
  std::uint64_t interval_ms_;
  std::atomic<std::uint64_t> last_emit_ms_{kNoTime};
  std::atomic<std::uint64_t> suppressed_{0};
};

// A log line gathered while a lock is held.
struct LogLine {
  log::Level level = log::Level::Info;
  std::string text;
  bool operator==(const LogLine&) const = default;
};
using LogLines = std::vector<LogLine>;

// Writes each line whose level passes the log filter, the text as the whole
// message, under `target`.
void release_lines(std::string_view target, const LogLines& lines);

// Saturating helpers on unsigned times and counts.
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kNoTime - b ? kNoTime : a + b;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kNoTime / a) return kNoTime;
  return a * b;
}
// Raises `slot` to `v` (compare-and-swap).
void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t v);

// Names the calling thread (the kernel keeps the first 15 bytes).
void name_this_thread(std::string_view name);

inline constexpr std::string_view kReliabilityTarget = "app_lib::audio::reliability_metrics";

}  // namespace corvane::audio::persistence
