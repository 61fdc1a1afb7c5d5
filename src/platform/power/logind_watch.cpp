#include "platform/power/logind_watch.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace corvane::platform::power {

namespace {
constexpr const char* kTarget = "app_lib::audio::power::logind";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";

std::string take_error(GError* err) {
  std::string s = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}
}  // namespace

struct LogindWatch::Impl {
  Handler handler;
  Options opts;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint sub_id = 0;
  std::mutex fd_mu;
  int inhibit_fd = -1;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      // Quit from inside the loop: a quit issued before the thread reached
      // g_main_loop_run would be lost.
      GSource* src = g_idle_source_new();
      g_source_set_callback(
          src, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(src, ctx);
      g_source_unref(src);
      thread.join();
    }
    if (conn && sub_id) g_dbus_connection_signal_unsubscribe(conn, sub_id);
    release_inhibitor();
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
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
      CV_WARN(kTarget, "[POWER] sleep inhibitor not taken: {}", take_error(err));
      return false;
    }
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    int fd = -1;
    if (fds && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, handle, &err);
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      CV_WARN(kTarget, "[POWER] sleep inhibitor not taken: {}", err ? take_error(err) : std::string("no descriptor"));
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

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer user_data) {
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
  if (!address) return Error::unavailable("no system bus: " + take_error(err));
  impl->conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!impl->conn) return Error::unavailable("no system bus: " + take_error(err));
  g_dbus_connection_set_exit_on_close(impl->conn, FALSE);

  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  // Signal callbacks are dispatched in the context that is the thread
  // default at subscription time: the watch thread's.
  g_main_context_push_thread_default(impl->ctx);
  impl->sub_id = g_dbus_connection_signal_subscribe(impl->conn, kLogind, kManagerIface, "PrepareForSleep",
                                                    kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &Impl::on_signal, impl.get(), nullptr);
  g_main_context_pop_thread_default(impl->ctx);

  impl->take_inhibitor();

  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      std::string name = raw->opts.thread_name.substr(0, 15);  // the kernel keeps 15 bytes
      pthread_setname_np(pthread_self(), name.c_str());
      g_main_context_push_thread_default(raw->ctx);
      g_main_loop_run(raw->loop);
      g_main_context_pop_thread_default(raw->ctx);
    });
  } catch (const std::exception& e) {
    return Error::failed(std::string("thread not started: ") + e.what());
  }
  return std::unique_ptr<LogindWatch>(new LogindWatch(std::move(impl)));
}

}  // namespace corvane::platform::power
