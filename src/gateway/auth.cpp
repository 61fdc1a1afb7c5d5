/*
 * Turns a bearer token into an AuthContext on the request, then tests that context against what a
 * route asks for. authenticate_request hashes the token, finds the credential in the cache or the
 * database, checks the token and then its consumer, and fills req.auth. require_scope reads
 * req.auth, so it has to run afterwards and answers an internal error when the context is absent.
 * In both, an empty result means the request may go on and a response means it stops there.
 */
#include "gateway/auth.hpp"

#include "core/log.hpp"
#include "gateway/audit.hpp"
#include "gateway/error.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/state.hpp"
#include "gateway/token_store.hpp"
#include "gateway/util.hpp"
#include "gateway/write_behind.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::auth";
}

std::optional<std::string> bearer_token_from_header(const Headers& headers) {
  auto v = headers.get("authorization");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == 9 || (c >= 32 && c <= 126))) return std::nullopt;
  // The prefix match is case-sensitive. A value of just "Bearer " gives an empty token, which is
  // hashed and looked up like another, and a second space after the prefix stays part of the
  // token.
  if (v->size() < 7 || v->compare(0, 7, "Bearer ") != 0) return std::nullopt;
  return v->substr(7);
}

// Texts that parse_scope does not know are dropped without an error, so a token with nothing but
// unknown scopes ends with an empty list and fails require_scope.
std::vector<Scope> parse_scopes(const std::vector<std::string>& texts) {
  std::vector<Scope> out;
  for (const auto& t : texts)
    if (auto s = parse_scope(t)) out.push_back(*s);
  return out;
}

std::string disabled_consumer_message(std::string_view kind_text) {
  if (kind_text == consumer_kind_name(ConsumerKind::FirstParty))
    return std::string(kBuiltInKeyName) + " is switched off on this computer. Turn it on in Settings > Integrations.";
  return "This connection is turned off. Turn it on in Settings > Integrations.";
}

bool is_local_peer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  const IpAddress& ip = peer->ip;
  if (!ip.v6) return ip.bytes[0] == 127;
  // Has to come before the loop: a mapped address has non-zero bytes at 10 and 11, which the ::1
  // test would refuse. Its IPv4 part starts at byte 12.
  if (ip.is_v4_mapped()) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

std::optional<HttpResponse> authenticate_request(GatewayDb& db, HttpRequest& req, CredentialCache* cache,
                                                 WriteBehind* writes) {
  std::string method = req.method;
  std::string path = req.path.empty() ? "/" : req.path;
  // Refusals go through here so that the attempt is audited, queued or written directly, before
  // the answer is built.
  auto reject = [&](GatewayError e) -> std::optional<HttpResponse> {
    if (writes)
      writes->audit(unauthorized_attempt_record(method, path));
    else
      record_unauthorized_attempt(db, method, path);
    return e.into_response();
  };
  auto token = bearer_token_from_header(req.headers);
  if (!token) return reject(GatewayError::unauthorized());
  const std::string hash = hash_token(*token);
  std::optional<StoredCredential> cred;
  if (cache) cred = cache->get(hash);
  if (!cred) {
    // Taken before the read. If a credential changes while load_credential runs, put sees another
    // epoch and does not keep the row.
    const std::uint64_t epoch = credentials_epoch();
    auto loaded = load_credential(db, hash);
    if (!loaded.ok()) {
      CV_WARN(kLog, "gateway token_store::validate query failed: {}", loaded.error().message);
      return reject(GatewayError::unauthorized());
    }
    // Unknown hashes are not cached, so a repeated bad token reads the database again.
    if (!*loaded) return reject(GatewayError::unauthorized());
    cred = std::move(**loaded);
    if (cache) cache->put(*cred, epoch);
  }
  // The row was found by its hash; compare once more without an early exit.
  if (!constant_time_equal(cred->token_hash, hash)) return reject(GatewayError::unauthorized());
  // Runs on cached rows too, with the current time, so a token can expire between two database
  // reads.
  if (!token_usable(*cred, now_utc())) return reject(GatewayError::unauthorized());
  // Every use of a valid token is recorded, whatever its consumer's state.
  if (writes) {
    writes->token_used(cred->token_id);
  } else if (auto st = record_token_use(db, cred->token_id, rfc3339_now()); !st.ok()) {
    CV_WARN(kLog, "gateway token_store::validate failed to bump last_used_at: {}", st.error().message);
  }
  if (!cred->has_consumer || cred->consumer_revoked) return reject(GatewayError::unauthorized());
  // Tested after revocation: a revoked consumer gets the plain unauthorized answer, a disabled one
  // a message on how to turn it on.
  if (!cred->consumer_enabled)
    return reject(GatewayError::consumer_disabled(disabled_consumer_message(cred->consumer_kind)));
  // Text other than "network" falls back to the narrower reach.
  Reach reach = cred->reach == "network" ? Reach::Network : Reach::Computer;
  req.auth = AuthContext{cred->token_id, parse_scopes(cred->scopes), reach, parse_consumer_kind(cred->consumer_kind),
                         cred->meeting_scope_mode,
                         cred->name ? std::optional(consumer_display_name(cred->consumer_kind, *cred->name))
                                    : std::nullopt,
                         cred->expires_at};
  return std::nullopt;
}

std::optional<HttpResponse> require_scope(const HttpRequest& req, Scope required) {
  if (!req.auth)
    return GatewayError::internal("Missing request extension: the caller's authentication context").into_response();
  const auto& scopes = req.auth->scopes;
  bool ok = false;
  // Read is implied by any scope except Delete, so a token holding only Delete cannot read. Other
  // scopes need an exact match.
  if (required == Scope::Read) {
    for (auto s : scopes)
      if (s != Scope::Delete) ok = true;
  } else {
    for (auto s : scopes)
      if (s == required) ok = true;
  }
  if (!ok) return GatewayError::insufficient_scope().into_response();
  // Reach limits remote callers only: a computer-reach token passes from loopback and is forbidden
  // from elsewhere. A caller failing both tests hears about the scope.
  if (!is_local_peer(req.peer) && req.auth->reach != Reach::Network) return GatewayError::forbidden().into_response();
  return std::nullopt;
}

}  // namespace corvane::gateway
