#pragma once
// The batch-job slot: import and retranscription jobs use the local speech
// engine at full load, and so does a recording. At most one of the two
// batch kinds holds the slot; none takes it while a recording is active or
// starting (the session owner's phase word), and no recording starts while
// one holds it. A paused job gives the slot back at once and leaves, in its
// kind's cell, a snapshot of the local models that were loaded, so that its
// resume can load them again.
//
// The slot and the two cells are process-wide, each behind its own short
// mutex; none is held while another is taken, nor across a call out.
// Log target "app_lib::audio::common".
#include <optional>
#include <string>

#include "core/result.hpp"
#include "jobs/types.hpp"

namespace corvane::audio::capture {

using jobs::BatchJobKind;

// The local models a batch job had loaded when it paused.
struct EngineSnapshot {
  std::optional<std::string> whisper_model;
  std::optional<std::string> parakeet_model;
  std::optional<bool> diarization_gate;  // the Whisper engine's, read with its model
  bool empty() const { return !whisper_model && !parakeet_model; }
  bool operator==(const EngineSnapshot&) const = default;
};

// Takes the slot for `kind`, or refuses (kind Conflict) with the text the
// job shows: the recording refusal first, then by holder.
[[nodiscard]] Status try_acquire_batch_slot(BatchJobKind kind);
// A resuming job: as above, but the slot already held by its own kind is fine.
[[nodiscard]] Status reacquire_batch_slot(BatchJobKind kind);
// A job's end: frees the slot only if `kind` still holds it.
void release_batch_slot(BatchJobKind kind);
// A job's pause: the same, with a Debug line.
void release_batch_slot_for_pause(BatchJobKind kind);
std::optional<BatchJobKind> batch_slot_holder();

// The recording start's check: "Cannot start recording while audio import is
// in progress." / "... while retranscription is in progress." (Conflict).
[[nodiscard]] Status check_batch_slot_for_recording();

// Replaces the kind's snapshot cell (an empty snapshot is never stored).
void batch_slot_state(BatchJobKind kind, EngineSnapshot snapshot);
// Takes the kind's snapshot, leaving the cell empty.
std::optional<EngineSnapshot> take_batch_slot_state(BatchJobKind kind);
// Puts a snapshot back unless a newer one was stored meanwhile.
void restore_batch_slot_state(BatchJobKind kind, EngineSnapshot snapshot);

// Frees the slot and empties both cells (tests).
void reset_batch_slot_for_tests();

}  // namespace corvane::audio::capture
