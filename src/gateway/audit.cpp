#include "gateway/audit.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::audit";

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
  if (parts.size() == 5 && parts[0].empty() && parts[1] == "v1" && parts[2] == "meetings" &&
      (parts[4] == "export" || parts[4] == "summary" || parts[4] == "transcript"))
    return {true, parts[3]};
  return {};
}

void record_audit_entry(GatewayDb& db, const std::string& operation, const std::optional<std::string>& token_id,
                        const std::optional<std::string>& resource_id, int status) {
  DbValue client = std::monostate{};
  if (token_id) {
    auto row = db.query_one("SELECT client_name FROM gateway_tokens WHERE id = ?", {*token_id});
    if (row.ok() && *row.value) {
      if (auto n = (*row.value)->text("client_name")) client = *n;
    }
  }
  auto ins = db.exec(
      "INSERT INTO gateway_audit_log (id, timestamp, token_id, client_name, operation, resource_id, result)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {uuid_v4(), rfc3339_now(), token_id ? DbValue(*token_id) : DbValue(std::monostate{}), client, operation,
       resource_id ? DbValue(*resource_id) : DbValue(std::monostate{}), std::int64_t{status}});
  if (!ins.ok()) {
    CV_WARN(kLog, "gateway audit_layer: failed to record entry for {}: {}", operation, ins.error);
    return;
  }
  auto prune = db.exec(
      "DELETE FROM gateway_audit_log WHERE rowid <= (SELECT MAX(rowid) FROM gateway_audit_log) - ?",
      {kAuditRetention});
  if (!prune.ok()) CV_WARN(kLog, "gateway: audit log prune failed (non-fatal): {}", prune.error);
}

void record_unauthorized_attempt(GatewayDb& db, const std::string& method, const std::string& path) {
  record_audit_entry(db, method + " " + redact_audit_path(path), std::nullopt, std::nullopt, 401);
}

void audit_request(GatewayDb& db, const HttpRequest& req, const HttpResponse& resp) {
  std::string path = redact_audit_path(req.path.empty() ? "/" : req.path);
  std::optional<std::string> resource;
  if (req.method == "GET") {
    auto a = audited_read_resource(path);
    if (!a.audited) return;
    resource = a.resource_id;
  }
  std::optional<std::string> token;
  if (req.auth) token = req.auth->token_id;
  record_audit_entry(db, req.method + " " + path, token, resource, resp.status);
}

std::optional<AuditEntry> AuditEntry::from_row(const DbRow& r) {
  auto id = r.text("id"), ts = r.text("timestamp"), op = r.text("operation");
  auto res = r.integer("result");
  if (!id || !ts || !op || !res) return std::nullopt;
  return AuditEntry{*id, *ts, *op, r.text("token_id"), r.text("client_name"), r.text("resource_id"), *res};
}

void to_json(nlohmann::ordered_json& j, const AuditEntry& e) {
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

std::optional<DoorEvent> DoorEvent::from_row(const DbRow& r) {
  auto id = r.text("id"), ts = r.text("timestamp"), ev = r.text("event");
  if (!id || !ts || !ev) return std::nullopt;
  return DoorEvent{*id, *ts, *ev, r.text("consumer_id"), r.text("actor"), r.text("cause")};
}

}  // namespace corvane::gateway
