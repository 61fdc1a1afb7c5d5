#pragma once
// The two sinks the start flow installs on a recording state: the
// track-status sink ("recording-track-status") and the runtime-error handler,
// which turns a failure report into what the user sees and what runs next:
// the event "recording-runtime-error" (the kind's user message, once per
// sort), a recording notice ("pipeline_lost", "both_tracks_failed",
// "session_audio_error"), the reopen of a restarting track and the stop and
// save after a fatal failure, both as background tasks of the flows.
// Called on the reporting thread; only builds payloads, emits and starts tasks.
#include <memory>

#include "audio/session/recording_state.hpp"
#include "audio/session/services.hpp"

namespace corvane::audio::session {

// Emits "recording-track-status" with the status; a failed emit is logged at Warn.
TrackStatusSink make_track_status_sink(std::shared_ptr<EventSink> events);
// The runtime-error handler bound to the services and the recording's state.
RuntimeErrorSink make_runtime_error_sink(std::shared_ptr<SessionServices> services,
                                         std::weak_ptr<RecordingState> state);
void report_recording_runtime_error(SessionServices& s, const std::weak_ptr<RecordingState>& state, AudioError kind,
                                    const RuntimeErrorReport& report);

}  // namespace corvane::audio::session
