#pragma once
// The desktop shell's UI commands (registered in register.cpp): the tray's
// onboarding refresh, the recording starts kept for the main window, the
// global shortcut, the overlay window and its recording controls, and
// onboarding. Bodies run on the runtime.
#include "app_api/dispatcher.hpp"

namespace corvane::shell::commands {

using app::Outcome;
using app::Request;

Outcome update_tray_for_onboarding(Request& req);
// The oldest recording start kept for the main window (true, or the offer's
// detection generation), taken; null when none waits.
Outcome take_start_request(Request& req);

Outcome get_default_shortcut(Request& req);
Outcome is_shortcut_registered(Request& req);
Outcome register_global_shortcut(Request& req);
Outcome unregister_global_shortcut(Request& req);

Outcome hide_recording_overlay(Request& req);
Outcome set_overlay_expanded(Request& req);
Outcome overlay_start_drag(Request& req);
Outcome overlay_pause_recording(Request& req);
Outcome overlay_resume_recording(Request& req);
Outcome overlay_stop_recording(Request& req);
Outcome overlay_open_finish_now(Request& req);
Outcome overlay_set_cursor_regions(Request& req);
Outcome get_pill_capture_status(Request& req);

Outcome get_onboarding_status(Request& req);
Outcome save_onboarding_status_cmd(Request& req);
Outcome complete_onboarding(Request& req);
Outcome reset_onboarding_status_cmd(Request& req);

}  // namespace corvane::shell::commands
