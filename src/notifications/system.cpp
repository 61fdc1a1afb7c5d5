/*
 * Brings one notice to the user by trying up to three ways in turn. `show` offers meeting-detected
 * and meeting-ended notices to the window first and falls through to a desktop notice when that
 * fails; other kinds start at the desktop notice. A failed desktop notice leads to a plain one
 * with title and body alone, whose error ends the chain. No state is kept between calls besides
 * the two shared targets.
 */
#include "notifications/system.hpp"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <random>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "notifications/custom_window.hpp"
#include "notifications/desktop_notices.hpp"

namespace corvane::notifications {

namespace {
constexpr const char* kTarget = "app_lib::notifications::system";
constexpr const char* kStartButton = "Start Recording";
constexpr const char* kStartLink = "start_recording";
}  // namespace

std::string new_notice_id() {
  std::array<unsigned char, 16> b{};
  // A failed or short read refills the whole buffer from `std::random_device`, so none of the
  // initial zero bytes is left standing in for random ones.
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // The high nibble of byte 6 holds the UUID version: 0xAB becomes 0x0B, then 0x4B, so the third
  // group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10: 0xFF becomes 0x3F, then 0xBF, so the
  // fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

SystemNotifier::SystemNotifier(std::shared_ptr<NotificationWindow> window, std::shared_ptr<DesktopNotices> desktop)
    : window_(std::move(window)), desktop_(std::move(desktop)) {}

bool SystemNotifier::request_permission() {
  CV_INFO(kTarget, "Requesting notification permission");
  CV_INFO(kTarget, "The desktop shows notices without asking: permission granted");
  return true;
}

void SystemNotifier::clear() { CV_DEBUG(kTarget, "Clearing all notifications"); }

Status SystemNotifier::show(Notification notice) {
  CV_DEBUG(kTarget, "Attempting to show notification: {}", redacted_title(notice.title));
  const auto kind = notice.notification_type.kind;
  if (kind == NotificationKind::MeetingDetected || kind == NotificationKind::MeetingEnded) {
    const std::string kind_text = kind == NotificationKind::MeetingDetected ? kKindDetected : kKindEnded;
    const std::string id = notice.id ? *notice.id : new_notice_id();
    CV_DEBUG(kTarget, "Showing custom notification window: type={}, apps={}", kind_text,
             sanitize_log_value(notice.notification_type.text, "-"));
    // A null window becomes an error here, so it takes the same fallback as a window that failed.
    auto shown = window_ ? window_->show(kind_text, notice.notification_type.text, id, notice.icon,
                                         notice.auto_fire_after_seconds, notice.not_ready_reason)
                         : Status(Error::unavailable("There is no window to show notices in"));
    if (shown) return shown;
    CV_WARN(kTarget, "Custom notification window failed: {}, falling back to a desktop notice", shown.error().message);
  }

  // A desktop notice; only the meeting-detected offer carries a button.
  std::optional<std::string> button, link;
  if (kind == NotificationKind::MeetingDetected) {
    button = kStartButton;
    link = kStartLink;
  }
  const std::string id = notice.id ? *notice.id : new_notice_id();
  // `desktop_` is used without the null check that `window_` gets, so the constructor needs a real
  // object for it.
  auto shown = desktop_->show(notice, id, link, button);
  if (shown) {
    CV_DEBUG(kTarget, "Desktop notice shown successfully");
    return shown;
  }
  CV_ERROR(kTarget, "The desktop notice failed ({}); trying a plain one", shown.error().message);
  auto plain = desktop_->show_plain(notice.title, notice.body);
  if (plain) return plain;
  return Error::unavailable("Both the desktop notice and the plain notice failed: " + plain.error().message);
}

}  // namespace corvane::notifications
