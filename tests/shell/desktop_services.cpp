#include "desktop_services.hpp"

#include <gio/gio.h>
#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace corvane::shell::testing {

namespace fs = std::filesystem;

bool close_window(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

// ---- the watcher

namespace {
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";
}  // namespace

struct StandInWatcher::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;
  mutable std::mutex mu;
  std::optional<std::pair<std::string, std::string>> item;  // guarded by mu
  bool owned = false;                                       // guarded by mu

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* path = nullptr;
      g_variant_get(params, "(&s)", &path);
      std::lock_guard lk(self->mu);
      self->item = std::pair{std::string(sender), std::string(path)};
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                          gpointer) {
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
};

StandInWatcher::StandInWatcher() : impl_(std::make_unique<Impl>()) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return;
  impl_->bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!impl_->bus) return;
  impl_->node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  g_main_context_push_thread_default(impl_->context);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  g_dbus_connection_register_object(impl_->bus, "/StatusNotifierWatcher", impl_->node->interfaces[0], &vtable,
                                    impl_.get(), nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_main_context_pop_thread_default(impl_->context);
  if (reply) {
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    std::lock_guard lk(impl_->mu);
    impl_->owned = code == 1;
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

StandInWatcher::~StandInWatcher() {
  if (impl_->thread.joinable()) {
    g_main_loop_quit(impl_->loop);
    g_main_context_wakeup(impl_->context);
    impl_->thread.join();
  }
  if (impl_->bus) {
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
  }
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool StandInWatcher::ok() const {
  std::lock_guard lk(impl_->mu);
  return impl_->owned;
}

std::optional<std::pair<std::string, std::string>> StandInWatcher::item() const {
  std::lock_guard lk(impl_->mu);
  return impl_->item;
}

void StandInWatcher::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->item.reset();
}

std::vector<MenuItem> StandInWatcher::menu() const {
  std::vector<MenuItem> out;
  auto it = item();
  if (!it || !impl_->bus) return out;
  const std::string menu_path = it->second + "/Menu";
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, it->first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem m;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &m.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) m.label = text;
    if (g_variant_lookup(props, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) m.label = "---";
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) m.enabled = enabled;
    out.push_back(m);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::vector<std::string> StandInWatcher::labels() const {
  std::vector<std::string> out;
  for (const auto& m : menu()) out.push_back(m.label);
  return out;
}

bool StandInWatcher::click(const std::string& label) const {
  auto it = item();
  if (!it) return false;
  for (const auto& m : menu()) {
    if (m.label != label) continue;
    const std::string menu_path = it->second + "/Menu";
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, it->first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", m.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace corvane::shell::testing
