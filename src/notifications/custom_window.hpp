#pragma once
// The back-end half of the custom notification window, which shows the
// meeting offers: it opens the window (label "notification", the page
// /notification.html) near the top of the monitor under the pointer, hands
// the page the notice's data through an init script, waits for the page to
// report that it rendered, closes the window when the notice is answered,
// fails or is withdrawn, and turns the page's answers into calls of the
// action handler.
//
// At most one window exists. The active record (id, kind) tells which
// notice it shows; a late answer or failure of a replaced notice is dropped.
// Shows reach the desktop one at a time, so two offers shown at once leave
// the window to the one made active last.
// Page events are accepted only from the window labelled "notification".
//
// Shows block their caller (at most the readiness wait); everything else is
// short. Any thread. Log target "app_lib::notifications::custom_window".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "notifications/services.hpp"

namespace corvane::notifications {

inline constexpr const char* kWindowLabel = "notification";
inline constexpr const char* kWindowPage = "/notification.html";
inline constexpr int kWindowWidth = 440;
inline constexpr int kWindowHeight = 180;
inline constexpr int kWindowHeightTall = 204;  // with a countdown or a not-ready reason
inline constexpr int kWindowTopMargin = 10;
inline constexpr std::size_t kIconLimit = 131072;
inline constexpr std::size_t kUrlLimit = 1500;
inline constexpr const char* kKindDetected = "meeting_detected";
inline constexpr const char* kKindEnded = "meeting_ended";

struct ActiveNotification {
  std::string id;
  std::string kind;
};

// ---- pure parts ----

// The icon when it is a data:image/ URI (any letter case) of at most 131072
// bytes, else the empty text.
std::string sanitize_notification_icon(const std::optional<std::string>& icon);
// "notification?notifType=..&apps=..&id=.." (form-encoded); without `apps`
// when longer than 1500 bytes (the flag then tells, with the full length).
struct NotificationUrl {
  std::string url;
  bool apps_stripped = false;
  std::size_t full_length = 0;
};
NotificationUrl build_notification_url(std::string_view kind, std::string_view apps, std::string_view id);
// The page's global as script-safe JSON: every character outside ASCII
// escaped, and "<", ">" and "&" as \u escapes, so no text of another
// program can end the script or change what it does.
std::string window_payload_json(std::string_view kind, std::string_view apps, std::string_view id,
                                std::string_view icon, std::optional<std::uint64_t> auto_fire_after_seconds,
                                const std::optional<std::string>& not_ready_reason);
std::string window_init_script(const std::string& payload_json);
// Centred on the work area of the monitor under the pointer (else the
// primary), 10 logical pixels below its top; logical pixels.
Result<std::pair<int, int>> notification_window_position(const ScreenLayout& layout);

// Whether a new recording could start now: nothing records or starts, no
// stop runs or settles, no exclusive storage operation, no diarization.
bool app_ready_for_new_recording(std::uint64_t phase_word, bool storage_busy, bool diarization_running);

class NotificationWindow {
 public:
  // Runs an accepted action: (notice id, deep link).
  using ActionHandler = std::function<void(const std::string& id, const std::string& deep_link)>;

  explicit NotificationWindow(std::shared_ptr<NotificationServices> services);
  ~NotificationWindow();
  NotificationWindow(const NotificationWindow&) = delete;
  NotificationWindow& operator=(const NotificationWindow&) = delete;

  void set_action_handler(ActionHandler handler);

  // Shows the offer and waits for the page (at most the readiness timeout).
  // Success also when a newer notice replaced this one meanwhile.
  [[nodiscard]] Status show(const std::string& kind, const std::string& apps, const std::string& id,
                            const std::optional<std::string>& icon, std::optional<std::uint64_t> auto_fire_after_seconds,
                            const std::optional<std::string>& not_ready_reason);
  void dismiss();

  void set_active(const std::string& id, const std::string& kind);
  bool is_active(const std::string& id) const;
  bool clear_active_if_id(const std::string& id);
  bool clear_active_of_kind(const std::string& kind);
  std::optional<ActiveNotification> active() const;

  // An event a page sent: (window label, event name, payload). Answers
  // whether it was taken.
  bool on_page_event(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload);

  // The start-readiness predicate with the program's facts.
  bool app_ready() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::notifications
