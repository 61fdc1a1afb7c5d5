#pragma once
// The JSON description of one gateway event for outside programs (webhook
// bodies and event-stream waits) and the HMAC-SHA-256 signature of a
// delivery. This is a wire format receivers verify: members, their order
// (ascending byte order at every level), the event id and the time form are
// produced byte for byte.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/event_bus.hpp"
#include "gateway/types.hpp"

namespace corvane::gateway::webhooks {

inline constexpr const char* kSchemaVersion = "corvane.gateway.event.v1";
inline constexpr const char* kSignatureHeader = "X-Corvane-Signature";
inline constexpr const char* kTimestampHeader = "X-Corvane-Timestamp";

// "job", "meeting", "subscription" or "unknown" from the text before the first ".".
std::string_view webhook_resource_kind(std::string_view event);
// The 18 event names a subscription may list, in catalogue order.
const std::vector<std::string>& subscribable_events();
// Read for those names; nothing for any other text.
std::optional<Scope> event_required_scope(std::string_view event);

// Whole seconds since the epoch (trimmed, optional sign) as
// YYYY-MM-DDTHH:MM:SS+00:00; any other text unchanged.
std::string envelope_time(std::string_view occurred_at);
// SHA-256 of "schema|event|id|occurred_at|sequence", first 16 bytes as 8-4-4-4-12 hex.
std::string envelope_event_id(const GatewayEvent& event, std::string_view occurred_at);

// The envelope; keys sorted (nlohmann::json keeps them in byte order).
nlohmann::json build_webhook_payload(const GatewayEvent& event, const std::optional<std::string>& delivery_id);
// Compact UTF-8 JSON with raw non-ASCII text.
std::string serialize_envelope(const nlohmann::json& envelope);
// HMAC-SHA-256 of "timestamp.body" under the key bytes, 64 lower-case hex digits.
std::string sign_webhook_payload(std::string_view key, std::string_view timestamp, std::string_view body);

}  // namespace corvane::gateway::webhooks
