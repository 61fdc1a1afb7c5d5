// The notification area in the running program: its services (filled by the
// app's wiring), the notification center with its start-up and exit steps,
// and its UI commands.
#include "app_api/app_context.hpp"
#include "notifications/center.hpp"
#include "notifications/commands.hpp"
#include "notifications/services.hpp"

namespace corvane::app {

namespace {
// Before the job drain: a stop asked from a notice has a bounded time to end.
constexpr int kNotificationsExitOrder = exit_order::kHeartbeat + 50;
constexpr int kNotificationsExitBudgetMs = 10000;
}  // namespace

void register_notifications(AppContext& ctx) {
  auto services = std::make_shared<notifications::NotificationServices>();
  services->events = ctx.events_ptr();
  services->app_data_dir = ctx.app_data_dir();
  ctx.states().manage<notifications::NotificationServices>(services);
  auto center = std::make_shared<notifications::NotificationCenter>(services);
  ctx.states().manage<notifications::NotificationCenter>(center);
  notifications::add_notification_commands(ctx, center);
  ctx.add_startup_step({startup_order::kNotifications, "notifications", false, [center](AppContext&) {
                          center->start();
                          return true;
                        }});
  ctx.add_exit_step({kNotificationsExitOrder, "notifications",
                     [center](AppContext&) {
                       center->stop();
                       return true;
                     },
                     kNotificationsExitBudgetMs});
}

}  // namespace corvane::app
