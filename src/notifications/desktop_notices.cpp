#include "notifications/desktop_notices.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "platform/notify/desktop_notifier.hpp"

namespace corvane::notifications {

namespace {

constexpr const char* kTarget = "app_lib::notifications::desktop_notice";
// Buttons of notices still on screen that are remembered; older ones are
// forgotten (their presses are then ignored).
constexpr std::size_t kMaxPendingActions = 64;

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + *v + ")" : "None"; }

std::uint8_t urgency_of(NotificationPriority p) {
  switch (p) {
    case NotificationPriority::Low: return 0;
    case NotificationPriority::Normal:
    case NotificationPriority::High: return 1;
    case NotificationPriority::Critical: return 2;
  }
  return 1;
}

std::int32_t expire_ms_of(const NotificationTimeout& t) {
  switch (t.kind) {
    case NotificationTimeout::Kind::Never: return 0;
    case NotificationTimeout::Kind::Default: return -1;
    case NotificationTimeout::Kind::Seconds:
      return static_cast<std::int32_t>(std::min<std::uint64_t>(t.seconds, INT32_MAX / 1000) * 1000);
  }
  return -1;
}

}  // namespace

struct DesktopNotices::Impl {
  platform::notify::DesktopNotifier notifier;

  mutable std::mutex mu;
  struct Pending {
    std::uint32_t server_id = 0;
    std::string notice_id;
    std::string deep_link;
  };
  std::deque<Pending> pending;  // guarded by mu; oldest first
  ConfirmCallback confirm;      // guarded by mu
  std::optional<bool> server_has_actions;  // guarded by mu; asked once per connection

  bool supports_actions() {
    {
      std::lock_guard lk(mu);
      if (server_has_actions) return *server_has_actions;
    }
    auto caps = notifier.capabilities();
    if (!caps) return false;
    const bool yes = std::find(caps->begin(), caps->end(), "actions") != caps->end();
    std::lock_guard lk(mu);
    server_has_actions = yes;
    return yes;
  }

  void on_action(std::uint32_t server_id, const std::string& key) {
    std::optional<Pending> hit;
    ConfirmCallback cb;
    {
      std::lock_guard lk(mu);
      auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.server_id == server_id; });
      if (it != pending.end()) {
        hit = *it;
        pending.erase(it);
      }
      cb = confirm;
    }
    if (!hit) {
      CV_DEBUG(kTarget, "Desktop notice {} activated ({}): no action of ours", server_id, sanitize_log_value(key, "-"));
      return;
    }
    CV_INFO(kTarget, "Desktop notice activated: {}", hit->notice_id);
    // Only the notice's own button runs its action; a click on the body
    // ("default") or anything else the server reports does not.
    if (key != hit->deep_link || hit->deep_link.empty()) {
      std::lock_guard lk(mu);
      pending.push_front(*hit);
      return;
    }
    if (cb) cb(hit->notice_id, hit->deep_link);
  }

  void on_closed(std::uint32_t server_id) {
    std::lock_guard lk(mu);
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const Pending& p) { return p.server_id == server_id; }),
                  pending.end());
  }
};

DesktopNotices::DesktopNotices() : impl_(std::make_shared<Impl>()) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->notifier.on_action([weak](std::uint32_t id, const std::string& key) {
    if (auto impl = weak.lock()) impl->on_action(id, key);
  });
  impl_->notifier.on_closed([weak](std::uint32_t id) {
    if (auto impl = weak.lock()) impl->on_closed(id);
  });
}

DesktopNotices::~DesktopNotices() = default;

Status DesktopNotices::show(const Notification& notice, const std::string& id,
                            const std::optional<std::string>& deep_link,
                            const std::optional<std::string>& button_label) {
  CV_INFO(kTarget, "Showing desktop notice: {} (button: {}, deep_link: {})", redacted_title(notice.title),
          optional_text(button_label), optional_text(deep_link));
  platform::notify::NoticeRequest r;
  r.app_name = kAppDisplayName;
  r.desktop_entry = desktop_entry_id();
  r.title = notice.title;
  r.body = notice.body;
  r.urgency = urgency_of(notice.priority);
  r.expire_ms = expire_ms_of(notice.timeout);
  r.suppress_sound = !notice.sound;
  const bool with_button = deep_link && !deep_link->empty() && button_label && impl_->supports_actions();
  if (with_button) r.actions.emplace_back(*deep_link, *button_label);
  auto shown = impl_->notifier.show(r);
  if (!shown) return shown.error();
  if (with_button) {
    std::lock_guard lk(impl_->mu);
    impl_->pending.push_back({*shown, id, *deep_link});
    while (impl_->pending.size() > kMaxPendingActions) impl_->pending.pop_front();
  }
  return {};
}

Status DesktopNotices::show_plain(const std::string& title, const std::string& body) {
  platform::notify::NoticeRequest r;
  r.app_name = kAppDisplayName;
  r.desktop_entry = desktop_entry_id();
  r.title = title;
  r.body = body;
  auto shown = impl_->notifier.show(r);
  if (!shown) return shown.error();
  return {};
}

void DesktopNotices::set_confirm_callback(ConfirmCallback callback) {
  std::lock_guard lk(impl_->mu);
  impl_->confirm = std::move(callback);
}

std::optional<std::pair<std::string, std::string>> DesktopNotices::pending_action(std::uint32_t server_id) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& p : impl_->pending)
    if (p.server_id == server_id) return std::pair{p.notice_id, p.deep_link};
  return std::nullopt;
}

}  // namespace corvane::notifications
