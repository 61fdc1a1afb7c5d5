#pragma once
// What a desktop tells its programs about its look, for the window tests:
// org.freedesktop.portal.Desktop's Settings on the test's session bus, with
// the colour scheme the test sets and the signal a desktop sends when the
// user switches it. Construct it once the session bus is the test's own.
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace corvane::test {

// The portal's Settings: the desktop's colour scheme, read by the program and
// changed while it runs.
class SettingsPortal {
 public:
  enum Scheme : guint32 { NoPreference = 0, Dark = 1, Light = 2 };

  SettingsPortal() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return;
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {&SettingsPortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, kPath, node_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
      owned_ = code == 1;
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~SettingsPortal() {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (bus_) g_object_unref(bus_);
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return owned_; }

  // As a desktop does when the user switches: the new value, and the signal.
  void set(Scheme s) {
    scheme_ = s;
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(s)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.portal.Settings'>"
      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<SettingsPortal*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return;
    }
    // The portal's Read wraps the value in a second variant.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_.load()))));
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  std::atomic<guint32> scheme_{NoPreference};
  bool owned_ = false;
};

}  // namespace corvane::test
