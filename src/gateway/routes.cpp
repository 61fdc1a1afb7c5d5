#include "gateway/routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "gateway/analytics.hpp"
#include "gateway/audit.hpp"
#include "gateway/auth.hpp"
#include "gateway/hardening.hpp"
#include "gateway/pairing.hpp"
#include "gateway/util.hpp"
#include "gateway/webhooks/routes.hpp"
#include "gateway/write_behind.hpp"

namespace corvane::gateway {

namespace {
std::mutex g_providers_mu;
std::vector<RouteProvider>& providers() {
  static std::vector<RouteProvider> p;
  return p;
}

HttpResponse health(const GatewayState& state) {
  const WebhookTotals totals = state.webhook_totals ? state.webhook_totals() : WebhookTotals{};
  nlohmann::ordered_json j;
  j["status"] = "ok";
  j["version"] = kServerVersion;
  nlohmann::ordered_json w;
  w["events_dropped"] = totals.events_dropped;
  w["deliveries_failed"] = totals.deliveries_failed;
  j["webhooks"] = w;
  return HttpResponse::json(j);
}
}  // namespace

void GatewayState::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
  if (events) events->emit(name, payload);
}

std::optional<std::filesystem::path> agent_imports_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  return *app_data_dir / "agent-imports";
}

void register_route_provider(RouteProvider provider) {
  std::lock_guard lk(g_providers_mu);
  providers().push_back(std::move(provider));
}

std::vector<OrderedRoute> core_routes(const std::shared_ptr<GatewayState>& state) {
  RouteSpec whoami;
  whoami.method = HttpMethod::GET;
  whoami.path = "/v1/whoami";
  whoami.scope = Scope::Read;
  whoami.response = ResponseKind::JsonType;
  whoami.response_text = "WhoamiResponse";
  whoami.read_only = true;
  whoami.idempotent = true;
  whoami.handler = [state](HttpRequest& req) -> HttpResponse {
    const AuthContext& auth = *req.auth;
    auto client = req.headers.get("x-corvane-client-version");
    if (client && is_visible_ascii_or_tab(*client) && *client != kServerVersion && state->on_client_version)
      state->on_client_version(*client, kServerVersion);
    nlohmann::ordered_json j;
    j["token_id"] = auth.token_id;
    auto scopes = nlohmann::ordered_json::array();
    for (auto s : auth.scopes) scopes.push_back(std::string(scope_name(s)));
    j["scopes"] = scopes;
    j["server_version"] = kServerVersion;
    return HttpResponse::json(j);
  };
  return {{1, std::move(whoami)}};
}

std::shared_ptr<Router> build_gateway_router(const std::shared_ptr<GatewayState>& state,
                                             const std::vector<OrderedRoute>& extra_rows) {
  auto router = std::make_shared<Router>();
  router->add_public(HttpMethod::GET, "/health", [state](HttpRequest&) { return health(*state); });
  router->add_public(HttpMethod::POST, "/v1/pair/request",
                     [state](HttpRequest& req) { return pair_request_route(*state, req); });
  router->add_public(HttpMethod::GET, "/v1/pair/:id",
                     [state](HttpRequest& req) { return pair_poll_route(*state, req); });
  std::vector<OrderedRoute> rows = core_routes(state);
  auto hooks = webhooks::webhook_routes(state);
  rows.insert(rows.end(), hooks.begin(), hooks.end());
  {
    std::lock_guard lk(g_providers_mu);
    for (const auto& p : providers()) {
      auto more = p(state);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  rows.insert(rows.end(), extra_rows.begin(), extra_rows.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  for (auto& r : rows) router->add_route(r.spec);
  std::weak_ptr<GatewayState> weak = state;
  RouterLayers layers;
  layers.authenticate = [state](HttpRequest& req) {
    return authenticate_request(*state->db, req, state->credentials.get(), state->writes.get());
  };
  layers.audit = [state](const HttpRequest& req, HttpResponse& resp) {
    if (!state->writes) return audit_request(*state->db, req, resp);
    if (auto record = audit_record_for(req, resp)) state->writes->audit(std::move(*record));
  };
  layers.require_scope = [](HttpRequest& req, Scope s) { return require_scope(req, s); };
  router->set_layers(std::move(layers));
  return router;
}

Handler make_gateway_handler(std::shared_ptr<GatewayState> state, std::shared_ptr<Router> router) {
  return [state, router](HttpRequest& req) -> HttpResponse {
    HttpResponse resp;
    if (auto off = api_switch(state->api_on())) {
      resp = std::move(*off);
    } else if (auto refused = harden_request(req, state->lan_enabled)) {
      resp = std::move(*refused);
    } else {
      resp = router->handle(req);
    }
    auto counters = state->counters;
    on_final(resp, [counters](HttpResponse& r) {
      counters->record(r);
      count_request_outcome(r.status, r.denial);
    });
    return resp;
  };
}

}  // namespace corvane::gateway
