/*
 * Keeps the running recording behind one mutex and hands it out as shared pointers, so a caller
 * can go on using a recording after another thread has taken it out.
 */
#include "audio/session/active_recording.hpp"

#include "audio/session/recording_state.hpp"

#include <utility>

namespace corvane::audio::session {

CurrentRecordingSlot& CurrentRecordingSlot::global() {
  // Never deleted, so a thread still running at process exit can use the slot.
  static CurrentRecordingSlot* slot = new CurrentRecordingSlot();
  return *slot;
}

std::shared_ptr<ActiveRecording> CurrentRecordingSlot::publish(std::shared_ptr<ActiveRecording> recording) {
  std::lock_guard lk(mu_);
  return std::exchange(recording_, std::move(recording));
}

std::shared_ptr<ActiveRecording> CurrentRecordingSlot::take() {
  std::lock_guard lk(mu_);
  return std::exchange(recording_, nullptr);
}

std::shared_ptr<ActiveRecording> CurrentRecordingSlot::get() const {
  std::lock_guard lk(mu_);
  return recording_;
}

std::shared_ptr<RecordingState> CurrentRecordingSlot::current_recording_state() const {
  std::lock_guard lk(mu_);
  return recording_ ? recording_->recording_state() : nullptr;
}

}  // namespace corvane::audio::session
