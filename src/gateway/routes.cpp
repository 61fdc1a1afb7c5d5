/*
 * Assembles the gateway's router from its route rows and wraps it into the handler that serves
 * requests. The rows come from the built-in table, registered providers and the caller, merged by
 * order number. The layers and the handler share one GatewayState and read it at each request.
 * Each answer, refused or served, ends in the same counting step.
 */
#include "gateway/routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "gateway/analytics.hpp"
#include "gateway/audit.hpp"
#include "gateway/auth.hpp"
#include "gateway/hardening.hpp"
#include "gateway/routes/table.hpp"
#include "gateway/routes/waits.hpp"
#include "gateway/util.hpp"
#include "gateway/write_behind.hpp"

namespace corvane::gateway {

namespace {
std::mutex g_providers_mu;
// Built on first use, so a provider can register during static initialisation. Access needs
// g_providers_mu.
std::vector<RouteProvider>& providers() {
  static std::vector<RouteProvider> p;
  return p;
}

}  // namespace

void GatewayState::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
  if (events) events->emit(name, payload);
}

std::optional<std::filesystem::path> agent_imports_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  return *app_data_dir / "agent-imports";
}

// Affects only routers built afterwards.
void register_route_provider(RouteProvider provider) {
  std::lock_guard lk(g_providers_mu);
  providers().push_back(std::move(provider));
}

std::shared_ptr<Router> build_gateway_router(const std::shared_ptr<GatewayState>& state,
                                             const std::vector<OrderedRoute>& extra_rows) {
  auto router = std::make_shared<Router>();
  for (auto& spec : routes::public_routes(state)) router->add_public(std::move(spec));
  std::vector<OrderedRoute> rows;
  int order = 0;
  // Built-in rows are numbered 0, 1, 2 and so on, which gives the other rows positions to aim at.
  for (auto& spec : routes::route_table(state)) rows.push_back({order++, std::move(spec)});
  {
    // Held while the providers run, so a provider must not register another one: the mutex is not
    // recursive.
    std::lock_guard lk(g_providers_mu);
    for (const auto& p : providers()) {
      auto more = p(state);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  rows.insert(rows.end(), extra_rows.begin(), extra_rows.end());
  // Stable, so on equal numbers a built-in row precedes a provider's, and that one precedes an
  // extra row.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  for (auto& r : rows) router->add_route(r.spec);
  std::weak_ptr<GatewayState> weak = state;
  RouterLayers layers;
  layers.authenticate = [state](HttpRequest& req) {
    return authenticate_request(*state->db, req, state->credentials.get(), state->writes.get());
  };
  layers.audit = [state](const HttpRequest& req, HttpResponse& resp) {
    // Without a write-behind queue the audit is done within the call; otherwise a record, if there
    // is one, is handed over.
    if (!state->writes) return audit_request(*state->db, req, resp);
    if (auto record = audit_record_for(req, resp)) state->writes->audit(std::move(*record));
  };
  layers.require_scope = [](HttpRequest& req, Scope s) { return require_scope(req, s); };
  router->set_layers(std::move(layers));
  state->router = router;
  // A coordinator already set is kept.
  if (!state->waits) state->waits = std::make_shared<routes::WaitCoordinator>();
  return router;
}

Handler make_gateway_handler(std::shared_ptr<GatewayState> state, std::shared_ptr<Router> router) {
  return [state, router](HttpRequest& req) -> HttpResponse {
    HttpResponse resp;
    // The switch comes first, then hardening; the router sees only what passed both.
    if (auto off = api_switch(state->api_on())) {
      resp = std::move(*off);
    } else if (auto refused = harden_request(req, state->lan_enabled)) {
      resp = std::move(*refused);
    } else {
      resp = router->handle(req);
    }
    auto counters = state->counters;
    // Runs once the answer is final, so a deferred one is counted with its real status.
    on_final(resp, [counters, counted = state->request_counted](HttpResponse& r) {
      counters->record(r);
      count_request_outcome(r.status, r.denial);
      if (counted) counted();
    });
    return resp;
  };
}

}  // namespace corvane::gateway
