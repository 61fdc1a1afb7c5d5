#pragma once
// System-wide keys: an X11 key grab through keybinder. Other displays
// (Wayland) have none here: a grab answers Unsupported. Main thread only.
#include <functional>
#include <string>

#include "core/result.hpp"

namespace corvane::desktop {

// Grabs `accelerator` (GTK form, "<Alt>m"); `on_press` runs on the main
// thread at each press. Conflict when another program holds the key,
// InvalidInput when GTK does not know the key, Unsupported without X11.
[[nodiscard]] Status grab_key(const std::string& accelerator, std::function<void()> on_press);
[[nodiscard]] Status ungrab_key(const std::string& accelerator);

}  // namespace corvane::desktop
