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

namespace corvane::audio::transcription {

extern std::atomic<bool> TRANSCRIPTION_ACTIVE;
extern std::atomic<std::uint64_t> CHUNKS_QUEUED;
void publish_completed_chunk_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter);
// Empties the slot only when it still holds `counter` (a task ending late
// leaves a newer task's counter alone); true when it did.
bool withdraw_completed_chunk_counter(const std::shared_ptr<std::atomic<std::uint64_t>>& counter);
// 0 when no task has published a counter.
std::uint64_t transcription_chunks_completed() noexcept;

}  // namespace corvane::audio::transcription
