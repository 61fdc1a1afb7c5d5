/*
 * Carries a pairing request through its states in the pairing_requests table. A network peer files
 * it as pending while the window is open, the user's decision makes it pending_claim or denied,
 * and the peer's polls make it active on collecting the token, or expired. The raw token waits in
 * the PairingHandoff instance, while the row holds its id and hash. Status changes are updates
 * that name the status they expect, so the count of changed rows tells a caller whether it or a
 * concurrent one moved the request on.
 */
#include "gateway/pairing.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "gateway/analytics.hpp"
#include "gateway/auth.hpp"
#include "gateway/error.hpp"
#include "gateway/extract.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/state.hpp"
#include "gateway/token_store.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway";
constexpr std::size_t kMaxRequestedScopes = 4;
// Selects the columns that from_row reads, so the two must change together. The callers append
// their own WHERE clause.
const char* kSelect =
    "SELECT id, client_name, requested_scopes, status, token_id, raw_token, created_at, peer_ip FROM pairing_requests";

// For IPv4 the first byte decides, whatever the other three are. For IPv6 the address must be
// fifteen zero bytes followed by a one.
bool loopback_for_pairing(const IpAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

// Expires one approved request whose credential can no longer be delivered.
void expire_claim(GatewayDb& db, const std::string& id) {
  // Loaded before the update to learn the token id. The token is revoked only when the update
  // changed the row, so a pairing that was claimed in the meantime keeps its credential.
  auto row = load_pairing_request(db, id);
  auto up = db.exec("UPDATE pairing_requests SET status = ? WHERE id = ? AND status = ?",
                    {std::string("expired"), id, std::string("pending_claim")});
  if (!up.ok() || *up != 1) return;
  if (row.ok() && *row && (*row)->token_id) {
    auto r = revoke_token(db, *(*row)->token_id);
    if (!r.ok())
      CV_WARN(kLog, "gateway: failed to revoke undelivered paired token {} for expired pairing {}: {}",
              *(*row)->token_id, id, r.error().message);
  }
}
}  // namespace

// A row without one of the five required values yields nothing, which the callers report as an
// error. The token id, raw token and peer address may be null.
std::optional<PairingRequestRow> PairingRequestRow::from_row(const DbRow& r) {
  auto id = r.text("id"), name = r.text("client_name"), scopes = r.text("requested_scopes"), status = r.text("status"),
       created = r.text("created_at");
  if (!id || !name || !scopes || !status || !created) return std::nullopt;
  return PairingRequestRow{*id,          *name, split_commas(*scopes), *status, r.text("token_id"), r.text("raw_token"),
                           *created, r.text("peer_ip")};
}

// Leaves out token_id and raw_token, so neither reaches the UI through this form. A missing peer
// address is written as null, which keeps the key present.
void to_json(nlohmann::ordered_json& j, const PairingRequestRow& row) {
  j = nlohmann::ordered_json::object();
  j["id"] = row.id;
  j["client_name"] = row.client_name;
  j["requested_scopes"] = row.requested_scopes;
  j["status"] = row.status;
  j["created_at"] = row.created_at;
  j["peer_ip"] = row.peer_ip ? nlohmann::ordered_json(*row.peer_ip) : nlohmann::ordered_json(nullptr);
}

// Nothing means a closed window. A failed query, a missing row and a null deadline give the same
// answer, so pairing stays shut when the deadline cannot be read.
std::optional<TimePoint> pairing_window_deadline(GatewayDb& db) {
  auto row = db.query_one("SELECT deadline FROM pairing_window WHERE id = 1");
  if (!row.ok() || !*row) return std::nullopt;
  auto text = (*row)->text("deadline");
  if (!text) return std::nullopt;
  return parse_rfc3339(*text);
}

// The table keeps a single row with id 1, so a new deadline replaces the earlier one. Closing
// stores null and leaves the row in place.
Status set_pairing_window_deadline(GatewayDb& db, std::optional<TimePoint> deadline) {
  auto r = db.exec(
      "INSERT INTO pairing_window (id, deadline) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET deadline = "
      "excluded.deadline",
      {deadline ? DbValue(format_rfc3339(*deadline)) : DbValue(std::monostate{})});
  return r.ok() ? ok_status() : Error::failed(r.error().message);
}

// Only pending requests age out by this test. The comparison is strict: with a lifetime of 300
// seconds, a request created at 12:00:00 is still live at 12:05:00 and expired right after it. An
// unreadable creation time counts as expired.
bool pairing_request_expired(const PairingRequestRow& row, TimePoint now, std::chrono::seconds lifetime) {
  if (row.status != "pending") return false;
  auto created = parse_rfc3339(row.created_at);
  if (!created) return true;
  return *created + lifetime < now;
}

Result<std::vector<PairingRequestRow>> list_pending_pairings_rows(GatewayDb& db, std::chrono::seconds lifetime,
                                                                   TimePoint now) {
  auto deadline = pairing_window_deadline(db);
  // No requests are read while the window is closed, and the moment of the deadline itself already
  // counts as closed.
  if (!deadline || !(now < *deadline)) return {};
  auto rows = db.query(std::string(kSelect) + " WHERE status = ? ORDER BY created_at DESC", {std::string("pending")});
  if (!rows.ok()) return Error::failed(rows.error().message);
  std::vector<PairingRequestRow> out;
  for (const auto& r : *rows) {
    auto p = PairingRequestRow::from_row(r);
    // One unreadable row fails the whole list, so a damaged request is reported instead of
    // silently missing.
    if (!p) return Error::failed("unreadable pairing_requests row");
    if (!pairing_request_expired(*p, now, lifetime)) out.push_back(std::move(*p));
  }
  return out;
}

// Has three outcomes: an error for a failed query or unreadable row, an empty optional for an
// unknown id, and the row. Callers have to check both layers before they use it.
Result<std::optional<PairingRequestRow>> load_pairing_request(GatewayDb& db, const std::string& id) {
  auto row = db.query_one(std::string(kSelect) + " WHERE id = ?", {id});
  if (!row.ok()) return Error::failed(row.error().message);
  if (!*row) return std::optional<PairingRequestRow>();
  auto p = PairingRequestRow::from_row(**row);
  if (!p) return Error::failed("unreadable pairing_requests row");
  return p;
}

bool client_name_is_safe(std::string_view name) {
  // Two dots in a row are refused wherever they stand: "a..b" fails, while "v1.2" passes.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  // The name is shown to the user, who decides on it: every character of it
  // must be one that shows. Controls (C0, DEL, C1), direction overrides and
  // isolates, zero-width spaces and the other invisible format characters
  // would let a name read as another; the line and paragraph separators
  // would break it onto lines of its own.
  for (std::size_t at = 0; at < name.size();) {
    // The call moves `at` past the character it decodes, which is why the loop header has no step.
    const char32_t cp = text::next_code_point(name, at);
    if (cp == 0x2028 || cp == 0x2029 || text::is_control_or_hidden(cp)) return false;
  }
  return true;
}

// Checks the scopes and the request before minting, so a refusal at that stage leaves no
// credential behind. From the minting on, a failure has something to undo: the new token is
// revoked and its consumer tombstoned.
Status approve_pairing(GatewayDb& db, const std::string& pairing_id, const std::vector<std::string>& scopes) {
  std::vector<Scope> granted;
  for (const auto& s : scopes) {
    if (s == "delete")
      return Error::invalid("scope '" + s +
                            "' cannot be granted to a paired client (admin and delete are loopback-only)");
    if (s != "read" && s != "write" && s != "record") return Error::invalid("unknown scope: " + s);
    granted.push_back(*parse_scope(s));
  }
  auto loaded = load_pairing_request(db, pairing_id);
  if (!loaded.ok()) return Error::failed("failed to load pairing request: " + loaded.error().message);
  if (!*loaded) return Error::not_found("pairing request not found");
  const PairingRequestRow& row = **loaded;
  if (row.status != "pending") return Error::conflict("pairing request is not pending (status: " + row.status + ")");
  // The user may grant less than was asked for, but not more. If the request lists read and write,
  // approving read alone passes and approving record is refused.
  for (const auto& s : scopes) {
    bool requested = false;
    for (const auto& r : row.requested_scopes)
      if (r == s) requested = true;
    if (!requested) return Error::invalid("scope not requested: " + s);
  }
  // Chosen here and passed to the minting call, so that the failure path below knows which
  // consumer to tombstone.
  std::string consumer_id = uuid_v4();
  // The approval is the user's yes: the device may use what was granted as
  // soon as it claims its credential.
  auto minted = mint_consumer_credential(db, consumer_id, row.client_name, granted, ConsumerKind::Device,
                                         Reach::Network, std::chrono::seconds(7776000), NewConsumer::On);
  if (!minted.ok()) return Error::failed("failed to mint paired credential: " + minted.error().message);
  // The row gets only this hash and the token's id; the raw token travels through the hand-off.
  std::string claim_hash = sha256_hex(minted->token);
  // Stash first: a poll that sees "pending_claim" must find the credential.
  PairingHandoff::instance().stash(pairing_id, minted->token);
  // The status condition settles a race between two decisions: the first update finds the row
  // pending and changes it, the second matches no row.
  auto up = db.exec(
      "UPDATE pairing_requests SET status = ?, token_id = ?, pending_claim_hash = ? WHERE id = ? AND status = ?",
      {std::string("pending_claim"), minted->id, claim_hash, pairing_id, std::string("pending")});
  if (up.ok() && *up == 1) {
    pairing_outcome_event("approved");
    consumer_granted_event(analytics_kind(ConsumerKind::Device), granted.size());
    return {};
  }
  PairingHandoff::instance().take(pairing_id);
  // Lost a race or failed to record: the new credential must not stay usable.
  auto rv = revoke_token(db, minted->id);
  if (!rv.ok())
    CV_ERROR(kLog, "gateway: failed to revoke orphaned paired token {} after losing an approval race on {}: {}",
             minted->id, pairing_id, rv.error().message);
  auto tb = tombstone_consumer_with_tokens(db, consumer_id);
  if (!tb.ok())
    CV_ERROR(kLog, "gateway: failed to tombstone orphaned consumer {} after losing an approval race on {}: {}",
             consumer_id, pairing_id, tb.error().message);
  // The undo above runs in both cases. Only the answer differs: a failed statement is Failed, an
  // update that matched no row is Conflict.
  if (!up.ok()) return Error::failed("failed to record pairing approval: " + up.error().message);
  return Error::conflict("pairing request was already approved by a concurrent request");
}

Status deny_pairing(GatewayDb& db, const std::string& pairing_id) {
  auto loaded = load_pairing_request(db, pairing_id);
  if (!loaded.ok()) return Error::failed("failed to load pairing request: " + loaded.error().message);
  if (!*loaded) return Error::not_found("pairing request not found");
  if ((*loaded)->status != "pending")
    return Error::conflict("pairing request is not pending (status: " + (*loaded)->status + ")");
  // Conditional: a denial never overwrites an approval that landed meanwhile.
  auto up = db.exec("UPDATE pairing_requests SET status = ? WHERE id = ? AND status = ?",
                    {std::string("denied"), pairing_id, std::string("pending")});
  if (!up.ok()) return Error::failed("failed to record pairing denial: " + up.error().message);
  if (*up != 1) {
    // The first load still says pending, so the row is read again to name the status that won. If
    // it is gone or unreadable, the message says "unknown".
    auto again = load_pairing_request(db, pairing_id);
    std::string status = again.ok() && *again ? (*again)->status : std::string("unknown");
    return Error::conflict("pairing request is not pending (status: " + status + ")");
  }
  pairing_outcome_event("denied");
  return {};
}

void purge_unclaimed_pairings(GatewayDb& db) {
  // The ids returned here belong to tokens that waited too long in the hand-off. Their rows must
  // be expired too, or the tokens would stay valid with nobody able to collect them.
  for (const auto& id : PairingHandoff::instance().purge_older_than(kPairingHandoffMaxAge)) expire_claim(db, id);
}

// Checks the caller and the body before it touches the database. The events go out only after the
// transaction has succeeded, so the UI is not told of a request that was never stored.
HttpResponse pair_request_route(const GatewayState& state, HttpRequest& req) {
  struct Body {
    std::string client_name;
    std::vector<std::string> scopes;
  };
  const BodyShape shape{"PairRequestBody", {"client_name", "scopes"}};
  auto body = read_json_as<Body>(req, shape, [](const nlohmann::ordered_json& j) {
    return Body{require_string(j, "client_name"), require_string_array(j, "scopes")};
  });
  if (!body) return body.error();
  auto& b = *body;
  // Without a peer address the caller cannot be placed: refuse like loopback.
  if (!req.peer || loopback_for_pairing(req.peer->ip))
    return GatewayError::bad_request(
        "loopback callers must use the auto-token (the gateway-token file in the app data folder), not pairing");
  // Pairing belongs to the network listener (HTTPS, open only with LAN
  // access on): a request from another address that reached the loopback
  // listener is refused, whatever the window.
  if (!req.tls) return GatewayError::forbidden();
  if (trim_unicode(b.client_name).empty()) return GatewayError::bad_request("client_name must not be empty");
  if (b.scopes.empty()) return GatewayError::bad_request("scopes must not be empty");
  for (const auto& s : b.scopes)
    if (!parse_scope(s)) return GatewayError::bad_request("unknown scope: " + s);
  // Four scopes exist: a longer list only repeats them, and is kept and
  // shown to the user whole.
  if (b.scopes.size() > kMaxRequestedScopes)
    return GatewayError::bad_request("scopes must not list more than " + std::to_string(kMaxRequestedScopes) +
                                     " entries (there are four scopes: read, write, record, delete)");
  // The limit counts bytes, not characters: a name of 60 two-byte letters has size 120 and is
  // refused.
  if (b.client_name.size() > 100) return GatewayError::bad_request("client_name is too long (max 100)");
  if (!client_name_is_safe(b.client_name))
    return GatewayError::bad_request("client_name must not contain a path separator, '..' or a control character");
  GatewayDb& db = *state.db;
  TimePoint now = now_utc();
  auto deadline = pairing_window_deadline(db);
  if (!deadline || !(now < *deadline)) return GatewayError::forbidden();
  purge_unclaimed_pairings(db);
  // With the 300-second lifetime, a request at 12:10:00 sweeps pending, denied and expired rows
  // created before 12:05:00. This runs ahead of the counts below, so that dead requests do not use
  // up the limits.
  std::string cutoff = format_rfc3339(now - kPairingLifetime);
  // Approved rows whose credential still waits are left to the hand-off purge,
  // which revokes the credential before the row may go.
  auto sweep = db.exec("DELETE FROM pairing_requests WHERE status NOT IN (?, ?, ?) AND created_at < ?",
                       {std::string("active"), std::string("approved"), std::string("pending_claim"), cutoff});
  if (!sweep.ok()) CV_WARN(kLog, "gateway: pairing sweep_expired failed (non-fatal): {}", sweep.error().message);
  std::string peer_ip = req.peer->ip.to_string();
  // Count and insert in one transaction so that simultaneous requests cannot
  // pass the same count.
  std::string id = uuid_v4();
  // Reaching a limit is not a database failure: the transaction returns success, and this flag
  // carries the refusal out, to be answered as too many requests instead of an internal error.
  bool too_many = false;
  auto st = db.transaction([&](DbTx& tx) -> Status {
    auto total = tx.query("SELECT COUNT(*) AS n FROM pairing_requests WHERE status = ?", {std::string("pending")});
    if (!total.ok()) return Error::failed(total.error().message);
    if (total->front().integer("n").value_or(0) >= 50) {
      too_many = true;
      return ok_status();
    }
    auto mine = tx.query("SELECT COUNT(*) AS n FROM pairing_requests WHERE status = ? AND peer_ip = ?",
                         {std::string("pending"), peer_ip});
    if (!mine.ok()) return Error::failed(mine.error().message);
    // Counted before the insert: a peer with 4 pending requests may file a fifth, while one with 5
    // is turned away. The limit of 50 above spans the peers together.
    if (mine->front().integer("n").value_or(0) >= 5) {
      too_many = true;
      return ok_status();
    }
    std::string scopes;
    // The scopes read and write become "read,write", the form that from_row splits again.
    for (std::size_t i = 0; i < b.scopes.size(); ++i) scopes += (i ? "," : "") + b.scopes[i];
    auto ins = tx.exec(
        "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, token_id, raw_token, created_at, "
        "peer_ip) VALUES (?, ?, ?, ?, NULL, NULL, ?, ?)",
        {id, b.client_name, scopes, std::string("pending"), rfc3339_now(), peer_ip});
    if (!ins.ok()) return Error::failed(ins.error().message);
    return ok_status();
  });
  if (!st.ok()) return GatewayError::internal(st.error().message);
  if (too_many) return GatewayError::too_many_requests("too many pending pairing requests; try again shortly");
  state.emit("pairing-request", nlohmann::ordered_json{{"pairing_id", id},
                                               {"client_name", b.client_name},
                                               {"requested_scopes", b.scopes},
                                               {"peer_ip", peer_ip}});
  state.emit("integrations-pairing-window", nlohmann::ordered_json{{"pairing_id", id}, {"status", "pending"}});
  nlohmann::ordered_json out;
  out["pairing_id"] = id;
  out["status"] = "pending";
  auto fp = lan_cert_fingerprint();
  out["fingerprint"] = fp ? nlohmann::ordered_json(*fp) : nlohmann::ordered_json(nullptr);
  return HttpResponse::json(out);
}

// Reports the request's status and first applies a change that is due, such as an expiry. The
// token is part of the answer only in the poll that turns the row active; later polls get the bare
// status.
HttpResponse pair_poll_route(const GatewayState& state, HttpRequest& req) {
  GatewayDb& db = *state.db;
  const std::string id = req.path_params["id"];
  purge_unclaimed_pairings(db);
  auto loaded = load_pairing_request(db, id);
  if (!loaded.ok()) return GatewayError::internal(loaded.error().message);
  if (!*loaded) return GatewayError::not_found();
  const PairingRequestRow& row = **loaded;
  // The request id is bound to the address that filed it: only that peer may
  // learn its state or collect its credential.
  if (!req.peer || !row.peer_ip || req.peer->ip.to_string() != *row.peer_ip) return GatewayError::not_found();
  auto answer = [](const std::string& status, const std::optional<std::string>& token = std::nullopt) {
    nlohmann::ordered_json j;
    j["status"] = status;
    if (token) j["token"] = *token;
    return HttpResponse::json(j);
  };
  if (row.status == "pending") {
    if (!pairing_request_expired(row, now_utc(), kPairingLifetime)) return answer("pending");
    // A decision that landed since the load is not overwritten, and the expiry event is recorded
    // only by the poll that changed the row.
    auto up = db.exec("UPDATE pairing_requests SET status = ? WHERE id = ? AND status = ?",
                      {std::string("expired"), id, std::string("pending")});
    if (!up.ok()) return GatewayError::internal(up.error().message);
    if (*up == 1) pairing_outcome_event("expired");
    return answer("expired");
  }
  if (row.status == "pending_claim") {
    // Taken out of the hand-off before the row changes, so that a second poll does not find the
    // token as well.
    auto token = PairingHandoff::instance().take(id);
    if (token) {
      auto up = db.exec("UPDATE pairing_requests SET status = ? WHERE id = ? AND status = ?",
                        {std::string("active"), id, std::string("pending_claim")});
      if (!up.ok()) return GatewayError::internal(up.error().message);
      if (*up == 1) {
        state.emit("integrations-pairing-window", nlohmann::ordered_json{{"pairing_id", id}, {"status", "active"}});
        return answer("active", token);
      }
      return answer("active");
    }
    // The row waits for a claim but the hand-off holds no token. When this update changes the row,
    // the pairing ends here and the minted token is revoked, because it can no longer be
    // delivered.
    auto up = db.exec("UPDATE pairing_requests SET status = ? WHERE id = ? AND status = ?",
                      {std::string("expired"), id, std::string("pending_claim")});
    if (!up.ok()) return GatewayError::internal(up.error().message);
    if (*up != 1) return answer("active");
    if (row.token_id) {
      auto r = revoke_token(db, *row.token_id);
      if (!r.ok())
        CV_WARN(kLog, "gateway: failed to revoke undelivered paired token {} for expired pairing {}: {}", *row.token_id,
                id, r.error().message);
    }
    pairing_outcome_event("expired");
    state.emit("integrations-pairing-window", nlohmann::ordered_json{{"pairing_id", id}, {"status", "expired"}});
    return answer("expired");
  }
  // Settled requests, such as denied or already active ones, are reported as stored and without a
  // token.
  return answer(row.status);
}

}  // namespace corvane::gateway
