// Meeting detection in the running program: its state, its services (the
// notification center it shows offers through, filled here when that area
// is part of the build), the applier the configuration save reaches, its
// commands, the start at launch (once the library is open) and the stop at
// exit.
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "config/neighbours.hpp"
#include "detection/commands.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"
#include "notifications/center.hpp"
#include "notifications/services.hpp"
#include "notifications/tasks.hpp"

namespace corvane::app {

namespace {
constexpr int kDetectionExitOrder = exit_order::kHeartbeat + 40;  // before the notices' tasks end
constexpr int kDetectionExitBudgetMs = 10000;
}  // namespace

void register_detection(AppContext& ctx) {
  auto services = std::make_shared<detection::DetectionServices>();
  services->events = ctx.events_ptr();
  services->app_data_dir = ctx.app_data_dir();
  services->notifications = ctx.states().get<notifications::NotificationCenter>();
  AppContext* c = &ctx;  // outlives the detection area
  services->library_open = [c] { return c->states().get<AppState>() != nullptr; };
  ctx.states().manage<detection::DetectionServices>(services);
  auto state = std::make_shared<detection::DetectionState>();
  ctx.states().manage<detection::DetectionState>(state);
  auto tasks = std::make_shared<notifications::TaskGroup>("corvane-offer");
  auto service = std::make_shared<detection::Detection>(services, state, tasks);
  ctx.states().manage<detection::Detection>(service);
  ctx.states().manage<config::MeetingDetectionApplier>(service);
  detection::add_detection_commands(ctx, service);
  // Allowing notices is all the user does: watching follows.
  if (auto n = ctx.states().get<notifications::NotificationServices>()) {
    std::weak_ptr<detection::Detection> weak = service;
    n->notices_allowed = [weak] {
      if (auto d = weak.lock()) d->start_when_notices_allowed();
    };
  }
  ctx.add_startup_step({startup_order::kDetection, "meeting detection", false, [service](AppContext&) {
                          service->auto_start_at_launch();
                          return true;
                        }, /*owner_only=*/true});
  ctx.add_exit_step({kDetectionExitOrder, "meeting detection",
                     [service, tasks](AppContext&) {
                       service->stop_detection();
                       tasks->stop();
                       return true;
                     },
                     kDetectionExitBudgetMs});
}

}  // namespace corvane::app
