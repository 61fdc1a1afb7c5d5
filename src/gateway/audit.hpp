#pragma once
// The audit log: what clients did, with the credential and the status.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "gateway/db.hpp"
#include "gateway/http.hpp"

namespace corvane::gateway {

inline constexpr std::int64_t kAuditRetention = 50000;

// Pieces of the path that contain white space become "<redacted>".
std::string redact_audit_path(std::string_view path);

struct AuditedRead {
  bool audited = false;
  std::optional<std::string> resource_id;
};
// GET classification: /v1/search, and /v1/meetings/{id}/{export|summary|transcript}.
AuditedRead audited_read_resource(std::string_view redacted_path);

void record_audit_entry(GatewayDb& db, const std::string& operation, const std::optional<std::string>& token_id,
                        const std::optional<std::string>& resource_id, int status);
void record_unauthorized_attempt(GatewayDb& db, const std::string& method, const std::string& path);
// The audit layer: records the request with its final status when audited.
void audit_request(GatewayDb& db, const HttpRequest& req, const HttpResponse& resp);

struct AuditEntry {
  std::string id, timestamp, operation;
  std::optional<std::string> token_id, client_name, resource_id;
  std::int64_t result = 0;
  static std::optional<AuditEntry> from_row(const DbRow& row);
};
// UI form: id, timestamp, tokenId, clientName, operation, resourceId, result.
void to_json(nlohmann::ordered_json& j, const AuditEntry& e);

struct DoorEvent {
  std::string id, timestamp, event;
  std::optional<std::string> consumer_id, actor, cause;
  static std::optional<DoorEvent> from_row(const DbRow& row);
};

}  // namespace corvane::gateway
