#pragma once
// The notification area's window hooks filled from the desktop host: the
// custom notification window, the screen facts that place it, and the main
// window's show and focus. Header-only: used by the desktop program's main
// and by the tests that run a desktop host (corvane_app links no desktop).
#include <memory>

#include "notifications/services.hpp"
#include "platform/desktop/desktop_host.hpp"
#include "platform/desktop/notification_window.hpp"

namespace corvane::app {

inline Result<notifications::ScreenLayout> notification_screen_layout() {
  auto g = desktop::screen_geometry();
  if (!g) return g.error();
  notifications::ScreenLayout out;
  if (g->pointer) out.pointer = std::pair<double, double>(g->pointer->first, g->pointer->second);
  out.pointer_error = g->pointer_error;
  for (const auto& m : g->monitors) {
    notifications::MonitorInfo info;
    info.area = {double(m.x), double(m.y), double(m.width), double(m.height)};
    info.work_area = {double(m.work_x), double(m.work_y), double(m.work_width), double(m.work_height)};
    info.scale = m.scale;
    info.primary = m.primary;
    out.monitors.push_back(info);
  }
  return out;
}

// `host` outlives the services' use of it (the window loop ends after the
// back end's notices are done).
inline void wire_notification_window(notifications::NotificationServices& n, desktop::DesktopHost& host) {
  desktop::DesktopHost* h = &host;
  n.window.exists = [h](const std::string& label) { return h->window_exists(label); };
  n.window.close = [h](const std::string& label) { h->close_window(label); };
  n.window.create = [h](const notifications::NotificationWindowSpec& s) -> Status {
    h->create_window(desktop::notification_window_spec(s.label, s.page, s.width, s.height, s.x, s.y, s.init_script));
    return {};
  };
  n.window.screen = [] { return notification_screen_layout(); };
  n.main_window_visible = [h] { return h->main_window_visible(); };
  n.show_main_window = [h] { h->show_main_window(); };
  n.focus_main_window = [h] { h->focus_main_window(); };
}

}  // namespace corvane::app
