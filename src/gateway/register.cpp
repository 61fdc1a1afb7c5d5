// The gateway's UI commands and start-up steps.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "database/database_manager.hpp"
#include "app_api/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/admin.hpp"
#include "gateway/analytics.hpp"
#include "gateway/config.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_commands.hpp"
#include "gateway/schema.hpp"
#include "gateway/service.hpp"

namespace corvane::app {

using corvane::gateway::GatewayService;

// Builds the GatewayService and hangs the rest on it: the UI commands, two start-up steps and the
// exit step. The launch itself waits for the "gateway start" step. Commands look the service up in
// the request's states at each call, while the steps hold their own shared_ptr. The pairing
// commands fail with a plain text; those of the Integrations page, when the service is missing or
// returns an error, fail with a JSON object.
void register_gateway(AppContext& ctx) {
  auto service = std::make_shared<GatewayService>(ctx.app_data_dir(), ctx.events_ptr());
  // Managed under its type, which is the key the commands use to get it back.
  ctx.states().manage<GatewayService>(service);
  // Where the LAN listener binds (all interfaces unless a test keeps it on
  // a loopback address).
  if (const char* lan = std::getenv("CORVANE_GATEWAY_LAN_ADDRESS"); lan && *lan) {
    // An empty variable counts as unset: options are handed over only for a non-empty value. This
    // must stay ahead of the launch in the start-up step.
    gateway::GatewayStartOptions options;
    options.lan_address = lan;
    service->set_start_options(std::move(options));
  }
  // The resolver and everything it is stored in keep a plain pointer, so the context must outlive
  // them.
  AppContext* app = &ctx;
  // Looks the pool up anew at each call instead of capturing one, because the database may be
  // opened only later, by onboarding. Until then the answer is null, and callers must expect that.
  service->set_pool_resolver([app]() -> std::shared_ptr<database::Pool> {
    auto state = app->states().get<AppState>();
    if (!state || !state->db()) return nullptr;
    return state->db()->pool();
  });

  // Null both when the service is not managed and when it has no database yet; the pairing
  // commands turn either case into the same failure text. The lambda captures nothing, so each
  // command can keep its own copy.
  auto db_of = [](Request& r) -> std::shared_ptr<gateway::GatewayDb> {
    auto s = r.ctx().states().get<GatewayService>();
    return s ? s->db() : nullptr;
  };

  ctx.add_command({"approve_pairing", Mode::Async, [db_of](Request& r) {
                     // The arguments are read before the database is looked up, so a bad argument
                     // does not depend on whether the database is open.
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
                     // Created as an array up front: a default JSON value is null, and without
                     // pending pairings the page would get null instead of [].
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
                     // Read from disk at each call, with neither the service nor the database
                     // involved, so the settings page works before onboarding too.
                     auto config = gateway::load_gateway_config(r.ctx().app_data_dir());
                     // The serialized text is parsed back into an ordered value, which keeps the
                     // keys in the order the serializer wrote them.
                     return Outcome::success(nlohmann::ordered_json::parse(gateway::serialize_gateway_config(config)));
                   }});
  ctx.add_command({"deeplink_drain_launch_links", Mode::Sync, [](Request& r) {
                     auto channel = r.arg<std::string>("channel");
                     // "app" is the one channel accepted; "beta", say, is answered with "unknown
                     // variant `beta`, expected `app`".
                     if (channel != "app")
                       return Outcome::failure("invalid args `channel` for command `deeplink_drain_launch_links`: "
                                               "unknown variant `" +
                                               channel + "`, expected `app`");
                     // What drain returns is dropped, and a missing service is no error: the
                     // command succeeds with null either way.
                     if (auto s = r.ctx().states().get<GatewayService>()) s->deep_links().drain();
                     return Outcome::success(nullptr);
                   }});

  // ---- the Integrations page ----
  using gateway::CommandResult;
  using gateway::Json;
  // Runs a command body against the service; an IntegrationsError rejects
  // with its {code, message, retryable} object.
  auto integrations = [](auto body) {
    return [body](Request& r) -> Outcome {
      auto s = r.ctx().states().get<GatewayService>();
      // Marked retryable because the state can pass: the service may be there at a later call. The
      // object has the same three fields as an IntegrationsError, so the page handles one shape.
      if (!s) return Outcome::failure(nlohmann::ordered_json{{"code", "db"},
                                                     {"message", "the app database is not available yet"},
                                                     {"retryable", true}});
      CommandResult<Json> out = body(*s, r);
      if (!out) {
        nlohmann::ordered_json e;
        gateway::to_json(e, out.error());
        return Outcome::failure(std::move(e));
      }
      return Outcome::success(std::move(out).value());
    };
  };
  // Maps the text to the enum and throws for anything else, so a body never runs with a door that
  // was not named. r.name() puts the calling command into the message, which lets several commands
  // share this reader.
  auto door_arg = [](Request& r) {
    auto door = r.arg<std::string>("door");
    if (door == "lan") return gateway::Door::Lan;
    if (door == "webhooks") return gateway::Door::Webhooks;
    throw ArgumentError("invalid args `door` for command `" + r.name() + "`: unknown variant `" + door +
                        "`, expected `lan` or `webhooks`");
  };
  // An absent reach gives nullopt, which is not an error: each caller decides what it means. A
  // present but unknown one throws.
  auto reach_arg = [](Request& r) -> std::optional<gateway::Reach> {
    auto reach = r.opt_arg<nlohmann::ordered_json>("reach");
    if (!reach) return std::nullopt;
    std::string name;
    // Accepts a variant as a plain string or as an object with a single key, so "network" and
    // {"network": null} both mean Network; the value under the key is ignored. Any other shape
    // leaves the name empty, and the message then shows the raw JSON: 5 gives "unknown variant
    // `5`".
    if (reach->is_string()) name = reach->get<std::string>();
    else if (reach->is_object() && reach->size() == 1) name = reach->begin().key();
    if (name == "computer") return gateway::Reach::Computer;
    if (name == "network") return gateway::Reach::Network;
    throw ArgumentError("invalid args `reach` for command `" + r.name() + "`: unknown variant `" +
                        (name.empty() ? reach->dump() : name) + "`, expected `computer` or `network`");
  };
  // std::function lets bodies with and without captures stand in one table, as long as they share
  // this signature.
  struct Row {
    const char* name;
    std::function<CommandResult<Json>(GatewayService&, Request&)> body;
  };
  // Each row pairs a command name with the body that reads its arguments and calls the gateway
  // function. The names and argument keys are what the UI sends, so renaming one here means
  // changing the page too. A new command needs only a row; the loop below adds the wrapping and
  // the registration.
  const std::vector<Row> rows = {
      {"get_integrations_snapshot", [](GatewayService& s, Request&) { return gateway::get_integrations_snapshot(s); }},
      {"set_api_enabled",
       [](GatewayService& s, Request& r) { return gateway::set_api_enabled(s, r.arg<bool>("enabled")); }},
      {"undo_integrations_change",
       [](GatewayService& s, Request& r) {
         return gateway::undo_integrations_change(s, r.arg<std::string>("undoToken"));
       }},
      {"set_webhooks_enabled",
       [](GatewayService& s, Request& r) { return gateway::set_webhooks_enabled(s, r.arg<bool>("enabled")); }},
      {"set_door_off",
       [door_arg](GatewayService& s, Request& r) {
         // C++ does not fix the order in which call arguments are evaluated, so with both door and
         // off wrong, either may be the one reported.
         return gateway::set_door_off(s, door_arg(r), r.arg<bool>("off"));
       }},
      {"restart_integrations_engine",
       [](GatewayService& s, Request&) { return gateway::restart_integrations_engine(s); }},
      {"set_lan_enabled",
       [](GatewayService& s, Request& r) { return gateway::set_lan_enabled(s, r.arg<bool>("enabled")); }},
      {"set_deeplink_enabled",
       [](GatewayService& s, Request& r) { return gateway::set_deeplink_enabled(s, r.arg<bool>("enabled")); }},
      {"set_webhook_local_targets",
       [](GatewayService& s, Request& r) {
         return gateway::set_webhook_local_targets(s, r.arg<std::vector<std::string>>("targets"));
       }},
      {"list_audit_recent",
       [](GatewayService& s, Request& r) {
         // Both are optional and are passed on as empty optionals when absent; no default is
         // chosen here.
         return gateway::list_audit_recent(s, r.opt_arg<std::int64_t>("limit"), r.opt_arg<std::string>("beforeId"));
       }},
      {"test_destination",
       [](GatewayService& s, Request& r) {
         return gateway::test_destination(s, r.arg<std::string>("consumerId"), r.arg<std::string>("host"));
       }},
      {"decide_destination",
       [](GatewayService& s, Request& r) {
         return gateway::decide_destination(s, r.arg<std::string>("consumerId"), r.arg<std::string>("host"),
                                            r.arg<bool>("allow"));
       }},
      {"close_pairing_window", [](GatewayService& s, Request&) { return gateway::close_pairing_window(s); }},
      {"open_pairing_window",
       [](GatewayService& s, Request& r) { return gateway::open_pairing_window(s, r.arg<std::int64_t>("minutes")); }},
      {"set_consumer_enabled",
       [](GatewayService& s, Request& r) {
         return gateway::set_consumer_enabled(s, r.arg<std::string>("consumerId"), r.arg<bool>("enabled"));
       }},
      {"revoke_consumer",
       [](GatewayService& s, Request& r) { return gateway::revoke_consumer(s, r.arg<std::string>("consumerId")); }},
      {"delete_consumer",
       [](GatewayService& s, Request& r) { return gateway::delete_consumer(s, r.arg<std::string>("consumerId")); }},
      {"update_key_grants",
       [reach_arg](GatewayService& s, Request& r) {
         // Scopes, reach and expiry stay empty when not sent, which keeps "not mentioned" apart
         // from a new value such as an empty scope list.
         gateway::KeyGrantChange c;
         c.consumer_id = r.arg<std::string>("consumerId");
         c.scopes = r.opt_arg<std::vector<std::string>>("scopes");
         c.reach = reach_arg(r);
         c.expires_in_days = r.opt_arg<std::int64_t>("expiresInDays");
         // Consent counts only when it is sent as true; leaving it out is the same as false.
         c.widen_consent = r.opt_arg<bool>("widenConsent").value_or(false);
         return gateway::update_key_grants(s, c);
       }},
      {"create_app_key",
       [reach_arg](GatewayService& s, Request& r) {
         gateway::NewAppKey k;
         k.name = r.arg<std::string>("name");
         k.scopes = r.arg<std::vector<std::string>>("scopes");
         // Unlike a grant change, a new key must have some reach, so an absent one becomes
         // Computer.
         k.reach = reach_arg(r).value_or(gateway::Reach::Computer);
         // Read as unsigned and capped before the cast: 18446744073709551615 becomes
         // 9223372036854775807, where a bare cast would give -1. Without the argument the field
         // keeps its default.
         if (auto days = r.opt_arg<std::uint64_t>("expiresInDays"))
           k.expires_in_days = static_cast<std::int64_t>(std::min<std::uint64_t>(*days, INT64_MAX));
         return gateway::create_app_key(s, k);
       }},
  };
  // integrations copies the body out of the row, so the local table may go away when this function
  // returns.
  for (const auto& row : rows) ctx.add_command({row.name, Mode::Async, integrations(row.body)});

  // The service ensures the tables on its first sight of a database: here,
  // or later once onboarding opened it.
  ctx.add_startup_step({startup_order::kGatewaySchema, "gateway schema", false, [service](AppContext&) {
                          // A database that is not there yet is only logged, and the step still
                          // reports success, so onboarding can go on.
                          if (!service->db_at_startup())
                            CV_DEBUG("app_lib::gateway",
                                     "gateway: schema not ensured yet (no pool - database deferred to onboarding)");
                          return true;
                        }});
  ctx.add_startup_step({startup_order::kGatewayStart, "gateway start", false, [service](AppContext& c) {
                          AppContext* app = &c;
                          // Set before the launch below, so that work the service spawns while
                          // starting already has the application's runtime to run on.
                          service->set_spawner([app](std::function<void()> task) { app->runtime().post(std::move(task)); });
                          // The start ends quietly when the API is switched off in the configuration.
                          if (gateway::load_gateway_config(service->app_data_dir()).enabled) service->launch_if_enabled();
                          return true;
                        }, /*owner_only=*/true});
  // The captured shared_ptr keeps the service alive until this step has run, even if the managed
  // states have let go of it.
  ctx.add_exit_step({150, "gateway stop", [service](AppContext&) {
                       service->stop_runtime();
                       return true;
                     }});
}

}  // namespace corvane::app
