/*
 * Shows the recording notices as desktop notifications through libnotify. The started notice
 * builds its text from an optional label; the stopped notice first looks up its switch in the
 * settings file. Both then go through one function that sets the library up on first use and turns
 * a library error into a Status. A notice switched off counts as success, so an error means that a
 * wanted notice was not shown.
 */
#include "gateway/host/notices.hpp"

#include <libnotify/notify.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "notifications/settings.hpp"

namespace corvane::gateway::host {

namespace {
constexpr const char* kLog = "app_lib::notifications::commands";

// Written once inside call_once and read only after it, so g_ready needs no lock. A set-up that
// returned false is remembered and not tried again.
std::once_flag g_init;
bool g_ready = false;
}  // namespace

std::string recording_started_body(const std::optional<std::string>& label) {
  return label ? kStartedForMeeting + *label : std::string(kStartedBody);
}

std::filesystem::path notification_settings_path() {
  // The file the notification settings are written to, wherever that is.
  auto path = notifications::default_settings_path();
  return path ? *path : std::filesystem::path();
}

bool notification_preference(const std::filesystem::path& settings, const char* key) {
  if (settings.empty()) return false;
  std::ifstream in(settings);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: malformed text gives a discarded value, which fails
  // the is_object test.
  auto j = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return false;
  auto prefs = j.find("notification_preferences");
  if (prefs == j.end() || !prefs->is_object()) return false;
  auto v = prefs->find(key);
  // The type is tested before get<bool>, so the text "true" or the number 1 counts as off.
  return v != prefs->end() && v->is_boolean() && v->get<bool>();
}

Status show_desktop_notification(const std::string& title, const std::string& body) {
  std::call_once(g_init, [] { g_ready = notify_init(kNoticeTitle); });
  if (!g_ready) return Error::unavailable("Failed to show notification: the notification service cannot be reached");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  // Released before the result is looked at, so both outcomes drop the reference; the error is a
  // separate object, freed once its text is copied.
  g_object_unref(n);
  if (!shown) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    CV_ERROR(kLog, "Failed to show fallback notification: {}", text);
    return Error::failed("Failed to show notification: " + text);
  }
  CV_DEBUG(kLog, "Successfully showed fallback notification: {}", redacted_title(title));
  return ok_status();
}

Status direct_recording_started_notice(const std::optional<std::string>& label) {
  const std::string body = recording_started_body(label);
  CV_INFO(kLog, "Showing the recording-started notice directly: {} - {}", redacted_title(kNoticeTitle),
          redacted_title(body));
  return show_desktop_notification(kNoticeTitle, body);
}

Status direct_recording_stopped_notice() {
  if (!notification_preference(notification_settings_path(), "show_recording_stopped")) {
    CV_DEBUG(kLog, "Recording stopped notification is disabled in settings, skipping fallback");
    return ok_status();
  }
  CV_INFO(kLog, "Showing the recording-stopped notice directly: {} - {}", redacted_title(kNoticeTitle),
          kStoppedFallbackBody);
  return show_desktop_notification(kNoticeTitle, kStoppedFallbackBody);
}

}  // namespace corvane::gateway::host
