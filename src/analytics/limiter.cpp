/*
 * Decides whether an event may go out and counts the ones that may not. admit refills the key's
 * bucket and the global one from the time passed, then takes tokens or records a refusal;
 * take_clipped_report empties those counts once an hour, and restore_clipped_report adds them back
 * after a failed delivery. All of it works on one lazily made State under a single mutex.
 */
#include "analytics/limiter.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::analytics {

namespace {

constexpr const char* kLog = "app_lib::analytics::limiter";

using TimePoint = std::chrono::steady_clock::time_point;

// Capacity is the largest burst, and the refill rate sets the lasting pace: an ordinary key may
// send 30 events at once, then one every 30 s.
struct BucketClass {
  double capacity;
  double refill_per_second;
};
constexpr BucketClass kLifecycle{10.0, 1.0 / 60.0};
constexpr BucketClass kOrdinary{30.0, 1.0 / 30.0};
constexpr BucketClass kGlobal{120.0, 0.1};

// Matched by exact name; an event renamed elsewhere but not here falls back to the ordinary class.
constexpr std::array<std::string_view, 10> kLifecycleEvents = {
    "app_started",        "app_updated",        "session_started",   "session_ended",      "user_activated",
    "user_first_launch", "daily_active_user", "analytics_enabled", "analytics_disabled", "onboarding_completed"};

constexpr std::chrono::seconds kReportWindow{3600};
constexpr std::size_t kTopEventChars = 64;
// Refills summed over several calls may land a hair under a whole token
// (29.9 s and then 0.1 s of a 30 s refill); such a bucket holds the token.
constexpr double kWholeToken = 1.0 - 1e-9;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

bool is_lifecycle(std::string_view key) {
  return std::find(kLifecycleEvents.begin(), kLifecycleEvents.end(), key) != kLifecycleEvents.end();
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  // Added in 64 bits, so the sum of two 32-bit counts can't wrap before it is capped.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kMaxCount));
}

// Seconds from `since` to `now`; zero when `since` lies after `now`.
double elapsed_seconds(TimePoint since, TimePoint now) {
  // The callers read the clock before taking the lock, so a call may carry an earlier time than
  // one already handled; a negative span would take tokens away.
  if (since >= now) return 0.0;
  return std::chrono::duration<double>(now - since).count();
}

struct TokenBucket {
  double tokens;
  TimePoint refilled;

  void refill(const BucketClass& c, TimePoint now) {
    // Tokens are fractional: 12 s add 0.4 to an ordinary bucket. The cap keeps a long quiet time
    // from saving up more than one full burst.
    tokens = std::min(tokens + c.refill_per_second * elapsed_seconds(refilled, now), c.capacity);
    refilled = now;
  }
};

}  // namespace

struct RateLimiter::State {
  TimePoint window_start;
  TokenBucket global;
  std::map<std::string, TokenBucket, std::less<>> buckets;
  std::map<std::string, std::uint32_t, std::less<>> clipped;
  std::uint32_t global_clips = 0;
};

RateLimiter::RateLimiter(Clock now) : now_(std::move(now)) {}
RateLimiter::~RateLimiter() = default;

RateLimiter::State& RateLimiter::state_locked(TimePoint now) {
  if (!state_) state_.reset(new State{now, TokenBucket{kGlobal.capacity, now}, {}, {}, 0});
  return *state_;
}

bool RateLimiter::admit(std::string_view key) {
  const TimePoint now = now_();
  std::lock_guard lk(mu_);
  State& s = state_locked(now);
  // Comes before any bucket is touched, so the report costs no token and can't be refused itself.
  if (key == kClippedReportEvent) return true;

  const bool lifecycle = is_lifecycle(key);
  const BucketClass& cls = lifecycle ? kLifecycle : kOrdinary;
  std::string_view bucket_key = key;
  // Keeps endless new names from growing the map. Lifecycle keys still get their own bucket at the
  // limit, so the map can pass 128 by those and the shared one.
  if (!lifecycle && s.buckets.find(key) == s.buckets.end() && s.buckets.size() >= kMaxBucketKeys)
    bucket_key = kOverflowKey;

  auto it = s.buckets.find(bucket_key);
  if (it == s.buckets.end()) it = s.buckets.emplace(std::string(bucket_key), TokenBucket{cls.capacity, now}).first;
  TokenBucket& bucket = it->second;
  bucket.refill(cls, now);
  s.global.refill(kGlobal, now);

  const bool own_ok = bucket.tokens >= kWholeToken;
  const bool admitted = lifecycle ? own_ok : own_ok && s.global.tokens >= kWholeToken;
  // Tokens are taken only on success. If four keys use 30 each at once, the global 120 are gone,
  // and a fifth key is refused with its own 30 untouched.
  if (admitted) {
    bucket.tokens -= 1.0;
    if (!lifecycle) s.global.tokens -= 1.0;
    return true;
  }

  // Counts refusals where the key still had a token; they are also in the per-key count below, so
  // this is a share of the total, not an addition.
  if (!lifecycle && own_ok) s.global_clips = saturating_add(s.global_clips, 1);
  auto& count = s.clipped[std::string(bucket_key)];
  if (count == 0)
    CV_WARN(kLog, "[Analytics] rate limit: clipping '{}' (counted in the hourly {} report)", bucket_key,
            kClippedReportEvent);
  count = saturating_add(count, 1);
  return false;
}

std::optional<ClippedReport> RateLimiter::take_clipped_report() {
  const TimePoint now = now_();
  std::lock_guard lk(mu_);
  State& s = state_locked(now);
  if (now <= s.window_start || now - s.window_start < kReportWindow) return std::nullopt;
  // Restarted even when nothing was refused, and before the report goes out, so the nested capture
  // finds no finished window.
  s.window_start = now;
  ClippedReport report;
  for (auto& [key, count] : s.clipped) report.counts.emplace(key, count);
  report.global_clips = s.global_clips;
  s.clipped.clear();
  s.global_clips = 0;
  const bool any = std::any_of(report.counts.begin(), report.counts.end(), [](auto& e) { return e.second > 0; });
  if (!any) return std::nullopt;
  return report;
}

void RateLimiter::restore_clipped_report(const ClippedReport& report) {
  const TimePoint now = now_();
  std::lock_guard lk(mu_);
  State& s = state_locked(now);
  for (const auto& [key, count] : report.counts) {
    auto& current = s.clipped[key];
    // Adds to refusals made in the meantime: 7 put back onto 5 new ones give 12.
    current = saturating_add(current, count);
  }
  s.global_clips = saturating_add(s.global_clips, report.global_clips);
}

Properties clipped_report_properties(const ClippedReport& report) {
  std::uint32_t total = 0;
  const std::string* top = nullptr;
  std::uint32_t top_count = 0;
  // The map is ordered by bytes, so the first key with the highest count wins a tie.
  for (const auto& [key, count] : report.counts) {
    total = saturating_add(total, count);
    // For a=3, b=5, c=5 the total is 13 and the top event b, since c is not greater.
    if (!top || count > top_count) {
      top = &key;
      top_count = count;
    }
  }
  Properties p;
  p["window_minutes"] = std::to_string(kReportWindow.count() / 60);
  p["clipped_total"] = std::to_string(total);
  p["clipped_names"] = std::to_string(report.counts.size());
  p["clipped_by_global"] = std::to_string(report.global_clips);
  p["top_event"] = top ? top->substr(0, text::prefix_bytes_for_chars(*top, kTopEventChars)) : std::string();
  return p;
}

}  // namespace corvane::analytics
