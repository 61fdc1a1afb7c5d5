/*
 * Carries out the consumer, key and pairing-window commands against the gateway database. A
 * command first fetches the database and refuses bad input before its first write, so a refusal
 * leaves the consumer and token rows as they were. Only after the write has succeeded does it emit
 * the change and record usage. Apart from deletion and the pairing window, the answer is built on
 * a view loaded again from the database. The on/off flag and the revocation time sit on the
 * consumer row, while scopes, reach and expiry sit on its token rows. Deletion accepts only a
 * consumer that was revoked earlier.
 */
#include "gateway/admin.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "gateway/analytics.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/schema.hpp"
#include "gateway/snapshot.hpp"
#include "gateway/token_store.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::admin";
constexpr std::int64_t kDaySeconds = 86400;

// Each command starts here, so a null database ends it with one common error before any check or
// write.
CommandResult<std::shared_ptr<GatewayDb>> database(GatewayService& s) {
  auto db = s.db();
  if (!db) return app_database_missing();
  return db;
}

// Also answers for a consumer that still has a row but is revoked (update_key_grants) or does not
// qualify for deletion (delete_consumer), so the caller cannot tell these cases from an unknown
// id.
IntegrationsError gone(const std::string& id) {
  return IntegrationsError::make("consumer_not_found", "there is no consumer '" + id + "' any more");
}

// The lambda holds its own copy of what s.host() returned, so it does not refer back to the
// service when it is called later. A failed detection becomes an empty list, so it does not reach
// the view loader as an error.
DetectMcpClients detector(GatewayService& s) {
  auto host = s.host();
  return [host]() -> std::vector<DetectedMcpClient> {
    auto found = host->detect_mcp_clients();
    return found ? std::move(found).value() : std::vector<DetectedMcpClient>{};
  };
}

// Two outcomes are kept apart here: a load error is passed on as it is, while a load that succeeds
// but finds no consumer becomes consumer_not_found.
CommandResult<Json> view_or_gone(GatewayService& s, GatewayDb& db, const std::string& id) {
  CORVANE_TRY(view, load_consumer_view(db, s.app_data_dir(), id, detector(s)));
  if (!view) return gone(id);
  return std::move(*view);
}

std::string network_delete_refusal() {
  return "`delete` only works on this computer, so a credential that reaches the network cannot hold it";
}
}  // namespace

// Keeps order and repeats: {read, read} gives two entries, and create_app_key drops the repeats
// itself. An empty list passes and gives an empty result.
CommandResult<std::vector<Scope>> check_requested_scopes(const std::vector<std::string>& texts) {
  std::vector<Scope> out;
  for (const auto& t : texts) {
    auto s = parse_scope(t);
    if (!s) return IntegrationsError::make("invalid_input", "`" + t + "` is not a permission this app can grant");
    out.push_back(*s);
  }
  return out;
}

CommandResult<std::optional<std::chrono::seconds>> key_lifetime(std::optional<std::int64_t> days) {
  if (!days) return std::optional<std::chrono::seconds>();
  // The range check comes before the multiplication and so bounds its result: 30 days gives
  // 2592000 seconds, and the longest lifetime, 3650 days, gives 315360000. Zero or a negative
  // count would otherwise make a key that has already expired.
  if (*days < 1 || *days > kMaxKeyLifetimeDays)
    return IntegrationsError::make("invalid_input", std::to_string(*days) +
                                                        " is not a usable lifetime: choose 1 to " +
                                                        std::to_string(kMaxKeyLifetimeDays) +
                                                        " days, or no expiry at all");
  return std::optional<std::chrono::seconds>(std::chrono::seconds(*days * kDaySeconds));
}

CommandResult<Json> set_consumer_enabled(GatewayService& s, const std::string& id, bool enabled) {
  CORVANE_TRY(db, database(s));
  // Only enabling is barred for a revoked consumer. Disabling one goes on to the update, since
  // that grants nothing.
  if (enabled && consumer_revoked_at(*db, id))
    return IntegrationsError::make("consumer_not_found", "consumer '" + id + "' is revoked (tombstoned); cannot enable it");
  const std::int64_t flag = enabled ? 1 : 0;
  // The last condition makes a repeated call match no row, so the count is 0 and neither the emit
  // nor the usage event runs. An unknown id also changes nothing here; view_or_gone turns it into
  // consumer_not_found at the end.
  auto changed = db->exec("UPDATE gateway_consumers SET enabled = ? WHERE id = ? AND enabled != ?", {flag, id, flag});
  if (!changed) return IntegrationsError::make("db", changed.error().message);
  if (*changed > 0) {
    s.emit("integrations-consumers-changed", nullptr);
    if (auto kind = consumer_kind(*db, id)) {
      if (enabled) consumer_granted_event(analytics_kind(*kind), latest_consumer_scopes(*db, id).size());
      else consumer_revoked_event(analytics_kind(*kind), "disabled");
    }
  }
  return view_or_gone(s, *db, id);
}

CommandResult<Json> revoke_consumer(GatewayService& s, const std::string& id) {
  CORVANE_TRY(db, database(s));
  const auto kind = consumer_kind(*db, id);
  const std::string now = rfc3339_now();
  // Set inside the transaction but read only once that has succeeded, so a failed revocation
  // announces nothing.
  bool revoked_now = false;
  Status st = db->transaction([&](DbTx& tx) -> Status {
    // The IS NULL condition keeps the time of the first revocation. A second call changes no row
    // here, yet the statements below still run and again cover whatever tokens, subscriptions and
    // consents the consumer has by then.
    auto first = tx.exec("UPDATE gateway_consumers SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {now, id});
    if (!first) return first.error();
    revoked_now = *first > 0;
    // Tokens are marked rather than deleted, so the subquery that finds the webhook subscriptions
    // still sees their owners, although it runs after the token update.
    for (auto [sql, params] : std::vector<std::pair<std::string, std::vector<DbValue>>>{
             {"UPDATE gateway_tokens SET is_revoked = 1, revoked_at = ? WHERE consumer_id = ?", {now, id}},
             {"DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens WHERE "
              "consumer_id = ?)",
              {id}},
             {"DELETE FROM gateway_egress_consent WHERE consumer_id = ?", {id}}}) {
      auto r = tx.exec(sql, params);
      if (!r) return r.error();
    }
    return ok_status();
  });
  if (!st) return IntegrationsError::make("revoke_failed", st.error().message);
  if (revoked_now) {
    s.emit("integrations-consumers-changed", nullptr);
    if (kind) consumer_revoked_event(analytics_kind(*kind), "operator");
  }
  return view_or_gone(s, *db, id);
}

CommandResult<Json> delete_consumer(GatewayService& s, const std::string& id) {
  CORVANE_TRY(db, database(s));
  bool removed = false;
  Status st = db->transaction([&](DbTx& tx) -> Status {
    // Subscriptions and tokens go first (the subscriptions are found through
    // the tokens); the consumer row decides whether any of it happens.
    auto row = tx.query(
        "SELECT id FROM gateway_consumers WHERE id = ? AND revoked_at IS NOT NULL AND kind IN ('key', 'device')", {id});
    if (!row) return row.error();
    // Finding no row is not an error: the transaction ends without a delete and removed stays
    // false. An unknown id, a consumer that is not revoked and a kind other than key or device all
    // leave here.
    if (row->empty()) return ok_status();
    // Each statement takes the consumer id as its single parameter, which is what lets one loop
    // run them all. A statement added here must do the same.
    for (const char* sql : {"DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens "
                            "WHERE consumer_id = ?)",
                            "DELETE FROM gateway_tokens WHERE consumer_id = ?",
                            "DELETE FROM gateway_egress_consent WHERE consumer_id = ?",
                            "DELETE FROM gateway_consumers WHERE id = ?"}) {
      auto r = tx.exec(sql, {id});
      if (!r) return r.error();
    }
    removed = true;
    return ok_status();
  });
  if (!st) return IntegrationsError::make("db", st.error().message);
  if (!removed) {
    CV_DEBUG(kLog, "delete_consumer: no row removed for consumer '{}' (absent, live, or protected kind)", id);
    return gone(id);
  }
  s.emit("integrations-consumers-changed", nullptr);
  // After a deletion there is no consumer left to show, so success answers null instead of a view.
  return Json(nullptr);
}

// Works out the grants as they would stand after the change, checks those as a whole, then writes
// only the fields the caller set. Omitted fields keep their stored values. In particular, leaving
// out expires_in_days keeps the current expiry, whereas for a new key it means no expiry.
CommandResult<Json> update_key_grants(GatewayService& s, const KeyGrantChange& c) {
  CORVANE_TRY(db, database(s));
  CORVANE_TRY(view, load_consumer_view(*db, s.app_data_dir(), c.consumer_id, detector(s)));
  if (!view || !(*view)["revokedAt"].is_null()) return gone(c.consumer_id);
  const auto kind = consumer_kind(*db, c.consumer_id);
  std::optional<std::vector<Scope>> requested;
  if (c.scopes) {
    CORVANE_TRY(checked, check_requested_scopes(*c.scopes));
    requested = std::move(checked);
  }
  const std::vector<std::string> current = latest_consumer_scopes(*db, c.consumer_id);
  const Reach view_reach = (*view)["reach"] == "network" ? Reach::Network : Reach::Computer;
  const Reach reach = c.reach.value_or(view_reach);
  // What the key would hold afterwards. With current {read, delete} and a call that only sets
  // reach to Network, this stays {read, delete} and the check below refuses, although the call
  // names no permission.
  std::vector<std::string> effective = c.scopes ? *c.scopes : current;
  if (reach == Reach::Network) {
    if (kind == ConsumerKind::FirstParty)
      return IntegrationsError::make("invalid_input",
                                     "the built-in CLI credential only works on this computer and cannot reach the network");
    if (std::find(effective.begin(), effective.end(), "delete") != effective.end())
      return IntegrationsError::make("invalid_input", network_delete_refusal());
  }
  // Widening means going from computer to network, or naming a permission that current lacks.
  // Going from {read, write} to {read} needs no consent; going from {read} to {read, write} does.
  // Narrowing the reach or changing the lifetime does not count. Consent is looked at after the
  // network refusals, so it cannot lift them.
  bool widens = reach == Reach::Network && view_reach == Reach::Computer;
  if (c.scopes)
    for (const auto& t : *c.scopes)
      if (std::find(current.begin(), current.end(), t) == current.end()) widens = true;
  if (widens && !c.widen_consent)
    return IntegrationsError::make("scope_widen_refused", "adding a permission needs your explicit confirmation");
  // Checked before the transaction opens, so a bad lifetime is refused before any scope or reach
  // is written.
  CORVANE_TRY(lifetime, key_lifetime(c.expires_in_days));

  // One transaction: the live tokens get all of the change or none of it.
  const TimePoint now = now_utc();
  Status st = db->transaction([&](DbTx& tx) -> Status {
    if (requested) {
      auto r = tx.exec("UPDATE gateway_tokens SET scopes = ? WHERE consumer_id = ? AND is_revoked = 0",
                       {join_scopes(*requested), c.consumer_id});
      if (!r) return r.error();
    }
    // The new expiry counts from now, not from the old one: 7 days given to a key with 20 days
    // left shortens it to 7. Revoked tokens keep the values they had.
    if (lifetime) {
      auto r = tx.exec("UPDATE gateway_tokens SET expires_at = ? WHERE consumer_id = ? AND is_revoked = 0",
                       {format_rfc3339(now + *lifetime), c.consumer_id});
      if (!r) return r.error();
    }
    if (c.reach) {
      auto r = tx.exec("UPDATE gateway_tokens SET reach = ? WHERE consumer_id = ? AND is_revoked = 0",
                       {std::string(reach_name(*c.reach)), c.consumer_id});
      if (!r) return r.error();
    }
    return ok_status();
  });
  if (!st) return IntegrationsError::make("db", st.error().message);
  // A call that changed nothing grants nothing.
  if (kind && (c.scopes || c.reach || c.expires_in_days)) consumer_granted_event(analytics_kind(*kind), effective.size());
  CORVANE_TRY(fresh, view_or_gone(s, *db, c.consumer_id));
  s.emit("integrations-consumers-changed", nullptr);
  return fresh;
}

CommandResult<Json> create_app_key(GatewayService& s, const NewAppKey& k) {
  CORVANE_TRY(db, database(s));
  // The trimmed text serves only this test. The name is passed on as typed, including any spaces
  // around it.
  if (trim_unicode(k.name).empty())
    return IntegrationsError::make("name_required", "Give the key a name so you recognise it later.");
  CORVANE_TRY(scopes, check_requested_scopes(k.scopes));
  if (k.reach == Reach::Network && std::find(scopes.begin(), scopes.end(), Scope::Delete) != scopes.end())
    return IntegrationsError::make("invalid_input", network_delete_refusal());
  CORVANE_TRY(lifetime, key_lifetime(k.expires_in_days));
  // Drops repeats and keeps first-seen order: {read, write, read} becomes {read, write}.
  std::vector<Scope> unique;
  for (auto sc : scopes)
    if (std::find(unique.begin(), unique.end(), sc) == unique.end()) unique.push_back(sc);
  const std::string id = uuid_v4();
  // A key the user makes in the window is theirs to use at once.
  auto minted =
      mint_consumer_credential(*db, id, k.name, unique, ConsumerKind::Key, k.reach, lifetime, NewConsumer::On);
  if (!minted) {
    if (minted.error().is(corvane::ErrorKind::Conflict))
      return IntegrationsError::make("consumer_not_found", minted.error().message);
    return IntegrationsError::make("db", minted.error().message);
  }
  consumer_granted_event("cli", k.scopes.size());
  // The view as the list shows it: on, and paused only by what pauses every key.
  CORVANE_TRY(view, view_or_gone(s, *db, id));
  s.emit("integrations-consumers-changed", nullptr);
  Json out;
  out["consumer"] = view;
  out["secret"] = minted->token;
  return out;
}

CommandResult<Json> open_pairing_window(GatewayService& s, std::int64_t minutes) {
  CORVANE_TRY(db, database(s));
  // Zero or a negative number would give a deadline that has already passed, and the upper bound
  // keeps the time arithmetic below small.
  if (minutes < 1 || minutes > kMaxPairingWindowMinutes)
    return IntegrationsError::make("invalid_input", "a pairing window lasts between 1 and " +
                                                        std::to_string(kMaxPairingWindowMinutes) + " minutes");
  auto& f = runtime_flags();
  // The API is tested before the LAN listener, so a caller with both off is told about the API
  // first.
  if (!(f.gateway_running.load() && f.api_enabled.load()))
    return IntegrationsError::make("api_off", "Automation API is off. Turn it on before opening a pairing window.");
  // Devices ask to pair over the LAN listener only: without it a window
  // would say pairing is open while nothing can reach it.
  if (!f.lan_bound())
    return IntegrationsError::make("lan_off", kPairingNeedsLan);
  if (auto st = ensure_pairing_claim_schema(*db); !st) return IntegrationsError::make("db", st.error().message);
  // One deadline, stored and announced: the close notice follows the stored
  // window, so closing or shortening it sends no late notice.
  const TimePoint deadline = now_utc() + std::chrono::minutes(minutes);
  // The deadline is stored before the notice is scheduled, so a failed write leaves no notice for
  // a window that was not opened.
  if (auto st = set_pairing_window_deadline(*db, deadline); !st) return IntegrationsError::make("db", st.error().message);
  s.pairing_window_notice().schedule(deadline);
  s.emit("integrations-pairing-window", nullptr);
  Json out;
  out["code"] = nullptr;
  out["expiresAt"] = format_rfc3339(deadline);
  out["host"] = nullptr;
  return out;
}

}  // namespace corvane::gateway
