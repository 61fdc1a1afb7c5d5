#pragma once
// Stopping a recording through the session owner. Every stop, whatever its
// origin, announces itself ("recording-stop-initiated", except from the
// main window, the sidebar and deep links), generates its save path,
// optionally brings the main window forward, asks the owner and runs the
// stop body when it may. A duplicate stop is a quiet no-op; a stop while
// nothing records or while a start runs emits "recording-stop-noop"; a real
// stop ends in the optional completion event 50 ms after the body returned
// and the final stop phase; a failure emits "recording-stop-failed" with
// whether capture is still live.
//
// `reissue_auto_stop` re-sends a meeting-detection auto-stop that the owner
// refused while the recording was still starting.
// Runs as a task on the shared runtime. Log target "app_lib::audio::session_owner::stop".
#include <string>

#include "audio/session/services.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

// "recording-" + local "%Y-%m-%dT%H-%M-%S" + ".wav".
std::string stop_save_file_name(std::chrono::system_clock::time_point now);

[[nodiscard]] Result<StopResult> stop_recording_session(SessionServices& s, StartOrigin origin, StopOptions options);
void reissue_auto_stop(SessionServices& s);

}  // namespace corvane::audio::session
