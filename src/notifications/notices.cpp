#include "notifications/notices.hpp"

#include "app_api/app_context.hpp"
#include "core/log.hpp"
#include "notifications/center.hpp"
#include "notifications/tasks.hpp"

namespace corvane::notifications {

namespace {

constexpr const char* kTarget = "app_lib::notifications::commands";

template <class Show>
Status queue(app::AppContext& ctx, const char* what, Show show) {
  auto center = ctx.states().get<NotificationCenter>();
  if (!center) return Error::unavailable("Notifications are not available in this run");
  NotificationCenter* c = center.get();  // the center joins its tasks before it ends
  const bool queued = center->tasks().spawn([c, what, show = std::move(show)] {
    if (auto shown = show(*c); !shown) CV_ERROR(kTarget, "Failed to show {} notification: {}", what, shown.error().message);
  });
  if (!queued) return Error::cancelled("The program is closing");
  return {};
}

}  // namespace

Status show_recording_started_notification(app::AppContext& ctx, const std::optional<std::string>& meeting_name) {
  return queue(ctx, "recording started",
               [meeting_name](NotificationCenter& c) { return c.show_recording_started_notification(meeting_name); });
}

Status show_recording_stopped_notification(app::AppContext& ctx) {
  return queue(ctx, "recording stopped", [](NotificationCenter& c) { return c.show_recording_stopped_notification(); });
}

Status show_system_error_notification(app::AppContext& ctx, const std::string& message) {
  return queue(ctx, "system error",
               [message](NotificationCenter& c) { return c.show_system_error_notification(message); });
}

}  // namespace corvane::notifications
