/*
 * Answers desktop notification calls on a private D-Bus connection and keeps what they said for a
 * test to read. The constructor connects, registers the object, takes the bus name and then starts
 * a thread that runs a main loop on its own context; calls are handled on that thread. The handler
 * and the test's thread share the list of notices through one mutex and a condition variable.
 * Construction reports failure through ok() and error() instead of throwing, so ok() is to be
 * checked first.
 */
#pragma once
// A stand-in desktop notification server for tests: owns
// org.freedesktop.Notifications on the session bus given by its address and
// records the summary and body of every Notify call. Header-only (GIO).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gateway::testutil {

// The registration holds a raw pointer to this object, so it has to stay at one address; its mutex
// member already rules out copying and moving.
class FakeNotifications {
 public:
  struct Notice {
    std::string summary;
    std::string body;
  };

  explicit FakeNotifications(const std::string& address) {
    GError* err = nullptr;
    // This connection belongs to the object alone and is not GIO's shared one, so the destructor
    // may close it. The message bus flag makes GIO introduce itself to the bus and obtain a unique
    // name.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      fail(err);
      return;
    }
    // GIO checks incoming arguments against these signatures before calling the handler, so
    // on_call can unpack Notify without checking types. A change here needs the same change in its
    // format string.
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::on_call, nullptr, nullptr, {}};
    // GIO dispatches method calls to the context that is the thread default at registration.
    // Without this push they would wait for the test's own thread to run a loop.
    g_main_context_push_thread_default(ctx_);
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info_->interfaces[0], &vtable,
                                             this, nullptr, &err);
    g_main_context_pop_thread_default(ctx_);
    if (!reg_) {
      fail(err);
      return;
    }
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object there. Calls arriving before the thread starts wait in ctx_.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      fail(err);
      return;
    }
    g_variant_unref(r);
    // Started as the last step, so a joinable thread tells the destructor that setup was
    // completed.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ok_ = true;
  }

  // Also runs after a setup that stopped halfway, hence the test on each member. The thread is
  // joined before anything is released, so no handler runs on an object being destroyed.
  ~FakeNotifications() {
    if (thread_.joinable()) {
      // The quit is posted to the loop's own context: called directly, it would be lost if the
      // thread had not yet entered g_main_loop_run.
      GSource* src = g_idle_source_new();
      g_source_set_callback(
          src,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(src, ctx_);
      g_source_unref(src);
      thread_.join();
    }
    if (reg_) g_dbus_connection_unregister_object(conn_, reg_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::vector<Notice> notices() const {
    std::lock_guard lk(mu_);
    return notices_;
  }
  // Counts notices since construction, not since the call: with two already recorded, 2 returns at
  // once and 3 waits for one more. False means the limit passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return notices_.size() >= count; });
  }

 private:
  // Takes over the error and frees it, so callers must not use it afterwards; null is accepted.
  void fail(GError* err) {
    error_ = err ? err->message : "unknown error";
    if (err) g_error_free(err);
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeNotifications*>(self_ptr);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariantIter* hints;
      gint32 timeout;
      // The strings are borrowed from params and are copied into the notice below; the two
      // iterators are allocated and have to be freed here.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      guint32 id = 0;
      {
        std::lock_guard lk(self->mu_);
        self->notices_.push_back({summary, body});
        // The id is the list's size after adding, so the first notice gets 1 and the second 2, and
        // 0 is not handed out.
        id = static_cast<guint32>(self->notices_.size());
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "corvane-tests", "1", "1.2"));
    } else {
      // Of the declared methods this leaves CloseNotification, which returns nothing; a null value
      // sends an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  bool ok_ = false;
  std::string error_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint reg_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Notice> notices_;  // guarded by mu_
};

}  // namespace corvane::gateway::testutil
