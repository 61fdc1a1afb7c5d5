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
#include <chrono>
#include <string>
#include <string_view>

#include "audio/session/services.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

// "recording-" + local "%Y-%m-%dT%H-%M-%S" + ".wav".
std::string stop_save_file_name(std::chrono::system_clock::time_point now);

[[nodiscard]] Result<StopResult> stop_recording_session(SessionServices& s, StartOrigin origin, StopOptions options);
void reissue_auto_stop(SessionServices& s);

// The stop of a program that is ending (a termination signal, the computer
// shutting down, corvane-invoke's end): not a question to the user. A start
// in flight is waited for, then the recording stops through the stop flow
// (origin Shutdown) like any other, its audio saved, its transcript written
// and its meeting completed. The wait for the transcription ends
// `drain_window` after this call, so that the save comes in time: what the
// wait did not reach stays untranscribed, recorded as the meeting's
// transcript gap. A stop already in flight is waited for under the same
// window. Returns true once no stop runs any more (the recording stopped,
// or its stop failed: logged), false when `deadline` passed first (the stop
// then still runs). Blocks; call it off the window
// thread. "[EXIT]" lines under the stop's log target.
bool stop_for_exit(SessionServices& s, std::string_view why, std::chrono::milliseconds drain_window,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::audio::session
