#pragma once
// The stop flow's wait for the transcription queue, which the user may end
// early (`end_transcription_drain`), and the per-recording reset.
//
// One process-wide slot holds the cancellation token of the drain in
// progress: the stop flow begins it, the UI command cancels it, the stop flow
// clears it when its wait is over. Thread-safe; nothing here fails.
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane::audio::transcription {

// A cancellation token with copyable handles that share one state.
// Cancelling through any handle wakes every waiter; twice is harmless;
// dropping a handle does not cancel.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool cancelled() const;
  // Calls `fn` once when the token is cancelled (at once when it already
  // is); the returned id removes it. `fn` runs on the cancelling thread.
  int on_cancel(std::function<void()> fn) const;
  void remove_callback(int id) const;
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Zeroes the sequence, the speech-detected and announced flags, the capture
// side's channel flags, CHUNKS_QUEUED and TRANSCRIPTION_ACTIVE (not the
// completed-counter slot) and logs the values read back. Called by the start flow once capture is live,
// before it starts the transcription task.
void reset_transcription_session_state();

// Creates the drain's token and puts a handle in the slot (a token left
// there is replaced, not cancelled); the caller waits on the returned one.
CancellationToken begin_transcription_drain();
// Cancels the token in the slot; whether there was one.
bool request_drain_end();
// Empties the slot without cancelling.
void clear_transcription_drain();
// When the user ended the drain: queued - completed (0 when completed is
// larger), logged and added to the recording's untranscribed count.
std::uint64_t note_drain_ended_by_user(const std::function<void(std::uint64_t)>& add_untranscribed,
                                       std::uint64_t queued, std::uint64_t completed);
// The UI command's body: request_drain_end, logged.
bool end_transcription_drain();

}  // namespace corvane::audio::transcription
