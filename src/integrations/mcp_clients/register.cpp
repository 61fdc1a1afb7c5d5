// The MCP client integration's UI commands, its start-up refresh and the
// host interface's MCP client operations.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "analytics/analytics.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "gateway/service.hpp"
#include "integrations/mcp_clients/wiring.hpp"

namespace corvane::integrations::mcp_clients {

// Copies of the context outlive this call inside the host operations, so `ctx` itself must outlive
// them: the database callback keeps a plain pointer to it.
McpContext mcp_context(app::AppContext& ctx) {
  McpContext m;
  m.app_data_dir = ctx.app_data_dir();
  app::AppContext* app = &ctx;
  // The service is looked up at each call and not captured, so a context may be built before the
  // service is registered. While there is none the callback gives null, which install, grant
  // look-up and uninstall report as "app state is not available".
  m.db = [app]() -> std::shared_ptr<gateway::GatewayDb> {
    auto service = app->states().get<gateway::GatewayService>();
    return service ? service->db() : nullptr;
  };
  auto events = ctx.events_ptr();
  // Holds its own copy of the events pointer; when there are no events, the notification is
  // dropped silently.
  m.emit_ui_event = [events](const std::string& name, const nlohmann::ordered_json& payload) {
    if (events) events->emit(name, payload);
  };
  m.usage_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
    analytics::track_event_background(name, analytics::Properties(props.begin(), props.end()));
  };
  return m;
}

// Every operation captures its own copy of one context, so the returned object does not depend on
// this function's locals. Failures keep their message but all become internal gateway errors, so a
// caller cannot tell an unknown client from a failed write by the kind of error.
gateway::McpClientOperations mcp_host_operations(app::AppContext& ctx) {
  using gateway::GatewayError;
  using gateway::HostResult;
  using gateway::HostStatus;
  const McpContext m = mcp_context(ctx);
  gateway::McpClientOperations ops;
  ops.detect = [m]() -> HostResult<std::vector<gateway::DetectedMcpClient>> {
    auto found = mcp_detect(m);
    if (!found) return GatewayError::internal(found.error().message);
    return std::move(found).value();
  };
  ops.grant = [m](const std::string& client, std::uint32_t options) -> HostStatus {
    // The bits are unpacked here and the install is the same one the UI command runs. Options 5,
    // for example, is 1 + 4: read and write.
    if (auto done = install_mcp_client(m, client, grant_from_bits(options)); !done)
      return GatewayError::internal(done.error().message);
    return Unit{};
  };
  ops.token_status = [m](const std::string& client) -> HostResult<std::optional<gateway::McpScope>> {
    auto grant = mcp_client_grant(m, client);
    if (!grant) return GatewayError::internal(grant.error().message);
    // An empty optional is a successful answer: no usable token was found for this client. Only an
    // unknown client, a missing database or an unresolved token path is a failure.
    return *grant;
  };
  ops.uninstall = [m](const std::string& client) -> HostStatus {
    if (auto done = mcp_uninstall(m, client); !done) return GatewayError::internal(done.error().message);
    return Unit{};
  };
  // Has no result to pass on: the refresh logs its own failures and goes on to the next client.
  ops.refresh = [m] { mcp_refresh_clients(m); };
  return ops;
}

}  // namespace corvane::integrations::mcp_clients

namespace corvane::app {

namespace mcp = corvane::integrations::mcp_clients;

namespace {

nlohmann::ordered_json grant_json(const mcp::McpGrant& g) {
  // The braces become a JSON object only because each element is a pair that starts with a string;
  // an element of another shape would turn the whole value into an array. The names match those
  // grant_from_json reads, so a grant survives the round trip.
  return {{"read", g.read}, {"record", g.record}, {"write", g.write}, {"delete", g.del}};
}

// Every key is present in each record; a client without a token file carries an explicit null
// under "token_file".
nlohmann::ordered_json detection_json(const gateway::DetectedMcpClient& c) {
  return {{"id", c.id},
          {"name", c.name},
          {"installed", c.installed},
          {"entry_present", c.entry_present},
          {"token_file", c.token_file ? nlohmann::ordered_json(*c.token_file) : nlohmann::ordered_json(nullptr)},
          {"supported", c.supported}};
}

}  // namespace

void register_mcp_clients(AppContext& ctx) {
  // The gateway's host bridge reaches this area only through the registry.
  ctx.states().manage(std::make_shared<gateway::McpClientOperations>(mcp::mcp_host_operations(ctx)));
  ctx.add_command({"mcp_detect_clients", Mode::Async, [](Request& r) {
                     // Commands build a fresh context per request. The list is empty, not a
                     // failure, while the gateway is disabled in its configuration.
                     auto found = mcp::mcp_detect(mcp::mcp_context(r.ctx()));
                     if (!found) return Outcome::failure(found.error().message);
                     nlohmann::ordered_json list = nlohmann::ordered_json::array();
                     for (const auto& c : *found) list.push_back(detection_json(c));
                     return Outcome::success(list);
                   }});
  ctx.add_command({"mcp_install", Mode::Async, [](Request& r) {
                     const auto client = r.arg<std::string>("clientId");
                     mcp::McpGrant grant;
                     // grant_from_json reports a wrong shape by throwing, unlike the Result-based
                     // calls around it. A grant of {"write": "yes"} ends in the message: invalid
                     // args `grant` for command `mcp_install`: invalid type for `write`, expected
                     // a boolean.
                     try {
                       grant = mcp::grant_from_json(r.arg<nlohmann::ordered_json>("grant"));
                     } catch (const std::invalid_argument& e) {
                       return Outcome::failure("invalid args `grant` for command `mcp_install`: " + std::string(e.what()));
                     }
                     if (auto done = mcp::install_mcp_client(mcp::mcp_context(r.ctx()), client, grant); !done)
                       return Outcome::failure(done.error().message);
                     return Outcome::success(nullptr);
                   }});
  ctx.add_command({"mcp_client_grant", Mode::Async, [](Request& r) {
                     auto grant = mcp::mcp_client_grant(mcp::mcp_context(r.ctx()), r.arg<std::string>("clientId"));
                     if (!grant) return Outcome::failure(grant.error().message);
                     // Null tells the UI that the client has no usable token; an object is
                     // returned even when read is its only right.
                     return Outcome::success(*grant ? grant_json(**grant) : nlohmann::ordered_json(nullptr));
                   }});
  ctx.add_command({"mcp_uninstall", Mode::Async, [](Request& r) {
                     // A failure may follow a partial success, such as access revoked while the
                     // configuration entry stayed, so the message has to reach the user unchanged.
                     if (auto done = mcp::mcp_uninstall(mcp::mcp_context(r.ctx()), r.arg<std::string>("clientId")); !done)
                       return Outcome::failure(done.error().message);
                     return Outcome::success(nullptr);
                   }});
  // Existing client entries follow a moved program or a changed port.
  ctx.add_startup_step({startup_order::kMcpRefresh, "mcp client refresh", false, [](AppContext& c) {
                          // The step reports success whatever the refresh achieved, so a client
                          // file that cannot be updated does not count as a failed start-up step.
                          mcp::mcp_refresh_clients(mcp::mcp_context(c));
                          return true;
                        }, /*owner_only=*/true});
}

}  // namespace corvane::app
