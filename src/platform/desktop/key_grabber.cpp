/*
 * Binds system-wide keys by one of two routes, picked on each call by asking the window thread
 * whether the display is X11. On X11 the work is handed to that thread, where keybinder calls back
 * through function objects held in a map. Elsewhere a portal connection, made on first need and
 * then shared, binds the key under an id derived from the accelerator.
 */
#include "platform/desktop/key_grabber.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
// Xlib names a type Status by a macro; this file means ours.
#undef Status

#include <map>
#include <memory>
#include <mutex>

#include "platform/desktop/portal_shortcuts.hpp"
#include "platform/desktop/window_geometry.hpp"

namespace corvane::desktop {

namespace {

// ---- X11 (window loop's thread only)

std::map<std::string, std::unique_ptr<std::function<void()>>>& x11_handlers() {
  // Keybinder holds a raw pointer to each function, so an entry must outlive its binding. The map
  // key is the accelerator text as given: an ungrab must spell it as the grab did.
  static std::map<std::string, std::unique_ptr<std::function<void()>>> map;
  return map;
}

void on_key(const char*, void* data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  if (*fn) (*fn)();
}

bool is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

Status x11_grab(const std::string& accelerator, std::function<void()> on_press) {
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key == 0) return Error::invalid("the desktop does not know the key " + accelerator);
  // A second entry under this text would free the function the first binding still points to.
  if (x11_handlers().count(accelerator)) return Error::conflict("the key is already grabbed by this program");
  auto fn = std::make_unique<std::function<void()>>(std::move(on_press));
  if (!keybinder_bind(accelerator.c_str(), &on_key, fn.get()))
    return Error::conflict("another program holds the key " + accelerator);
  x11_handlers()[accelerator] = std::move(fn);
  return ok_status();
}

Status x11_ungrab(const std::string& accelerator) {
  auto it = x11_handlers().find(accelerator);
  if (it == x11_handlers().end()) return ok_status();
  // Unbind first: erasing frees the function that keybinder would call.
  keybinder_unbind(accelerator.c_str(), &on_key);
  x11_handlers().erase(it);
  return ok_status();
}

// ---- the portal (any thread)

std::mutex portal_mu;
std::unique_ptr<PortalShortcuts> portal;  // guarded by portal_mu
bool portal_tried = false;                // guarded by portal_mu

Result<PortalShortcuts*> the_portal() {
  std::lock_guard lk(portal_mu);
  // One attempt per run: after a failed connection, later calls get the Unsupported error at once.
  // The lock is held while connecting, so a concurrent first caller waits for the outcome.
  if (!portal && !portal_tried) {
    portal_tried = true;
    if (auto p = PortalShortcuts::connect()) portal = std::move(*p);
  }
  if (!portal)
    return Error::unsupported(
        "global shortcuts are not available on this desktop (no X11 key grab and no GlobalShortcuts portal)");
  return portal.get();
}

// "<Alt>m" gives "corvane-record-ALT+m"; spellings that parse alike share one id.
std::string portal_id(const std::string& accelerator) { return "corvane-record-" + portal_trigger(accelerator); }

Result<bool> x11_display(DesktopHost& host) { return call_on_main<bool>(host, []() -> Result<bool> { return is_x11(); }); }

}  // namespace

Status grab_key(DesktopHost& host, const std::string& accelerator, std::function<void()> on_press) {
  auto x11 = x11_display(host);
  if (!x11) return x11.error();
  if (*x11)
    return call_on_main<Unit>(host, [accelerator, on_press] { return x11_grab(accelerator, on_press); });
  CORVANE_TRY(p, the_portal());
  const std::string trigger = portal_trigger(accelerator);
  // Checked before binding, since an unknown key would leave the id as its bare prefix.
  if (trigger.empty()) return Error::invalid("the desktop does not know the key " + accelerator);
  return p->bind(portal_id(accelerator), "Start or stop a recording", trigger, std::move(on_press));
}

Status ungrab_key(DesktopHost& host, const std::string& accelerator) {
  auto x11 = x11_display(host);
  if (!x11) return x11.error();
  if (*x11) return call_on_main<Unit>(host, [accelerator] { return x11_ungrab(accelerator); });
  CORVANE_TRY(p, the_portal());
  return p->release(portal_id(accelerator));
}

}  // namespace corvane::desktop
