/*
 * Keeps the session's state in separately locked groups, so each call is consistent by itself but
 * two calls in a row are not one atomic step. Spans queue up in push order until the stop flow
 * takes them all and summarizes those past the completed count as the untranscribed tail.
 */
#include "audio/session/session_record.hpp"

#include <cmath>
#include <utility>
#include <limits>

namespace corvane::audio::session {

// With spans (0,2), (3,5), (6,9) and from = 1 the result is start 3, end 9, total 5, count 2; from
// = 3 gives nothing.
std::optional<SpanTail> summarize_span_tail(const std::vector<std::pair<double, double>>& spans, std::size_t from) {
  if (from >= spans.size()) return std::nullopt;
  // The infinities let the first ordinary span replace both bounds. A NaN still reaches the total,
  // and its span is still counted.
  SpanTail t{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), -0.0, 0};
  for (std::size_t i = from; i < spans.size(); ++i) {
    const auto [start, end] = spans[i];
    if (start < t.first_start) t.first_start = start;  // a NaN compares false and never replaces
    if (end > t.last_end) t.last_end = end;
    t.total += end - start;
  }
  t.count = spans.size() - from;
  return t;
}

RecordingSessionInfo& RecordingSessionInfo::global() {
  static RecordingSessionInfo* info = new RecordingSessionInfo();
  return *info;
}

std::string RecordingSessionInfo::begin_session(std::uint64_t now_ms) {
  std::lock_guard number(number_mu_);
  // With last number 1000, a clock at 2000 gives 2000, while a clock at 1000 or 900 gives 1001.
  const std::uint64_t n = last_number_ < now_ms ? now_ms : last_number_ + 1;
  last_number_ = n;
  std::string id = "meeting-" + std::to_string(n);
  // The number lock is still held here, so of two concurrent starts the one with the higher number
  // ends up active.
  std::lock_guard active(active_mu_);
  active_ = id;
  return id;
}

std::optional<std::string> RecordingSessionInfo::active_meeting_id() const {
  std::lock_guard lk(active_mu_);
  return active_;
}

void RecordingSessionInfo::clear_active_meeting_id() {
  std::lock_guard lk(active_mu_);
  active_.reset();
}

bool RecordingSessionInfo::take_matching_token(std::string_view id) {
  // Compare and clear share one lock, so an old id cannot clear a newer meeting, and only one of
  // several callers with the same id gets true.
  std::lock_guard lk(active_mu_);
  if (!active_ || *active_ != id) return false;
  active_.reset();
  return true;
}

std::optional<std::string> RecordingSessionInfo::recording_origin() const {
  std::lock_guard lk(origin_mu_);
  return origin_;
}

void RecordingSessionInfo::set_recording_origin(std::optional<std::string> binding) {
  std::lock_guard lk(origin_mu_);
  origin_ = std::move(binding);
}

void RecordingSessionInfo::push_queued_span(double start, double end) {
  std::function<void(double, double)> sink;
  {
    std::lock_guard lk(spans_mu_);
    spans_.emplace_back(start, end);
    // Copied under the lock and called after it, so the sink may call back into this record. A
    // sink being replaced can therefore still receive a span already in progress.
    sink = span_sink_;
  }
  if (sink) sink(start, end);
}

void RecordingSessionInfo::set_queued_span_sink(std::function<void(double, double)> sink) {
  std::lock_guard lk(spans_mu_);
  span_sink_ = std::move(sink);
}

std::vector<std::pair<double, double>> RecordingSessionInfo::take_queued_spans() {
  std::lock_guard lk(spans_mu_);
  return std::exchange(spans_, {});
}

void RecordingSessionInfo::clear_queued_spans() {
  std::lock_guard lk(spans_mu_);
  spans_.clear();
}

void RecordingSessionInfo::add_incomplete_chunks(std::uint64_t n) {
  std::lock_guard lk(incomplete_mu_);
  // Comparing with the room left avoids the wrap a plain sum could have: at maximum - 2, adding 5
  // gives the maximum.
  incomplete_ = n > std::numeric_limits<std::uint64_t>::max() - incomplete_ ? std::numeric_limits<std::uint64_t>::max()
                                                                              : incomplete_ + n;
}

std::uint64_t RecordingSessionInfo::take_incomplete_chunks() {
  std::lock_guard lk(incomplete_mu_);
  return std::exchange(incomplete_, 0);
}

std::uint64_t RecordingSessionInfo::incomplete_chunks() const {
  std::lock_guard lk(incomplete_mu_);
  return incomplete_;
}

void RecordingSessionInfo::mark_recently_deleted(const std::string& id) {
  std::lock_guard lk(deleted_mu_);
  deleted_.insert(id);
}

void RecordingSessionInfo::unmark_recently_deleted(const std::string& id) {
  std::lock_guard lk(deleted_mu_);
  deleted_.erase(id);
}

bool RecordingSessionInfo::is_recently_deleted(std::string_view id) const {
  std::lock_guard lk(deleted_mu_);
  return deleted_.find(id) != deleted_.end();
}

}  // namespace corvane::audio::session
