#pragma once
// The notification area in the running program, one managed object: the
// manager slot, the desktop notices, the custom notification window, the
// system path, the answers of notices and countdowns, and the tasks they
// run. Registered by the area (register.cpp) with its services, which the
// app's wiring fills before start-up.
//
// Creating managers (the start-up, the manual initialisation, a notice that
// finds none): `initialize_notification_manager` makes and initialises one;
// the callers store it. A notice that finds no manager and cannot make one
// is shown directly on the desktop (recording started and stopped), its
// switch read from the file without writing it. A recording that another
// program started through the gateway is announced directly, whatever the
// settings say.
//
// Any thread. Log target "app_lib::notifications::commands".
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "notifications/manager.hpp"
#include "notifications/services.hpp"

namespace corvane::notifications {

class ActionHandlers;
class DesktopNotices;
class NotificationWindow;
class SystemNotifier;
class TaskGroup;

class NotificationCenter {
 public:
  explicit NotificationCenter(std::shared_ptr<NotificationServices> services);
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  NotificationServices& services() { return *services_; }
  const std::shared_ptr<NotificationServices>& services_ptr() const { return services_; }
  NotificationManagerState& managers() { return managers_; }
  NotificationWindow& window() { return *window_; }
  DesktopNotices& desktop() { return *desktop_; }
  SystemNotifier& system() { return *system_; }
  ActionHandlers& handlers() { return *handlers_; }
  TaskGroup& tasks() { return *tasks_; }

  // A new, initialised manager (not stored), or why none could be made.
  [[nodiscard]] Result<std::shared_ptr<NotificationManager>> initialize_notification_manager();
  // Makes sure a manager is stored.
  [[nodiscard]] Status initialize_notification_manager_manual();

  // The start-up: button presses and page answers go to the action
  // handlers, then (on a task) a manager is made, given the system's
  // permission and stored. The user's consent is left as stored.
  void start();
  // The exit: waiting tasks end, the window closes.
  void stop();

  // ---- notices of other areas (see notices.hpp) ----
  [[nodiscard]] Status show_recording_started_notification(const std::optional<std::string>& meeting_name);
  [[nodiscard]] Status show_recording_stopped_notification();
  [[nodiscard]] Status show_system_error_notification(const std::string& message);
  // The same through the manager the start-up stored only: none when no
  // manager is stored (nothing is made for it), else the manager's answer
  // (success also when the user's settings hold the notice back). Blocks
  // for the desktop.
  [[nodiscard]] std::optional<Status> show_system_error_through_manager(const std::string& message);
  // A recording another program started: always announced, straight on the
  // desktop ("Recording started for meeting: <label>", or the general text),
  // so that the user can tell the others in the meeting; no notification
  // setting silences it (those of the recording notices are off by default).
  // Blocks for the desktop's answer; its error when the notice cannot be shown.
  [[nodiscard]] Status announce_recording_started(const std::optional<std::string>& label);

  // An event a page sent (window label, name, payload); true when taken.
  bool on_page_event(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload);

  // ---- facts and effects shared by the flows ----
  std::uint64_t phase_word() const;
  // Delivers an event to the front end; the sink's error when it cannot (the caller logs it).
  [[nodiscard]] Status emit(const std::string& name, const nlohmann::ordered_json& payload);
  void track(const std::string& name, const std::map<std::string, std::string>& props);

 private:
  // Shows `title`/`body` directly when the file's switch (read, never
  // written) allows it; `what` names the notice in the log ("Recording
  // stopped").
  Status show_without_manager(bool NotificationPreferences::*field, std::string_view what, const std::string& title,
                              const std::string& body);
  // Shows `title`/`body` on the desktop, past every setting.
  Status show_directly(const std::string& title, const std::string& body);

  std::shared_ptr<NotificationServices> services_;
  NotificationManagerState managers_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<DesktopNotices> desktop_;
  std::shared_ptr<NotificationWindow> window_;
  std::shared_ptr<SystemNotifier> system_;
  std::unique_ptr<ActionHandlers> handlers_;
};

}  // namespace corvane::notifications
