#include "platform/power/logind_watch.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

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

struct LogindWatch::Impl {
  Handler handler;
  Options opts;
  GLibLoopThread loop;
  GDBusConnection* conn = nullptr;
  guint sub_id = 0;
  std::mutex fd_mu;
  int inhibit_fd = -1;

  ~Impl() {
    loop.stop();
    if (conn && sub_id) g_dbus_connection_signal_unsubscribe(conn, sub_id);
    release_inhibitor();
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  // Asks logind for a delay inhibitor; false (logged) when it gives none.
  bool take_inhibitor() {
    {
      std::lock_guard lk(fd_mu);
      if (inhibit_fd >= 0) return true;
    }
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        conn, kLogind, kManagerPath, kManagerIface, "Inhibit",
        g_variant_new("(ssss)", "sleep", opts.who.c_str(), opts.why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(opts.call_timeout.count()), nullptr, &fds, nullptr, &err);
    if (!reply) {
      CV_WARN(kTarget, "[POWER] sleep inhibitor not taken: {}", take_gerror(err));
      return false;
    }
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    int fd = -1;
    if (fds && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, handle, &err);
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      CV_WARN(kTarget, "[POWER] sleep inhibitor not taken: {}", err ? take_gerror(err) : std::string("no descriptor"));
      return false;
    }
    std::lock_guard lk(fd_mu);
    inhibit_fd = fd;
    CV_DEBUG(kTarget, "[POWER] delay inhibitor taken");
    return true;
  }

  void release_inhibitor() {
    std::lock_guard lk(fd_mu);
    if (inhibit_fd >= 0) {
      ::close(inhibit_fd);
      inhibit_fd = -1;
      CV_DEBUG(kTarget, "[POWER] delay inhibitor released");
    }
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(params, "(b)", &start);
    if (start) {
      self->deliver({PowerEvent::Kind::WillSleep, true});
      // The work before sleep is done: let the machine go.
      self->release_inhibitor();
    } else {
      self->take_inhibitor();
      self->deliver({PowerEvent::Kind::Wake, true});
    }
  }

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

bool LogindWatch::inhibitor_held() const {
  std::lock_guard lk(impl_->fd_mu);
  return impl_->inhibit_fd >= 0;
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
  g_dbus_connection_set_exit_on_close(impl->conn, FALSE);

  // Signal callbacks are dispatched in the context that is the thread
  // default at subscription time: the watch thread's.
  Impl* raw = impl.get();
  impl->loop.in_context([raw] {
    raw->sub_id = g_dbus_connection_signal_subscribe(raw->conn, kLogind, kManagerIface, "PrepareForSleep", kManagerPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, raw, nullptr);
  });

  impl->take_inhibitor();

  CORVANE_CHECK(impl->loop.start(impl->opts.thread_name));
  return std::unique_ptr<LogindWatch>(new LogindWatch(std::move(impl)));
}

}  // namespace corvane::platform::power
