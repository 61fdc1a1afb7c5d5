#pragma once
// A client of the desktop's notification server (the freedesktop
// org.freedesktop.Notifications interface on the session bus, spoken over
// GDBus): shows notices with optional action buttons and reports the
// server's ActionInvoked and NotificationClosed signals.
//
// The notifier connects lazily, on the first request, to the session bus
// named by the usual environment (DBUS_SESSION_BUS_ADDRESS), with a
// connection of its own, so tests can point it at a private bus. Requests are
// blocking calls with a time limit, from any thread. Signals are delivered on
// the notifier's own thread ("corvane-notify"), one at a time, in arrival
// order; callbacks must not block for long.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corvane::platform::notify {

struct NoticeRequest {
  std::string app_name;        // the program's name as the server shows it
  std::string desktop_entry;   // the "desktop-entry" hint (the .desktop file's name without ".desktop")
  std::string title;           // summary
  std::string body;
  // Buttons as (key, label); the key "default" is the notice's activation.
  std::vector<std::pair<std::string, std::string>> actions;
  std::uint8_t urgency = 1;    // 0 low, 1 normal, 2 critical
  std::int32_t expire_ms = -1;  // -1: the server's own duration; 0: until dismissed
  bool suppress_sound = false;
};

class DesktopNotifier {
 public:
  // Called on the notifier's thread with the server's notice id and the
  // action's key.
  using ActionCallback = std::function<void(std::uint32_t id, const std::string& action_key)>;
  using ClosedCallback = std::function<void(std::uint32_t id)>;

  explicit DesktopNotifier(std::chrono::milliseconds call_timeout = std::chrono::seconds(5));
  ~DesktopNotifier();  // stops the thread and closes the connection
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Install before the first request; later installs replace the earlier.
  void on_action(ActionCallback callback);
  void on_closed(ClosedCallback callback);

  // Shows a notice; the server's id for it, or why it could not be shown
  // (Unavailable: no session bus or no server; Failed: the server refused).
  [[nodiscard]] Result<std::uint32_t> show(const NoticeRequest& request);
  // The server's capabilities ("actions", "body", ...).
  [[nodiscard]] Result<std::vector<std::string>> capabilities();
  // Withdraws a notice the server still shows.
  Status close(std::uint32_t id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::notify
