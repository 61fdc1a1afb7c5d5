#pragma once
// The notification manager: the one gate every notice passes. It keeps the
// user's settings in memory (in step with notifications.json: the file is
// written first, memory only after the write succeeded), decides per notice
// whether consent, permission, do-not-disturb (Critical notices pass it) and
// the kind's switch let it through, and hands the notices that pass to the
// system path. The test notice skips the gate.
//
// When a change lets notices through that were held back before (consent
// and the system's permission both given now), the manager calls its
// `on_allowed` hook, after the change is stored and with no lock held.
//
// `NotificationManagerState` holds the one manager, empty until one was
// made. Managers are used through shared pointers from any thread; a
// replaced manager lives until its last user lets go.
// Log target "app_lib::notifications::manager".
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/result.hpp"
#include "notifications/notification.hpp"
#include "notifications/settings.hpp"

namespace corvane::notifications {

class SystemNotifier;

// The six flags of `get_notification_stats`.
struct NotificationStatus {
  bool consent_given = false;
  bool system_permission_granted = false;
  bool manual_dnd_active = false;
  bool system_dnd_active = false;
  bool recording_notifications_enabled = false;
  bool meeting_reminders_enabled = false;
};

class NotificationManager {
 public:
  // Starts from the file's settings (creating a missing file with the
  // defaults); from the defaults, with a warning, when the file does not read.
  NotificationManager(std::shared_ptr<SystemNotifier> system, std::shared_ptr<const NotificationSettingsStore> store,
                      std::function<void()> on_allowed = {});

  // Once: records the system's permission in the file when it is not there.
  [[nodiscard]] Status initialize();
  bool is_initialized() const { return initialized_.load(); }

  // The gate, then the system path. A notice the gate holds back is a success.
  [[nodiscard]] Status show_notification(Notification notice);
  // Whether the gate would let `notice` through now.
  bool should_show_notification(const Notification& notice) const;
  [[nodiscard]] Status show_recording_started_notification(const std::optional<std::string>& meeting_name);
  [[nodiscard]] Status show_recording_stopped_notification();
  [[nodiscard]] Status show_system_error_notification(const std::string& message);
  [[nodiscard]] Status show_test_notification();

  NotificationSettings get_settings() const;
  // Refuses a reminder lead time above 1440 minutes; saves, then replaces memory.
  [[nodiscard]] Status update_settings(NotificationSettings settings);
  [[nodiscard]] Status set_consent(bool consent);
  [[nodiscard]] Status set_manual_dnd(bool enabled);
  [[nodiscard]] Result<bool> request_system_notification_permission();
  bool is_do_not_disturb_active() const;
  bool get_system_dnd_status() const;
  void clear_notifications();
  NotificationStatus get_notification_status() const;

  const NotificationSettingsStore& store() const { return *store_; }

 private:
  bool dnd_active_locked(const NotificationSettings& s) const;
  bool allowed() const;
  // Calls `on_allowed_` when notices were held back before the change and pass now.
  void after_change(bool allowed_before);

  std::shared_ptr<SystemNotifier> system_;
  std::shared_ptr<const NotificationSettingsStore> store_;
  std::function<void()> on_allowed_;
  mutable std::shared_mutex settings_mu_;
  NotificationSettings settings_;  // guarded by settings_mu_
  std::mutex init_mu_;             // held for a whole initialize
  std::atomic<bool> initialized_{false};
};

class NotificationManagerState {
 public:
  std::shared_ptr<NotificationManager> get() const {
    std::shared_lock lk(mu_);
    return manager_;
  }
  void store(std::shared_ptr<NotificationManager> manager) {
    std::unique_lock lk(mu_);
    manager_ = std::move(manager);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<NotificationManager> manager_;  // guarded by mu_
};

}  // namespace corvane::notifications
