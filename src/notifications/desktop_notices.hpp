#pragma once
// Notices on the desktop's notification server, under the program's name
// and desktop entry ("Corvane Pro", corvanepro.desktop). A notice may carry
// one action: a real button whose press hands (notice id, action) to the
// confirm callback; a click on the notice's body starts nothing. Buttons are
// offered only when the server supports actions.
//
// Shows are blocking calls from any thread; button presses arrive on the
// notifier's thread and go to the confirm callback one at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "notifications/notification.hpp"

namespace corvane::platform::notify {
class DesktopNotifier;
}

namespace corvane::notifications {

inline constexpr const char* kAppDisplayName = "Corvane Pro";

class DesktopNotices {
 public:
  using ConfirmCallback = std::function<void(const std::string& notice_id, const std::string& deep_link)>;

  DesktopNotices();
  ~DesktopNotices();
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  // Shows `notice` with, when both are given, one button labelled
  // `button_label` that stands for `deep_link`. The server's error when it
  // cannot be shown.
  [[nodiscard]] Status show(const Notification& notice, const std::string& id,
                            const std::optional<std::string>& deep_link,
                            const std::optional<std::string>& button_label);
  // A plain notice: title and body only.
  [[nodiscard]] Status show_plain(const std::string& title, const std::string& body);

  // Replaces the callback of button presses.
  void set_confirm_callback(ConfirmCallback callback);

  // Whether the notice shown under `server_id` has a button, and which
  // (tests and the button press itself).
  std::optional<std::pair<std::string, std::string>> pending_action(std::uint32_t server_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::notifications
