/*
 * Gathers what decides whether the gateway's doors are open from three sources: in-memory runtime
 * flags, the config and the gateway database. door_states turns database trouble into a closed
 * door, and egress_consent_state turns it into a pending answer. recent_audit_entries instead
 * hands the error back, so a broken log cannot pass for an empty one.
 */
#include "gateway/doors.hpp"

#include "core/log.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::doors";
// Shared SQL condition that assumes the alias gc for gateway_consumers; a query that appends it
// must join that table under this name.
constexpr const char* kConsumerLive = "gc.enabled = 1 AND gc.revoked_at IS NULL";

// Expects the expiry as the first selected column and stops at the first row still valid. Expiries
// are parsed and compared as times here, not as text in SQL. With one expired row and one NULL
// row, the second makes the answer true.
bool any_unexpired_holder(GatewayDb& db, const std::string& sql, const char* label) {
  auto rows = db.query(sql);
  if (!rows.ok()) {
    CV_DEBUG(kLog, "doors: {} lookup failed ({}); treating it as absent", label, rows.error().message);
    return false;
  }
  const TimePoint now = now_utc();
  for (const auto& r : *rows) {
    // A NULL expiry means the token does not expire.
    if (r.values.empty() || std::holds_alternative<std::monostate>(r.values[0])) return true;
    const auto* text = std::get_if<std::string>(&r.values[0]);
    if (!text) continue;
    // Text that does not parse counts as expired, and so does an expiry equal to now.
    if (auto t = parse_rfc3339(*text); t && *t > now) return true;
  }
  return false;
}
}  // namespace

DoorStates door_states(GatewayDb& db, const GatewayConfig& config) {
  DoorStates d;
  auto& f = runtime_flags();
  d.api_live = f.gateway_running.load() && f.api_enabled.load();
  d.lan_off = config.lan_off;
  d.webhooks_off = config.webhooks_off;
  d.network_consumer_live = any_unexpired_holder(
      db,
      std::string("SELECT gt.expires_at FROM gateway_tokens gt JOIN gateway_consumers gc ON gc.id = gt.consumer_id "
                  "WHERE gt.is_revoked = 0 AND gt.reach = 'network' AND ") +
          kConsumerLive,
      "network-consumer");
  // On failure pairing_pending keeps its default of false, so a database error cannot hold the LAN
  // door open.
  auto pending = list_pending_pairings_rows(db, kPairingLifetime, now_utc());
  if (!pending.ok())
    CV_DEBUG(kLog, "doors: pending-pairing lookup failed ({}); treating the window as closed", pending.error().message);
  else
    d.pairing_pending = !pending->empty();
  // The inner joins drop a subscription whose owner token or consumer row is gone.
  d.subscription_live = any_unexpired_holder(
      db,
      std::string("SELECT gt.expires_at FROM webhook_subscriptions ws JOIN gateway_tokens gt ON gt.id = "
                  "ws.owner_token_id JOIN gateway_consumers gc ON gc.id = gt.consumer_id WHERE gt.is_revoked = 0 AND ") +
          kConsumerLive,
      "subscription");
  return d;
}

EgressConsentState egress_consent_state(GatewayDb& db, const std::string& consumer_id, const std::string& host) {
  auto row = db.query_one("SELECT state FROM gateway_egress_consent WHERE consumer_id = ? AND host = ?",
                          {consumer_id, host});
  // A failed query and an absent row both end here, so an error never reads as consent.
  if (!row.ok() || !*row) return EgressConsentState::Pending;
  auto s = (*row)->text("state");
  if (s == std::optional<std::string>("allowed")) return EgressConsentState::Allowed;
  if (s == std::optional<std::string>("denied")) return EgressConsentState::Denied;
  return EgressConsentState::Pending;
}

Result<std::vector<AuditEntry>> recent_audit_entries(GatewayDb& db, std::int64_t limit,
                                                     const std::optional<std::string>& before_id) {
  // A NULL ?1 switches the time filter off and gives the first page. For an unknown id the
  // subquery yields NULL, the comparison is then not true, and no row matches.
  const DbValue before = before_id ? DbValue(*before_id) : DbValue(std::monostate{});
  // The built-in key's entries carry its one name, not its stored client name.
  auto rows = db.query(
      "SELECT a.id AS id, a.timestamp AS timestamp, a.token_id AS token_id, CASE WHEN EXISTS (SELECT 1 FROM "
      "gateway_tokens t JOIN gateway_consumers c ON c.id = t.consumer_id WHERE t.id = a.token_id AND c.kind = ?3) "
      "THEN ?4 ELSE a.client_name END AS client_name, a.operation AS operation, a.resource_id AS resource_id, "
      "a.result AS result FROM gateway_audit_log a WHERE ?1 IS NULL OR a.timestamp < (SELECT timestamp FROM "
      "gateway_audit_log WHERE id = ?1) ORDER BY a.timestamp DESC LIMIT ?2",
      {before, limit, std::string(consumer_kind_name(ConsumerKind::FirstParty)), std::string(kBuiltInKeyName)});
  if (!rows.ok()) return rows.error();
  std::vector<AuditEntry> out;
  for (const auto& r : *rows) {
    auto e = AuditEntry::from_row(r);
    // One unreadable row fails the whole page, so the caller does not get a page with a silent
    // gap.
    if (!e) return Error::failed("unreadable gateway_audit_log row");
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace corvane::gateway
