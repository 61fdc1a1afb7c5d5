#pragma once
// The live transcription progress of the recording in progress, owned by
// this area. Written by the transcription task (and zeroed by
// reset_transcription_session_state); the app core reads it only through the
// AppHooks::transcription_progress hook that this area's register function
// sets, never by these names.
//
//   TRANSCRIPTION_ACTIVE  set while a recording's task has published its counters
//   CHUNKS_QUEUED         the number of chunks that task queued so far
//   completed counter     the task's own counter, published when it starts and
//                         withdrawn (null) when it ends
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::audio::transcription {

extern std::atomic<bool> TRANSCRIPTION_ACTIVE;
extern std::atomic<std::uint64_t> CHUNKS_QUEUED;
void publish_completed_chunk_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter);
// Empties the slot only when it still holds `counter` (a task ending late
// leaves a newer task's counter alone); true when it did.
bool withdraw_completed_chunk_counter(const std::shared_ptr<std::atomic<std::uint64_t>>& counter);
// 0 when no task has published a counter.
std::uint64_t transcription_chunks_completed() noexcept;

// Consecutive segments (in queue order) whose transcription failed: the
// engine or the service answered an error, so their speech is not in the
// transcript; their audio is saved all the same.
struct UntranscribedStretch {
  double start_s = 0;   // start of the first segment, recording time line
  double end_s = 0;     // end of the last
  double speech_s = 0;  // sum of their lengths
  std::uint64_t chunks = 0;
  std::string error;    // what the last one failed with
};

// A recording's failed segments, by queue position. The worker adds to it;
// the stop flow and the status command read it. Thread-safe.
class FailedSegments {
 public:
  // The segment at queue position `index` failed; answers the stretch it
  // now belongs to.
  UntranscribedStretch add(std::uint64_t index, double start_s, double end_s, std::string error);
  // The stretches of the segments before queue position `before` (all of
  // them when none is given), in order.
  std::vector<UntranscribedStretch> stretches(std::optional<std::uint64_t> before = std::nullopt) const;

 private:
  struct Segment {
    std::uint64_t index = 0;
    double start_s = 0, end_s = 0;
    std::string error;
  };
  mutable std::mutex mu_;
  std::vector<Segment> segments_;   // guarded by mu_, in queue order
  UntranscribedStretch current_;    // guarded by mu_: the stretch of the last segment
};

void publish_failed_segments(std::shared_ptr<FailedSegments> failed);
// Like withdraw_completed_chunk_counter.
bool withdraw_failed_segments(const std::shared_ptr<FailedSegments>& failed);
// The running task's stretches so far; none when no task published any.
std::vector<UntranscribedStretch> live_untranscribed_stretches();

}  // namespace corvane::audio::transcription
