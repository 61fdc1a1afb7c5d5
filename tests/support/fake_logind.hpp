/*
 * The constructor connects, registers the manager object, asks for the bus name and then starts a
 * thread that runs a private GLib main loop; a step that fails leaves its message in error() and
 * ok() false. Method calls are answered on that thread, while the test's thread reads the counters
 * and emits signals. The two meet in held_, guarded by mu_, which keeps the reading end of a pipe
 * for each granted inhibitor. Check ok() before using the rest.
 */
#pragma once
// A stand-in logind for tests of sleep, wake and shutdown: owns
// org.freedesktop.login1 on a bus standing in for the system bus, answers
// Inhibit and the InhibitDelayMaxUSec property (5 s, logind's default) and
// emits PrepareForSleep and PrepareForShutdown on request. Header-only (GIO), so only
// the tests that need it include it and link GIO.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// Owns org.freedesktop.login1 on the given bus, answers Inhibit with one end
// of a pipe (the other end tells when the client let go) and emits
// PrepareForSleep and PrepareForShutdown on request.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    GError* err = nullptr;
    // The message bus flag makes GIO say Hello to the bus, which gives the connection the unique
    // name it needs before it can ask for a well-known one.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    static const char* xml =
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "<signal name='PrepareForSleep'><arg type='b'/></signal>"
        "<signal name='PrepareForShutdown'><arg type='b'/></signal>"
        "<property name='InhibitDelayMaxUSec' type='t' access='read'/></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, &FakeLogind::on_get_property, nullptr, {}};
    // GIO delivers an object's calls to the context that is the thread default at registration.
    // Pushing ctx_ here sends them to the loop of thread_; without it they would go to the
    // caller's context, which nothing here runs.
    g_main_context_push_thread_default(ctx_);
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info_->interfaces[0], &vtable, this,
                                             nullptr, &err);
    g_main_context_pop_thread_default(ctx_);
    if (!reg_) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    // The name is asked for after the object is registered, so a client that sees the name appear
    // finds the object there. Calls that come before the thread starts wait in ctx_.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    g_variant_unref(r);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ok_ = true;
  }

  ~FakeLogind() {
    if (thread_.joinable()) {
      // The quit runs as a source inside the loop instead of being called directly: a quit that
      // came before g_main_loop_run had started would be lost, and the join would wait forever.
      GSource* src = g_idle_source_new();
      g_source_set_callback(
          src, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(src, ctx_);
      g_source_unref(src);
      thread_.join();
    }
    // The loop thread has been joined by now, so no handler uses this object while it is taken
    // down. Each check covers a constructor that returned early.
    if (reg_) g_dbus_connection_unregister_object(conn_, reg_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    for (const auto& h : held_) ::close(h.fd);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  void prepare_for_sleep(bool start) { emit("PrepareForSleep", start); }
  void prepare_for_shutdown(bool start) { emit("PrepareForShutdown", start); }

  // Inhibit calls, of one kind ("sleep", "shutdown") or of all.
  int inhibit_calls(const std::string& what = "") const {
    std::lock_guard lk(mu_);
    int n = 0;
    // Entries stay after the client lets go, so this counts calls made, not inhibitors still held:
    // after two "sleep" calls and one "shutdown" it gives 2 for "sleep" and 3 for the empty
    // string.
    for (const auto& h : held_) n += what.empty() || h.what == what;
    return n;
  }
  std::string last_mode() const {
    std::lock_guard lk(mu_);
    return held_.empty() ? std::string() : held_.back().what + ":" + held_.back().mode;
  }
  // Whether the client still holds the newest inhibitor of that kind.
  bool inhibitor_held(const std::string& what = "sleep") const {
    std::lock_guard lk(mu_);
    // Searched from the back, so the newest entry of that kind decides; an older one still open
    // does not count.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->what != what) continue;
      pollfd p{it->fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;  // the writer's end closing makes it readable (EOF)
    }
    return false;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    if (std::string(method) != "Inhibit") {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no");
      return;
    }
    const gchar *what, *who, *why, *mode;
    // The & formats borrow the strings from params; push_back below copies them into Held, which
    // outlives the call.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) {
      g_dbus_method_invocation_return_error(inv, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // The list keeps a duplicate of the descriptor, so the copy here is closed straight after: a
    // writing end left open in this process would keep the pipe from reaching EOF.
    g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    {
      std::lock_guard lk(self->mu_);
      self->held_.push_back({what, mode, fds[0]});
    }
    // The handle in the reply is an index into the descriptor list, 0 for its one entry, not a
    // descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer) {
    if (std::string(name) == "InhibitDelayMaxUSec") return g_variant_new_uint64(5'000'000);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  void emit(const char* signal, bool start) {
    // A null destination broadcasts the signal to whoever subscribed. The flush makes sure it has
    // left this process before the test goes on.
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal,
                                  g_variant_new("(b)", start), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  struct Held {
    std::string what;
    std::string mode;
    int fd = -1;  // the reading end: readable once the client closed its end
  };

  bool ok_ = false;
  std::string error_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint reg_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Held> held_;
};

}  // namespace corvane::test
