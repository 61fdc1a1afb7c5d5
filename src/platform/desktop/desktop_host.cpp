#include "platform/desktop/desktop_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/record_reader.hpp"
#include "platform/desktop/color_scheme.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/desktop/second_instance.hpp"

namespace corvane::desktop {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "app_lib::window_utils";
constexpr const char* kChannel = "corvane";

// Defines window.__corvane in every page before its own scripts run:
// invoke(command, args) -> Promise, listen(event, callback) -> unlisten,
// emit(event, payload) -> Promise (an event for the back end, refused unless
// the window may send it), close() -> closes the page's own window (the main
// window only hides).
constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__corvane) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.corvane.postMessage(
          JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
      });
    },
    emit(name, payload) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.corvane.postMessage(
          JSON.stringify({ id, emit: String(name), payload: payload === undefined ? null : payload }));
      });
    },
    close() {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({ id, close: true }));
      });
    },
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    _reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      ok ? p.resolve(value) : p.reject(value);
    },
    _event(name, payload) {
      const set = listeners.get(name);
      if (set) for (const cb of [...set]) { try { cb(payload); } catch (e) { console.error(e); } }
      const any = listeners.get('*');
      if (any) for (const cb of [...any]) { try { cb(name, payload); } catch (e) { console.error(e); } }
    },
  };
  Object.defineProperty(window, '__corvane', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";

struct Window {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ASCII-only JSON is a valid JavaScript expression.
std::string script_literal(const json& v) { return v.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace

struct DesktopHost::Impl {
  bool backend_ready = false;  // set once the back end has started
  // While the back end starts (main thread only): the user closed the main
  // window, or a termination signal came; a start that waits stops waiting.
  bool stop_startup = false;
  // The start failed with its reason on the main window's page, which stays
  // until the user closes it.
  bool startup_failure_shown = false;
  bool scheme_followed = false;
  GdkScreen* screen = nullptr;  // whose monitor changes `screen_watch` follows (main thread)
  gulong screen_watch = 0;
  EventHub& events;
  Callbacks cb;
  DesktopHost* self = nullptr;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool automation = false;
  bool started = false;
  int event_subscription = 0;
  std::mutex mu;  // guards `windows` for lookups from other threads
  std::map<std::string, std::shared_ptr<Window>> windows;
  GThread* main_thread = nullptr;
  std::atomic<bool> loop_running{false};

  int signals_seen = 0;
  int exit_code = 0;
  // Why the loop was asked to end (empty: it was not); guarded by `mu`.
  std::string quit_reason;
  // The termination signals the loop turns into exit requests.
  struct SignalWatch {
    Impl* impl;
    int signo;
    const char* name;
  };
  SignalWatch signal_watches[3] = {{this, SIGTERM, "SIGTERM"}, {this, SIGINT, "SIGINT"}, {this, SIGHUP, "SIGHUP"}};

  // The main window's place in front: -1 no window, 0 not in front, 1 in
  // front; written on the main thread, read from any.
  std::atomic<int> main_in_front{-1};
  std::function<void()> main_watch;  // set before the main window exists; called on the main thread

  Impl(EventHub& e, Callbacks callbacks) : events(e), cb(std::move(callbacks)) {}

  bool on_main_thread() const { return g_thread_self() == main_thread; }

  std::shared_ptr<Window> find(const std::string& label) {
    std::lock_guard lk(mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // ---- the app's URL scheme

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string host;
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
      if (const char* h = g_uri_get_host(parsed)) host = h;
      g_uri_unref(parsed);
    }
    std::optional<Asset> asset;
    if (host == "app") asset = find_asset(path ? path : "/");
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The stream owns the decompressed bytes.
    const auto size = static_cast<gint64>(asset->bytes.size());
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer d) { delete static_cast<std::string*>(d); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
    // WebKit takes the bare MIME type here; the charset is UTF-8 for every text file.
    std::string mime = asset->content_type.substr(0, asset->content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Once headers are given they replace the response's own, content type included.
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset->is_page) {
      // The audio server's port is the one it got this run, asked when each page loads.
      std::optional<std::uint16_t> audio_port;
      if (impl->cb.audio_server_port) audio_port = impl->cb.audio_server_port();
      soup_message_headers_append(headers, "Content-Security-Policy", page_security_policy(*asset, audio_port).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  void ensure_web_context() {
    if (web_context) return;
    // The pages are the app's own, served from memory, and keep nothing
    // between runs: an ephemeral store writes no web data (HSTS list, local
    // storage, media keys, caches) outside the app's folders.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::serve_scheme, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, kProductName);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                            auto w = static_cast<Impl*>(d)->find("main");
                                            return w ? w->view : nullptr;
                                          }),
                                          impl);
                       }),
                       this);
    }
  }

  // ---- commands from pages

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* ctx = static_cast<std::pair<Impl*, std::string>*>(data);
    ctx->first->handle_message(ctx->second, result);
  }

  void handle_message(const std::string& label, WebKitJavascriptResult* result) {
    auto w = find(label);
    if (!w || !w->view) return;
    // Only the app's own pages may call commands.
    const char* page_uri = webkit_web_view_get_uri(w->view);
    if (!page_uri || g_str_has_prefix(page_uri, "corvane://app/") == FALSE) {
      CV_WARN(kTarget, "Ignored a command request from a page outside the app");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    const std::string text(raw ? raw : "");
    g_free(raw);
    json msg;
    try {
      msg = rec::parse_text(text);
    } catch (const rec::DuplicateFieldError& e) {
      refuse_duplicate(label, text, e.where);
      return;
    } catch (const RecordError&) {
      return;  // not JSON: no request to answer
    }
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) return;
    if (msg.contains("emit") && msg["emit"].is_string()) {
      // An event of the page for the back end, with the window it came from.
      const std::int64_t id = msg["id"].get<std::int64_t>();
      const std::string name = msg["emit"].get<std::string>();
      if (!DesktopHost::event_allowed(w->spec, name)) {
        CV_WARN(kTarget, "Window {} may not send event {}", label, sanitize(name));
        reply(label, id, false, "Event " + name + " not allowed in this window");
        return;
      }
      if (!backend_ready || !cb.page_event) {
        reply(label, id, false, "The app is still starting");
        return;
      }
      cb.page_event(label, name, msg.value("payload", json()));
      reply(label, id, true, nullptr);
      return;
    }
    if (msg.contains("close") && msg["close"] == true) {
      reply(label, msg["id"].get<std::int64_t>(), true, nullptr);
      if (w->spec.hide_on_close && !backend_ready)
        run_on_main([this] { main_window_closed_during_startup(); });
      else if (w->spec.hide_on_close)
        run_on_main([w] {
          if (w->window) gtk_widget_hide(w->window);
        });
      else
        run_on_main([this, label] { destroy_window_now(label); });
      return;
    }
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) return;
    std::int64_t id = msg["id"].get<std::int64_t>();
    std::string cmd = msg["cmd"].get<std::string>();
    json args = msg.contains("args") ? msg["args"] : json::object();

    if (!DesktopHost::command_allowed(w->spec, cmd)) {
      CV_WARN(kTarget, "Window {} may not call command {}", label, sanitize(cmd));
      reply(label, id, false, "Command " + cmd + " not allowed in this window");
      return;
    }
    if (!backend_ready || !cb.command) {
      reply(label, id, false, "The app is still starting");
      return;
    }
    cb.command(std::move(cmd), std::move(args),
               [this, label, id](bool ok, json value) { reply(label, id, ok, std::move(value)); });
  }

  // A message with a key given twice is refused, never read as the last copy
  // of it: answered, when it names its request, with the refusal the command
  // itself would give for a bad argument.
  void refuse_duplicate(const std::string& label, const std::string& text, const rec::DuplicateKey& where) {
    const json msg = json::parse(text, nullptr, false);
    const std::string detail = "duplicate field `" + where.key + "`";
    CV_WARN(kTarget, "Window {} sent a message with a key given twice ({}); refused", label, sanitize(where.key));
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) return;
    const auto id = msg["id"].get<std::int64_t>();
    const bool command = msg.contains("cmd") && msg["cmd"].is_string();
    if (command && !where.path.empty() && where.path[0] == "args") {
      // The argument that holds the key, or the argument given twice itself.
      const rec::DuplicateKey in_args{{where.path.begin() + 1, where.path.end()}, where.key};
      reply(label, id, false, rec::duplicate_args_message(msg["cmd"].get<std::string>(), in_args));
    } else {
      reply(label, id, false, detail);
    }
  }

  static std::string sanitize(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 64)) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '?';
    return out;
  }

  void reply(const std::string& label, std::int64_t id, bool ok, json value) {
    std::string script = "window.__corvane && window.__corvane._reply(" + std::to_string(id) + "," +
                         (ok ? "true" : "false") + "," + script_literal(value) + ");";
    run_on_main([this, label, script = std::move(script)] {
      if (auto w = find(label); w && w->view)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Payloads keep their member order (the page sees them as emitted).
  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
    std::string script = "window.__corvane && window.__corvane._event(" + script_literal(json(std::string(name))) +
                         "," + script_literal(payload) + ");";
    run_on_main([this, script = std::move(script)] {
      std::vector<std::shared_ptr<Window>> all;
      {
        std::lock_guard lk(mu);
        for (auto& [l, w] : windows) all.push_back(w);
      }
      for (auto& w : all)
        if (w->view)
          webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
    });
  }

  void deliver_event_to(const std::string& label, std::string_view name, const nlohmann::ordered_json& payload) {
    std::string script = "window.__corvane && window.__corvane._event(" + script_literal(json(std::string(name))) +
                         "," + script_literal(payload) + ");";
    run_on_main([this, label, script = std::move(script)] {
      if (auto w = find(label); w && w->view)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // ---- windows

  using LabelPair = std::pair<Impl*, std::string>;
  static void free_label_pair(gpointer d, GClosure*) { delete static_cast<LabelPair*>(d); }

  static void on_window_destroyed(GtkWidget*, gpointer d) {
    auto* p = static_cast<LabelPair*>(d);
    std::shared_ptr<Window> gone;
    {
      std::lock_guard lk(p->first->mu);
      auto it = p->first->windows.find(p->second);
      if (it == p->first->windows.end()) return;
      gone = it->second;
      p->first->windows.erase(it);
    }
    gone->window = nullptr;
    if (gone->view) g_object_unref(gone->view);
    gone->view = nullptr;
  }

  // A page whose web process crashed or ran out of memory would leave its
  // window blank: the reason goes to the log and the page loads again, once
  // per half minute, so that a page that fails as it loads does not loop.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
    const auto now = g_get_monotonic_time();
    auto* last = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), "corvane-last-reload"));
    if (last && now - *last < 30 * G_USEC_PER_SEC) {
      CV_ERROR(kTarget, "The page's web process {} again within 30 s; the page is left as it is", why);
      return;
    }
    CV_WARN(kTarget, "The page's web process {}; loading the page again", why);
    auto* stamp = g_new(gint64, 1);
    *stamp = now;
    g_object_set_data_full(G_OBJECT(view), "corvane-last-reload", stamp, g_free);
    webkit_web_view_reload(view);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri && g_str_has_prefix(uri, "corvane://app/") && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      return FALSE;  // our own pages load in place
    // Anything else never loads inside the app's windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The work area (logical pixels) of the monitor the window is on; before
  // it is placed, the primary monitor's (the first one where none is named).
  static std::optional<GdkRectangle> work_area_of(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(window)) monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
  }

  // The minimum size the window keeps: its own, where the screen's work area
  // has room for it; on a smaller screen the work area, so that the whole
  // window (and every control on its page) stays on the screen.
  static std::pair<int, int> effective_min_size(const Window& w) {
    int width = w.spec.min_width, height = w.spec.min_height;
    if (auto area = work_area_of(w.window)) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
    }
    return {width, height};
  }

  void apply_min_size(const Window& w) {
    if (w.spec.min_width <= 0 && w.spec.min_height <= 0) return;
    const auto [width, height] = effective_min_size(w);
    if (width < w.spec.min_width || height < w.spec.min_height)
      CV_INFO(kTarget, "The screen's work area is smaller than the window {}'s minimum size {}x{}: it keeps {}x{}",
              w.spec.label, w.spec.min_width, w.spec.min_height, width, height);
    GdkGeometry geo{};
    geo.min_width = width;
    geo.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }

  // The first size: the window's own, no larger than the work area.
  static void apply_default_size(const Window& w) {
    int width = w.spec.width, height = w.spec.height;
    if (w.spec.resizable)
      if (auto area = work_area_of(w.window)) {
        width = std::min(width, area->width);
        height = std::min(height, area->height);
      }
    gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
  }

  void create_window_now(WindowSpec spec) {
    if (find(spec.label)) return;
    ensure_web_context();
    auto w = std::make_shared<Window>();
    w->spec = std::move(spec);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);
    if (!w->spec.init_script.empty()) {
      WebKitUserScript* init =
          webkit_user_script_new(w->spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, init);
      webkit_user_script_unref(init);
    }
    auto* data = new std::pair<Impl*, std::string>(this, w->spec.label);
    g_signal_connect_data(ucm, (std::string("script-message-received::") + kChannel).c_str(),
                          G_CALLBACK(&Impl::on_script_message), data, &Impl::free_label_pair, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(ucm, kChannel);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                           ucm, "is-controlled-by-automation",
                                           automation && w->spec.label == "main" ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_ref_sink(w->view);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), nullptr);

    w->window = gtk_application_window_new(gapp);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, w->spec.title.c_str());
    apply_default_size(*w);
    gtk_window_set_decorated(gw, w->spec.decorated);
    apply_small_window_settings(*w);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    apply_min_size(*w);
    watch_screen(w->window);
    // The system may change the scale; the minimum is in logical pixels and is applied again.
    g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer d) {
                       auto* impl = static_cast<Impl*>(d);
                       if (auto changed = impl->window_of(widget)) impl->on_scale_changed(*changed);
                     }),
                     this);
    if (w->spec.label == "main") follow_main_window(w->window);
    if (w->spec.hide_on_close) {
      g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer d) -> gboolean {
                         auto* impl = static_cast<Impl*>(d);
                         if (!impl->backend_ready) {
                           impl->main_window_closed_during_startup();
                           return TRUE;
                         }
                         CV_INFO("app_lib", "Main window close requested - hiding instead of closing");
                         gtk_widget_hide(widget);
                         CV_INFO("app_lib", "Main window hidden - can be reopened from tray");
                         return TRUE;
                       }),
                       this);
    } else {
      // A window the user closes is gone: forget it.
      auto* data2 = new std::pair<Impl*, std::string>(this, w->spec.label);
      g_signal_connect_data(w->window, "destroy", G_CALLBACK(&Impl::on_window_destroyed), data2,
                            &Impl::free_label_pair, GConnectFlags(0));
    }
    std::string uri = std::string(kOrigin) + w->spec.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    {
      std::lock_guard lk(mu);
      windows[w->spec.label] = w;
    }
    // A window created hidden is never mapped before it is shown.
    if (w->spec.visible)
      gtk_widget_show_all(w->window);
    else
      gtk_widget_show(GTK_WIDGET(w->view));
  }

  // The main window is in front while it is mapped, not minimised and has
  // the focus; each change of those reaches `main_watch`.
  static void main_window_changed(GtkWidget* widget, Impl* impl) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    const bool in_front = gtk_widget_get_mapped(widget) && !minimised && gtk_window_is_active(GTK_WINDOW(widget));
    impl->main_in_front = in_front ? 1 : 0;
    if (impl->main_watch) impl->main_watch();
  }
  void follow_main_window(GtkWidget* window) {
    main_in_front = 0;
    auto mapped = +[](GtkWidget* widget, gpointer d) { main_window_changed(widget, static_cast<Impl*>(d)); };
    g_signal_connect_after(window, "map", G_CALLBACK(mapped), this);
    g_signal_connect_after(window, "unmap", G_CALLBACK(mapped), this);
    g_signal_connect_after(window, "notify::is-active", G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer d) {
                             main_window_changed(widget, static_cast<Impl*>(d));
                           }),
                           this);
    g_signal_connect_after(window, "window-state-event",
                           G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState*, gpointer d) -> gboolean {
                             main_window_changed(widget, static_cast<Impl*>(d));
                             return FALSE;
                           }),
                           this);
  }

  void apply_small_window_settings(Window& w) {
    GtkWindow* gw = GTK_WINDOW(w.window);
    if (!w.spec.resizable) {
      gtk_window_set_resizable(gw, FALSE);
      // A fixed-size window takes its size from its content.
      gtk_widget_set_size_request(GTK_WIDGET(w.view), w.spec.width, w.spec.height);
    }
    if (w.spec.keep_above) gtk_window_set_keep_above(gw, TRUE);
    if (w.spec.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(gw, TRUE);
      gtk_window_set_skip_pager_hint(gw, TRUE);
    }
    if (!w.spec.focus_on_map) gtk_window_set_focus_on_map(gw, FALSE);
    if (w.spec.position) gtk_window_move(gw, w.spec.position->first, w.spec.position->second);
    if (w.spec.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window)))
        gtk_widget_set_visual(w.window, rgba);
      else
        CV_WARN(kTarget, "No RGBA visual on this screen; the window {} is drawn opaque", w.spec.label);
      gtk_widget_set_app_paintable(w.window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w.view, &clear);
    }
  }

  // The main window keeps its minimum size (logical pixels) when it moves to
  // a display of another scale, unless it is maximized or full screen.
  void on_scale_changed(const Window& w) {
    if (w.spec.min_width <= 0 && w.spec.min_height <= 0) return;
    apply_min_size(w);
    if (w.spec.label != "main") return;
    const int scale = gtk_widget_get_scale_factor(w.window);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    const auto [min_width, min_height] = effective_min_size(w);
    if (width >= min_width && height >= min_height) return;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    if (gtk_window_is_maximized(GTK_WINDOW(w.window)) || full) {
      CV_INFO("app_lib",
              "Scale factor changed to {}: window is {}x{} logical (below min) but maximized/fullscreen - leaving size "
              "to the OS",
              scale, width, height);
      return;
    }
    const int target_w = std::max(width, min_width), target_h = std::max(height, min_height);
    CV_INFO("app_lib", "Scale factor changed to {}: window is {}x{} logical (below min) - resizing to {}x{}", scale,
            width, height, target_w, target_h);
    gtk_window_resize(GTK_WINDOW(w.window), target_w, target_h);
  }

  std::shared_ptr<Window> window_of(GtkWidget* widget) {
    std::lock_guard lk(mu);
    for (auto& [l, win] : windows)
      if (win->window == widget) return win;
    return nullptr;
  }

  // A monitor that comes, goes or changes size changes the room the windows'
  // minimum sizes have: they are worked out again.
  void watch_screen(GtkWidget* window) {
    if (screen_watch) return;
    screen = gtk_widget_get_screen(window);
    screen_watch = g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer d) {
                                      auto* impl = static_cast<Impl*>(d);
                                      std::vector<std::shared_ptr<Window>> all;
                                      {
                                        std::lock_guard lk(impl->mu);
                                        for (auto& [l, win] : impl->windows) all.push_back(win);
                                      }
                                      for (auto& win : all)
                                        if (win->window) impl->apply_min_size(*win);
                                    }),
                                    this);
  }

  void destroy_window_now(const std::string& label) {
    std::shared_ptr<Window> w;
    {
      std::lock_guard lk(mu);
      auto it = windows.find(label);
      if (it == windows.end()) return;
      w = it->second;
      windows.erase(it);
    }
    if (w->window) gtk_widget_destroy(w->window);
    if (w->view) g_object_unref(w->view);
  }

  bool window_ops(bool focus_page) {
    auto w = find("main");
    if (!w) {
      CV_WARN(kTarget, "Could not find main window");
      return false;
    }
    run_on_main([w, focus_page] {
      if (!w->window) return;
      if (focus_page) {
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_widget_show(w->window);
      } else {
        gtk_widget_show(w->window);
        gtk_window_deiconify(GTK_WINDOW(w->window));
      }
      gtk_window_present(GTK_WINDOW(w->window));
      if (focus_page && w->view)
        webkit_web_view_evaluate_javascript(w->view, "window.focus()", -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
    return true;
  }

  // ---- launch and second launch

  void handle_links(const std::vector<std::string>& args, bool at_launch) {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i)
      if (is_deep_link_argument(args[i])) urls.push_back(strip_line_breaks(args[i]));
    if (cb.open_urls && (at_launch || !urls.empty())) cb.open_urls(urls, at_launch);
  }

  void on_second_instance(const std::vector<std::string>& args) {
    handle_links(args, false);
    CV_INFO("app_lib", "Second instance detected - bringing existing window to focus");
    if (log::enabled(log::Level::Info, "app_lib"))
      CV_INFO("app_lib", "Args: {}", debug_list(safe_args_for_log(args)));
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (is_deep_link_argument(args[i])) {
        CV_INFO("app_lib", "Second instance carried a deep link - the router decides whether to raise");
        return;
      }
    }
    if (window_ops(true)) CV_INFO("app_lib", "Existing window brought to focus");
  }

  static int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (!impl->started) {
      impl->started = true;
      impl->first_start(args);
    } else {
      impl->on_second_instance(args);
    }
    (void)app;
    return 0;
  }

  // Ctrl+Q in the app's windows: an exit request, which the quit guard judges.
  void install_quit_action() {
    GSimpleAction* action = g_simple_action_new("app_menu_quit", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                       auto* impl = static_cast<Impl*>(d);
                       CV_INFO("app_lib::quit_guard",
                               "App menu Quit / Cmd+Q triggered; delegating to app.exit(0) so ExitRequested fires");
                       if (impl->cb.quit_requested)
                         impl->cb.quit_requested();
                       else
                         impl->self->quit("Ctrl+Q or the application menu's Quit");
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
    g_object_unref(action);
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(gapp, "app.app_menu_quit", accels);
  }

  // ---- the start-up's own page

  void follow_color_scheme_once() {
    if (scheme_followed) return;
    scheme_followed = true;
    follow_desktop_color_scheme();
  }

  void load_in_main(const std::string& page) {
    auto w = find("main");
    if (!w) {
      follow_color_scheme_once();
      WindowSpec spec = DesktopHost::main_window_spec();
      spec.page = page;
      create_window_now(std::move(spec));
      return;
    }
    if (!w->view) return;
    const std::string uri = std::string(kOrigin) + page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (w->window) {
      gtk_widget_show_all(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  }

  // The main window closed (or its page asked to) before the back end was
  // up: a waiting start stops; a failed one's page has been read.
  void main_window_closed_during_startup() {
    stop_startup = true;
    if (auto w = find("main"); w && w->window) gtk_widget_hide(w->window);
    if (startup_failure_shown) self->quit("the window of a start that could not finish was closed");
  }

  void first_start(const std::vector<std::string>& args) {
    g_application_hold(G_APPLICATION(gapp));
    backend_ready = !cb.start || cb.start(*self);
    if (!backend_ready) {
      exit_code = 1;
      // A start that put its reason on the main window's page leaves it
      // there for the user to read; the program ends when it is closed.
      if (!stop_startup && find("main")) {
        startup_failure_shown = true;
        CV_INFO("app_lib", "The back end did not start; its reason stays on the window until it is closed");
        return;
      }
      self->quit(stop_startup ? "the start was stopped while it waited" : "the back end did not start");
      return;
    }
    install_quit_action();
    follow_color_scheme_once();
    if (find("main"))
      load_in_main(DesktopHost::main_window_spec().page);  // it showed the start's wait
    else
      create_window_now(DesktopHost::main_window_spec());
    event_subscription = events.subscribe([this](std::string_view name, const nlohmann::ordered_json& payload) {
      deliver_event(name, payload);
    });
    if (cb.setup) cb.setup(*self);
    handle_links(args, true);
  }
};

WindowSpec DesktopHost::main_window_spec() {
  WindowSpec s;
  s.label = "main";
  s.title = kProductName;
  s.page = "/index.html";
  s.width = 1100;
  s.height = 700;
  s.min_width = 1100;
  s.min_height = 600;
  s.hide_on_close = true;
  s.all_commands = true;
  return s;
}

bool DesktopHost::event_allowed(const WindowSpec& spec, const std::string& event) {
  for (const auto& e : spec.allowed_events)
    if (e == event) return true;
  return false;
}

bool DesktopHost::command_allowed(const WindowSpec& spec, const std::string& command) {
  if (spec.all_commands) return true;
  for (const auto& c : spec.allowed_commands)
    if (c == command) return true;
  return false;
}

namespace {

// A start right after a copy of the program was killed can find the
// program's bus name still held by the dead copy for a moment (the bus has
// not yet seen it go): the hand-over of the arguments to it then fails with
// NoReply. The registration is tried again, and the name is free by then.
constexpr int kRegisterAttempts = 10;
constexpr auto kRegisterRetry = std::chrono::milliseconds(300);

// Registers with the session bus before the loop runs; why it could not,
// after the last attempt. Without a session bus the program runs on alone
// (GApplication's own rule): that is no failure.
std::optional<std::string> register_with_the_session(GApplication* app) {
  std::string why;
  for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
    GError* error = nullptr;
    if (g_application_register(app, nullptr, &error)) return std::nullopt;
    why = error ? error->message : "no reason given";
    g_clear_error(&error);
    std::fprintf(stderr, "Corvane Pro: registering with the desktop session failed (attempt %d of %d): %s\n", attempt,
                 kRegisterAttempts, why.c_str());
    if (attempt < kRegisterAttempts) std::this_thread::sleep_for(kRegisterRetry);
  }
  return "The desktop session did not answer the program's registration (" + why +
         "). Start Corvane Pro again; if this goes on, log out and in again.";
}

// A start that ends before any window of its own: said on standard error
// and in a message box, so that a start from the desktop's menu does not
// end in silence.
void say_on_screen(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                          title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), kProductName);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace

DesktopHost::DesktopHost(EventHub& events, Callbacks callbacks)
    : impl_(std::make_unique<Impl>(events, std::move(callbacks))) {
  impl_->self = this;
}

DesktopHost::~DesktopHost() {
  if (impl_->event_subscription) impl_->events.unsubscribe(impl_->event_subscription);
  impl_->main_watch = nullptr;  // the windows' last changes as they go concern nobody
  std::vector<std::string> labels;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [l, w] : impl_->windows) labels.push_back(l);
  }
  for (auto& l : labels) impl_->destroy_window_now(l);
  if (impl_->screen_watch) g_signal_handler_disconnect(impl_->screen, impl_->screen_watch);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->gapp) g_object_unref(impl_->gapp);
}

int DesktopHost::run(int argc, char** argv) {
  impl_->main_thread = g_thread_self();
  // A test driver asks for automation with --automation; it is consumed here.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      impl_->automation = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  impl_->gapp = gtk_application_new(kBundleId, G_APPLICATION_HANDLES_COMMAND_LINE);
  // The windows' X class is the application id, as the desktop entry's
  // StartupWMClass says: docks match the running windows to their launcher
  // by it (the instance part stays the program's name). GTK's start-up sets
  // the class from the program's name, so this comes after it.
  g_signal_connect_after(impl_->gapp, "startup", G_CALLBACK(+[](GApplication*, gpointer) {
                           gdk_set_program_class(kBundleId);
                         }),
                         nullptr);
  // Every window carries the icon the install put in the hicolor theme.
  gtk_window_set_default_icon_name(kBundleId);
  g_signal_connect(impl_->gapp, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
  auto on_signal = +[](gpointer d) -> gboolean {
    auto* watch = static_cast<Impl::SignalWatch*>(d);
    auto* impl = watch->impl;
    ++impl->signals_seen;
    CV_INFO("app_lib", "Received {} (termination signal {} of this run)", watch->name, impl->signals_seen);
    if (!impl->backend_ready) {
      // Before the back end is up nothing can hold the exit back: a start
      // that waits stops (and ends the loop), a failed one's page goes.
      impl->stop_startup = true;
      if (impl->startup_failure_shown) impl->self->quit(watch->name);
      return G_SOURCE_CONTINUE;
    }
    if (impl->cb.exit_signal)
      impl->cb.exit_signal(watch->name, impl->signals_seen);
    else
      impl->self->quit(watch->name);
    return G_SOURCE_CONTINUE;
  };
  std::vector<guint> watches;
  for (auto& w : impl_->signal_watches) watches.push_back(g_unix_signal_add(w.signo, on_signal, &w));
  if (auto failed = register_with_the_session(G_APPLICATION(impl_->gapp))) {
    for (guint id : watches) g_source_remove(id);
    say_on_screen("Corvane Pro could not start", *failed);
    return 1;
  }
  impl_->loop_running = true;
  int status = g_application_run(G_APPLICATION(impl_->gapp), static_cast<int>(args.size()), args.data());
  impl_->loop_running = false;
  for (guint id : watches) g_source_remove(id);
  // A second launch only hands its arguments over: it has no back end to log to.
  if (impl_->backend_ready || impl_->exit_code != 0) {
    const std::string why = quit_reason();
    if (why.empty())
      CV_WARN("app_lib", "The window loop ended without a quit request (status {})", status);
    else
      CV_INFO("app_lib", "The window loop ended: {}", why);
  }
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

std::string DesktopHost::quit_reason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->quit_reason;
}

bool DesktopHost::focus_main_window() { return impl_->window_ops(true); }
bool DesktopHost::show_main_window() { return impl_->window_ops(false); }

void DesktopHost::create_window(WindowSpec spec) {
  run_on_main([this, spec = std::move(spec)]() mutable { impl_->create_window_now(std::move(spec)); });
}

void DesktopHost::close_window(const std::string& label) {
  run_on_main([this, label] { impl_->destroy_window_now(label); });
}

bool DesktopHost::window_exists(const std::string& label) { return impl_->find(label) != nullptr; }

void DesktopHost::request_attention() {
  auto w = impl_->find("main");
  if (!w) return;
  run_on_main([w] {
    if (w->window) gtk_window_set_urgency_hint(GTK_WINDOW(w->window), TRUE);
  });
}

std::optional<bool> DesktopHost::main_window_in_front() {
  const int v = impl_->main_in_front.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void DesktopHost::watch_main_window(std::function<void()> on_change) {
  run_on_main([this, on_change = std::move(on_change)]() mutable { impl_->main_watch = std::move(on_change); });
}

std::optional<bool> DesktopHost::main_window_visible() {
  auto w = impl_->find("main");
  if (!w || !w->window) return std::nullopt;
  return gtk_widget_get_visible(w->window) != FALSE;
}

void DesktopHost::emit_to_window(const std::string& label, std::string_view name,
                                 const nlohmann::ordered_json& payload) {
  impl_->deliver_event_to(label, name, payload);
}

bool DesktopHost::run_script(const std::string& label, const std::string& script) {
  auto w = impl_->find(label);
  if (!w) return false;
  run_on_main([w, script] {
    if (w->view)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return true;
}

GtkWindow* DesktopHost::gtk_window(const std::string& label) {
  auto w = impl_->find(label);
  return w && w->window ? GTK_WINDOW(w->window) : nullptr;
}

bool DesktopHost::on_main_thread() const { return impl_->on_main_thread(); }

void DesktopHost::show_startup_page(const std::string& page,
                                    const std::vector<std::pair<std::string, std::string>>& query) {
  std::string path = page;
  char sep = '?';
  for (const auto& [name, value] : query) {
    gchar* n = g_uri_escape_string(name.c_str(), nullptr, FALSE);
    gchar* v = g_uri_escape_string(value.c_str(), nullptr, FALSE);
    path += sep;
    path += n;
    path += '=';
    path += v;
    sep = '&';
    g_free(n);
    g_free(v);
  }
  if (impl_->on_main_thread())
    impl_->load_in_main(path);
  else
    run_on_main([this, path] { impl_->load_in_main(path); });
}

bool DesktopHost::pause_startup(std::chrono::milliseconds for_how_long) {
  if (!impl_->on_main_thread()) {
    std::this_thread::sleep_for(for_how_long);
    return true;
  }
  bool elapsed = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(std::max<std::int64_t>(0, for_how_long.count())),
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &elapsed);
  // The window loop runs on from here while the start waits (the start-up
  // runs inside its first dispatch): pages load and paint, the window
  // answers the user.
  while (!elapsed && !impl_->stop_startup) g_main_context_iteration(nullptr, TRUE);
  if (!elapsed) g_source_remove(timer);
  return !impl_->stop_startup;
}

bool DesktopHost::loop_running() const { return impl_->loop_running.load(); }

void DesktopHost::run_on_main(std::function<void()> fn) { corvane::desktop::run_on_main(std::move(fn)); }

void DesktopHost::quit(const std::string& reason) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->quit_reason.empty()) impl_->quit_reason = reason.empty() ? "a quit without a stated reason" : reason;
  }
  CV_INFO("app_lib", "Ending the window loop: {}", reason);
  run_on_main([this] {
    if (!impl_->gapp) return;
    if (impl_->started) g_application_release(G_APPLICATION(impl_->gapp));
    impl_->started = false;
    g_application_quit(G_APPLICATION(impl_->gapp));
  });
}

}  // namespace corvane::desktop
