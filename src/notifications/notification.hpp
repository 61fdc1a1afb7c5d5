#pragma once
// One notice of the program (`Notification`): its kind, priority and
// timeout, the JSON form the front end may send (`show_notification`), the
// standard notices the back end builds itself, and the log forms of notice
// texts. Plain values; any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::notifications {

// The product's name in notices.
inline constexpr const char* kNoticeTitle = "Corvane";
// The stopped notice shown directly, while no notification manager is ready.
inline constexpr const char* kStoppedFallbackBody = "Recording has stopped";

enum class NotificationKind {
  RecordingStarted,
  RecordingStopped,
  RecordingPaused,
  RecordingResumed,
  TranscriptionComplete,
  MeetingReminder,  // carries minutes
  MeetingDetected,  // carries the application text
  MeetingEnded,     // carries the application text
  AutoStartFailed,  // carries the application name
  SystemError,      // carries the message
  Test,
};

struct NotificationType {
  NotificationKind kind = NotificationKind::Test;
  std::uint64_t minutes = 0;  // MeetingReminder only
  std::string text;           // MeetingDetected, MeetingEnded, AutoStartFailed, SystemError
  bool operator==(const NotificationType&) const = default;

  static NotificationType of(NotificationKind k) { return {k, 0, {}}; }
  static NotificationType with_text(NotificationKind k, std::string t) { return {k, 0, std::move(t)}; }
  static NotificationType reminder(std::uint64_t minutes) { return {NotificationKind::MeetingReminder, minutes, {}}; }
};

enum class NotificationPriority { Low, Normal, High, Critical };

struct NotificationTimeout {
  enum class Kind { Never, Seconds, Default };
  Kind kind = Kind::Default;
  std::uint64_t seconds = 0;  // Seconds only
  bool operator==(const NotificationTimeout&) const = default;

  static NotificationTimeout never() { return {Kind::Never, 0}; }
  static NotificationTimeout after(std::uint64_t s) { return {Kind::Seconds, s}; }
  static NotificationTimeout system_default() { return {Kind::Default, 0}; }
};

struct Notification {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  NotificationTimeout timeout;
  std::optional<std::string> icon;  // a data: URI
  bool sound = true;
  std::optional<std::uint64_t> auto_fire_after_seconds;
  std::optional<std::string> not_ready_reason;
  bool operator==(const Notification&) const = default;

  // Title "Corvane", priority Normal, timeout Default, sound on, the rest absent.
  static Notification make(std::string body, NotificationType type);
};

// The JSON form of `show_notification` (object or ten-element array,
// kinds and timeouts externally tagged); the reader's message on failure.
[[nodiscard]] Result<Notification> notification_from_json(const nlohmann::ordered_json& value);

// "MeetingDetected" and so on.
std::string_view kind_name(NotificationKind kind);

// ---- the standard notices ----
Notification recording_started_notice(const std::optional<std::string>& meeting_name);
Notification recording_stopped_notice();
Notification system_error_notice(const std::string& message);
Notification test_notice();
// "Recording started for meeting: <name>", or the announcement without a name.
std::string recording_started_body(const std::optional<std::string>& meeting_name);

// The Info line of a notice shown past the notification manager: both texts
// reduced to their character counts.
std::string describe_fallback_notification(std::string_view title, std::string_view body);

}  // namespace corvane::notifications
