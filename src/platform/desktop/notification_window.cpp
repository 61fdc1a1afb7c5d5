/*
 * Collects the monitor and pointer positions used to place a small window, and fills in that
 * window's specification. GDK is read on the thread that owns the default main context: a caller
 * there reads directly, another one posts the read and waits a limited time on a future.
 * Coordinates are scaled from GDK's logical pixels to device pixels on the way out, while the
 * specification takes its numbers as given.
 */
#include "platform/desktop/notification_window.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

namespace corvane::desktop {

namespace {

constexpr auto kMainThreadWait = std::chrono::seconds(5);

Result<ScreenGeometry> read_geometry() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Error::unavailable("No display");
  ScreenGeometry out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(m, &area);
    gdk_monitor_get_workarea(m, &work);
    // At scale 2, a monitor GDK reports as 1920 by 1080 at x 1920 becomes 3840 by 2160 at x 3840.
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    MonitorGeometry g;
    g.x = area.x * s;
    g.y = area.y * s;
    g.width = area.width * s;
    g.height = area.height * s;
    g.work_x = work.x * s;
    g.work_y = work.y * s;
    g.work_width = work.width * s;
    g.work_height = work.height * s;
    g.scale = s;
    g.primary = gdk_monitor_is_primary(m) != FALSE;
    out.monitors.push_back(g);
  }
  // Without a primary monitor the display's first stands in for it.
  bool any_primary = false;
  for (const auto& m : out.monitors) any_primary = any_primary || m.primary;
  if (!any_primary && !out.monitors.empty()) out.monitors.front().primary = true;

  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // A missing pointer is no failure: the monitors are still returned, with the reason in
  // pointer_error.
  if (!pointer) {
    out.pointer_error = "no pointer device";
    return out;
  }
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* under = gdk_display_get_monitor_at_point(display, x, y);
  // The pointer takes the scale of the monitor under it: (500, 300) at scale 2 becomes (1000,
  // 600).
  const int s = under ? std::max(1, gdk_monitor_get_scale_factor(under)) : 1;
  out.pointer = std::pair{x * s, y * s};
  return out;
}

}  // namespace

Result<ScreenGeometry> screen_geometry() {
  if (g_main_context_is_owner(g_main_context_default())) return read_geometry();
  // Shared by this call and the posted callback, so a read that finishes after the wait has timed
  // out still has a live promise to fill.
  auto promise = std::make_shared<std::promise<Result<ScreenGeometry>>>();
  auto future = promise->get_future();
  auto* heap = new std::shared_ptr<std::promise<Result<ScreenGeometry>>>(promise);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<std::promise<Result<ScreenGeometry>>>*>(data))->set_value(read_geometry());
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::shared_ptr<std::promise<Result<ScreenGeometry>>>*>(data); });
  if (future.wait_for(kMainThreadWait) != std::future_status::ready)
    return Error::timed_out("The desktop did not answer where the screens are");
  return future.get();
}

WindowSpec notification_window_spec(std::string label, std::string page, int width, int height, int x, int y,
                                    std::string init_script) {
  WindowSpec s;
  s.label = std::move(label);
  s.title = "";
  s.page = std::move(page);
  s.width = width;
  s.height = height;
  s.visible = true;
  s.decorated = false;
  s.hide_on_close = false;
  s.all_commands = false;  // the page answers through events only
  s.allowed_events = {"notification-window-ready", "notification-window-failed", "notification-window-action"};
  // WindowSpec counts the position in logical pixels, whereas screen_geometry reports device
  // pixels; no conversion happens here.
  s.position = std::pair{x, y};
  s.resizable = false;
  s.keep_above = true;
  s.skip_taskbar = true;
  s.focus_on_map = false;
  s.transparent = true;
  s.init_script = std::move(init_script);
  return s;
}

}  // namespace corvane::desktop
