#pragma once
// The gateway's HTTP surface: the route table (areas add rows through
// providers), the public routes and the router-wide layers.
#include <functional>
#include <memory>
#include <vector>

#include "gateway/router.hpp"
#include "gateway/state.hpp"

namespace corvane::gateway {

// A table row with its place in the table (rows are registered in ascending order).
struct OrderedRoute {
  int order = 0;
  RouteSpec spec;
};
using RouteProvider = std::function<std::vector<OrderedRoute>(const std::shared_ptr<GatewayState>&)>;
// Areas that serve table routes register a provider once at start.
void register_route_provider(RouteProvider provider);

inline constexpr const char* kServerVersion = "1.11.2";

// Builds the router: the public routes, then the route table
// (gateway/routes/table.hpp) and every provider's rows in table order, with
// authentication, audit and scope layers bound to the state. The state keeps
// a weak reference to it for the API description.
std::shared_ptr<Router> build_gateway_router(const std::shared_ptr<GatewayState>& state,
                                             const std::vector<OrderedRoute>& extra_rows = {});
// The outermost layers: outcome tap, API switch, hardening, then the router.
Handler make_gateway_handler(std::shared_ptr<GatewayState> state, std::shared_ptr<Router> router);

}  // namespace corvane::gateway
