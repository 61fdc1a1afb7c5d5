#pragma once
// The user's consent per consumer and outgoing destination of webhooks.
#include <optional>
#include <string>
#include <utility>

#include "gateway/db.hpp"

namespace corvane::gateway {

enum class EgressConsentState { Pending, Allowed, Denied };
std::string_view egress_state_name(EgressConsentState s);  // "pending", "allowed", "denied"

// scheme://host:port of a URL (default ports filled in); nothing without a host.
std::optional<std::string> webhook_target_host(std::string_view url);

struct SubscriptionEgress {
  std::optional<std::string> status;
  EgressConsentState state = EgressConsentState::Pending;
};
// Nothing for an unknown subscription; the error of the subscription query.
Result<std::optional<SubscriptionEgress>> subscription_egress_state(GatewayDb& db, const std::string& subscription_id);
// Records a decision ("allowed"/"denied") or a request ("pending", kept when decided).
Status set_egress_consent(GatewayDb& db, const std::string& consumer_id, const std::string& host,
                          const std::string& state);
Status request_egress_consent(GatewayDb& db, const std::string& consumer_id, const std::string& host);

}  // namespace corvane::gateway
