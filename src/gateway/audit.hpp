#pragma once
// The audit log: what clients did, with the credential and the status.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <unordered_map>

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

// One row of the audit log, before it is written.
struct AuditRecord {
  std::string operation;
  std::optional<std::string> token_id;
  std::optional<std::string> resource_id;
  int status = 0;
  std::string timestamp;  // when the request was answered (RFC 3339)
};
AuditRecord audit_record(const std::string& operation, const std::optional<std::string>& token_id,
                         const std::optional<std::string>& resource_id, int status);
// The row of a refused credential: "<method> <redacted path>", status 401.
AuditRecord unauthorized_attempt_record(const std::string& method, const std::string& path);
// The audit layer's row for a finished request; nothing for unaudited reads.
std::optional<AuditRecord> audit_record_for(const HttpRequest& req, const HttpResponse& resp);
// The client names of tokens read in one transaction, by token id.
using ClientNames = std::unordered_map<std::string, DbValue>;
// Inserts the row (the client name looked up by its token, once per
// transaction with `names`); then, once per batch, prune_audit_log keeps the
// newest kAuditRetention rows.
Status insert_audit_record(DbTx& tx, const AuditRecord& record, ClientNames* names = nullptr);
Status prune_audit_log(DbTx& tx);

// Written at once (blocking); failures are logged.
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
