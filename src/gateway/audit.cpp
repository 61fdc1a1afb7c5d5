/*
 * Decides which gateway requests are logged, redacts their paths, and writes and reads the audit
 * rows. A finished request goes through audit_record_for, then record_audit_entry, which inserts
 * the row in one transaction and prunes old rows in a second. Refused credentials take a shorter
 * way with a fixed 401 and no token. Database failures on these paths are logged and not passed to
 * the caller.
 */
#include "gateway/audit.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::audit";

// Keeps empty pieces, so joining the result with "/" restores the input. "/v1/search" gives "",
// "v1", "search", and an empty path gives one empty piece.
std::vector<std::string> split_slash(std::string_view p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = p.find('/', start);
    out.emplace_back(p.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}
}  // namespace

// Works piece by piece, so the shape of the path survives: "/v1/meetings/my notes/export" becomes
// "/v1/meetings/<redacted>/export".
std::string redact_audit_path(std::string_view path) {
  auto parts = split_slash(path);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += contains_unicode_space(parts[i]) ? "<redacted>" : parts[i];
  }
  return out;
}

AuditedRead audited_read_resource(std::string_view p) {
  if (p == "/v1/search") return {true, std::nullopt};
  auto parts = split_slash(p);
  // The leading slash yields an empty first piece, hence five pieces for "/v1/meetings/m1/export",
  // with the id m1 at index 3. A trailing slash makes six and the read is not audited.
  if (parts.size() == 5 && parts[0].empty() && parts[1] == "v1" && parts[2] == "meetings" &&
      (parts[4] == "export" || parts[4] == "summary" || parts[4] == "transcript"))
    return {true, parts[3]};
  return {};
}

AuditRecord audit_record(const std::string& operation, const std::optional<std::string>& token_id,
                         const std::optional<std::string>& resource_id, int status) {
  return AuditRecord{operation, token_id, resource_id, status, rfc3339_now()};
}

AuditRecord unauthorized_attempt_record(const std::string& method, const std::string& path) {
  return audit_record(method + " " + redact_audit_path(path), std::nullopt, std::nullopt, 401);
}

// Requests other than GET are always recorded, but without a resource id. The path is redacted
// before it is classified, so the resource id taken from it is redacted as well.
std::optional<AuditRecord> audit_record_for(const HttpRequest& req, const HttpResponse& resp) {
  std::string path = redact_audit_path(req.path.empty() ? "/" : req.path);
  std::optional<std::string> resource;
  if (req.method == "GET") {
    auto a = audited_read_resource(path);
    if (!a.audited) return std::nullopt;
    resource = a.resource_id;
  }
  std::optional<std::string> token;
  if (req.auth) token = req.auth->token_id;
  return audit_record(req.method + " " + path, token, resource, resp.status);
}

// The token's client name (NULL without one); none when it could not be read.
static std::optional<DbValue> read_client_name(DbTx& tx, const std::string& token_id) {
  auto rows = tx.query("SELECT client_name FROM gateway_tokens WHERE id = ?", {token_id});
  if (!rows.ok()) return std::nullopt;
  // An unknown token and a token without a name both end as NULL. This is a successful read,
  // unlike the empty optional returned when the query fails.
  if (!rows->empty())
    if (auto n = rows->front().text("client_name")) return DbValue(*n);
  return DbValue(std::monostate{});
}

// The client name is copied into the row, so reading the log needs no lookup of the token.
Status insert_audit_record(DbTx& tx, const AuditRecord& r, ClientNames* names) {
  DbValue client = std::monostate{};
  if (r.token_id) {
    // Without a cache the iterator is only a placeholder; the test of names below keeps it from
    // being compared.
    auto known = names ? names->find(*r.token_id) : ClientNames::iterator{};
    if (names && known != names->end()) {
      client = known->second;
    } else if (auto read = read_client_name(tx, *r.token_id)) {
      // A failed lookup leaves the name NULL and still lets the row be written. It is not cached,
      // so the next record with this token tries again, whereas a NULL that was really read is
      // cached.
      client = *read;
      if (names) names->emplace(*r.token_id, client);
    }
  }
  auto ins = tx.exec(
      "INSERT INTO gateway_audit_log (id, timestamp, token_id, client_name, operation, resource_id, result)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {uuid_v4(), r.timestamp, r.token_id ? DbValue(*r.token_id) : DbValue(std::monostate{}), client, r.operation,
       r.resource_id ? DbValue(*r.resource_id) : DbValue(std::monostate{}), std::int64_t{r.status}});
  if (!ins.ok()) return Error::failed("failed to record entry for " + r.operation + ": " + ins.error().message);
  return ok_status();
}

// The limit counts back from the highest rowid: with 50010 as the highest, rows up to 10 go and 11
// to 50010 stay. Gaps in the numbering mean fewer rows are kept. In an empty table MAX is NULL,
// the comparison is not true and nothing is deleted.
Status prune_audit_log(DbTx& tx) {
  auto prune = tx.exec(
      "DELETE FROM gateway_audit_log WHERE rowid <= (SELECT MAX(rowid) FROM gateway_audit_log) - ?",
      {kAuditRetention});
  if (!prune.ok()) return Error::failed(prune.error().message);
  return ok_status();
}

// The operation is stored as given, so callers must redact the path beforehand.
void record_audit_entry(GatewayDb& db, const std::string& operation, const std::optional<std::string>& token_id,
                        const std::optional<std::string>& resource_id, int status) {
  const AuditRecord record = audit_record(operation, token_id, resource_id, status);
  Status st = db.transaction([&](DbTx& tx) { return insert_audit_record(tx, record); });
  if (!st.ok()) {
    CV_WARN(kLog, "gateway audit_layer: {}", st.error().message);
    return;
  }
  // A transaction of its own, so a failed prune cannot undo the row just inserted.
  st = db.transaction([](DbTx& tx) { return prune_audit_log(tx); });
  if (!st.ok()) CV_WARN(kLog, "gateway: audit log prune failed (non-fatal): {}", st.error().message);
}

void record_unauthorized_attempt(GatewayDb& db, const std::string& method, const std::string& path) {
  record_audit_entry(db, method + " " + redact_audit_path(path), std::nullopt, std::nullopt, 401);
}

void audit_request(GatewayDb& db, const HttpRequest& req, const HttpResponse& resp) {
  if (auto r = audit_record_for(req, resp)) record_audit_entry(db, r->operation, r->token_id, r->resource_id, r->status);
}

// A row lacking its id, timestamp, operation or result yields nothing; the other columns may be
// NULL.
std::optional<AuditEntry> AuditEntry::from_row(const DbRow& r) {
  auto id = r.text("id"), ts = r.text("timestamp"), op = r.text("operation");
  auto res = r.integer("result");
  if (!id || !ts || !op || !res) return std::nullopt;
  return AuditEntry{*id, *ts, *op, r.text("token_id"), r.text("client_name"), r.text("resource_id"), *res};
}

void to_json(nlohmann::ordered_json& j, const AuditEntry& e) {
  // Writes null for a missing value, so the key is present in every entry.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["tokenId"] = opt(e.token_id);
  j["clientName"] = opt(e.client_name);
  j["operation"] = e.operation;
  j["resourceId"] = opt(e.resource_id);
  j["result"] = e.result;
}

// Consumer, actor and cause may be missing; without id, timestamp or event there is no result.
std::optional<DoorEvent> DoorEvent::from_row(const DbRow& r) {
  auto id = r.text("id"), ts = r.text("timestamp"), ev = r.text("event");
  if (!id || !ts || !ev) return std::nullopt;
  return DoorEvent{*id, *ts, *ev, r.text("consumer_id"), r.text("actor"), r.text("cause")};
}

}  // namespace corvane::gateway
