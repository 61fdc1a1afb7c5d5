#pragma once
// Starting a recording through the session owner: the one road by which a
// recording starts. The UI start waits (bounded, 60 s) for the local engine
// to be free, shifts the user's intent by that wait, asks the owner for the
// start and runs the body; the hotkey and the gateway ask the owner
// themselves and run the body alone (`run_start_after_ticket`).
//
// The body runs the start flow's pipeline and finishing step. Any failure is
// reported once ("recording-error" with the first line of the text, the
// owner's start failed, the text kept as the last start error) and returned
// unchanged. Whatever happens, the body's start guard sends StartFailed when
// it ends, so no attempt leaves the owner Starting or the start-in-flight
// bit raised. Runs as a task on the shared runtime (it blocks on the flows).
// Log target "app_lib::audio::session_owner::start".
#include <memory>
#include <optional>
#include <string>

#include "audio/session/services.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

inline constexpr std::chrono::seconds kEngineIdleWait{60};

// The UI start: engine wait, owner's start, body. The owner's refusal text
// or the flows' error text, unchanged.
[[nodiscard]] Result<std::shared_ptr<StartedRecording>> start_recording_session(SessionServices& s,
                                                                                 SessionStartArgs args);
// The body, for a start the caller was already granted (`begin_start`).
[[nodiscard]] Result<std::shared_ptr<StartedRecording>> run_start_after_ticket(SessionServices& s,
                                                                               const SessionStartArgs& args);
// Fails the owner's start and, when that start was live, tells the user.
void report_start_failure(SessionServices& s, const std::string& text, const std::optional<std::string>& meeting_id);

// The first line of a text (without a carriage return that ends it).
std::string first_line(const std::string& text);

// `t` in the local time zone through a strftime `pattern` (up to 255 bytes).
std::string format_local_time(std::chrono::system_clock::time_point t, const char* pattern);

// The intent of a UI start from its wall-clock milliseconds: now minus the
// age (0 when in the future). An age beyond what the clock can represent
// gives the earliest instant, so that the owner expires the request (it is
// never taken as a fresh one).
std::chrono::steady_clock::time_point intent_from_wall_ms(std::uint64_t intent_ms, std::uint64_t wall_now_ms,
                                                          std::chrono::steady_clock::time_point steady_now);

}  // namespace corvane::audio::session
