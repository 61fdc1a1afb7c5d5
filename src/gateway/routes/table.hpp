#pragma once
// The gateway's route table: the 40 authenticated routes in their fixed
// order (the order of registration), and the three routes that answer
// without a credential (health and the two pairing routes). The router and
// the API description both read these rows: what is served is what is
// described.
#include <memory>
#include <vector>

#include "gateway/router.hpp"

namespace corvane::gateway {
struct GatewayState;
}

namespace corvane::gateway::routes {

inline constexpr std::size_t kRouteTableSize = 40;

// Every row's handler answers for `state` (the run's shared state).
std::vector<RouteSpec> route_table(const std::shared_ptr<GatewayState>& state);
std::vector<RouteSpec> public_routes(const std::shared_ptr<GatewayState>& state);

}  // namespace corvane::gateway::routes
