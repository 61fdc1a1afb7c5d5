/*
 * Stores one consent row per consumer and destination, and works out which row governs a webhook
 * subscription. The destination key comes from webhook_target_host, and the consumer is the one
 * behind the subscription's owner token. Rows must be written under that same key form, or the
 * lookup misses them and the state stays pending.
 */
#include "gateway/egress_consent.hpp"

#include "gateway/http.hpp"
#include "gateway/util.hpp"
#include "gateway/webhooks/guard.hpp"

namespace corvane::gateway {

std::string_view egress_state_name(EgressConsentState s) {
  switch (s) {
    case EgressConsentState::Allowed: return "allowed";
    case EgressConsentState::Denied: return "denied";
    default: return "pending";
  }
}

std::optional<std::string> webhook_target_host(std::string_view url) {
  auto t = webhooks::parse_url_target(url);
  if (!t) return std::nullopt;
  return t->scheme + "://" + t->host + ":" + std::to_string(t->port);
}

// The LEFT JOIN keeps a subscription whose owner token is gone; it is reported with its status and
// a pending state.
Result<std::optional<SubscriptionEgress>> subscription_egress_state(GatewayDb& db, const std::string& id) {
  auto row = db.query_one(
      "SELECT ws.url, ws.status AS sub_status, gt.consumer_id AS owner_consumer_id FROM webhook_subscriptions ws LEFT "
      "JOIN gateway_tokens gt ON gt.id = ws.owner_token_id WHERE ws.id = ?",
      {id});
  if (!row.ok()) return Error::failed(row.error().message);
  if (!*row) return std::optional<SubscriptionEgress>();
  const DbRow& r = **row;
  auto url = r.text("url");
  if (!url) return Error::failed("unreadable webhook_subscriptions row");
  SubscriptionEgress out;
  if (!r.is_null("sub_status")) out.status = r.text("sub_status");
  auto key = webhook_target_host(*url);
  std::optional<std::string> owner;
  if (!r.is_null("owner_consumer_id")) owner = r.text("owner_consumer_id");
  // Without a usable URL or an owner there is no row to look for, and a failed consent query is
  // not passed on either. Each case leaves the default Pending.
  if (key && owner) {
    auto c = db.query_one("SELECT state FROM gateway_egress_consent WHERE consumer_id = ? AND host = ?", {*owner, *key});
    if (c.ok() && *c) {
      auto s = (*c)->text("state");
      if (s == std::optional<std::string>("allowed")) out.state = EgressConsentState::Allowed;
      else if (s == std::optional<std::string>("denied")) out.state = EgressConsentState::Denied;
    }
  }
  return std::optional<SubscriptionEgress>(std::move(out));
}

// Overwrites an earlier decision and its time. The state is stored as given, and the readers treat
// text other than "allowed" and "denied" as pending.
Status set_egress_consent(GatewayDb& db, const std::string& consumer_id, const std::string& host,
                          const std::string& state) {
  auto r = db.exec(
      "INSERT INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES (?, ?, ?, ?) ON "
      "CONFLICT(consumer_id, host) DO UPDATE SET state = excluded.state, decided_at = excluded.decided_at",
      {consumer_id, host, state, rfc3339_now()});
  return r.ok() ? ok_status() : Error::failed(r.error().message);
}

// OR IGNORE leaves an existing row untouched, so asking again cannot reset a decision and still
// reports success.
Status request_egress_consent(GatewayDb& db, const std::string& consumer_id, const std::string& host) {
  auto r = db.exec(
      "INSERT OR IGNORE INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES (?, ?, ?, ?)",
      {consumer_id, host, std::string("pending"), rfc3339_now()});
  return r.ok() ? ok_status() : Error::failed(r.error().message);
}

}  // namespace corvane::gateway
