#include "platform/notify/desktop_notifier.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>

#include "core/log.hpp"
#include "platform/glib/loop_thread.hpp"

namespace corvane::platform::notify {

namespace {

constexpr const char* kTarget = "app_lib::notifications::desktop";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

using platform::take_gerror;

}  // namespace

struct DesktopNotifier::Impl {
  std::chrono::milliseconds timeout;

  std::mutex cb_mu;
  ActionCallback on_action;  // guarded by cb_mu
  ClosedCallback on_closed;  // guarded by cb_mu

  // The connection and its signal thread, made on the first request.
  std::mutex conn_mu;
  GDBusConnection* conn = nullptr;  // guarded by conn_mu
  guint action_sub = 0;             // guarded by conn_mu
  guint closed_sub = 0;             // guarded by conn_mu
  GLibLoopThread loop;

  ~Impl() {
    loop.stop();
    drop_connection();
  }

  void drop_connection() {
    std::lock_guard lk(conn_mu);
    if (!conn) return;
    if (action_sub) g_dbus_connection_signal_unsubscribe(conn, action_sub);
    if (closed_sub) g_dbus_connection_signal_unsubscribe(conn, closed_sub);
    action_sub = closed_sub = 0;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    conn = nullptr;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    try {
      if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        ActionCallback cb;
        {
          std::lock_guard lk(self->cb_mu);
          cb = self->on_action;
        }
        if (cb) cb(id, key ? key : "");
      } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        ClosedCallback cb;
        {
          std::lock_guard lk(self->cb_mu);
          cb = self->on_closed;
        }
        if (cb) cb(id);
      }
    } catch (const std::exception& e) {
      CV_ERROR(kTarget, "notification signal handler failed: {}", e.what());
    } catch (...) {
      CV_ERROR(kTarget, "notification signal handler failed");
    }
  }

  bool start_thread() {
    if (auto st = loop.start("corvane-notify"); !st) {
      CV_ERROR(kTarget, "notification thread not started: {}", st.error().message);
      return false;
    }
    return true;
  }

  // Opens the connection and subscribes to the server's signals. Runs on the
  // notifier thread, whose context is its thread default: the signals are
  // dispatched there.
  static gboolean open_connection(gpointer data) {
    auto* job = static_cast<std::pair<Impl*, std::promise<Result<GDBusConnection*>>>*>(data);
    Impl* self = job->first;
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) {
      job->second.set_value(Error::unavailable("no session bus: " + take_gerror(err)));
      return G_SOURCE_REMOVE;
    }
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!c) {
      job->second.set_value(Error::unavailable("no session bus: " + take_gerror(err)));
      return G_SOURCE_REMOVE;
    }
    g_dbus_connection_set_exit_on_close(c, FALSE);
    self->action_sub = g_dbus_connection_signal_subscribe(c, kService, kIface, "ActionInvoked", kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, self, nullptr);
    self->closed_sub = g_dbus_connection_signal_subscribe(c, kService, kIface, "NotificationClosed", kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, self, nullptr);
    job->second.set_value(c);
    return G_SOURCE_REMOVE;
  }

  // The live connection (a new one when there is none or the bus went away);
  // a new reference for the caller.
  Result<GDBusConnection*> connection() {
    std::lock_guard lk(conn_mu);
    if (conn && g_dbus_connection_is_closed(conn)) {
      if (action_sub) g_dbus_connection_signal_unsubscribe(conn, action_sub);
      if (closed_sub) g_dbus_connection_signal_unsubscribe(conn, closed_sub);
      action_sub = closed_sub = 0;
      g_object_unref(conn);
      conn = nullptr;
    }
    if (!conn) {
      if (!start_thread()) return Error::failed("the notification thread could not start");
      std::pair<Impl*, std::promise<Result<GDBusConnection*>>> job;
      job.first = this;
      auto opened = job.second.get_future();
      g_main_context_invoke(loop.context(), &Impl::open_connection, &job);
      auto c = opened.get();
      if (!c) return c.error();
      conn = *c;
    }
    return static_cast<GDBusConnection*>(g_object_ref(conn));
  }

  Result<GVariant*> call(const char* method, GVariant* params, const GVariantType* reply_type) {
    auto c = connection();
    if (!c) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return c.error();
    }
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(*c, kService, kPath, kIface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                    static_cast<int>(timeout.count()), nullptr, &err);
    g_object_unref(*c);
    if (!reply) {
      const bool no_server = err && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                     g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
      std::string text = take_gerror(err);
      return no_server ? Error::unavailable("no notification server: " + text)
                       : Error::failed("the notification server refused: " + text);
    }
    return reply;
  }
};

DesktopNotifier::DesktopNotifier(std::chrono::milliseconds call_timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = call_timeout;
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::on_action(ActionCallback callback) {
  std::lock_guard lk(impl_->cb_mu);
  impl_->on_action = std::move(callback);
}

void DesktopNotifier::on_closed(ClosedCallback callback) {
  std::lock_guard lk(impl_->cb_mu);
  impl_->on_closed = std::move(callback);
}

Result<std::uint32_t> DesktopNotifier::show(const NoticeRequest& r) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& [key, label] : r.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(r.urgency));
  if (!r.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(r.desktop_entry.c_str()));
  if (r.suppress_sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  GVariant* params = g_variant_new("(susssasa{sv}i)", r.app_name.c_str(), 0u, "", r.title.c_str(), r.body.c_str(),
                                   &actions, &hints, r.expire_ms);
  auto reply = impl_->call("Notify", params, G_VARIANT_TYPE("(u)"));
  if (!reply) return reply.error();
  guint32 id = 0;
  g_variant_get(*reply, "(u)", &id);
  g_variant_unref(*reply);
  return static_cast<std::uint32_t>(id);
}

Result<std::vector<std::string>> DesktopNotifier::capabilities() {
  auto reply = impl_->call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return reply.error();
  std::vector<std::string> out;
  GVariantIter* it = nullptr;
  g_variant_get(*reply, "(as)", &it);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(it, "&s", &cap)) out.emplace_back(cap);
  g_variant_iter_free(it);
  g_variant_unref(*reply);
  return out;
}

Status DesktopNotifier::close(std::uint32_t id) {
  auto reply = impl_->call("CloseNotification", g_variant_new("(u)", id), nullptr);
  if (!reply) return reply.error();
  g_variant_unref(*reply);
  return {};
}

}  // namespace corvane::platform::notify
