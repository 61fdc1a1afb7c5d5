#pragma once
// System-wide keys. On X11 a key grab through keybinder (on the window
// loop's thread); on other displays (Wayland) the desktop portal's global
// shortcuts, where the desktop offers them (the portal may ask the user;
// the caller's thread waits for its answer). Elsewhere there are none.
#include <functional>
#include <string>

#include "core/result.hpp"

namespace corvane::desktop {

class DesktopHost;

// Grabs `accelerator` (GTK form, "<Alt>m"); `on_press` runs at each press
// (on the window loop's thread with X11, on the portal's thread otherwise).
// Conflict when another program holds the key, InvalidInput when GTK does not
// know the key, Cancelled when the user declined it, Unsupported when this
// desktop has no global shortcuts.
[[nodiscard]] Status grab_key(DesktopHost& host, const std::string& accelerator, std::function<void()> on_press);
[[nodiscard]] Status ungrab_key(DesktopHost& host, const std::string& accelerator);

}  // namespace corvane::desktop
