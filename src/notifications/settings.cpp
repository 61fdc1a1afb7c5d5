#include "notifications/settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/record_reader.hpp"

namespace corvane::notifications {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "app_lib::notifications::settings";

const std::vector<std::string_view> kSettingsFields = {
    "recording_notifications", "time_based_reminders", "meeting_reminders",
    "respect_do_not_disturb",  "notification_sound",   "system_permission_granted",
    "consent_given",           "manual_dnd_mode",      "notification_preferences"};
const std::vector<std::string_view> kPreferenceFields = {
    "show_recording_started",      "show_recording_stopped", "show_recording_paused", "show_recording_resumed",
    "show_transcription_complete", "show_meeting_reminders", "show_system_errors",    "meeting_reminder_minutes"};

std::vector<std::uint64_t> read_minutes(const json& v) {
  if (!v.is_array()) rec::fail_type(v, "a sequence");
  std::vector<std::uint64_t> out;
  for (const auto& e : v) out.push_back(rec::read_uint(e, UINT64_MAX, "u64"));
  return out;
}

NotificationPreferences read_preferences(const json& v) {
  rec::ObjectReader r(v, "NotificationPreferences", kPreferenceFields);
  NotificationPreferences p;
  p.show_recording_started = r.req("show_recording_started", rec::read_bool);
  p.show_recording_stopped = r.req("show_recording_stopped", rec::read_bool);
  p.show_recording_paused = r.req("show_recording_paused", rec::read_bool);
  p.show_recording_resumed = r.req("show_recording_resumed", rec::read_bool);
  p.show_transcription_complete = r.req("show_transcription_complete", rec::read_bool);
  p.show_meeting_reminders = r.req("show_meeting_reminders", rec::read_bool);
  p.show_system_errors = r.req("show_system_errors", rec::read_bool);
  p.meeting_reminder_minutes = r.req("meeting_reminder_minutes", read_minutes);
  return p;
}

NotificationSettings read_settings(const json& v) {
  rec::ObjectReader r(v, "NotificationSettings", kSettingsFields);
  NotificationSettings s;
  s.recording_notifications = r.req("recording_notifications", rec::read_bool);
  s.time_based_reminders = r.req("time_based_reminders", rec::read_bool);
  s.meeting_reminders = r.req("meeting_reminders", rec::read_bool);
  s.respect_do_not_disturb = r.req("respect_do_not_disturb", rec::read_bool);
  s.notification_sound = r.req("notification_sound", rec::read_bool);
  s.system_permission_granted = r.req("system_permission_granted", rec::read_bool);
  s.consent_given = r.req("consent_given", rec::read_bool);
  s.manual_dnd_mode = r.req("manual_dnd_mode", rec::read_bool);
  s.notification_preferences = r.req("notification_preferences", read_preferences);
  return s;
}

// One lock per settings file: every read-modify-write of a file runs alone.
std::mutex& file_lock(const fs::path& file) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registry_mu);
  auto& m = locks[file.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Whether a file stands at `path` whose permissions allow nobody to write it.
bool read_only_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

Result<NotificationSettings> load_locked(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    CV_DEBUG(kTarget, "No notification settings file found, using defaults");
    return NotificationSettings{};
  }
  auto text = read_file(path);
  if (!text) return text.error();
  auto settings = settings_from_text(*text);
  if (!settings) return settings.error();
  CV_DEBUG(kTarget, "Loaded notification settings from disk");
  return settings;
}

Status save_locked(const fs::path& path, const NotificationSettings& settings) {
  if (read_only_file(path)) return Error::io(std::string(kSettingsFile) + " is read-only; it was left unchanged");
  AtomicWriteOptions options;
  options.mode = 0600;
  options.keep_mode = true;
  if (auto written = write_file_atomically(path, settings_file_text(settings), options); !written)
    return Error::io("Failed to write " + std::string(kSettingsFile) + ": " + written.error().message);
  CV_DEBUG(kTarget, "Saved notification settings to disk");
  return {};
}

}  // namespace

Result<NotificationSettings> settings_from_json(const json& value) {
  try {
    return read_settings(value);
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  }
}

Result<NotificationSettings> settings_from_text(std::string_view text) {
  try {
    return rec::read_text(text, read_settings);
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  }
}

ordered_json settings_to_json(const NotificationSettings& s) {
  const auto& p = s.notification_preferences;
  ordered_json prefs = ordered_json::object();
  prefs["show_recording_started"] = p.show_recording_started;
  prefs["show_recording_stopped"] = p.show_recording_stopped;
  prefs["show_recording_paused"] = p.show_recording_paused;
  prefs["show_recording_resumed"] = p.show_recording_resumed;
  prefs["show_transcription_complete"] = p.show_transcription_complete;
  prefs["show_meeting_reminders"] = p.show_meeting_reminders;
  prefs["show_system_errors"] = p.show_system_errors;
  prefs["meeting_reminder_minutes"] = p.meeting_reminder_minutes;
  ordered_json out = ordered_json::object();
  out["recording_notifications"] = s.recording_notifications;
  out["time_based_reminders"] = s.time_based_reminders;
  out["meeting_reminders"] = s.meeting_reminders;
  out["respect_do_not_disturb"] = s.respect_do_not_disturb;
  out["notification_sound"] = s.notification_sound;
  out["system_permission_granted"] = s.system_permission_granted;
  out["consent_given"] = s.consent_given;
  out["manual_dnd_mode"] = s.manual_dnd_mode;
  out["notification_preferences"] = std::move(prefs);
  return out;
}

std::string settings_file_text(const NotificationSettings& settings) { return settings_to_json(settings).dump(2); }

Result<fs::path> default_settings_path() {
  fs::path base;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v && fs::path(v).is_absolute()) {
    base = v;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  } else {
    return Error::not_found("Could not find config directory");
  }
  return base / kSettingsFolder / kSettingsFile;
}

Result<NotificationSettingsStore> NotificationSettingsStore::create() {
  CORVANE_TRY(path, default_settings_path());
  if (auto made = create_private_dirs(path.parent_path()); !made) return made.error();
  return NotificationSettingsStore(std::move(path));
}

Result<NotificationSettings> NotificationSettingsStore::load() const {
  std::lock_guard lk(file_lock(path_));
  return load_locked(path_);
}

Status NotificationSettingsStore::save(const NotificationSettings& settings) const {
  std::lock_guard lk(file_lock(path_));
  return save_locked(path_, settings);
}

bool NotificationSettingsStore::has_consent() const {
  auto s = load();
  return s && s->consent_given;
}

bool NotificationSettingsStore::has_system_permission() const {
  auto s = load();
  return s && s->system_permission_granted;
}

template <class Change>
Status NotificationSettingsStore::update(Change change, const char* what) const {
  std::lock_guard lk(file_lock(path_));
  auto current = load_locked(path_);
  // The user's other choices are in that file: it is not rewritten from the defaults.
  if (!current)
    return Error::invalid(std::string(kSettingsFile) + " cannot be read (" + current.error().message +
                          "); it was left unchanged");
  change(*current);
  CORVANE_CHECK(save_locked(path_, *current));
  CV_DEBUG(kTarget, "{}", what);
  return {};
}

Status NotificationSettingsStore::update_consent(bool consent) const {
  return update([consent](NotificationSettings& s) { s.consent_given = consent; },
                consent ? "Updated notification consent: true" : "Updated notification consent: false");
}

Status NotificationSettingsStore::update_system_permission(bool granted) const {
  return update([granted](NotificationSettings& s) { s.system_permission_granted = granted; },
                granted ? "Updated system notification permission: true"
                        : "Updated system notification permission: false");
}

Status NotificationSettingsStore::set_manual_dnd(bool enabled) const {
  return update([enabled](NotificationSettings& s) { s.manual_dnd_mode = enabled; },
                enabled ? "Set manual DND mode: true" : "Set manual DND mode: false");
}

Result<NotificationSettings> NotificationSettingsStore::load_or_create() const {
  std::lock_guard lk(file_lock(path_));
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path_, ec));
  auto settings = load_locked(path_);
  if (!settings) return settings.error();
  if (!exists) {
    if (auto saved = save_locked(path_, *settings); !saved)
      CV_DEBUG(kTarget, "Could not create {}: {}", kSettingsFile, saved.error().message);
  }
  return settings;
}

}  // namespace corvane::notifications
