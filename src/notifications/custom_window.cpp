#include "notifications/custom_window.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"

namespace corvane::notifications {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "app_lib::notifications::custom_window";
constexpr const char* kReadyEvent = "notification-window-ready";
constexpr const char* kFailedEvent = "notification-window-failed";
constexpr const char* kActionEvent = "notification-window-action";

void form_encode(std::string& out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

struct Outcome {
  bool ready = false;
  std::optional<std::string> reason;
};

struct Waiter {
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;  // guarded by mu; the first event wins
};

}  // namespace

std::string sanitize_notification_icon(const std::optional<std::string>& icon) {
  constexpr std::string_view prefix = "data:image/";
  if (!icon || icon->size() > kIconLimit || icon->size() < prefix.size()) return {};
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*icon)[i])) != prefix[i]) return {};
  return *icon;
}

NotificationUrl build_notification_url(std::string_view kind, std::string_view apps, std::string_view id) {
  NotificationUrl out;
  std::string full = "notification?notifType=";
  form_encode(full, kind);
  full += "&apps=";
  form_encode(full, apps);
  full += "&id=";
  form_encode(full, id);
  out.full_length = full.size();
  if (full.size() <= kUrlLimit) {
    out.url = std::move(full);
    return out;
  }
  out.apps_stripped = true;
  out.url = "notification?notifType=";
  form_encode(out.url, kind);
  out.url += "&id=";
  form_encode(out.url, id);
  return out;
}

std::string window_payload_json(std::string_view kind, std::string_view apps, std::string_view id,
                                std::string_view icon, std::optional<std::uint64_t> auto_fire_after_seconds,
                                const std::optional<std::string>& not_ready_reason) {
  ordered_json p = ordered_json::object();
  p["notifType"] = std::string(kind);
  p["apps"] = std::string(apps);
  p["id"] = std::string(id);
  p["icon"] = std::string(icon);
  p["autoFireAfterSeconds"] = auto_fire_after_seconds ? ordered_json(*auto_fire_after_seconds) : ordered_json(nullptr);
  p["notReadyReason"] = not_ready_reason ? ordered_json(*not_ready_reason) : ordered_json(nullptr);
  // ASCII only: U+2028 and U+2029 (line ends to a script) become escapes; an
  // invalid byte becomes U+FFFD.
  std::string text = p.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  // "<", ">" and "&" occur only inside strings here: as escapes they can end
  // no script element and open no comment, wherever the text is placed.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

std::string window_init_script(const std::string& payload_json) {
  return "if (window.location.pathname.endsWith('/notification') || "
         "window.location.pathname.endsWith('/notification.html')) window.__CORVANE_NOTIF__ = " +
         payload_json + ";";
}

Result<std::pair<int, int>> notification_window_position(const ScreenLayout& layout) {
  const MonitorInfo* chosen = nullptr;
  if (layout.pointer) {
    for (const auto& m : layout.monitors)
      if (m.area.contains(layout.pointer->first, layout.pointer->second)) {
        chosen = &m;
        break;
      }
  } else {
    CV_DEBUG(kTarget, "Could not get cursor position: {}, falling back to primary monitor", layout.pointer_error);
  }
  if (!chosen)
    for (const auto& m : layout.monitors)
      if (m.primary) {
        chosen = &m;
        break;
      }
  if (!chosen) return Error::unavailable("No primary monitor found");
  const double s = chosen->scale > 0 ? chosen->scale : 1;
  const auto& w = chosen->work_area;
  const double x = w.x / s + (w.width / s - kWindowWidth) / 2;
  const double y = w.y / s + kWindowTopMargin;
  return std::pair{static_cast<int>(x), static_cast<int>(y)};
}

bool app_ready_for_new_recording(std::uint64_t word, bool storage_busy, bool diarization_running) {
  if (word & (kSessionRecordingFlag | kSessionStartInFlightFlag)) return false;
  const auto phase = static_cast<SessionPhase>(session_phase_code(word));
  if (phase == SessionPhase::Stopping) return false;
  if (phase == SessionPhase::Settling && session_clock_now_us() < settling_end_us(word)) return false;
  if (storage_busy) return false;
  if (diarization_running) return false;
  return true;
}

struct NotificationWindow::Impl {
  std::shared_ptr<NotificationServices> s;

  mutable std::mutex active_mu;
  std::optional<ActiveNotification> active;  // guarded by active_mu

  std::mutex handler_mu;
  ActionHandler handler;  // guarded by handler_mu

  std::mutex waiters_mu;
  std::list<std::shared_ptr<Waiter>> waiters;  // guarded by waiters_mu

  // Held by a show from its close request to its window's creation, so that
  // the desktop creates the windows in the order the notices became active:
  // the notice made active last always owns the window that stays.
  std::mutex show_order_mu;

  bool exists() const { return s->window.exists && s->window.exists(kWindowLabel); }
  void close() const {
    if (s->window.close) s->window.close(kWindowLabel);
  }

  std::shared_ptr<Waiter> listen(const std::string& id) {
    auto w = std::make_shared<Waiter>();
    w->id = id;
    std::lock_guard lk(waiters_mu);
    waiters.push_back(w);
    return w;
  }
  void unlisten(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(waiters_mu);
    waiters.remove(w);
  }

  void deliver_lifecycle(const json& payload, bool ready) {
    std::string id;
    std::optional<std::string> reason;
    try {
      rec::ObjectReader r(payload, "NotificationLifecyclePayload", {"notificationId", "reason"});
      id = r.req("notificationId", rec::read_string);
      reason = r.opt("reason", rec::read_string);
    } catch (const RecordError&) {
      return;
    }
    std::vector<std::shared_ptr<Waiter>> matching;
    {
      std::lock_guard lk(waiters_mu);
      for (auto& w : waiters)
        if (w->id == id) matching.push_back(w);
    }
    for (auto& w : matching) {
      {
        std::lock_guard lk(w->mu);
        if (w->outcome) continue;
        w->outcome = Outcome{ready, ready ? std::nullopt : reason};
      }
      w->cv.notify_all();
    }
  }

  void route_action(const json& payload) {
    std::string id, deep_link;
    try {
      rec::ObjectReader r(payload, "NotificationActionPayload", {"notificationId", "deepLink"});
      id = r.req("notificationId", rec::read_string);
      deep_link = r.req("deepLink", rec::read_string);
    } catch (const RecordError& e) {
      CV_ERROR(kTarget, "Failed to parse notification-window-action payload: {}", e.what());
      return;
    }
    CV_INFO(kTarget, "Notification window action: deep_link={}, id={}", sanitize_log_value(deep_link, "-"),
            sanitize_log_value(id, "-"));
    ActionHandler h;
    {
      std::lock_guard lk(handler_mu);
      h = handler;
    }
    if (deep_link == "auto_start_unseen" || deep_link == "auto_stop_unseen") {
      bool current = false;
      {
        std::lock_guard lk(active_mu);
        current = active && active->id == id;
      }
      if (current && h) h(id, deep_link);
      return;
    }
    bool cleared = false;
    {
      std::lock_guard lk(active_mu);
      if (active && active->id == id) {
        active.reset();
        cleared = true;
      }
    }
    if (!cleared) {
      CV_DEBUG(kTarget, "Ignoring stale notification action for superseded notification id={}",
               sanitize_log_value(id, "-"));
      return;
    }
    dismiss();
    if (h) h(id, deep_link);
  }

  // The close request is queued behind a creation still under way, so it
  // is sent whether or not the window exists yet.
  void dismiss() {
    CV_DEBUG(kTarget, "Dismissing notification window");
    close();
  }

  bool clear_if_id(const std::string& id) {
    std::lock_guard lk(active_mu);
    if (!active || active->id != id) return false;
    active.reset();
    return true;
  }
};

NotificationWindow::NotificationWindow(std::shared_ptr<NotificationServices> services)
    : impl_(std::make_shared<Impl>()) {
  impl_->s = std::move(services);
}

NotificationWindow::~NotificationWindow() = default;

void NotificationWindow::set_action_handler(ActionHandler handler) {
  std::lock_guard lk(impl_->handler_mu);
  impl_->handler = std::move(handler);
}

void NotificationWindow::set_active(const std::string& id, const std::string& kind) {
  std::lock_guard lk(impl_->active_mu);
  impl_->active = ActiveNotification{id, kind};
}

bool NotificationWindow::is_active(const std::string& id) const {
  std::lock_guard lk(impl_->active_mu);
  return impl_->active && impl_->active->id == id;
}

bool NotificationWindow::clear_active_if_id(const std::string& id) { return impl_->clear_if_id(id); }

bool NotificationWindow::clear_active_of_kind(const std::string& kind) {
  std::lock_guard lk(impl_->active_mu);
  if (!impl_->active || impl_->active->kind != kind) return false;
  impl_->active.reset();
  return true;
}

std::optional<ActiveNotification> NotificationWindow::active() const {
  std::lock_guard lk(impl_->active_mu);
  return impl_->active;
}

void NotificationWindow::dismiss() { impl_->dismiss(); }

bool NotificationWindow::app_ready() const {
  const auto& s = *impl_->s;
  const std::uint64_t word = s.phase_word ? s.phase_word() : SESSION_PHASE.load();
  const bool diarizing = s.diarization_in_progress && s.diarization_in_progress();
  return app_ready_for_new_recording(word, ExclusiveStorageOp::in_progress.load(), diarizing);
}

bool NotificationWindow::on_page_event(const std::string& label, const std::string& name, const json& payload) {
  const bool ours = name == kReadyEvent || name == kFailedEvent || name == kActionEvent;
  if (!ours) return false;
  // The offer's answers come from its own window only: no other page may
  // start or stop a recording through them.
  if (label != kWindowLabel) {
    CV_WARN(kTarget, "Ignored {} sent from the window {}", name, sanitize_log_value(label, "-"));
    return false;
  }
  if (name == kActionEvent) {
    impl_->route_action(payload);
  } else {
    impl_->deliver_lifecycle(payload, name == kReadyEvent);
  }
  return true;
}

Status NotificationWindow::show(const std::string& kind, const std::string& apps, const std::string& id,
                                const std::optional<std::string>& icon,
                                std::optional<std::uint64_t> auto_fire_after_seconds,
                                const std::optional<std::string>& not_ready_reason) {
  auto& s = *impl_->s;
  if (!s.window.create || !s.window.screen) return Error::unavailable("There is no window to show notices in");

  // Steps 1 to 10 run one show at a time (a later show waits at most for the
  // screen query and the close wait of the one before).
  std::unique_lock order(impl_->show_order_mu);
  // 1. The previous window goes first. The close request is sent even when
  // no window is listed yet: another show's creation may still be queued on
  // the desktop's loop, and the close runs after it there.
  impl_->close();
  bool gone = !impl_->exists();
  for (int i = 0; i < s.timings.close_polls && !gone; ++i) {
    std::this_thread::sleep_for(s.timings.close_poll);
    gone = !impl_->exists();
  }
  if (!gone) CV_WARN(kTarget, "Previous notification window did not close within 500ms, proceeding anyway");
  // 2. From here on this notice is the active one.
  set_active(id, kind);
  // 3. Where the window goes.
  auto screen = s.window.screen();
  Result<std::pair<int, int>> position =
      screen ? notification_window_position(*screen) : Result<std::pair<int, int>>(screen.error());
  if (!position) {
    impl_->clear_if_id(id);
    return position.error();
  }
  // 4-7. Its data.
  const std::string accepted_icon = sanitize_notification_icon(icon);
  if (icon && accepted_icon.empty()) CV_WARN(kTarget, "Dropping invalid or oversized notification icon data URI");
  auto url = build_notification_url(kind, apps, id);
  if (url.apps_stripped)
    CV_WARN(kTarget, "Notification URL too long ({} bytes), stripping app list from URL fallback", url.full_length);
  const std::string payload =
      window_payload_json(kind, apps, id, accepted_icon, auto_fire_after_seconds, not_ready_reason);
  // 8. Listening before the window exists: no early answer is lost.
  auto waiter = impl_->listen(id);
  // 9-10. The window.
  NotificationWindowSpec spec;
  spec.label = kWindowLabel;
  spec.page = std::string(kWindowPage) + url.url.substr(url.url.find('?'));
  spec.width = kWindowWidth;
  spec.height = (auto_fire_after_seconds || not_ready_reason) ? kWindowHeightTall : kWindowHeight;
  spec.x = position->first;
  spec.y = position->second;
  spec.init_script = window_init_script(payload);
  if (auto created = s.window.create(spec); !created) {
    impl_->unlisten(waiter);
    if (impl_->clear_if_id(id)) return Error::failed("Failed to create notification window: " + created.error().message);
    CV_DEBUG(kTarget, "Notification window build failure ignored for superseded notification id={}", id);
    return {};
  }
  order.unlock();
  // 12. The page's answer.
  std::optional<Outcome> outcome;
  {
    std::unique_lock lk(waiter->mu);
    waiter->cv.wait_for(lk, s.timings.readiness_timeout, [&] { return waiter->outcome.has_value(); });
    outcome = waiter->outcome;
  }
  impl_->unlisten(waiter);
  Status result = ok_status();
  if (!outcome) {
    result = Error::timed_out("Notification window did not become ready within " +
                              std::to_string(s.timings.readiness_timeout.count()) + "ms");
  } else if (!outcome->ready) {
    result = Error::failed(outcome->reason ? "Notification window reported initialization failure: " + *outcome->reason
                                           : "Notification window reported initialization failure");
  }
  if (result) {
    CV_INFO(kTarget, "Notification window created: type={}, apps={}, position=({},{})", kind, sanitize_log_value(apps, "-"),
            spec.x, spec.y);
    return result;
  }
  // 14. A failure of the active notice closes its window; a replaced one ends quietly.
  if (impl_->clear_if_id(id)) {
    dismiss();
    return result;
  }
  CV_DEBUG(kTarget, "Notification window readiness failure ignored for superseded notification id={}: {}", id,
           result.error().message);
  return {};
}

}  // namespace corvane::notifications
