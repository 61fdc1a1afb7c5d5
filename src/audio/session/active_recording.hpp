#pragma once
// The running recording as the recording commands, the sleep and wake
// watcher and the transcript history see it, and the process-wide slot that
// holds it from the end of its start to its stop.
//
// The recording manager (the start and stop flows) implements
// `ActiveRecording`; finishing a start publishes it into the slot, the stop
// takes it out. The slot's mutex is held only for a move, a copy or the
// short steps that must not interleave with the start and stop (pause and
// resume hold it across the state change and the event); never across a
// wait. A copied handle keeps the recording alive after the slot let it go.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/persistence/transcript_files.hpp"

namespace corvane::audio::session {

class RecordingState;

// One live transcript segment as the recording holds it (the history the
// front end reads back): id "seg_<n>", text, timeline times, display and
// RFC 3339 times, confidence, sequence id, speaker and words when known.
using TranscriptHistorySegment = persistence::HeldTranscriptSegment;

class ActiveRecording {
 public:
  virtual ~ActiveRecording() = default;
  virtual std::shared_ptr<RecordingState> recording_state() const = 0;
  virtual std::optional<std::string> meeting_title() const = 0;
  // The meeting keeps the folder it was created with.
  virtual void set_meeting_title(std::string title) = 0;
  virtual std::optional<std::filesystem::path> meeting_folder() const = 0;
  // A copy of the saver's segments in its order (empty when its list is unreadable).
  virtual std::vector<TranscriptHistorySegment> transcript_segments() const = 0;
};

class CurrentRecordingSlot {
 public:
  static CurrentRecordingSlot& global();

  // Stores `recording`; the one it replaces is returned (and dropped by the caller).
  std::shared_ptr<ActiveRecording> publish(std::shared_ptr<ActiveRecording> recording);
  std::shared_ptr<ActiveRecording> take();
  std::shared_ptr<ActiveRecording> get() const;
  // The recording state of the recording in the slot.
  std::shared_ptr<RecordingState> current_recording_state() const;

  // Runs `fn` with the slot locked (null when empty); `fn` must not wait.
  template <class F>
  auto with_locked(F&& fn) const {
    std::lock_guard lk(mu_);
    return fn(recording_.get());
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ActiveRecording> recording_;  // guarded by mu_
};

}  // namespace corvane::audio::session
