/*
 * Copies the settings portal's colour scheme into GTK's dark-theme setting.
 * follow_desktop_color_scheme saves GTK's own value, subscribes to changes and then sends one
 * asynchronous read, so a change made between the two steps is not missed. The answers reach
 * on_read and on_changed, which unwrap the value with scheme_of and pass it to apply. The saved
 * value is what apply falls back on, so it must be taken before apply first overwrites the
 * setting.
 */
#include "platform/desktop/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "core/log.hpp"

namespace corvane::desktop {

namespace {

constexpr const char* kLog = "app_lib::window";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// What GTK's own settings said before the portal had a say.
gboolean g_gtk_default = FALSE;

// The number inside a value the portal wraps in one or two variants.
bool scheme_of(GVariant* v, guint32& out) {
  // Works on a reference of its own, so the caller still has to release v. A value <<uint32 1>>
  // takes two passes and gives 1; a bare uint32 takes none.
  GVariant* inner = g_variant_ref(v);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  // With another type inside, out stays untouched and the callers skip apply.
  const bool ok = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32);
  if (ok) out = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return ok;
}

void apply(guint32 value) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // Values other than 1 and 2 keep the saved default: if that was TRUE, 0 gives dark and 2 gives
  // light.
  gboolean dark = g_gtk_default;
  if (value == static_cast<guint32>(ColorScheme::PreferDark)) dark = TRUE;
  if (value == static_cast<guint32>(ColorScheme::PreferLight)) dark = FALSE;
  gboolean now = FALSE;
  g_object_get(settings, kPreferDark, &now, nullptr);
  if (now == dark) return;
  g_object_set(settings, kPreferDark, dark, nullptr);
  CV_INFO(kLog, "Following the desktop's colour scheme: {}", dark ? "dark" : "light");
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // No portal, or one without this setting: GTK's settings stand.
    CV_DEBUG(kLog, "No colour scheme from the settings portal: {}", error ? error->message : "no reply");
    if (error) g_error_free(error);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  guint32 scheme = 0;
  if (scheme_of(value, scheme)) apply(scheme);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The &s strings point into params and are not freed; only value is a new reference.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  guint32 scheme = 0;
  // The subscription has no argument filter, so changes of other settings arrive here too.
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0 && scheme_of(value, scheme)) apply(scheme);
  g_variant_unref(value);
}

}  // namespace

void follow_desktop_color_scheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_object_get(settings, kPreferDark, &g_gtk_default, nullptr);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    CV_DEBUG(kLog, "No session bus for the desktop's colour scheme: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return;
  }
  // The bus connection lives as long as the program: the subscription needs it.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
  // A call that fails or gets no answer within 2000 ms ends in on_read without a reply, which
  // changes nothing.
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, nullptr);
}

}  // namespace corvane::desktop
