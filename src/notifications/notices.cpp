#include "notifications/notices.hpp"

#include "app_api/app_context.hpp"
#include "core/log.hpp"
#include "notifications/center.hpp"
#include "notifications/tasks.hpp"

namespace corvane::notifications {

namespace {

constexpr const char* kTarget = "app_lib::notifications::commands";

template <class Show>
Status queue(app::AppContext& ctx, const char* what, Show show, bool say_shown = false) {
  auto center = ctx.states().get<NotificationCenter>();
  if (!center) return Error::unavailable("Notifications are not available in this run");
  NotificationCenter* c = center.get();  // the center joins its tasks before it ends
  const bool queued = center->tasks().spawn([c, what, say_shown, show = std::move(show)] {
    if (auto shown = show(*c); !shown)
      CV_ERROR(kTarget, "Failed to show {} notification: {}", what, shown.error().message);
    else if (say_shown)
      CV_INFO("app_lib", "Successfully showed {} notification", what);
  });
  if (!queued) return Error::cancelled("The program is closing");
  return {};
}

}  // namespace

Status show_recording_started_notification(app::AppContext& ctx, const std::optional<std::string>& meeting_name,
                                          bool say_shown) {
  return queue(
      ctx, "recording started",
      [meeting_name](NotificationCenter& c) { return c.show_recording_started_notification(meeting_name); }, say_shown);
}

Status show_recording_stopped_notification(app::AppContext& ctx, bool say_shown) {
  return queue(
      ctx, "recording stopped", [](NotificationCenter& c) { return c.show_recording_stopped_notification(); },
      say_shown);
}

Status show_system_error_notification(app::AppContext& ctx, const std::string& message) {
  return queue(ctx, "system error",
               [message](NotificationCenter& c) { return c.show_system_error_notification(message); });
}

}  // namespace corvane::notifications
