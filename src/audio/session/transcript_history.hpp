#pragma once
// The transcript history of a running recording: every "transcript-update"
// the transcription task emits becomes a held segment of the recording's
// saver, so that the meeting's transcripts.json and transcripts.txt grow
// while the meeting is recorded and the segments of the stop's drain (after
// the recording left the current-recording slot) are still saved.
//
// A payload is read by the rules of the `TranscriptUpdate` record. One
// whose times were not finite (written as null) is still kept, with those
// times as 0 and a warning; any other unreadable payload is logged, never
// dropped in silence. Called on the emitting thread (a transcription
// worker); writes the transcript files through the saver.
// Log target "app_lib::audio::recording_commands".
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "audio/persistence/recording_saver.hpp"
#include "audio/session/active_recording.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

// The held segment of one update: id "seg_<sequence_id>", its times, text,
// speaker and words, `wall` as its RFC 3339 time. `lenient` reads a null
// float member as 0 (a non-finite number the emitter could not write).
[[nodiscard]] Result<TranscriptHistorySegment> history_segment_from_update(const nlohmann::ordered_json& payload,
                                                                           std::chrono::system_clock::time_point wall,
                                                                           bool lenient = false);

// The listener for one recording: adds each update to `saver`, noting at
// Debug when the recording has already left `slot` (the post-stop drain).
std::function<void(const nlohmann::ordered_json&)> make_transcript_history_listener(
    std::shared_ptr<persistence::RecordingSaver> saver, const CurrentRecordingSlot& slot,
    std::weak_ptr<const ActiveRecording> recording);

}  // namespace corvane::audio::session
