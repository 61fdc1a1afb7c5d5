/*
 * Resets the per-session transcription state and lets a user end the drain that follows a stop.
 * `begin_transcription_drain` keeps one copy of a new token in a global and returns another; both
 * share one State, so `request_drain_end` reaches whoever waits on the returned copy.
 * `clear_transcription_drain` forgets the global copy without cancelling it, after which requests
 * report that no drain is active.
 */
#include "audio/transcription/drain.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "audio/transcription/session_state.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"

namespace corvane::audio::transcription {

namespace {
constexpr const char* kWorkerTarget = "app_lib::audio::transcription::batch::worker";
constexpr const char* kDrainTarget = "app_lib::audio::transcription_drain";

std::mutex g_drain_mu;
std::optional<CancellationToken> g_drain_token;  // guarded by g_drain_mu
}  // namespace

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;                                          // guarded by mu
  // Starts at 1, which leaves 0 free as the answer for a callback that was run at once and not
  // registered.
  int next_id = 1;                                                 // guarded by mu
  std::vector<std::pair<int, std::function<void()>>> callbacks;  // guarded by mu
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Callbacks are moved out under the lock and run after it, in registration order. The mutex is
    // not recursive, so one that called back into this token while it was held would deadlock.
    for (auto& [id, fn] : state_->callbacks) run.push_back(std::move(fn));
    state_->callbacks.clear();
  }
  for (auto& fn : run) fn();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

int CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    // Checking and registering under one lock means a concurrent `cancel` either finds this
    // callback in the list or is noticed here. In the second case the callback runs on the calling
    // thread before this returns.
    if (!state_->cancelled) {
      const int id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancellationToken::remove_callback(int id) const {
  std::lock_guard lk(state_->mu);
  // An unknown id, 0 included, removes nothing. A callback that `cancel` has already taken out can
  // still run after this returns, so what it captures must live long enough.
  std::erase_if(state_->callbacks, [id](const auto& e) { return e.first == id; });
}

void reset_transcription_session_state() {
  auto& s = transcription_session_state();
  s.sequence.exchange(0);
  s.speech_detected.exchange(false);
  CHUNKS_QUEUED.exchange(0);
  TRANSCRIPTION_ACTIVE.exchange(false);
  s.mic_reported.exchange(false);
  s.system_reported.exchange(false);
  capture::reset_channel_flags();
  // The values are read again after the reset, so a nonzero one here means another thread wrote in
  // between.
  CV_INFO(kWorkerTarget,
          "Per-session transcription state reset (sequence={}, speech_detected={}, chunks_queued={}, mic_degraded={}, "
          "spk_degraded={})",
          s.sequence.load(), s.speech_detected.load(), CHUNKS_QUEUED.load(),
          speaker_id_degraded(capture::TrackKind::Microphone), speaker_id_degraded(capture::TrackKind::System));
}

CancellationToken begin_transcription_drain() {
  CancellationToken token;
  std::lock_guard lk(g_drain_mu);
  // Replaces an earlier token without cancelling it; holders of the old one are no longer reached
  // by `request_drain_end`.
  g_drain_token = token;
  return token;
}

bool request_drain_end() {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lk(g_drain_mu);
    // Working on a copy keeps the token usable even if the drain is cleared before the cancel.
    token = g_drain_token;
  }
  if (!token) return false;
  token->cancel();  // outside the lock: cancelling runs the waiters' callbacks
  // True means a drain was registered, even if its token had been cancelled before.
  return true;
}

void clear_transcription_drain() {
  std::lock_guard lk(g_drain_mu);
  g_drain_token.reset();
}

std::uint64_t note_drain_ended_by_user(const std::function<void(std::uint64_t)>& add_untranscribed,
                                       std::uint64_t queued, std::uint64_t completed) {
  // The counts are unsigned, so the test prevents wrapping: 12 queued and 9 completed give 3,
  // while 9 and 12 give 0. A zero is still passed to the callback.
  const std::uint64_t not_transcribed = queued >= completed ? queued - completed : 0;
  CV_INFO(kDrainTarget, "[TX_DRAIN] end=ended_by_user queued={} completed={} not_transcribed={}", queued, completed,
          not_transcribed);
  if (add_untranscribed) add_untranscribed(not_transcribed);
  return not_transcribed;
}

bool end_transcription_drain() {
  const bool active = request_drain_end();
  CV_INFO(kDrainTarget, "[TX_DRAIN] end_requested active={}", active);
  return active;
}

}  // namespace corvane::audio::transcription
