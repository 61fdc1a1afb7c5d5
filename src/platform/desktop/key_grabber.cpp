#include "platform/desktop/key_grabber.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
// Xlib names a type Status by a macro; this file means ours.
#undef Status

#include <map>
#include <memory>

namespace corvane::desktop {

namespace {

// The press handlers by accelerator (main thread only).
std::map<std::string, std::unique_ptr<std::function<void()>>>& handlers() {
  static std::map<std::string, std::unique_ptr<std::function<void()>>> map;
  return map;
}

void on_key(const char*, void* data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  if (*fn) (*fn)();
}

bool ensure_x11() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  return true;
}

}  // namespace

Status grab_key(const std::string& accelerator, std::function<void()> on_press) {
  if (!ensure_x11())
    return Error::unsupported("global shortcuts are not available on this desktop (they need an X11 session)");
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key == 0) return Error::invalid("the desktop does not know the key " + accelerator);
  if (handlers().count(accelerator)) return Error::conflict("the key is already grabbed by this program");
  auto fn = std::make_unique<std::function<void()>>(std::move(on_press));
  if (!keybinder_bind(accelerator.c_str(), &on_key, fn.get()))
    return Error::conflict("another program holds the key " + accelerator);
  handlers()[accelerator] = std::move(fn);
  return ok_status();
}

Status ungrab_key(const std::string& accelerator) {
  if (!ensure_x11()) return Error::unsupported("global shortcuts are not available on this desktop");
  auto it = handlers().find(accelerator);
  if (it == handlers().end()) return ok_status();
  keybinder_unbind(accelerator.c_str(), &on_key);
  handlers().erase(it);
  return ok_status();
}

}  // namespace corvane::desktop
