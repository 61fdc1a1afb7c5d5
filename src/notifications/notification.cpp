#include "notifications/notification.hpp"

#include <array>
#include <vector>

#include "core/record_reader.hpp"
#include "core/redact.hpp"

namespace corvane::notifications {

using json = nlohmann::ordered_json;

namespace {

const std::vector<std::string_view> kKindNames = {
    "RecordingStarted", "RecordingStopped", "RecordingPaused", "RecordingResumed", "TranscriptionComplete",
    "MeetingReminder",  "MeetingDetected",  "MeetingEnded",    "AutoStartFailed",  "SystemError",
    "Test"};
const std::vector<std::string_view> kPriorityNames = {"Low", "Normal", "High", "Critical"};
const std::vector<std::string_view> kTimeoutNames = {"Never", "Seconds", "Default"};
const std::vector<std::string_view> kFields = {"id",      "title", "body",  "notification_type",       "priority",
                                               "timeout", "icon",  "sound", "auto_fire_after_seconds", "not_ready_reason"};

// An externally tagged enumeration: the variant's name as a string, or a
// one-key object mapping the name to its value (null for a variant without
// one). `valued` tells which variants carry a value.
struct Tagged {
  std::size_t index = 0;
  const json* value = nullptr;  // the carried value (valued variants only)
};

Tagged read_tagged(const json& v, const std::vector<std::string_view>& names, const std::vector<bool>& valued) {
  Tagged t;
  if (v.is_string()) {
    t.index = rec::read_tag(v, names);
    if (valued[t.index]) throw RecordError("invalid type: unit variant, expected newtype variant");
    return t;
  }
  if (v.is_object()) {
    if (v.size() != 1) throw RecordError("invalid type: map, expected map with a single key");
    auto it = v.begin();
    t.index = rec::read_tag(json(it.key()), names);
    if (valued[t.index]) {
      t.value = &*it;
    } else if (!it->is_null()) {
      throw RecordError("invalid type: " + rec::describe_found(*it) + ", expected unit");
    }
    return t;
  }
  rec::fail_type(v, "enum");
}

NotificationType read_type(const json& v) {
  static const std::vector<bool> valued = {false, false, false, false, false, true, true, true, true, true, false};
  auto t = read_tagged(v, kKindNames, valued);
  NotificationType out;
  out.kind = static_cast<NotificationKind>(t.index);
  if (out.kind == NotificationKind::MeetingReminder) {
    out.minutes = rec::read_uint(*t.value, UINT64_MAX, "u64");
  } else if (t.value) {
    out.text = rec::read_string(*t.value);
  }
  return out;
}

NotificationPriority read_priority(const json& v) {
  static const std::vector<bool> valued(kPriorityNames.size(), false);
  return static_cast<NotificationPriority>(read_tagged(v, kPriorityNames, valued).index);
}

NotificationTimeout read_timeout(const json& v) {
  static const std::vector<bool> valued = {false, true, false};
  auto t = read_tagged(v, kTimeoutNames, valued);
  NotificationTimeout out;
  out.kind = static_cast<NotificationTimeout::Kind>(t.index);
  if (t.value) out.seconds = rec::read_uint(*t.value, UINT64_MAX, "u64");
  return out;
}

std::uint64_t read_u64(const json& v) { return rec::read_uint(v, UINT64_MAX, "u64"); }

}  // namespace

Notification Notification::make(std::string body, NotificationType type) {
  Notification n;
  n.title = kNoticeTitle;
  n.body = std::move(body);
  n.notification_type = std::move(type);
  n.priority = NotificationPriority::Normal;
  n.timeout = NotificationTimeout::system_default();
  n.sound = true;
  return n;
}

std::string_view kind_name(NotificationKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Result<Notification> notification_from_json(const json& value) {
  try {
    rec::ObjectReader r(value, "Notification", kFields);
    Notification n;
    n.id = r.opt("id", rec::read_string);
    n.title = r.req("title", rec::read_string);
    n.body = r.req("body", rec::read_string);
    n.notification_type = read_type(r.need("notification_type"));
    n.priority = read_priority(r.need("priority"));
    n.timeout = read_timeout(r.need("timeout"));
    n.icon = r.opt("icon", rec::read_string);
    n.sound = r.req("sound", rec::read_bool);
    n.auto_fire_after_seconds = r.opt("auto_fire_after_seconds", read_u64);
    n.not_ready_reason = r.opt("not_ready_reason", rec::read_string);
    return n;
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  }
}

std::string recording_started_body(const std::optional<std::string>& meeting_name) {
  if (meeting_name) return "Recording started for meeting: " + *meeting_name;
  return "Recording has started. Please inform others in the meeting that you are recording.";
}

Notification recording_started_notice(const std::optional<std::string>& meeting_name) {
  Notification n;
  n.title = kNoticeTitle;
  n.body = recording_started_body(meeting_name);
  n.notification_type = NotificationType::of(NotificationKind::RecordingStarted);
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout::after(5);
  n.sound = true;
  return n;
}

Notification recording_stopped_notice() {
  auto n = Notification::make("Recording has been stopped and saved",
                              NotificationType::of(NotificationKind::RecordingStopped));
  n.priority = NotificationPriority::Normal;
  n.timeout = NotificationTimeout::after(3);
  return n;
}

Notification system_error_notice(const std::string& message) {
  Notification n;
  n.title = "Corvane Error";
  n.body = message;
  n.notification_type = NotificationType::with_text(NotificationKind::SystemError, message);
  n.priority = NotificationPriority::Critical;
  n.timeout = NotificationTimeout::never();
  n.sound = true;
  return n;
}

Notification test_notice() {
  auto n = Notification::make("This is a test notification to verify the system is working correctly",
                              NotificationType::of(NotificationKind::Test));
  n.timeout = NotificationTimeout::after(5);
  return n;
}

std::string describe_fallback_notification(std::string_view title, std::string_view body) {
  return "Using the desktop's notification service directly as a fallback: " + redacted_title(title) + " - " +
         redacted_title(body);
}

}  // namespace corvane::notifications
