#pragma once
// The notices other areas show about recordings: the recording start and
// stop flows, the gateway's recording control and the global shortcut call
// these. Each hands its notice to the notification area's tasks and returns
// at once: showing it (through the manager and the user's settings, or
// directly when no manager can be made) never delays or fails the recording
// that asked; a notice that cannot be shown is logged there.
//
// Any thread. The answer is an error only when the notice was not queued
// (the notification area is not part of this run, or the run is ending).
// With `say_shown` the task also logs that the notice was shown, once it was.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::notifications {

// "Recording started for meeting: <name>" (or the announcement without a
// name), when the user's show_recording_started is on.
Status show_recording_started_notification(app::AppContext& ctx, const std::optional<std::string>& meeting_name,
                                          bool say_shown = false);
// "Recording has been stopped and saved", when show_recording_stopped is on.
Status show_recording_stopped_notification(app::AppContext& ctx, bool say_shown = false);
// "Corvane Error" with the message (shown during do-not-disturb too), when
// show_system_errors is on.
Status show_system_error_notification(app::AppContext& ctx, const std::string& message);

}  // namespace corvane::notifications
