/*
 * Throttles a recurring log line and counts what it held back, beside helpers that write gathered
 * lines, raise an atomic maximum and name a thread.
 */
#include "audio/persistence/metrics.hpp"

#include <pthread.h>


namespace corvane::audio::persistence {

std::optional<std::string> LogLimiter::admit(std::uint64_t now_ms) {
  auto last = last_emit_ms_.load();
  for (;;) {
    // At an interval of 1000, a line written at 5000 holds back one at 5999 and admits one at
    // 6000.
    if (last != kNoTime && sat_sub(now_ms, last) < interval_ms_) {
      suppressed_.fetch_add(1);
      return std::nullopt;
    }
    // Another thread may have written first; then check again.
    if (last_emit_ms_.compare_exchange_weak(last, now_ms)) break;
  }
  std::uint64_t held = suppressed_.exchange(0);
  if (held == 0) return std::string();
  return " suppressed=" + std::to_string(held);
}

void release_lines(std::string_view target, const LogLines& lines) {
  for (const auto& l : lines) CV_LOG(l.level, target, "{}", l.text);
}

void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t v) {
  auto cur = slot.load(std::memory_order_relaxed);
  while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void name_this_thread(std::string_view name) {
  // Linux refuses a longer name instead of cutting it.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace corvane::audio::persistence
