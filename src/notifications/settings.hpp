#pragma once
// The user's notification settings and their file, notifications.json, in
// the folder "corvane" of the user's data folder ($XDG_DATA_HOME, default
// ~/.local/share). The store (`NotificationSettingsStore`) performs every
// read and write of the file:
//
//  - a missing file reads as the defaults and is created only by
//    `load_or_create`;
//  - a file that does not read (not JSON, a missing or repeated key, a
//    value of the wrong type) is reported and never replaced by the
//    defaults: neither by `load_or_create` nor by a single-member update,
//    which fails instead (a whole new record from the user still replaces
//    it);
//  - a file without any write permission is left as it is: writes to it
//    fail;
//  - writes are atomic (temporary sibling, rename) and every
//    read-modify-write of one file runs alone (a lock per file path), so two
//    overlapping updates never undo each other.
//
// Blocking calls, any thread. The store logs at Debug only; callers report
// failures.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::notifications {

inline constexpr const char* kSettingsFolder = "corvane";
inline constexpr const char* kSettingsFile = "notifications.json";
// A reminder lead time above this is refused when the front end replaces the settings.
inline constexpr std::uint64_t kMaxReminderMinutes = 1440;

struct NotificationPreferences {
  bool show_recording_started = false;
  bool show_recording_stopped = false;
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;
  bool show_system_errors = true;
  std::vector<std::uint64_t> meeting_reminder_minutes = {15, 5};
  bool operator==(const NotificationPreferences&) const = default;
};

struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  bool system_permission_granted = false;
  bool consent_given = false;
  bool manual_dnd_mode = false;
  NotificationPreferences notification_preferences;
  bool operator==(const NotificationSettings&) const = default;
};

// The reading rules (object or array form, every key required, unknown keys
// skipped, no nulls); the reader's message on failure.
[[nodiscard]] Result<NotificationSettings> settings_from_json(const nlohmann::ordered_json& value);
// The same from text (exactly one JSON value; a repeated key is an error).
[[nodiscard]] Result<NotificationSettings> settings_from_text(std::string_view text);
nlohmann::ordered_json settings_to_json(const NotificationSettings& settings);
// The file's form: two-space indent, one list element per line, no final line break.
std::string settings_file_text(const NotificationSettings& settings);

// <data folder>/corvane/notifications.json, or "Could not find config directory".
[[nodiscard]] Result<std::filesystem::path> default_settings_path();

class NotificationSettingsStore {
 public:
  // Resolves the default path and creates its folder (0700); the file is not created.
  [[nodiscard]] static Result<NotificationSettingsStore> create();
  // A store of `file`, whose folder must exist.
  explicit NotificationSettingsStore(std::filesystem::path file) : path_(std::move(file)) {}

  const std::filesystem::path& path() const { return path_; }

  // The file's settings; the defaults when there is no file.
  [[nodiscard]] Result<NotificationSettings> load() const;
  [[nodiscard]] Status save(const NotificationSettings& settings) const;
  // The member of the file; false when the file does not read.
  bool has_consent() const;
  bool has_system_permission() const;
  // Read, set one member, write (also when the value does not change). A
  // file that does not read fails the update and stays as it is.
  [[nodiscard]] Status update_consent(bool consent) const;
  [[nodiscard]] Status update_system_permission(bool granted) const;
  [[nodiscard]] Status set_manual_dnd(bool enabled) const;
  // The settings now in the file, after creating a missing file with the
  // defaults. A file that does not read fails (and is kept); a failure to
  // create the missing file is logged and the defaults are answered.
  [[nodiscard]] Result<NotificationSettings> load_or_create() const;

 private:
  template <class Change>
  Status update(Change change, const char* what) const;
  std::filesystem::path path_;
};

}  // namespace corvane::notifications
