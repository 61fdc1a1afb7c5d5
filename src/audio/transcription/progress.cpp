/*
 * Shares the running task's progress with readers on other threads. A task publishes its counter
 * and its failure list into two slots under one mutex, and withdraws them by passing the same
 * pointers, so a late withdrawal cannot clear a successor's slot. The failure list has its own
 * mutex and groups neighbouring failed segments into stretches, both as they are added and when
 * the whole list is read.
 */
#include "audio/transcription/progress.hpp"

#include <algorithm>
#include <mutex>

namespace corvane::audio::transcription {

std::atomic<bool> TRANSCRIPTION_ACTIVE{false};
std::atomic<std::uint64_t> CHUNKS_QUEUED{0};

namespace {
std::mutex g_completed_mu;
std::shared_ptr<std::atomic<std::uint64_t>> g_completed;  // guarded by g_completed_mu
std::shared_ptr<FailedSegments> g_failed;                 // guarded by g_completed_mu
}  // namespace

void publish_completed_chunk_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  std::lock_guard lk(g_completed_mu);
  g_completed = std::move(counter);
}

bool withdraw_completed_chunk_counter(const std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
  std::lock_guard lk(g_completed_mu);
  if (!counter || g_completed != counter) return false;
  g_completed.reset();
  return true;
}

std::uint64_t transcription_chunks_completed() noexcept {
  std::lock_guard lk(g_completed_mu);
  return g_completed ? g_completed->load() : 0;
}

void publish_failed_segments(std::shared_ptr<FailedSegments> failed) {
  std::lock_guard lk(g_completed_mu);
  g_failed = std::move(failed);
}

bool withdraw_failed_segments(const std::shared_ptr<FailedSegments>& failed) {
  std::lock_guard lk(g_completed_mu);
  if (!failed || g_failed != failed) return false;
  g_failed.reset();
  return true;
}

std::vector<UntranscribedStretch> live_untranscribed_stretches() {
  // The pointer is copied under the slot mutex and used after its release. The copy keeps the list
  // alive if it is withdrawn meanwhile, and the two mutexes are not held together.
  std::shared_ptr<FailedSegments> failed;
  {
    std::lock_guard lk(g_completed_mu);
    failed = g_failed;
  }
  return failed ? failed->stretches() : std::vector<UntranscribedStretch>{};
}

namespace {
// A failed segment in `st`: the first of a new stretch when `fresh`, else
// the next of the stretch `st` holds.
void join_stretch(UntranscribedStretch& st, bool fresh, double start_s, double end_s, const std::string& error) {
  // Seeding the bounds matters: a default start of 0 would win every min below. Segments 10-12 s
  // and 15-18 s give start 10, end 18, speech 5 and 2 chunks.
  if (fresh) st = UntranscribedStretch{start_s, end_s, 0, 0, {}};
  st.start_s = std::min(st.start_s, start_s);
  st.end_s = std::max(st.end_s, end_s);
  st.speech_s += std::max(0.0, end_s - start_s);
  ++st.chunks;
  st.error = error;
}
}  // namespace

UntranscribedStretch FailedSegments::add(std::uint64_t index, double start_s, double end_s, std::string error) {
  std::lock_guard lk(mu_);
  const bool extends = !segments_.empty() && segments_.back().index + 1 == index;
  // The error is copied into the stretch here, before the next line moves it away.
  join_stretch(current_, !extends, start_s, end_s, error);
  segments_.push_back({index, start_s, end_s, std::move(error)});
  return current_;
}

std::vector<UntranscribedStretch> FailedSegments::stretches(std::optional<std::uint64_t> before) const {
  std::lock_guard lk(mu_);
  std::vector<UntranscribedStretch> out;
  std::optional<std::uint64_t> last;
  for (const auto& s : segments_) {
    // Stopping early relies on queue order. With failures at 4, 5 and 7, a limit of 7 yields one
    // stretch of two chunks; no limit yields two stretches.
    if (before && s.index >= *before) break;
    const bool fresh = !last || s.index != *last + 1;
    if (fresh) out.emplace_back();
    join_stretch(out.back(), fresh, s.start_s, s.end_s, s.error);
    last = s.index;
  }
  return out;
}

}  // namespace corvane::audio::transcription
