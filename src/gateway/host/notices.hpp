#pragma once
// The desktop notices that announce a recording started or stopped from
// outside, for the gateway, shown directly as desktop notifications (libnotify
// over org.freedesktop.Notifications), titled "Corvane".
//
// A recording another program started is always announced: the direct
// started notice does not consult the notification settings. The direct
// stopped notice shows only when `notifications.json` (the "corvane" folder
// of the user configuration folder) switches `show_recording_stopped` on.
// Texts the user typed reach the log only as "<title:N chars>".
// Any thread; blocks for the D-Bus round trip. Log target
// "app_lib::notifications::commands".
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::gateway::host {

inline constexpr const char* kNoticeTitle = "Corvane";
inline constexpr const char* kStartedBody =
    "Recording has started. Please inform others in the meeting that you are recording.";
inline constexpr const char* kStartedForMeeting = "Recording started for meeting: ";
inline constexpr const char* kStoppedFallbackBody = "Recording has stopped";

// "Recording started for meeting: {label}" or the general text.
std::string recording_started_body(const std::optional<std::string>& label);

// The notification settings file, where the settings are saved
// (<data folder>/corvane/notifications.json); empty when there is no home.
std::filesystem::path notification_settings_path();
// `notification_preferences.<key>` of the settings file: false when the file
// is missing, unreadable or the value is not a boolean (the defaults are off).
bool notification_preference(const std::filesystem::path& settings, const char* key);

// Shows one desktop notification; "Failed to show notification: {error}".
[[nodiscard]] Status show_desktop_notification(const std::string& title, const std::string& body);

// The direct notices.
[[nodiscard]] Status direct_recording_started_notice(const std::optional<std::string>& label);
[[nodiscard]] Status direct_recording_stopped_notice();

}  // namespace corvane::gateway::host
