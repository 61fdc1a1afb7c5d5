#pragma once
// What a press of the global hotkey does: stop the active recording, or
// start one from the default devices (origin Hotkey), show the pill when the
// configuration asks for it and refresh the tray. A start that is refused
// or fails leaves nothing started (the session's start guard fails it) and
// tells the user with a "Corvane Error" notice, except for a second press
// racing the first ("Recording already in progress"). Runs as a task of its
// own for each press (blocks on the start or the stop). Log target
// "app_lib::shortcut".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::audio::session {
struct SessionServices;
}

namespace corvane::shell {

class Overlay;
class Tray;

inline constexpr const char* kHotkeyErrorTitle = "Corvane Error";

struct HotkeyDeps {
  std::shared_ptr<audio::session::SessionServices> session;
  std::shared_ptr<Tray> tray;        // null: no tray
  std::shared_ptr<Overlay> overlay;  // null: no pill
  std::filesystem::path app_data_dir;
  // Shows the "Corvane Error" notice with the body through the stored
  // notification manager: none when no manager is stored, else its answer.
  // Unset: the program has no notifications.
  std::function<std::optional<Status>(const std::string& body)> show_system_error_through_manager;
  std::function<void(std::function<void()>)> spawn;  // a background task; unset: inline
};

// One press. The error text is what the press failed with (already logged
// as "Failed to handle shortcut action: ...").
Status handle_shortcut_action(const HotkeyDeps& deps);

// "Failed to start recording: {text}", after starting the notice in the
// background unless `text` is exactly "Recording already in progress".
std::string report_hotkey_start_failure(const HotkeyDeps& deps, const std::string& text);

}  // namespace corvane::shell
