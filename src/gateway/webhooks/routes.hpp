#pragma once
// The webhook rows of the route table: create, list, read, delete, the
// delivery log of one subscription, and the test delivery. Every row needs
// only the read scope; ownership, the webhooks door and the user's consent
// for the destination are checked inside the handlers.
#include <memory>
#include <vector>

#include "gateway/routes.hpp"

namespace corvane::gateway::webhooks {

inline constexpr int kWebhookRouteOrder = 34;  // rows 34..39 of the table
inline constexpr int kMaxSubscriptionsPerToken = 50;
inline constexpr int kDeliveriesShown = 100;

std::vector<OrderedRoute> webhook_routes(const std::shared_ptr<GatewayState>& state);

}  // namespace corvane::gateway::webhooks
