/*
 * Keeps a private system bus connection to logind on which sleep and shutdown signals arrive, and
 * holds logind's delay locks as open file descriptors. `start` builds the `Impl` in order:
 * connection, subscriptions, first sleep inhibitor, then the thread. From then on signal callbacks
 * and `hold_shutdown` requests run on that one thread, while the descriptors are shared with
 * callers through `fd_mu`. Before a sleep or shutdown the handler runs first and the descriptor is
 * closed after it, which lets logind go on.
 */
#include "platform/power/logind_watch.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "platform/glib/loop_thread.hpp"

namespace corvane::platform::power {

namespace {
constexpr const char* kTarget = "app_lib::audio::power::logind";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";

using platform::take_gerror;
}  // namespace

// The handler, options, connection and subscription ids are set before the loop starts and are
// read without a lock afterwards. GLib gets this object's address as user data, so it must stay at
// one address while subscribed.
struct LogindWatch::Impl {
  Handler handler;
  Options opts;
  GLibLoopThread loop;
  GDBusConnection* conn = nullptr;
  // Zero means not subscribed; GLib's subscription ids are never zero.
  guint sub_id = 0;
  guint shutdown_sub_id = 0;
  std::mutex fd_mu;
  int inhibit_fd = -1;    // guarded by fd_mu: the sleep inhibitor
  int shutdown_fd = -1;   // guarded by fd_mu: the shutdown inhibitor
  bool want_shutdown_hold = false;  // guarded by fd_mu: the last hold_shutdown's wish

  ~Impl() {
    // The loop stops first, because its callbacks use the handler, connection and descriptors torn
    // down below.
    loop.stop();
    if (conn && sub_id) g_dbus_connection_signal_unsubscribe(conn, sub_id);
    if (conn && shutdown_sub_id) g_dbus_connection_signal_unsubscribe(conn, shutdown_sub_id);
    release_inhibitor();
    {
      std::lock_guard lk(fd_mu);
      if (shutdown_fd >= 0) ::close(shutdown_fd);
      shutdown_fd = -1;
    }
    // `conn` is null when `start` gave up before connecting. The connection belongs to this object
    // alone, so closing it disturbs no other user of the bus.
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  // Asks logind for a delay inhibitor of `what`; the descriptor, or -1
  // (logged) when it gives none.
  int ask_inhibitor(const char* what, const std::string& why) {
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        conn, kLogind, kManagerPath, kManagerIface, "Inhibit",
        g_variant_new("(ssss)", what, opts.who.c_str(), why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(opts.call_timeout.count()), nullptr, &fds, nullptr, &err);
    if (!reply) {
      CV_WARN(kTarget, "[POWER] {} inhibitor not taken: {}", what, take_gerror(err));
      return -1;
    }
    // The "h" in the reply is an index into the descriptor list, not a descriptor: handle 0 with a
    // list of length 1 means its first entry. `g_unix_fd_list_get` returns a duplicate that the
    // caller owns, so dropping the list afterwards leaves it open.
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    int fd = -1;
    if (fds && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, handle, &err);
    if (fds) g_object_unref(fds);
    // `err` is still null when the reply had no list or its index was out of range; hence the
    // fallback text.
    if (fd < 0)
      CV_WARN(kTarget, "[POWER] {} inhibitor not taken: {}", what, err ? take_gerror(err) : std::string("no descriptor"));
    return fd;
  }

  bool take_inhibitor() {
    {
      // The mutex is not held during the bus call, which may block for up to `call_timeout`, so
      // `inhibitor_held` need not wait for logind. The gap between check and store is harmless:
      // `start` calls this before the thread runs, and later only the loop thread does.
      std::lock_guard lk(fd_mu);
      if (inhibit_fd >= 0) return true;
    }
    const int fd = ask_inhibitor("sleep", opts.why);
    if (fd < 0) return false;
    std::lock_guard lk(fd_mu);
    inhibit_fd = fd;
    CV_DEBUG(kTarget, "[POWER] delay inhibitor taken");
    return true;
  }

  void release_inhibitor() {
    std::lock_guard lk(fd_mu);
    // Closing the descriptor is the release itself; logind needs no further call.
    if (inhibit_fd >= 0) {
      ::close(inhibit_fd);
      inhibit_fd = -1;
      CV_DEBUG(kTarget, "[POWER] delay inhibitor released");
    }
  }

  // logind's InhibitDelayMaxUSec; none when it cannot be read.
  std::optional<std::chrono::microseconds> read_delay_max() {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, kLogind, kManagerPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kManagerIface, "InhibitDelayMaxUSec"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(opts.call_timeout.count()), nullptr, &err);
    if (!reply) {
      // The value serves only a log line, so the error is dropped without a message.
      g_clear_error(&err);
      return std::nullopt;
    }
    // Properties.Get wraps its answer in a variant, which is unpacked first. A value of 5000000
    // microseconds is later logged as 5000 ms.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::chrono::microseconds> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64))
      out = std::chrono::microseconds(static_cast<std::int64_t>(g_variant_get_uint64(value)));
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // On the watch's thread.
  void set_shutdown_hold(bool hold) {
    {
      std::lock_guard lk(fd_mu);
      want_shutdown_hold = hold;
      // Nothing to do when the state already matches: a repeated `true` does not ask logind again.
      // After a failed take the descriptor is still -1, so the next `true` tries once more.
      if (hold == (shutdown_fd >= 0)) return;
      if (!hold) {
        ::close(shutdown_fd);
        shutdown_fd = -1;
        CV_INFO(kTarget, "[POWER] shutdown inhibitor released");
        return;
      }
    }
    const int fd = ask_inhibitor("shutdown", opts.shutdown_why);
    if (fd < 0) return;
    // Read before the lock is taken, since this is a second blocking call.
    const auto max = read_delay_max();
    std::lock_guard lk(fd_mu);
    // The wish and the descriptor are checked again because the lock was dropped for the calls;
    // storing over an open descriptor would leak it.
    if (!want_shutdown_hold || shutdown_fd >= 0) {  // released meanwhile
      ::close(fd);
      return;
    }
    shutdown_fd = fd;
    if (max)
      CV_INFO(kTarget, "[POWER] shutdown inhibitor taken: a shutdown waits up to {} ms for the recording's stop",
              std::chrono::duration_cast<std::chrono::milliseconds>(*max).count());
    else
      CV_INFO(kTarget, "[POWER] shutdown inhibitor taken (logind did not say how long a shutdown waits for it)");
  }

  // The one argument of PrepareForSleep and PrepareForShutdown: whether the
  // change begins (false: it ended or was called off). None for a message of
  // another shape.
  static std::optional<bool> begins(GVariant* params) {
    // `g_variant_get` requires a matching type, so the shape is checked before unpacking.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return std::nullopt;
    gboolean start = FALSE;
    g_variant_get(params, "(b)", &start);
    return start != FALSE;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    const auto start = begins(params);
    if (!start) return;
    if (*start) {
      self->deliver({PowerEvent::Kind::WillSleep, true});
      // The work before sleep is done: let the machine go.
      self->release_inhibitor();
    } else {
      // The inhibitor is taken back before the handler runs, so a new sleep that follows at once
      // is already delayed while the handler works.
      self->take_inhibitor();
      self->deliver({PowerEvent::Kind::Wake, true});
    }
  }

  static void on_shutdown_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    // An empty optional also differs from `true`, so malformed messages leave here too.
    if (begins(params) != true) return;  // a shutdown called off: nothing to undo
    CV_INFO(kTarget, "[POWER] the computer is shutting down");
    self->deliver({PowerEvent::Kind::WillShutdown, true});
    // The recording is stopped: let the shutdown go on.
    self->set_shutdown_hold(false);
  }

  // Exceptions stop here: they must not unwind through GLib's C frames, and the callers still have
  // to release their inhibitor after a handler that threw.
  void deliver(const PowerEvent& ev) {
    try {
      if (handler) handler(ev);
    } catch (const std::exception& e) {
      CV_ERROR(kTarget, "[POWER] power event handler failed: {}", e.what());
    } catch (...) {
      CV_ERROR(kTarget, "[POWER] power event handler failed");
    }
  }
};

LogindWatch::LogindWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogindWatch::~LogindWatch() = default;

// Tells of the sleep inhibitor only. It is false from the release before a sleep until the wake
// takes a new one.
bool LogindWatch::inhibitor_held() const {
  std::lock_guard lk(impl_->fd_mu);
  return impl_->inhibit_fd >= 0;
}

void LogindWatch::hold_shutdown(bool hold) {
  struct Call {
    Impl* impl;
    bool hold;
  };
  // Queues the request and returns, so a failed take shows only in the log. If the handler calls
  // this on the watch's thread, which owns the context, it runs at once; the release after a
  // shutdown handler then finds nothing left to close. The destroy callback frees the `Call`.
  g_main_context_invoke_full(
      impl_->loop.context(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->impl->set_shutdown_hold(call->hold);
        return G_SOURCE_REMOVE;
      },
      new Call{impl_.get(), hold}, [](gpointer data) { delete static_cast<Call*>(data); });
}

Result<std::unique_ptr<LogindWatch>> LogindWatch::start(Handler handler, const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->opts = options;

  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!address) return Error::unavailable("no system bus: " + take_gerror(err));
  impl->conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!impl->conn) return Error::unavailable("no system bus: " + take_gerror(err));
  // With exit-on-close set, GDBus would raise SIGTERM when the bus goes away.
  g_dbus_connection_set_exit_on_close(impl->conn, FALSE);

  // Signal callbacks are dispatched in the context that is the thread
  // default at subscription time: the watch thread's.
  Impl* raw = impl.get();
  // `raw` stays valid after the `unique_ptr` is moved into the watch, since the move leaves the
  // `Impl` where it is.
  impl->loop.in_context([raw] {
    raw->sub_id = g_dbus_connection_signal_subscribe(raw->conn, kLogind, kManagerIface, "PrepareForSleep", kManagerPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, raw, nullptr);
    raw->shutdown_sub_id = g_dbus_connection_signal_subscribe(raw->conn, kLogind, kManagerIface, "PrepareForShutdown",
                                                              kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &Impl::on_shutdown_signal, raw, nullptr);
  });

  // A signal that arrives between the subscription and the loop's start waits in the context until
  // the loop runs.
  impl->take_inhibitor();

  CORVANE_CHECK(impl->loop.start(impl->opts.thread_name));
  return std::unique_ptr<LogindWatch>(new LogindWatch(std::move(impl)));
}

}  // namespace corvane::platform::power
