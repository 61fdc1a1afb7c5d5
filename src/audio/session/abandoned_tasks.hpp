#pragma once
// What a stop leaves of a recording's transcription when it does not wait
// for its end (the user chose "End now", or the drain's budget ran out).
//
// - `UntranscribedTally`: the recording's count of segments left
//   untranscribed. The task reports what it drops, and an early end of the
//   drain counts everything the task had not completed (the segment inside
//   the engine included); from then on the task's reports are those same
//   segments again, so the tally is closed and they are not added twice.
// - `abandon_transcription_task`: the task is ended on a thread of its own,
//   never joined by the stop: the engine call it may be inside has no bound
//   the stop could wait for. The program's exit waits for these threads
//   (`wait_for_abandoned_transcription`, an exit step with a time limit) and
//   ends without destructors when one still runs.
// Any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::audio::transcription {
class TranscriptionTask;
}

namespace corvane::audio::session {

class RecordingSessionInfo;

class UntranscribedTally {
 public:
  explicit UntranscribedTally(RecordingSessionInfo* session) : session_(session) {}
  // Adds to the recording's count while the tally is open.
  void add(std::uint64_t n);
  // Later reports are not added.
  void close() { open_.store(false); }
  bool open() const { return open_.load(); }

 private:
  RecordingSessionInfo* session_;
  std::atomic<bool> open_{true};
};

// Ends `task` (its destructor skips what is queued and joins its threads) on
// a detached thread. Whether the task had already finished: then nothing of
// it runs any more.
bool abandon_transcription_task(std::shared_ptr<transcription::TranscriptionTask> task);
// Tasks handed to `abandon_transcription_task` that have not ended yet.
std::size_t abandoned_transcription_tasks();
// Waits until every abandoned task, and every thread let go of with
// `hold_exit_for_thread`, has ended (no limit: the exit step that calls it
// has one).
void wait_for_abandoned_transcription();

// A thread the recording lets go of instead of joining (the flows ended
// inside one of their own tasks): the program's exit waits for it like an
// abandoned task. `hold_exit_for_thread` when it is let go,
// `release_exit_for_thread` as it ends. A process that ends without the exit
// step (a test binary) still waits for it, at most `kLetGoExitWait`, before
// its static objects go.
inline constexpr std::chrono::seconds kLetGoExitWait{10};
void hold_exit_for_thread();
void release_exit_for_thread();

}  // namespace corvane::audio::session
