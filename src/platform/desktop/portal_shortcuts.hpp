#pragma once
// System-wide shortcuts through the desktop portal's GlobalShortcuts
// interface (org.freedesktop.portal.GlobalShortcuts), for desktops that give
// programs no key grab (Wayland). Each bound shortcut has a portal session
// of its own: binding a new one leaves the previous one working until it is
// released. The portal may ask the user to confirm, so binding waits (in the
// caller's thread, bounded) for the portal's answer; presses arrive on a
// thread this object owns. Any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace corvane::desktop {

class PortalShortcuts {
 public:
  // Connects on the session bus (`bus_address`, or the session bus of the
  // environment when empty). Unsupported when no portal with global
  // shortcuts answers.
  static Result<std::unique_ptr<PortalShortcuts>> connect(const std::string& bus_address = {});
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Binds `trigger` (the portal's form, "ALT+m") under `id`; `on_press` runs
  // at each activation, on this object's thread. Cancelled when the user
  // declines it.
  [[nodiscard]] Status bind(const std::string& id, const std::string& description, const std::string& trigger,
                            std::function<void()> on_press,
                            std::chrono::milliseconds limit = std::chrono::minutes(2));
  // Releases the shortcut bound under `id` (closes its session).
  [[nodiscard]] Status release(const std::string& id);

 private:
  struct Impl;
  explicit PortalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The portal's trigger text for a GTK accelerator ("<Control><Alt>m" gives
// "CTRL+ALT+m"); empty when GTK does not know the key.
std::string portal_trigger(const std::string& accelerator);

}  // namespace corvane::desktop
