#pragma once
// The recording session record: what the current (or last) recording
// session is. It hands out every recorded meeting's id ("meeting-<n>", n =
// max(last + 1, wall-clock ms at the granted start), so ids are unique and
// increasing within a run even when the clock goes back), keeps the active
// meeting id, the meeting-detection binding of the recording, the speech
// spans sent to transcription and the count of chunks left without a
// transcript, and remembers the meetings deleted during this run so that a
// late save of one is refused.
//
// One record per process (`global()`), created on first use and never
// destroyed; tests make their own. Every member has a mutex of its own; the
// only nesting is `begin_session` (number lock, then the active-id lock).
// Read and written by UI commands, gateway handlers, the transcription
// workers and the stop flow.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::audio::session {

// Summary of the spans from an index on (`summarize_span_tail`).
struct SpanTail {
  double first_start = 0;  // smallest start
  double last_end = 0;     // largest end
  double total = 0;        // sum of end - start
  std::uint64_t count = 0;
  bool operator==(const SpanTail&) const = default;
};

// The spans from index `from` on, or nothing when `from` is not below the
// length. A NaN never replaces the running minimum or maximum.
std::optional<SpanTail> summarize_span_tail(const std::vector<std::pair<double, double>>& spans, std::size_t from);

class RecordingSessionInfo {
 public:
  static RecordingSessionInfo& global();

  // Allocates the next meeting id and makes it the active one.
  std::string begin_session(std::uint64_t now_ms);
  std::optional<std::string> active_meeting_id() const;
  void clear_active_meeting_id();
  // Clears the active id when it equals `id` byte for byte; true when it did.
  bool take_matching_token(std::string_view id);

  // The meeting-detection binding of the running recording (absent: started by hand).
  std::optional<std::string> recording_origin() const;
  void set_recording_origin(std::optional<std::string> binding);

  void push_queued_span(double start, double end);
  // Called with each span pushed from now on, on the pushing thread and with
  // no lock held (the recording's queue journal); unset: none.
  void set_queued_span_sink(std::function<void(double start, double end)> sink);
  std::vector<std::pair<double, double>> take_queued_spans();
  void clear_queued_spans();

  // Adds n, saturating.
  void add_incomplete_chunks(std::uint64_t n);
  // The count, reset to 0.
  std::uint64_t take_incomplete_chunks();
  std::uint64_t incomplete_chunks() const;

  void mark_recently_deleted(const std::string& id);
  void unmark_recently_deleted(const std::string& id);
  bool is_recently_deleted(std::string_view id) const;

 private:
  mutable std::mutex origin_mu_;
  std::optional<std::string> origin_;  // guarded by origin_mu_
  mutable std::mutex active_mu_;
  std::optional<std::string> active_;  // guarded by active_mu_
  mutable std::mutex spans_mu_;
  std::vector<std::pair<double, double>> spans_;  // guarded by spans_mu_
  std::function<void(double, double)> span_sink_;  // guarded by spans_mu_
  std::mutex number_mu_;
  std::uint64_t last_number_ = 0;  // guarded by number_mu_
  mutable std::mutex incomplete_mu_;
  std::uint64_t incomplete_ = 0;  // guarded by incomplete_mu_
  mutable std::mutex deleted_mu_;
  std::set<std::string, std::less<>> deleted_;  // guarded by deleted_mu_
};

}  // namespace corvane::audio::session
