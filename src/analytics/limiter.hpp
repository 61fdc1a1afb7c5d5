#pragma once
// The usage-event rate limiter: token buckets per limiter key and one global
// bucket, and the hourly count of what they refused.
//
//   class      capacity  refill         global bucket
//   lifecycle  10        1 per 60 s     not used
//   ordinary   30        1 per 30 s     used
//   global     120       1 per 10 s
//
// Lifecycle keys are the ten names of kLifecycleEvents; every other key is
// ordinary. At most 128 keys get a bucket of their own; later ordinary keys
// share "__other__". "analytics_events_clipped" is always admitted. Refusals
// are counted per bucket key (the first one of a key in each report window
// is logged) and handed out once an hour as a ClippedReport.
//
// Thread-safe (one mutex, in-memory work only). The state is made at the
// first call, which starts the first report window; it is never saved.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"

namespace corvane::analytics {

inline constexpr std::string_view kClippedReportEvent = "analytics_events_clipped";
inline constexpr std::string_view kOverflowKey = "__other__";
inline constexpr std::size_t kMaxBucketKeys = 128;

// The refusals of one finished report window.
struct ClippedReport {
  std::map<std::string, std::uint32_t> counts;  // bucket key -> refusals
  std::uint32_t global_clips = 0;               // refused by the global bucket alone
};

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RateLimiter(Clock now = [] { return std::chrono::steady_clock::now(); });
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  bool admit(std::string_view key);
  // The counts once the window is an hour old and something was refused in
  // it; the window restarts at every call past the hour.
  std::optional<ClippedReport> take_clipped_report();
  // Puts back a report that could not be delivered (counts saturate).
  void restore_clipped_report(const ClippedReport& report);

 private:
  struct State;
  State& state_locked(std::chrono::steady_clock::time_point now);  // caller holds mu_

  Clock now_;
  std::mutex mu_;
  std::unique_ptr<State> state_;  // guarded by mu_; made at the first call
};

// The "analytics_events_clipped" properties: window_minutes, clipped_total,
// clipped_names, clipped_by_global, top_event.
Properties clipped_report_properties(const ClippedReport& report);

}  // namespace corvane::analytics
