#pragma once
// Subscription rows and the delivery log (webhook_deliveries): reading a
// token's subscriptions, the owner check of the per-subscription routes, and
// the log's insertion with pruning (7 days, 10,000 rows) and final update.
// Blocking database calls: run them off the server's I/O threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/db.hpp"
#include "gateway/error.hpp"

namespace corvane::gateway::webhooks {

inline constexpr const char* kStoreLog = "app_lib::gateway::webhooks::store";
inline constexpr std::chrono::seconds kDeliveryLogMaxAge{604800};
inline constexpr std::int64_t kDeliveryLogMaxRows = 10000;

struct WebhookSubscription {
  std::string id;
  std::string owner_token_id;
  std::string url;
  std::vector<std::string> events;
  std::string delivery_mode;
  std::string hmac_secret;
};

struct SubscriptionRow {
  std::string id;
  std::string url;
  std::vector<std::string> events;
  std::string delivery_mode;
  std::string created_at;
};

// Newest first.
Result<std::vector<SubscriptionRow>> list_subscriptions_for_token(GatewayDb& db, const std::string& token_id);
// Every owner's subscriptions, newest first.
Result<std::vector<SubscriptionRow>> list_all_subscriptions(GatewayDb& db);
// 404 for an unknown id, 403 for another token's subscription, 500 on failure.
[[nodiscard]] Result<WebhookSubscription, GatewayError> load_owned_subscription(GatewayDb& db, const std::string& id,
                                                                                const std::string& token_id);

// Inserts a "pending" row and prunes the log; answers the new delivery id.
// Pruning failures are logged, not returned.
Result<std::string> insert_pending_delivery(GatewayDb& db, const std::string& webhook_id, const std::string& event);
Status finalize_delivery(GatewayDb& db, const std::string& delivery_id, const std::string& status,
                         std::int64_t attempts, std::optional<long> response_status);

}  // namespace corvane::gateway::webhooks
