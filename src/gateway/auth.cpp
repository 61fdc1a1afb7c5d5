#include "gateway/auth.hpp"

#include "core/log.hpp"
#include "gateway/audit.hpp"
#include "gateway/error.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/state.hpp"
#include "gateway/token_store.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::auth";
}

std::optional<std::string> bearer_token_from_header(const Headers& headers) {
  auto v = headers.get("authorization");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == 9 || (c >= 32 && c <= 126))) return std::nullopt;
  if (v->size() < 7 || v->compare(0, 7, "Bearer ") != 0) return std::nullopt;
  return v->substr(7);
}

WaitCredential wait_credential(std::shared_ptr<GatewayState> state, const Headers& headers) {
  WaitCredential c;
  const std::uint64_t live = live_runtime_generation();
  c.gateway_was_running = runtime_flags().gateway_running.load() && live != 0;
  c.runtime_generation = live;
  if (auto token = bearer_token_from_header(headers)) c.bearer.emplace(std::move(*token), state);
  c.state = std::move(state);
  return c;
}

std::vector<Scope> parse_scopes(const std::vector<std::string>& texts) {
  std::vector<Scope> out;
  for (const auto& t : texts)
    if (auto s = parse_scope(t)) out.push_back(*s);
  return out;
}

std::string disabled_consumer_message(std::string_view kind_text) {
  if (kind_text == "first_party") return "Allow the Corvane CLI on this computer: turn it on in Settings > Integrations.";
  return "This connection is turned off. Turn it on in Settings > Integrations.";
}

bool is_local_peer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  const IpAddress& ip = peer->ip;
  if (!ip.v6) return ip.bytes[0] == 127;
  if (ip.is_v4_mapped()) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

std::optional<HttpResponse> authenticate_request(GatewayDb& db, HttpRequest& req) {
  std::string method = req.method;
  std::string path = req.path.empty() ? "/" : req.path;
  auto reject = [&](GatewayError e) -> std::optional<HttpResponse> {
    record_unauthorized_attempt(db, method, path);
    return e.into_response();
  };
  auto token = bearer_token_from_header(req.headers);
  if (!token) return reject(GatewayError::unauthorized());
  auto valid = validate_token(db, *token);
  if (!valid) return reject(GatewayError::unauthorized());
  auto scopes = parse_scopes(valid->scopes);
  auto row = db.query_one(
      "SELECT t.reach AS reach, c.kind AS kind, c.enabled AS enabled, c.revoked_at AS revoked_at FROM gateway_tokens "
      "t LEFT JOIN gateway_consumers c ON c.id = t.consumer_id WHERE t.id = ?",
      {valid->id});
  if (!row.ok() || !*row.value) {
    CV_WARN(kLog, "gateway auth: consumer-state query failed for token id {}: {}", valid->id,
            row.ok() ? std::string("no row") : row.error);
    return reject(GatewayError::unauthorized());
  }
  const DbRow& r = **row.value;
  Reach reach = r.text("reach") == std::optional<std::string>("network") ? Reach::Network : Reach::Computer;
  if (r.is_null("kind")) return reject(GatewayError::unauthorized());
  std::string kind = r.text("kind").value_or("");
  if (!r.is_null("revoked_at")) return reject(GatewayError::unauthorized());
  if (r.integer("enabled") != 1) return reject(GatewayError::consumer_disabled(disabled_consumer_message(kind)));
  req.auth = AuthContext{valid->id, std::move(scopes), reach, parse_consumer_kind(kind)};
  return std::nullopt;
}

std::optional<HttpResponse> require_scope(const HttpRequest& req, Scope required) {
  if (!req.auth) return HttpResponse::text(500, "Missing request extension: the caller's authentication context");
  const auto& scopes = req.auth->scopes;
  bool ok = false;
  if (required == Scope::Read) {
    for (auto s : scopes)
      if (s != Scope::Delete) ok = true;
  } else {
    for (auto s : scopes)
      if (s == required) ok = true;
  }
  if (!ok) return GatewayError::insufficient_scope().into_response();
  if (!is_local_peer(req.peer) && req.auth->reach != Reach::Network) return GatewayError::forbidden().into_response();
  return std::nullopt;
}

}  // namespace corvane::gateway
