#include "platform/desktop/window_geometry.hpp"

#include <gtk/gtk.h>

namespace corvane::desktop {

namespace {

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return {{g.x * s, g.y * s, g.width * s, g.height * s}, {w.x * s, w.y * s, w.width * s, w.height * s}, s};
}

Result<GtkWindow*> window(DesktopHost& host, const std::string& label) {
  GtkWindow* w = host.gtk_window(label);
  if (!w) return Error::not_found("there is no window " + label);
  return w;
}

}  // namespace

Result<std::vector<Monitor>> monitors() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return Error::unavailable("no display");
  std::vector<Monitor> out;
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_of(m));
  return out;
}

Result<std::optional<Monitor>> primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return Error::unavailable("no display");
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // X servers without a primary output name none; the first one stands in.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

Result<std::pair<int, int>> pointer_position() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return Error::unavailable("no display");
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Error::unavailable("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  const int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return std::pair{x * s, y * s};
}

bool window_exists(DesktopHost& host, const std::string& label) { return host.gtk_window(label) != nullptr; }

Status show_without_focus(DesktopHost& host, const std::string& label) {
  auto w = window(host, label);
  if (!w) return w.error();
  gtk_window_set_focus_on_map(*w, FALSE);
  gtk_widget_show(GTK_WIDGET(*w));
  return ok_status();
}

Status hide_window(DesktopHost& host, const std::string& label) {
  auto w = window(host, label);
  if (!w) return w.error();
  gtk_widget_hide(GTK_WIDGET(*w));
  return ok_status();
}

Status resize_window(DesktopHost& host, const std::string& label, int width, int height) {
  auto w = window(host, label);
  if (!w) return w.error();
  // A fixed-size window takes its size from its content.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(*w))) gtk_widget_set_size_request(child, width, height);
  gtk_window_resize(*w, width, height);
  return ok_status();
}

Result<std::pair<int, int>> window_position(DesktopHost& host, const std::string& label) {
  auto w = window(host, label);
  if (!w) return w.error();
  // A hidden window's position is only where GTK last placed it, not where it was.
  if (!gtk_widget_get_visible(GTK_WIDGET(*w))) return Error::failed("the window is not shown");
  int x = 0, y = 0;
  gtk_window_get_position(*w, &x, &y);
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*w)));
  return std::pair{x * s, y * s};
}

Result<int> window_scale(DesktopHost& host, const std::string& label) {
  auto w = window(host, label);
  if (!w) return w.error();
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*w)));
}

Status move_window(DesktopHost& host, const std::string& label, int x, int y, bool physical) {
  auto w = window(host, label);
  if (!w) return w.error();
  if (physical) {
    const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*w)));
    x /= s;
    y /= s;
  }
  gtk_window_move(*w, x, y);
  return ok_status();
}

Status begin_move_drag(DesktopHost& host, const std::string& label) {
  auto w = window(host, label);
  if (!w) return w.error();
  if (!gtk_widget_get_visible(GTK_WIDGET(*w))) return Error::failed("the window is not shown");
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(*w));
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Error::unavailable("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(*w, 1, x, y, gtk_get_current_event_time());
  return ok_status();
}

}  // namespace corvane::desktop
