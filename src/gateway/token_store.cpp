/*
 * Issues, checks and revokes the gateway's bearer tokens over the gateway_tokens and
 * gateway_consumers tables. Minting writes a consumer and a token's hash together; a presented
 * token is hashed again and looked up by that hash. validate_token judges the row at once, while
 * load_credential returns a StoredCredential that token_usable can judge later against a given
 * time. Revoking flags token and consumer rows instead of deleting them, so later reads still see
 * them as revoked. No state is kept here: everything lives in the database handed in.
 */
#include "gateway/token_store.hpp"

#include "core/log.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::token_store";
}

// Unsalted on purpose of lookup: the same token must give the same text each time, because the
// queries find the row by equality on token_hash.
std::string hash_token(std::string_view token) { return sha256_hex(token); }

// 32 random bytes become 43 characters: ten groups of three bytes give 40, and the two bytes left
// over give 3 more.
std::string generate_bearer_token() { return base64url_nopad(random_bytes(32)); }

// Judges only the token row, in the order lookup, revocation, expiry, readable columns. The
// consumer's switch is not consulted; consumer_state_for_token answers that.
std::optional<ValidatedToken> validate_token(GatewayDb& db, std::string_view token) {
  std::string hash = hash_token(token);
  auto row = db.query_one("SELECT id, token_hash, scopes, is_revoked, expires_at FROM gateway_tokens WHERE token_hash = ?",
                          {hash});
  if (!row.ok()) {
    CV_WARN(kLog, "gateway token_store::validate query failed: {}", row.error().message);
    return std::nullopt;
  }
  // A query that worked but matched nothing is an unknown token, so unlike a failed query it is
  // not logged.
  if (!*row) return std::nullopt;
  const DbRow& r = **row;
  // The lookup found the row by its hash; compare once more without an early exit.
  if (!constant_time_equal(r.text("token_hash").value_or(""), hash)) return std::nullopt;
  // A flag that cannot be read counts as 1, that is revoked, so damaged data rejects the token.
  if (r.integer("is_revoked").value_or(1) != 0) return std::nullopt;
  // NULL means the token has no expiry. Any other value must parse, or the token is rejected
  // rather than treated as unlimited.
  if (!r.is_null("expires_at")) {
    auto text = r.text("expires_at").value_or("");
    auto when = parse_rfc3339(text);
    if (!when) {
      CV_WARN(kLog, "gateway token_store::validate unparseable expires_at, rejecting token: invalid RFC 3339 time");
      return std::nullopt;
    }
    // The expiry instant itself is already too late: a token expiring at 12:00:00 is refused at
    // exactly 12:00:00.
    if (!(now_utc() < *when)) return std::nullopt;
  }
  auto id = r.text("id");
  auto scopes = r.text("scopes");
  if (!id || !scopes) return std::nullopt;
  // Runs only after every check has passed, so refused attempts leave last_used_at alone. A failed
  // write is logged and the token still counts as valid.
  auto bump = record_token_use(db, *id, rfc3339_now());
  if (!bump.ok()) CV_WARN(kLog, "gateway token_store::validate failed to bump last_used_at: {}", bump.error().message);
  return ValidatedToken{*id, split_commas(*scopes)};
}

// Collects facts and leaves the time check to token_usable, so a kept credential can be judged
// again as its expiry nears. A failed query is an Error, distinct from the empty optional for an
// unknown hash. The LEFT JOIN keeps tokens that have no consumer, and COALESCE then falls back to
// the token's client_name.
Result<std::optional<StoredCredential>> load_credential(GatewayDb& db, const std::string& token_hash) {
  auto row = db.query_one(
      "SELECT t.id AS id, t.token_hash AS token_hash, t.scopes AS scopes, t.is_revoked AS is_revoked, t.expires_at AS "
      "expires_at, t.reach AS reach, c.id AS consumer, c.kind AS kind, c.enabled AS enabled, c.revoked_at AS "
      "revoked_at, COALESCE(c.name, t.client_name) AS name FROM gateway_tokens t LEFT JOIN gateway_consumers c ON c.id = t.consumer_id WHERE t.token_hash = ?",
      {token_hash});
  if (!row.ok()) return Error::failed(row.error().message);
  if (!*row) return std::optional<StoredCredential>();
  const DbRow& r = **row;
  StoredCredential c;
  c.token_id = r.text("id").value_or("");
  c.token_hash = r.text("token_hash").value_or("");
  auto scopes = r.text("scopes");
  // A row without id or scopes is unreadable: it never authenticates.
  c.token_revoked = c.token_id.empty() || !scopes || r.integer("is_revoked").value_or(1) != 0;
  if (scopes) c.scopes = split_commas(*scopes);
  // Left unset only for NULL, which token_usable reads as no expiry. A value that is present but
  // unreadable becomes an empty text, which fails to parse there and makes the token unusable.
  if (!r.is_null("expires_at")) c.expires_at = r.text("expires_at").value_or("");
  // Without a stored reach the narrower "computer" applies.
  c.reach = r.text("reach").value_or("computer");
  c.has_consumer = !r.is_null("consumer") && !r.is_null("kind");
  c.consumer_kind = r.text("kind").value_or("");
  // A NULL or unreadable flag compares unequal to 1, so the consumer counts as switched off.
  c.consumer_enabled = r.integer("enabled") == 1;
  c.consumer_revoked = !r.is_null("revoked_at");
  if (!r.is_null("name")) c.name = r.text("name");
  // The consumer's meeting scope, read apart: a scope that cannot be read
  // leaves it unknown (the routes then read it themselves and fail closed),
  // never the credential unusable.
  if (c.has_consumer) {
    auto mode = db.query_one("SELECT meeting_scope_mode FROM gateway_consumers WHERE id = ?",
                             {r.text("consumer").value_or("")});
    // A stored NULL is assigned as an empty value; only a failed read or a missing row skips the
    // assignment.
    if (mode.ok() && *mode)
      c.meeting_scope_mode = (*mode)->is_null("meeting_scope_mode") ? std::optional<std::string>()
                                                                    : (*mode)->text("meeting_scope_mode");
  }
  return std::optional<StoredCredential>(std::move(c));
}

// Takes the time as an argument and touches no database, so it can be repeated cheaply. As in
// validate_token, an expiry equal to now is already expired.
bool token_usable(const StoredCredential& c, TimePoint now) {
  if (c.token_revoked) return false;
  if (!c.expires_at) return true;
  auto when = parse_rfc3339(*c.expires_at);
  if (!when) {
    CV_WARN(kLog, "gateway token_store::validate unparseable expires_at, rejecting token: invalid RFC 3339 time");
    return false;
  }
  return now < *when;
}

// The parameters follow the statement's order, time first and id second. An id that matches no row
// still gives ok, since updating zero rows is no error.
Status record_token_use(GatewayDb& db, const std::string& token_id, const std::string& when) {
  auto r = db.exec(kRecordTokenUseSql, {when, token_id});
  return r.ok() ? ok_status() : Error::failed(r.error().message);
}

bool consumer_revoked_at(GatewayDb& db, const std::string& consumer_id) {
  auto row = db.query_one("SELECT revoked_at FROM gateway_consumers WHERE id = ?", {consumer_id});
  if (!row.ok() || !*row) return false;
  return !(*row)->is_null("revoked_at");
}

ConsumerState consumer_state_for_token(GatewayDb& db, const std::string& token_id) {
  auto row = db.query_one(
      "SELECT c.enabled AS enabled, c.revoked_at AS revoked_at FROM gateway_tokens t LEFT JOIN gateway_consumers c ON "
      "c.id = t.consumer_id WHERE t.id = ?",
      {token_id});
  if (!row.ok() || !*row) return ConsumerState::Blocked;
  const DbRow& r = **row;
  // The token row exists but the join found no enabled value, which is how a token without a
  // consumer shows up. This must be tested before the next line, which would otherwise let it fall
  // through to Blocked.
  if (r.is_null("enabled")) return ConsumerState::NoConsumer;
  if (r.integer("enabled") == 1 && r.is_null("revoked_at")) return ConsumerState::Active;
  return ConsumerState::Blocked;
}

Result<MintedCredential> mint_consumer_credential(GatewayDb& db, const std::string& consumer_id,
                                                    const std::string& name, const std::vector<Scope>& scopes,
                                                    ConsumerKind kind, Reach reach,
                                                    std::optional<std::chrono::seconds> lifetime,
                                                    NewConsumer start) {
  // Checked before the upsert, which changes only kind and name on an existing row and so would
  // leave revoked_at set beside a fresh token.
  if (consumer_revoked_at(db, consumer_id))
    return Error::conflict("consumer '" + consumer_id + "' is revoked (tombstoned); refusing to mint a credential for it");
  MintedCredential out;
  Status st = db.transaction([&](DbTx& tx) -> Status {
    // On a conflict only kind and name are refreshed. created_at and enabled keep their stored
    // values, so `start` matters just for a consumer inserted here.
    auto up = tx.exec(
        "\n        INSERT INTO gateway_consumers (id, kind, name, created_at, enabled)\n        VALUES (?, ?, ?, ?, ?)\n"
        "        ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, name = excluded.name\n        ",
        {consumer_id, std::string(consumer_kind_name(kind)), name, rfc3339_now(),
         std::int64_t{start == NewConsumer::On ? 1 : 0}});
    if (!up.ok()) return Error::failed(up.error().message);
    out.id = uuid_v4();
    out.token = generate_bearer_token();
    // One clock reading serves both columns, so with a lifetime of 3600 s expires_at lies exactly
    // one hour after created_at.
    auto now = now_utc();
    out.created_at = format_rfc3339(now);
    // Stays NULL when no lifetime is given, which the checks above read as a token that does not
    // expire.
    DbValue expires = std::monostate{};
    if (lifetime) {
      out.expires_at = format_rfc3339(now + *lifetime);
      expires = *out.expires_at;
    }
    // Only the hash is written. The plaintext remains in `out` alone and cannot be recovered from
    // the database if the caller loses it.
    auto ins = tx.exec(
        "\n        INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at, last_used_at, "
        "is_revoked, expires_at, consumer_id, reach)\n        VALUES (?, ?, ?, ?, ?, NULL, 0, ?, ?, ?)\n        ",
        {out.id, hash_token(out.token), name, join_scopes(scopes), out.created_at, expires, consumer_id,
         std::string(reach_name(reach))});
    if (!ins.ok()) return Error::failed(ins.error().message);
    return ok_status();
  });
  if (!st.ok()) return Error::failed(st.error().message);
  return out;
}

// Adds a new token on every call, even for an existing consumer; older tokens stay valid until
// something revokes them. With `start` left at its default, a new consumer begins switched off.
Result<TokenGrant> ensure_consumer(GatewayDb& db, std::optional<std::chrono::seconds> lifetime,
                                     const std::string& consumer_id, const std::string& name,
                                     const std::vector<Scope>& scopes, Reach reach, ConsumerKind kind) {
  auto m = mint_consumer_credential(db, consumer_id, name, scopes, kind, reach, lifetime);
  if (!m.ok()) return m.error();
  return TokenGrant{m->id, m->token};
}

// Matches by client_name, not by consumer, so it must be given the name the tokens were minted
// under. Pass the id of the new token to keep, or that one is revoked too.
Result<std::int64_t> revoke_superseded_client_tokens(GatewayDb& db, const std::string& client_name,
                                                       const std::string& keep_token_id) {
  return db.exec("UPDATE gateway_tokens SET is_revoked = 1 WHERE client_name = ? AND id != ?",
                 {client_name, keep_token_id});
}

// Sorting created_at as text matches time order, because format_rfc3339 writes UTC with a fixed
// "+00:00" and "+" sorts before both "." and the digits: "05+00:00" comes before "05.123+00:00".
// Expired tokens still count, since only is_revoked is tested.
std::vector<std::string> latest_consumer_scopes(GatewayDb& db, const std::string& consumer_id) {
  auto row = db.query_one(
      "SELECT scopes FROM gateway_tokens WHERE consumer_id = ? AND is_revoked = 0 ORDER BY created_at DESC LIMIT 1",
      {consumer_id});
  if (!row.ok() || !*row || (*row)->is_null("scopes")) return {};
  return split_commas((*row)->text("scopes").value_or(""));
}

// Empty for a failed query, a missing consumer, a NULL kind and a word parse_consumer_kind does
// not know alike.
std::optional<ConsumerKind> consumer_kind(GatewayDb& db, const std::string& consumer_id) {
  auto row = db.query_one("SELECT kind FROM gateway_consumers WHERE id = ?", {consumer_id});
  if (!row.ok() || !*row) return std::nullopt;
  auto k = (*row)->text("kind");
  return k ? parse_consumer_kind(*k) : std::nullopt;
}

Status revoke_token(GatewayDb& db, const std::string& token_id) {
  auto r = db.exec("UPDATE gateway_tokens SET is_revoked = 1 WHERE id = ?", {token_id});
  return r.ok() ? ok_status() : Error::failed(r.error().message);
}

// One time stamp marks the consumer and its tokens. The first statement skips a consumer already
// revoked, so its original time survives a repeat. Token rows are kept, which lets the later
// subquery still find the subscriptions they own. The first failing statement stops the loop and
// hands the failure to the transaction.
Status tombstone_consumer_with_tokens(GatewayDb& db, const std::string& consumer_id) {
  std::string now = rfc3339_now();
  return db.transaction([&](DbTx& tx) -> Status {
    for (auto [sql, params] : std::vector<std::pair<std::string, std::vector<DbValue>>>{
             {"UPDATE gateway_consumers SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {now, consumer_id}},
             {"UPDATE gateway_tokens SET is_revoked = 1, revoked_at = ? WHERE consumer_id = ?", {now, consumer_id}},
             {"DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens WHERE "
              "consumer_id = ?)",
              {consumer_id}},
             {"DELETE FROM gateway_egress_consent WHERE consumer_id = ?", {consumer_id}}}) {
      auto r = tx.exec(sql, params);
      if (!r.ok()) return Error::failed(r.error().message);
    }
    return ok_status();
  });
}

}  // namespace corvane::gateway
