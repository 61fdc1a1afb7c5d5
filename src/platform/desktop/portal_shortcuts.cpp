/*
 * Binds global shortcuts through the desktop portal over D-Bus, with one portal session per
 * shortcut. A portal call returns early and its real outcome comes as a Response signal, so a
 * request records its expected path, makes the call and sleeps until the loop thread files the
 * answer under that path. Key presses arrive on the same thread and are looked up by shortcut id
 * and session. One mutex guards both maps; it is not held during D-Bus calls or press callbacks.
 * Setup subscribes to both signals before the loop thread starts, and teardown closes the sessions
 * before the connection is released.
 */
#include "platform/desktop/portal_shortcuts.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/glib/loop_thread.hpp"

namespace corvane::desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// Takes ownership: the error is freed here, so a caller must not use it afterwards.
std::string error_text(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// A portal request's answer: its response code and results.
struct Answer {
  guint32 code = 2;
  GVariant* results = nullptr;  // owned
};

}  // namespace

// Turns GTK's form into the portal's: "<Shift><Alt>M" gives "ALT+SHIFT+m". Modifiers come out in a
// fixed order and the key in lower case, so equivalent spellings give the same text. Empty when
// GTK cannot parse the key or has no name for it.
std::string portal_trigger(const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key == 0) return {};
  std::string out;
  if (mods & GDK_CONTROL_MASK) out += "CTRL+";
  if (mods & GDK_MOD1_MASK) out += "ALT+";
  if (mods & GDK_SHIFT_MASK) out += "SHIFT+";
  if (mods & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out += "LOGO+";
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(key));
  return name ? out + name : std::string();
}

struct PortalShortcuts::Impl {
  platform::GLibLoopThread loop;
  GDBusConnection* bus = nullptr;
  std::string sender;  // our unique name without ':' and with '.' as '_'
  std::atomic<unsigned> counter{0};

  std::mutex mu;
  std::condition_variable cv;
  // An entry without a value is a request still waiting for its Response.
  std::map<std::string, std::optional<Answer>> answers;  // by request path, guarded by mu
  struct Bound {
    std::string session;
    std::function<void()> on_press;
  };
  std::map<std::string, Bound> bound;  // by id, guarded by mu
  guint activated_subscription = 0;
  guint response_subscription = 0;

  // The loop stops before anything is released, because its callbacks use this object and its
  // maps. Answers that no request collected still own their results, which are released last.
  ~Impl() {
    loop.stop();
    if (bus) {
      if (activated_subscription) g_dbus_connection_signal_unsubscribe(bus, activated_subscription);
      if (response_subscription) g_dbus_connection_signal_unsubscribe(bus, response_subscription);
      g_object_unref(bus);
    }
    for (auto& [path, answer] : answers)
      if (answer && answer->results) g_variant_unref(answer->results);
  }

  std::string token() { return "corvane_" + std::to_string(getpid()) + "_" + std::to_string(++counter); }

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lk(self->mu);
    auto it = self->answers.find(path);
    if (it == self->answers.end() || it->second) return;  // not one of ours, or answered already
    Answer a;
    g_variant_get(params, "(u@a{sv})", &a.code, &a.results);
    it->second = a;
    self->cv.notify_all();
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    std::function<void()> press;
    {
      std::lock_guard lk(self->mu);
      auto it = self->bound.find(id ? id : "");
      // The session must match too: after a rebind under the same id, a late press from the old
      // session is ignored.
      if (it != self->bound.end() && it->second.session == (session ? session : "")) press = it->second.on_press;
    }
    // Runs a copy without the lock, so the callback may release a shortcut, which takes the same
    // mutex. A bind from here would wait for a Response that only this thread delivers.
    if (press) press();
  }

  // Calls `method` with a request token and waits for its Response.
  Result<Answer> request(const char* method, GVariant* (*make_args)(const std::string& token, void*), void* arg,
                         std::chrono::milliseconds limit) {
    const std::string t = token();
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + t;
    {
      std::lock_guard lk(mu);
      // Entered before the call, since the Response can arrive before the call returns and would
      // otherwise be discarded.
      answers[path] = std::nullopt;
    }
    GError* err = nullptr;
    // `limit` does not cover this call, which has its own 10 seconds; it bounds only the wait for
    // the Response.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kShortcutsInterface, method, make_args(t, arg),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    Result<Answer> out = Error::failed("no answer");
    if (!reply) {
      out = Error::unavailable(error_text(err));
    } else {
      g_variant_unref(reply);
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, limit, [&] { return answers[path].has_value(); }))
        out = Error::timed_out("the desktop portal did not answer");
      else
        out = *answers[path];
      // Erasing drops only the entry: the reference in results passes to the caller, who must
      // unref it. After a timeout, a late Response finds no entry and is ignored.
      answers.erase(path);
    }
    return out;
  }

  void close_session(const std::string& session) {
    g_dbus_connection_call_sync(bus, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
};

PortalShortcuts::PortalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalShortcuts::~PortalShortcuts() {
  // Sessions are copied out so that the lock is not held during the blocking Close calls. This
  // runs before impl_ is destroyed, while the connection is still held.
  std::vector<std::string> sessions;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, b] : impl_->bound) sessions.push_back(b.session);
    impl_->bound.clear();
  }
  for (auto& s : sessions) impl_->close_session(s);
}

Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::connect(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  GError* err = nullptr;
  if (bus_address.empty()) {
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  } else {
    impl->bus =
        g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &err);
  }
  if (!impl->bus) return Error::unsupported("no session bus: " + error_text(err));
  // Reading the version property serves as a probe: it fails when there is no portal or the portal
  // lacks this interface. The value itself is not used.
  GVariant* version = g_dbus_connection_call_sync(impl->bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", kShortcutsInterface, "version"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!version) return Error::unsupported("the desktop portal offers no global shortcuts: " + error_text(err));
  g_variant_unref(version);
  std::string name = g_dbus_connection_get_unique_name(impl->bus);
  // The bus name ":1.42" becomes "1_42", the form used in request paths such as
  // ".../request/1_42/corvane_900_1".
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (auto& c : name)
    if (c == '.') c = '_';
  impl->sender = name;
  Impl* raw = impl.get();
  // Subscribed once, before the thread runs the context: presses, and the
  // answers of every request (matched to a waiting request by path).
  impl->loop.in_context([raw] {
    raw->activated_subscription =
        g_dbus_connection_signal_subscribe(raw->bus, kPortal, kShortcutsInterface, "Activated", kPortalPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_activated, raw, nullptr);
    raw->response_subscription =
        g_dbus_connection_signal_subscribe(raw->bus, kPortal, "org.freedesktop.portal.Request", "Response", nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_response, raw, nullptr);
  });
  CORVANE_CHECK(impl->loop.start("corvane-portal"));
  return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(impl)));
}

namespace {
struct BindArgs {
  std::string session, id, description, trigger;
};
GVariant* create_session_args(const std::string& token, void*) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string((token + "_s").c_str()));
  return g_variant_new("(a{sv})", &options);
}
GVariant* bind_args(const std::string& token, void* data) {
  auto* a = static_cast<BindArgs*>(data);
  GVariantBuilder shortcut;
  g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(a->description.c_str()));
  g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(a->trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", a->id.c_str(), g_variant_builder_end(&shortcut));
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_new("(o@a(sa{sv})s@a{sv})", a->session.c_str(), g_variant_builder_end(&list), "",
                       g_variant_builder_end(&options));
}
}  // namespace

// Creates a fresh session, binds the shortcut in it, and records it only once both requests
// succeed. A failure after creation closes the new session and leaves an earlier binding of `id`
// in force. Each request gets its own `limit`, so the whole can take longer than that.
Status PortalShortcuts::bind(const std::string& id, const std::string& description, const std::string& trigger,
                             std::function<void()> on_press, std::chrono::milliseconds limit) {
  auto created = impl_->request("CreateSession", &create_session_args, nullptr, limit);
  if (!created) return created.error();
  std::string session;
  if (created->results) {
    const gchar* handle = nullptr;
    // Accepted as a string or as an object path. The text is borrowed from results, so it is
    // copied before the unref.
    if (g_variant_lookup(created->results, "session_handle", "&s", &handle) ||
        g_variant_lookup(created->results, "session_handle", "&o", &handle))
      session = handle;
    g_variant_unref(created->results);
  }
  if (created->code != 0 || session.empty()) return Error::failed("the desktop portal refused a shortcut session");
  BindArgs args{session, id, description, trigger};
  auto bound = impl_->request("BindShortcuts", &bind_args, &args, limit);
  if (!bound) {
    impl_->close_session(session);
    return bound.error();
  }
  if (bound->results) g_variant_unref(bound->results);
  if (bound->code != 0) {
    impl_->close_session(session);
    return bound->code == 1 ? Error::cancelled("the shortcut was not allowed")
                            : Error::failed("the desktop portal could not bind the shortcut");
  }
  std::string previous;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->bound.find(id);
    if (it != impl_->bound.end()) previous = it->second.session;
    // The new binding replaces the old under the lock and the old session is closed only
    // afterwards, so the id keeps a binding throughout.
    impl_->bound[id] = {session, std::move(on_press)};
  }
  if (!previous.empty()) impl_->close_session(previous);
  return ok_status();
}

Status PortalShortcuts::release(const std::string& id) {
  std::string session;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->bound.find(id);
    if (it == impl_->bound.end()) return ok_status();
    session = it->second.session;
    impl_->bound.erase(it);
  }
  // The entry is already gone, so a press arriving during this call is ignored.
  impl_->close_session(session);
  return ok_status();
}

}  // namespace corvane::desktop
