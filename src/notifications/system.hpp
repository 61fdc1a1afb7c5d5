#pragma once
// The system path every shown notice ends in: meeting offers go to the
// custom notification window; every other notice, and an offer whose window
// failed, becomes a desktop notice (the meeting-detected one with a real
// "Start Recording" button); when that fails, a plain desktop notice is the
// last try. The settings gate is the manager's, before this.
//
// Blocking calls from any thread. Log target "app_lib::notifications::system".
#include <memory>
#include <string>

#include "core/result.hpp"
#include "notifications/notification.hpp"

namespace corvane::notifications {

class DesktopNotices;
class NotificationWindow;

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_notice_id();

class SystemNotifier {
 public:
  SystemNotifier(std::shared_ptr<NotificationWindow> window, std::shared_ptr<DesktopNotices> desktop);

  // Shows the notice; the both-failed error when no path could show it.
  [[nodiscard]] Status show(Notification notice);

  // The permission request (the desktop asks no permission: always granted),
  // the do-not-disturb query (not readable here: never active) and clearing
  // (nothing is withdrawn).
  bool request_permission();
  bool system_dnd_active() const { return false; }
  void clear();

  DesktopNotices& desktop() { return *desktop_; }

 private:
  std::shared_ptr<NotificationWindow> window_;
  std::shared_ptr<DesktopNotices> desktop_;
};

}  // namespace corvane::notifications
