// The gateway's UI commands and start-up steps.
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "database/database_manager.hpp"
#include "app_api/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/config.hpp"
#include "gateway/pairing.hpp"
#include "gateway/schema.hpp"
#include "gateway/service.hpp"

namespace corvane::app {

using corvane::gateway::GatewayService;

void register_gateway(AppContext& ctx) {
  auto service = std::make_shared<GatewayService>(ctx.app_data_dir(), ctx.events_ptr());
  ctx.states().manage<GatewayService>(service);
  AppContext* app = &ctx;
  service->set_pool_resolver([app]() -> std::shared_ptr<database::Pool> {
    auto state = app->states().get<AppState>();
    if (!state || !state->db()) return nullptr;
    return state->db()->pool();
  });

  auto db_of = [](Request& r) -> std::shared_ptr<gateway::GatewayDb> {
    auto s = r.ctx().states().get<GatewayService>();
    return s ? s->db() : nullptr;
  };

  ctx.add_command({"approve_pairing", Mode::Async, [db_of](Request& r) {
                     auto id = r.arg<std::string>("pairingId");
                     auto scopes = r.arg<std::vector<std::string>>("scopes");
                     auto db = db_of(r);
                     if (!db) return Outcome::failure("app state not available");
                     if (auto done = gateway::approve_pairing(*db, id, scopes); !done)
                       return Outcome::failure(done.error().message);
                     return Outcome::success(nullptr);
                   }});
  ctx.add_command({"deny_pairing", Mode::Async, [db_of](Request& r) {
                     auto id = r.arg<std::string>("pairingId");
                     auto db = db_of(r);
                     if (!db) return Outcome::failure("app state not available");
                     if (auto done = gateway::deny_pairing(*db, id); !done)
                       return Outcome::failure(done.error().message);
                     return Outcome::success(nullptr);
                   }});
  ctx.add_command({"list_pending_pairings", Mode::Async, [db_of](Request& r) {
                     auto db = db_of(r);
                     if (!db) return Outcome::failure("app state not available");
                     auto rows = gateway::list_pending_pairings_rows(*db, gateway::kPairingLifetime,
                                                                     gateway::now_utc());
                     if (!rows.ok()) return Outcome::failure("failed to list pending pairings: " + rows.error().message);
                     nlohmann::ordered_json arr = nlohmann::ordered_json::array();
                     for (const auto& row : *rows) {
                       nlohmann::ordered_json j;
                       to_json(j, row);
                       arr.push_back(j);
                     }
                     return Outcome::success(nlohmann::ordered_json::parse(arr.dump()));
                   }});
  // The gateway's settings file as the settings page shows it (defaults when
  // the file is missing or unreadable).
  ctx.add_command({"get_gateway_config", Mode::Sync, [](Request& r) {
                     auto config = gateway::load_gateway_config(r.ctx().app_data_dir());
                     return Outcome::success(nlohmann::ordered_json::parse(gateway::serialize_gateway_config(config)));
                   }});
  ctx.add_command({"deeplink_drain_launch_links", Mode::Sync, [](Request& r) {
                     auto channel = r.arg<std::string>("channel");
                     if (channel != "app")
                       return Outcome::failure("invalid args `channel` for command `deeplink_drain_launch_links`: "
                                               "unknown variant `" +
                                               channel + "`, expected `app`");
                     if (auto s = r.ctx().states().get<GatewayService>()) s->deep_links().drain();
                     return Outcome::success(nullptr);
                   }});

  ctx.add_startup_step({startup_order::kGatewaySchema, "gateway schema", false, [service](AppContext&) {
                          auto db = service->db();
                          if (!db) {
                            CV_DEBUG("app_lib::gateway",
                                     "gateway: schema not ensured yet (no pool - database deferred to onboarding)");
                            return true;
                          }
                          auto r = gateway::ensure_gateway_schema(*db);
                          if (!r.ok())
                            CV_ERROR("app_lib::gateway", "gateway: failed to ensure gateway schema at startup: {}",
                                     r.error().message);
                          return true;
                        }});
  ctx.add_startup_step({startup_order::kGatewayStart, "gateway start", false, [service](AppContext& c) {
                          if (!gateway::load_gateway_config(service->app_data_dir()).enabled) return true;
                          auto& flags = gateway::runtime_flags();
                          bool expected = false;
                          if (!flags.start_in_flight.compare_exchange_strong(expected, true)) {
                            CV_INFO("app_lib::gateway",
                                    "gateway: a start was already in flight at launch; not starting a second");
                            return true;
                          }
                          c.runtime().post([service] {
                            service->start_runtime();
                            gateway::runtime_flags().start_in_flight.store(false);
                          });
                          return true;
                        }});
  ctx.add_exit_step({150, "gateway stop", [service](AppContext&) {
                       service->stop_runtime();
                       return true;
                     }});
}

}  // namespace corvane::app
