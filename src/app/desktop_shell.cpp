/*
 * Fills the shell's table of callbacks with closures that act on the desktop host, translating
 * between the shell's types and the platform's on the way. Tray and overlay work, apart from
 * emitting an event, goes through call_on_main and hands its result or error back to the caller,
 * while the main window and key grab closures call straight through. The two tray closures share
 * one TrayHolder, and create_tray has to succeed before set_tray_menu can. The overlay closures
 * keep no window handle: they name the window by its label at each call.
 */
#include "app/desktop_shell.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>

#include "app_api/app_context.hpp"
#include "platform/desktop/desktop_host.hpp"
#include "platform/desktop/key_grabber.hpp"
#include "platform/desktop/tray_icon.hpp"
#include "platform/desktop/window_geometry.hpp"
#include "shell/host.hpp"
#include "shell/overlay.hpp"
#include "shell/shell.hpp"

namespace corvane::app {

namespace {

namespace sh = corvane::shell;
namespace dk = corvane::desktop;

constexpr const char* kTrayId = "main-tray";
constexpr const char* kTrayTitle = "Corvane";
constexpr const char* kTrayIcon = "audio-input-microphone";
constexpr const char* kTrayRecordingIcon = "media-record";

// The tray icon, made and used on the window loop's thread only.
struct TrayHolder {
  std::unique_ptr<dk::TrayIcon> icon;
  sh::TrayActivate on_activate;
  // Empty until the first menu is shown, so that menu compares unequal and does reach the icon.
  std::optional<sh::TrayMenu> shown;
};

std::vector<dk::MenuEntry> entries_of(const sh::TrayMenu& menu) {
  std::vector<dk::MenuEntry> out;
  for (const auto& e : menu.entries) out.push_back({e.id, e.label, e.enabled, e.separator});
  return out;
}

// A menu equal to the one shown is left as it is (an open menu stays open).
void show_menu(TrayHolder& tray, const sh::TrayMenu& menu) {
  if (tray.shown == menu) return;
  tray.shown = menu;
  auto activate = tray.on_activate;
  // The closure holds its own copies of the handler and the menu, so a click is answered with the
  // menu the user saw, whatever the holder has moved on to since.
  tray.icon->set_menu(entries_of(menu), [activate, menu](const std::string& id) {
    if (activate) activate(id, menu);
  });
  tray.icon->set_attention(menu.phase != sh::RecordingPhase::Stopped);
}

// Positions keep their sign, since a monitor may lie left of or above the origin. A negative size
// becomes 0: cast unclamped, a width of -1 would turn into 4294967295.
sh::MonitorInfo monitor_info(const dk::Monitor& m) {
  auto rect = [](const dk::Rect& r) {
    return sh::PhysicalRect{r.x, r.y, static_cast<std::uint32_t>(std::max(0, r.width)),
                            static_cast<std::uint32_t>(std::max(0, r.height))};
  };
  return {rect(m.bounds), rect(m.work_area), static_cast<double>(m.scale)};
}

// Rounds to the nearest whole number, halves away from zero: 10.6 gives 11 and -2.5 gives -3,
// where a bare cast would give 10 and -2.
int rounded(double v) { return static_cast<int>(std::lround(v)); }

dk::WindowSpec overlay_spec(sh::LogicalPoint at) {
  dk::WindowSpec spec;
  spec.label = sh::kOverlayLabel;
  spec.title = sh::kOverlayTitle;
  spec.page = sh::kOverlayPage;
  spec.width = static_cast<int>(sh::kPillExpandedWidth);
  spec.height = static_cast<int>(sh::kPillExpandedHeight);
  // Created hidden, so nothing appears until the show closure runs.
  spec.visible = false;
  spec.decorated = false;
  spec.transparent = true;
  spec.keep_above = true;
  spec.skip_taskbar = true;
  spec.focus_on_map = false;
  spec.resizable = false;
  spec.position = std::pair{rounded(at.x), rounded(at.y)};
  spec.allowed_commands = sh::overlay_window_commands();
  return spec;
}

}  // namespace

// Without a Shell among the states nothing is filled; with one, its host member must already be
// set. The closures keep a plain pointer to the window host, which therefore has to outlive every
// call made through them.
void attach_desktop_shell(AppContext& ctx, dk::DesktopHost& host) {
  auto shell = ctx.states().get<sh::Shell>();
  if (!shell) return;
  auto& h = *shell->host;
  dk::DesktopHost* hp = &host;
  auto tray = std::make_shared<TrayHolder>();

  h.create_tray = [hp, tray](const sh::TrayMenu& menu, sh::TrayActivate on_activate) -> Status {
    return dk::call_on_main<Unit>(*hp, [tray, menu, on_activate]() -> Status {
      auto icon = dk::TrayIcon::create(kTrayId, kTrayTitle, kTrayIcon, kTrayRecordingIcon);
      if (!icon) return icon.error();
      tray->icon = std::move(*icon);
      // Stored before show_menu runs, because show_menu copies the handler into the click closure;
      // in the reverse order clicks on this first menu would do nothing.
      tray->on_activate = on_activate;
      show_menu(*tray, menu);
      return ok_status();
    });
  };
  h.set_tray_menu = [hp, tray](const sh::TrayMenu& menu) -> Status {
    return dk::call_on_main<Unit>(*hp, [tray, menu]() -> Status {
      // An update can come before the icon exists or after its creation failed; show_menu itself
      // uses the icon without checking it.
      if (!tray->icon) return Error::not_found("there is no tray icon");
      show_menu(*tray, menu);
      return ok_status();
    });
  };

  h.focus_main_window = [hp] { return hp->focus_main_window(); };
  h.show_main_window = [hp] { return hp->show_main_window(); };
  h.main_window_in_front = [hp] { return hp->main_window_in_front(); };
  h.watch_main_window = [hp](std::function<void()> on_change) { hp->watch_main_window(std::move(on_change)); };
  h.run_in_main_page = [hp](const std::string& script) { return hp->run_script("main", script); };

  h.grab_key = [hp](const std::string& accelerator, std::function<void()> on_press) -> Status {
    return dk::grab_key(*hp, accelerator, std::move(on_press));
  };
  h.ungrab_key = [hp](const std::string& accelerator) -> Status { return dk::ungrab_key(*hp, accelerator); };

  const std::string label = sh::kOverlayLabel;
  auto& o = h.overlay;
  o.exists = [hp, label] {
    auto r = dk::call_on_main<bool>(*hp, [hp, label]() -> Result<bool> { return dk::window_exists(*hp, label); });
    // A failed call counts as no window, since the caller gets a plain bool.
    return r && *r;
  };
  o.create = [hp](sh::LogicalPoint at) -> Status {
    return dk::call_on_main<Unit>(*hp, [hp, at]() -> Status {
      hp->create_window(overlay_spec(at));
      // The label is looked up within the same main-thread call, so a window that did not come up
      // is reported as an error here and not by a later show or move.
      if (!dk::window_exists(*hp, sh::kOverlayLabel)) return Error::failed("the overlay window was not created");
      return ok_status();
    });
  };
  o.show = [hp, label] { return dk::call_on_main<Unit>(*hp, [hp, label] { return dk::show_without_focus(*hp, label); }); };
  o.hide = [hp, label] { return dk::call_on_main<Unit>(*hp, [hp, label] { return dk::hide_window(*hp, label); }); };
  o.set_size = [hp, label](double w, double height) {
    return dk::call_on_main<Unit>(
        *hp, [hp, label, w, height] { return dk::resize_window(*hp, label, rounded(w), rounded(height)); });
  };
  o.outer_position = [hp, label]() -> Result<sh::PhysicalPoint> {
    auto r = dk::call_on_main<std::pair<int, int>>(*hp, [hp, label] { return dk::window_position(*hp, label); });
    if (!r) return r.error();
    return sh::PhysicalPoint{r->first, r->second};
  };
  o.scale_factor = [hp, label]() -> Result<double> {
    auto r = dk::call_on_main<int>(*hp, [hp, label] { return dk::window_scale(*hp, label); });
    if (!r) return r.error();
    // The host reports the scale as a whole number, so a scale of 2 becomes 2.0 and a fractional
    // one never comes from here.
    return static_cast<double>(*r);
  };
  o.move_logical = [hp, label](sh::LogicalPoint at) {
    // The last argument tells logical from physical coordinates: false here, with rounding, and
    // true in move_physical, whose values pass through as they are.
    return dk::call_on_main<Unit>(
        *hp, [hp, label, at] { return dk::move_window(*hp, label, rounded(at.x), rounded(at.y), false); });
  };
  o.move_physical = [hp, label](sh::PhysicalPoint at) {
    return dk::call_on_main<Unit>(*hp, [hp, label, at] { return dk::move_window(*hp, label, at.x, at.y, true); });
  };
  o.begin_drag = [hp, label] { return dk::call_on_main<Unit>(*hp, [hp, label] { return dk::begin_move_drag(*hp, label); }); };
  o.emit = [hp, label](std::string_view name) { hp->emit_to_window(label, name, nullptr); };
  o.screen.cursor = [hp]() -> Result<sh::PhysicalPoint> {
    auto r = dk::call_on_main<std::pair<int, int>>(*hp, [] { return dk::pointer_position(); });
    if (!r) return r.error();
    return sh::PhysicalPoint{r->first, r->second};
  };
  o.screen.monitors = [hp]() -> Result<std::vector<sh::MonitorInfo>> {
    auto r = dk::call_on_main<std::vector<dk::Monitor>>(*hp, [] { return dk::monitors(); });
    if (!r) return r.error();
    std::vector<sh::MonitorInfo> out;
    for (const auto& m : *r) out.push_back(monitor_info(m));
    return out;
  };
  o.screen.primary_monitor = [hp]() -> Result<std::optional<sh::MonitorInfo>> {
    auto r = dk::call_on_main<std::optional<dk::Monitor>>(*hp, [] { return dk::primary_monitor(); });
    if (!r) return r.error();
    // Having no primary monitor is a success with an empty optional; an error means the query
    // itself failed.
    if (!*r) return std::optional<sh::MonitorInfo>();
    return std::optional<sh::MonitorInfo>(monitor_info(**r));
  };
}

}  // namespace corvane::app
