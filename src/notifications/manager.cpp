/*
 * Decides for each notice whether the user's settings let it through, and passes the accepted ones
 * to the system notifier. The settings live in memory under a shared mutex: readers share it, and
 * a setter writes the store first and takes the exclusive lock only to change memory. The first
 * show triggers initialize, which deals with the system permission before the gate is asked.
 * Helpers differ in their locking: dnd_active_locked expects the mutex to be held, while allowed
 * and after_change take it themselves and must be called without it.
 */
#include "notifications/manager.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "notifications/system.hpp"

namespace corvane::notifications {

namespace {
constexpr const char* kTarget = "app_lib::notifications::manager";
const char* text(bool b) { return b ? "true" : "false"; }
}  // namespace

NotificationManager::NotificationManager(std::shared_ptr<SystemNotifier> system,
                                         std::shared_ptr<const NotificationSettingsStore> store,
                                         std::function<void()> on_allowed)
    : system_(std::move(system)), store_(std::move(store)), on_allowed_(std::move(on_allowed)) {
  // Goes through the member, because the parameter `store` has already been moved from. Settings
  // that already allow notices don't trigger `on_allowed_` here; it answers changes only.
  if (auto loaded = store_->load_or_create()) {
    settings_ = std::move(*loaded);
  } else {
    // The file stays as it is; the user's next full save repairs it.
    CV_WARN(kTarget, "Notification settings could not be read ({}); using the defaults until they are saved again",
            loaded.error().message);
  }
  CV_DEBUG(kTarget, "NotificationManager created successfully");
}

Status NotificationManager::initialize() {
  // Held to the end, so two first callers can't both ask the system for permission; the second one
  // waits and then finds the work done.
  std::lock_guard lk(init_mu_);
  if (initialized_) return {};
  CV_INFO(kTarget, "Initializing notification system...");
  auto loaded = store_->load();
  if (!loaded || !loaded->consent_given)
    CV_INFO(kTarget, "First launch detected, notification consent will be requested by UI");
  if (!loaded) {
    CV_WARN(kTarget, "The system permission is recorded once the notification settings read again");
  } else if (!loaded->system_permission_granted) {
    const bool granted = system_->request_permission();
    // A failed write leaves through this line with `initialized_` still false, so the next show
    // tries again.
    CORVANE_CHECK(store_->update_system_permission(granted));
    if (granted)
      CV_INFO(kTarget, "System notification permission granted");
    else
      CV_WARN(kTarget, "System notification permission was not granted");
  }
  initialized_ = true;
  CV_DEBUG(kTarget, "Notification system initialized successfully");
  return {};
}

// Do-not-disturb and the per-kind switches play no part here: this is about consent and permission
// alone.
bool NotificationManager::allowed() const {
  std::shared_lock lk(settings_mu_);
  return settings_.consent_given && settings_.system_permission_granted;
}

void NotificationManager::after_change(bool allowed_before) {
  // Reacts to the step from held back to allowed. With consent given, permission going from false
  // to true calls the hook; granting it a second time does not, and neither does withdrawing it.
  if (!allowed_before && allowed() && on_allowed_) on_allowed_();
}

bool NotificationManager::dnd_active_locked(const NotificationSettings& s) const {
  // Manual mode settles the answer without asking the system. If it is off and the user chose not
  // to respect the system's mode, the system's state is ignored.
  if (s.manual_dnd_mode) return true;
  if (s.respect_do_not_disturb) return system_->system_dnd_active();
  return false;
}

bool NotificationManager::should_show_notification(const Notification& notice) const {
  // One lock covers the whole decision, so consent, do-not-disturb and the kind's switch come from
  // the same settings.
  std::shared_lock lk(settings_mu_);
  const auto& s = settings_;
  if (!s.consent_given || !s.system_permission_granted) return false;
  // Critical priority gets past do-not-disturb but not past missing consent or permission, nor
  // past its kind's switch. The automatic-start failure notice is High, so do-not-disturb holds it
  // back.
  if (dnd_active_locked(s) && notice.priority != NotificationPriority::Critical) return false;
  const auto& p = s.notification_preferences;
  switch (notice.notification_type.kind) {
    case NotificationKind::RecordingStarted: return p.show_recording_started;
    case NotificationKind::RecordingStopped: return p.show_recording_stopped;
    case NotificationKind::RecordingPaused: return p.show_recording_paused;
    case NotificationKind::RecordingResumed: return p.show_recording_resumed;
    case NotificationKind::TranscriptionComplete: return p.show_transcription_complete;
    // These four kinds share one switch, so turning meeting reminders off also silences detected
    // and ended meetings and failed automatic starts.
    case NotificationKind::MeetingReminder:
    case NotificationKind::MeetingDetected:
    case NotificationKind::MeetingEnded:
    case NotificationKind::AutoStartFailed: return p.show_meeting_reminders;
    case NotificationKind::SystemError: return p.show_system_errors;
    case NotificationKind::Test: return true;
  }
  // Reached only by a value outside the listed kinds, which is then not shown.
  return false;
}

Status NotificationManager::show_notification(Notification notice) {
  // A quick check without the mutex; initialize looks again under its own lock, so a race here
  // costs nothing but a wait.
  if (!initialized_) CORVANE_CHECK(initialize());
  if (!should_show_notification(notice)) {
    CV_DEBUG(kTarget, "Skipping notification due to settings: {}", redacted_title(notice.title));
    return {};
  }
  CV_INFO(kTarget, "Showing notification: {} - {}", redacted_title(notice.title), redacted_title(notice.body));
  return system_->show(std::move(notice));
}

Status NotificationManager::show_recording_started_notification(const std::optional<std::string>& meeting_name) {
  bool on = false;
  {
    // The lock is dropped before show_notification, which locks `settings_mu_` again; taking a
    // shared mutex twice on one thread is undefined. The gate tests the same switch once more, so
    // a change in between is still honoured.
    std::shared_lock lk(settings_mu_);
    on = settings_.notification_preferences.show_recording_started;
  }
  CV_DEBUG(kTarget, "Checking notification settings - show_recording_started: {}", text(on));
  if (!on) {
    CV_DEBUG(kTarget, "Recording started notification is disabled, skipping");
    return {};
  }
  CV_DEBUG(kTarget, "Recording started notification is enabled, showing notification");
  return show_notification(recording_started_notice(meeting_name));
}

Status NotificationManager::show_recording_stopped_notification() {
  bool on = false;
  {
    std::shared_lock lk(settings_mu_);
    on = settings_.notification_preferences.show_recording_stopped;
  }
  // Switched off counts as success, as it does at the gate, and the notice isn't even built.
  if (!on) return {};
  return show_notification(recording_stopped_notice());
}

Status NotificationManager::show_system_error_notification(const std::string& message) {
  bool on = false;
  {
    std::shared_lock lk(settings_mu_);
    on = settings_.notification_preferences.show_system_errors;
  }
  if (!on) return {};
  return show_notification(system_error_notice(message));
}

// Goes straight to the system notifier, so it needs no consent, ignores do-not-disturb and doesn't
// start initialize.
Status NotificationManager::show_test_notification() { return system_->show(test_notice()); }

NotificationSettings NotificationManager::get_settings() const {
  std::shared_lock lk(settings_mu_);
  return settings_;
}

Status NotificationManager::update_settings(NotificationSettings settings) {
  CV_DEBUG(kTarget, "Notification settings updated: started={}, stopped={}",
           text(settings.notification_preferences.show_recording_started),
           text(settings.notification_preferences.show_recording_stopped));
  // Checked before anything is written, so a refused update changes neither file nor memory. 1440
  // passes and 1441 is refused.
  for (auto m : settings.notification_preferences.meeting_reminder_minutes)
    if (m > kMaxReminderMinutes) return Error::invalid("Meeting reminder cannot be more than 24 hours (1440 minutes)");
  CORVANE_CHECK(store_->save(settings));
  // Taken before memory is replaced, because the new settings bring their own consent and
  // permission flags and may be what first allows notices.
  const bool before = allowed();
  {
    std::unique_lock lk(settings_mu_);
    settings_ = std::move(settings);
  }
  // The block above has released the exclusive lock by now; after_change locks the mutex again and
  // may run the hook, which could call back into the manager.
  after_change(before);
  return {};
}

Status NotificationManager::set_consent(bool consent) {
  CORVANE_CHECK(store_->update_consent(consent));
  const bool before = allowed();
  {
    std::unique_lock lk(settings_mu_);
    // Changes this one field, leaving the other settings in memory as they are.
    settings_.consent_given = consent;
    CV_DEBUG(kTarget, "User consent set to: {}", text(consent));
  }
  after_change(before);
  return {};
}

Status NotificationManager::set_manual_dnd(bool enabled) {
  CORVANE_CHECK(store_->set_manual_dnd(enabled));
  // No after_change follows, since allowed() doesn't look at do-not-disturb. The lock can
  // therefore last to the end of the method.
  std::unique_lock lk(settings_mu_);
  settings_.manual_dnd_mode = enabled;
  CV_DEBUG(kTarget, "Manual DND mode set to: {}", text(enabled));
  return {};
}

// A denied permission is a successful result holding false; an error means the answer could not be
// stored, and memory then keeps its old value.
Result<bool> NotificationManager::request_system_notification_permission() {
  const bool granted = system_->request_permission();
  CORVANE_CHECK(store_->update_system_permission(granted));
  const bool before = allowed();
  {
    std::unique_lock lk(settings_mu_);
    settings_.system_permission_granted = granted;
  }
  after_change(before);
  return granted;
}

bool NotificationManager::is_do_not_disturb_active() const {
  std::shared_lock lk(settings_mu_);
  return dnd_active_locked(settings_);
}

// The system's raw state, whatever the user's settings say. With the system's mode on, manual mode
// off and respect off, this is true while is_do_not_disturb_active is false.
bool NotificationManager::get_system_dnd_status() const { return system_->system_dnd_active(); }

void NotificationManager::clear_notifications() { system_->clear(); }

NotificationStatus NotificationManager::get_notification_status() const {
  std::shared_lock lk(settings_mu_);
  NotificationStatus st;
  st.consent_given = settings_.consent_given;
  st.system_permission_granted = settings_.system_permission_granted;
  st.manual_dnd_active = settings_.manual_dnd_mode;
  // Also the raw system state, so it can be true although the gate ignores it. The recording flag
  // below reflects the "started" switch alone.
  st.system_dnd_active = system_->system_dnd_active();
  st.recording_notifications_enabled = settings_.notification_preferences.show_recording_started;
  st.meeting_reminders_enabled = settings_.notification_preferences.show_meeting_reminders;
  return st;
}

}  // namespace corvane::notifications
