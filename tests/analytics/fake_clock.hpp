#pragma once
// A monotonic clock that moves only when the test says so.
#include <atomic>
#include <chrono>
#include <memory>

#include "analytics/limiter.hpp"

namespace corvane::test {

class FakeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  analytics::RateLimiter::Clock fn() const {
    auto now = now_;
    return [now] { return TimePoint(std::chrono::nanoseconds(now->load())); };
  }
  void advance(std::chrono::duration<double> d) {
    now_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  // Starts a day in, so that nothing lies before the epoch of the clock.
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(24)).count());
};

}  // namespace corvane::test
