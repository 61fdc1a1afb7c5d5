#pragma once
// What the desktop shell needs of the window host: the tray icon, the main
// window, the system-wide key grab and the overlay window. The desktop
// program fills it before the start-up steps run (platform/desktop provides
// the pieces); window-free runs leave it empty, and each user says what is
// not there. Members are set once, before any is called; each may be called
// from any thread (the host forwards to its window loop and waits).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/placement.hpp"
#include "shell/tray_menu.hpp"

namespace corvane::shell {

// Called on the window loop's thread with the id of the chosen entry and
// the menu it was chosen from.
using TrayActivate = std::function<void(const std::string& id, const TrayMenu& built)>;

struct OverlayHost {
  std::function<bool()> exists;
  // Builds the window hidden, at the logical position, with the expanded size.
  std::function<Status(LogicalPoint at)> create;
  std::function<Status()> show;
  std::function<Status()> hide;
  std::function<Status(double width, double height)> set_size;  // logical
  std::function<Result<PhysicalPoint>()> outer_position;
  std::function<Result<double>()> scale_factor;
  std::function<Status(LogicalPoint at)> move_logical;
  std::function<Status(PhysicalPoint at)> move_physical;
  // A system move of the window with the pointer button held down.
  std::function<Status()> begin_drag;
  // An event with a null payload, to the overlay window only.
  std::function<void(std::string_view name)> emit;
  Screen screen;
};

struct ShellHost {
  // ---- tray ----
  std::function<Status(const TrayMenu& menu, TrayActivate on_activate)> create_tray;
  std::function<Status(const TrayMenu& menu)> set_tray_menu;  // an error when there is no tray
  // ---- the main window ----
  std::function<bool()> focus_main_window;  // false: there is none
  std::function<bool()> show_main_window;
  // Whether the main window is in front: shown, not minimised and holding
  // the focus (nothing: there is none). `watch_main_window` has `on_change`
  // called (on the window loop's thread, it must not wait) whenever one of
  // those changes.
  std::function<std::optional<bool>()> main_window_in_front;
  std::function<void(std::function<void()> on_change)> watch_main_window;
  std::function<bool(const std::string& script)> run_in_main_page;
  // ---- the system-wide key ----
  // Grabs `accelerator` (GTK form, "<Alt>m"); `on_press` runs on the window
  // loop's thread at each press. A Conflict error when another program holds
  // the key, Unsupported when this desktop offers no global keys.
  std::function<Status(const std::string& accelerator, std::function<void()> on_press)> grab_key;
  std::function<Status(const std::string& accelerator)> ungrab_key;
  // ---- the recording overlay ----
  OverlayHost overlay;
};

}  // namespace corvane::shell
