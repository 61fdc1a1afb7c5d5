// Global shortcuts through the desktop portal, against a stand-in portal on
// a session bus of the test's own: a binding asks for a session and binds
// the trigger, a press arrives, a declined binding is reported and leaves
// nothing behind, and a release closes the session.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/desktop/portal_shortcuts.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::desktop;

namespace {

// The order of the two interfaces matters: the constructor registers interfaces[0] at the desktop
// path, and on_call registers interfaces[1] for a new session. Signals are emitted by name and
// need no entry here.
constexpr const char* kXml = R"xml(<node>
<interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)xml";

// Owns org.freedesktop.portal.Desktop and answers as a desktop would.
class StandInPortal {
 public:
  // GDBus delivers calls for an object in the context that was the thread default when it was
  // registered, so context_ is pushed first. The object is in place before the bus name is
  // requested, so whoever finds the name also finds the object. Without a connection the
  // constructor returns early, and ok() is false.
  StandInPortal() {
    bus_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return;
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call, &StandInPortal::on_get, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    if (reply) g_variant_unref(reply);
    // From here on the handlers run on this thread, while the test body uses the public members
    // from its own.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // The thread is joined before anything is released, because the handlers use bus_, node_ and
  // this. After an early return in the constructor there is no thread to join, but the loop and
  // context exist and still have to be released.
  ~StandInPortal() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      g_main_context_wakeup(context_);
      thread_.join();
    }
    if (bus_) g_object_unref(bus_);
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return bus_ != nullptr; }

  // Needs an earlier accepted bind: the "o" in the signal's format must be a valid object path,
  // and bound_session_ starts out empty. The id is sent as given, without a check against
  // bound_id_. The null destination makes the signal a broadcast.
  void press(const std::string& id) {
    std::string session;
    {
      std::lock_guard lk(mu_);
      session = bound_session_;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                  g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{0},
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
  }

  // Atomic because the test sets it while on_call reads it on thread_. A value stays in force for
  // later binds until it is changed.
  std::atomic<guint32> bind_answer{0};  // 0 allowed, 1 declined
  std::mutex mu_;
  // Written on an accepted bind alone, so after a declined one they still describe the previous
  // shortcut.
  std::string bound_id_, bound_trigger_, bound_session_;  // guarded by mu_
  std::vector<std::string> closed_;                       // guarded by mu_

 private:
  // Builds the request path from the caller's unique name and its token: sender ":1.42" with
  // handle_token "abc" gives a path ending in "request/1_42/abc". If the option is absent, the
  // lookup leaves the default "t" in place.
  static std::string request_path(const gchar* sender, GVariant* options) {
    std::string name = sender + 1;
    for (auto& c : name)
      if (c == '.') c = '_';
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
  }
  // Takes over the floating reference of results, so callers pass a freshly built variant and do
  // not release it.
  void respond(const std::string& path, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }
  // The Session interface declares just Close, so the method name needs no check. The path is
  // recorded before the reply goes out, so a caller that waits for the reply can rely on finding
  // it in closed_.
  static void on_session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                              GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    {
      std::lock_guard lk(self->mu_);
      self->closed_.push_back(path);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // Each method replies with the request path first and emits Response on that path afterwards,
  // both over one connection, so the caller receives them in that order.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    if (g_strcmp0(method, "CreateSession") == 0) {
      GVariant* options = g_variant_get_child_value(params, 0);
      const std::string req = request_path(sender, options);
      const gchar* token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &token);
      std::string name = sender + 1;
      for (auto& c : name)
        if (c == '.') c = '_';
      const std::string session = "/org/freedesktop/portal/desktop/session/" + name + "/" + token;
      static const GDBusInterfaceVTable vtable = {&StandInPortal::on_session_call, nullptr, nullptr, {}};
      // Registered before the reply, so the session can already be closed when the caller learns
      // its path. This runs with context_ as thread default, so Close is dispatched on the same
      // loop.
      g_dbus_connection_register_object(self->bus_, session.c_str(), self->node_->interfaces[1], &vtable, self,
                                        nullptr, nullptr);
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      self->respond(req, 0, g_variant_builder_end(&b));
      return;
    }
    // BindShortcuts
    const gchar* session = nullptr;
    GVariant* shortcuts = nullptr;
    GVariant* options = nullptr;
    // The "&" formats borrow from params, while the "@" ones return references that are released
    // below.
    g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr, &options);
    const std::string req = request_path(sender, options);
    // Reads the first shortcut and ignores others; the array must not be empty.
    GVariant* first = g_variant_get_child_value(shortcuts, 0);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    g_variant_get(first, "(&s@a{sv})", &id, &props);
    const gchar* trigger = "";
    g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
    const guint32 answer = self->bind_answer.load();
    if (answer == 0) {
      // id and trigger point into variants released just below, so they are copied here. Storing
      // them before the answer is sent lets the test read them once bind() has returned.
      std::lock_guard lk(self->mu_);
      self->bound_id_ = id;
      self->bound_trigger_ = trigger;
      self->bound_session_ = session;
    }
    g_variant_unref(props);
    g_variant_unref(first);
    g_variant_unref(shortcuts);
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
    self->respond(req, answer, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(1);
  }

  // Members are initialised in declaration order, so context_ must stay ahead of loop_, which is
  // built on it.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
};

TEST(PortalShortcuts, TriggerText) {
  EXPECT_EQ(portal_trigger("<Alt>m"), "ALT+m");
  EXPECT_EQ(portal_trigger("<Control><Shift>F5"), "CTRL+SHIFT+F5");
  EXPECT_EQ(portal_trigger("<Super>space"), "LOGO+space");
  // An unknown key empties the whole result, even though the modifier is valid.
  EXPECT_EQ(portal_trigger("<Alt>nosuchkey"), "");
}

TEST(PortalShortcuts, BindPressDeclineAndRelease) {
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus session bus");
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  // Without a portal: a clear "not available".
  auto none = PortalShortcuts::connect();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::Unsupported));

  // Created after the check without a portal, which needs the name unowned. Being declared between
  // bus and connected, it is destroyed after the client and before the bus.
  StandInPortal portal;
  ASSERT_TRUE(portal.ok());
  auto connected = PortalShortcuts::connect();
  ASSERT_TRUE(connected) << connected.error().message;
  auto& shortcuts = **connected;

  std::atomic<int> presses{0};
  ASSERT_TRUE(shortcuts.bind("record", "Start or stop a recording", "ALT+m", [&] { ++presses; }));
  {
    // The lock ends with this block because press() takes mu_ itself and the mutex is not
    // recursive.
    std::lock_guard lk(portal.mu_);
    EXPECT_EQ(portal.bound_id_, "record");
    EXPECT_EQ(portal.bound_trigger_, "ALT+m");
  }
  portal.press("record");
  // Polls for up to 50 x 20 ms, about one second, and stops as soon as the press is counted.
  for (int i = 0; i < 50 && presses == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presses, 1);

  // Declined by the user: reported, and its session is closed again.
  portal.bind_answer = 1;
  auto declined = shortcuts.bind("other", "x", "CTRL+r", [] {});
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().is(ErrorKind::Cancelled));
  // The decline left bound_session_ alone, so this press still carries the first session.
  portal.press("record");
  for (int i = 0; i < 50 && presses < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presses, 2) << "the first shortcut still works";

  std::string session;
  {
    // Copied in a block of its own, since on_session_call needs mu_ to record the close that
    // release() causes.
    std::lock_guard lk(portal.mu_);
    session = portal.bound_session_;
  }
  ASSERT_TRUE(shortcuts.release("record"));
  std::lock_guard lk(portal.mu_);
  EXPECT_NE(std::find(portal.closed_.begin(), portal.closed_.end(), session), portal.closed_.end());
  // The exact count also catches a session that was closed twice.
  EXPECT_EQ(portal.closed_.size(), 2u) << "the declined session and the released one";
}

}  // namespace
