/*
 * Reads webhook_subscriptions rows into structs and keeps one webhook_deliveries row per test or
 * real delivery. A delivery is logged in two steps: insert_pending_delivery creates the row and
 * hands back its id, and finalize_delivery overwrites status, attempts and answer code under that
 * id. Nothing is held between calls, so all state lives in the database passed in.
 */
#include "gateway/webhooks/store.hpp"

#include "core/log.hpp"
#include "gateway/types.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway::webhooks {

namespace {
// Both list queries go through here, so both must select these five columns. One row with a
// missing column fails the whole list instead of being skipped.
Result<std::vector<SubscriptionRow>> rows_of(const Result<std::vector<DbRow>>& rows) {
  if (!rows.ok()) return rows.error();
  std::vector<SubscriptionRow> out;
  for (const auto& r : *rows) {
    auto id = r.text("id"), url = r.text("url"), events = r.text("events"), mode = r.text("delivery_mode"),
         created = r.text("created_at");
    if (!id || !url || !events || !mode || !created) return Error::failed("unreadable webhook_subscriptions row");
    out.push_back({*id, *url, split_commas(*events), *mode, *created});
  }
  return out;
}
}  // namespace

Result<std::vector<SubscriptionRow>> list_subscriptions_for_token(GatewayDb& db, const std::string& token_id) {
  return rows_of(db.query(
      "SELECT id, url, events, delivery_mode, created_at FROM webhook_subscriptions WHERE owner_token_id = ? "
      "ORDER BY created_at DESC",
      {token_id}));
}

Result<std::vector<SubscriptionRow>> list_all_subscriptions(GatewayDb& db) {
  return rows_of(db.query(
      "SELECT id, url, events, delivery_mode, created_at FROM webhook_subscriptions ORDER BY created_at DESC"));
}

Result<WebhookSubscription, GatewayError> load_owned_subscription(GatewayDb& db, const std::string& id,
                                                                  const std::string& token_id) {
  auto row = db.query_one(
      "SELECT id, owner_token_id, url, events, delivery_mode, hmac_secret FROM webhook_subscriptions WHERE id = ?",
      {id});
  if (!row.ok()) return GatewayError::internal("webhook subscription read failed: " + row.error().message);
  if (!*row) return GatewayError::not_found();
  const DbRow& r = **row;
  auto owner = r.text("owner_token_id"), url = r.text("url"), events = r.text("events"),
       mode = r.text("delivery_mode"), secret = r.text("hmac_secret");
  if (!owner || !url || !events || !mode || !secret)
    return GatewayError::internal("unreadable webhook_subscriptions row " + id);
  // Compared only once the row has been read, which keeps an unknown id (404) apart from a foreign
  // one (403). An unreadable row is reported as 500 even to a token that does not own it.
  if (*owner != token_id) return GatewayError::forbidden();
  return WebhookSubscription{id, *owner, *url, split_commas(*events), *mode, *secret};
}

Result<std::string> insert_pending_delivery(GatewayDb& db, const std::string& webhook_id, const std::string& event) {
  std::string id = uuid_v4();
  TimePoint now = now_utc();
  auto ins = db.exec(
      "INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES (?, ?, ?, "
      "'pending', 0, ?)",
      {id, webhook_id, event, format_rfc3339(now)});
  if (!ins.ok()) return ins.error();
  auto prune = [&]() -> Status {
    // The cut-off is bound as text, so it relies on created_at being written by the same
    // format_rfc3339 as above.
    auto old = db.exec("DELETE FROM webhook_deliveries WHERE created_at < ?", {format_rfc3339(now - kDeliveryLogMaxAge)});
    if (!old.ok()) return old.error();
    auto count = db.query_one("SELECT COUNT(*) AS n FROM webhook_deliveries");
    if (!count.ok()) return count.error();
    // Counted after the age pass and over all webhooks together: the row cap belongs to the table,
    // not to one subscription.
    std::int64_t n = *count ? (*count)->integer("n").value_or(0) : 0;
    if (n > kDeliveryLogMaxRows) {
      // Only the excess goes, oldest first: with 10,003 rows the limit is 3.
      auto cut = db.exec(
          "DELETE FROM webhook_deliveries WHERE id IN (SELECT id FROM webhook_deliveries ORDER BY created_at ASC "
          "LIMIT ?)",
          {n - kDeliveryLogMaxRows});
      if (!cut.ok()) return cut.error();
    }
    return ok_status();
  };
  if (auto pruned = prune(); !pruned) CV_WARN(kStoreLog, "webhook delivery-log prune failed: {}", pruned.error().message);
  return id;
}

Status finalize_delivery(GatewayDb& db, const std::string& delivery_id, const std::string& status,
                         std::int64_t attempts, std::optional<long> response_status) {
  // No response status is stored as SQL NULL, so it can't be confused with a numeric code.
  DbValue code = response_status ? DbValue(static_cast<std::int64_t>(*response_status)) : DbValue(std::monostate{});
  auto r = db.exec(
      "UPDATE webhook_deliveries SET status = ?, attempts = ?, last_attempt_at = ?, response_status = ? WHERE id = ?",
      {status, attempts, rfc3339_now(), code, delivery_id});
  return r.ok() ? ok_status() : Status(r.error());
}

}  // namespace corvane::gateway::webhooks
