/*
 * Creates the gateway's tables, brings older ones up to date by adding columns, and merges
 * duplicate assistant consumers. The statements can be repeated on a finished schema, so this can
 * run at each startup and resume after a failure. ensure_gateway_schema runs its steps in order,
 * then consolidates, and writes the version rows last, so a failed step leaves them untouched.
 * ensure_pairing_claim_schema is a separate addition that needs the pairing_requests table to
 * exist already.
 */
#include "gateway/schema.hpp"

#include <algorithm>
#include <map>

#include "core/log.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::schema";

// For statements where only success matters; the count that exec answers is dropped.
Status run(GatewayDb& db, const std::string& sql) {
  auto r = db.exec(sql);
  return r.ok() ? ok_status() : Error::failed(r.error().message);
}

struct ConsumerRow {
  std::string id, name, created_at;
  bool enabled = false;
};

// Revokes one duplicate consumer with its tokens, webhooks and consent rows.
Status tombstone_consumer(GatewayDb& db, const std::string& id) {
  // One timestamp for the consumer and its tokens, so their revocations carry the same moment.
  std::string now = rfc3339_now();
  // The tokens are flagged and not deleted, and the webhook deletion after them relies on that: it
  // finds its rows through the tokens' consumer_id. The consumer row stays as a tombstone, and its
  // revoked_at is set only while it is null, so an earlier revocation keeps its time.
  return db.transaction([&](DbTx& tx) -> Status {
    for (auto [sql, params] : std::vector<std::pair<std::string, std::vector<DbValue>>>{
             {"UPDATE gateway_consumers SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {now, id}},
             {"UPDATE gateway_tokens SET is_revoked = 1, revoked_at = ? WHERE consumer_id = ?", {now, id}},
             {"DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens WHERE "
              "consumer_id = ?)",
              {id}},
             {"DELETE FROM gateway_egress_consent WHERE consumer_id = ?", {id}}}) {
      auto r = tx.exec(sql, params);
      if (!r.ok()) return Error::failed(r.error().message);
    }
    return ok_status();
  });
}

// Groups the unrevoked assistants by name and keeps one row of each group. Answers the number of
// rows enabled or revoked. Trouble within one group is logged and the next group goes on; only a
// failed or unreadable listing is an error.
Result<int> consolidate_assistants(GatewayDb& db) {
  auto rows = db.query(
      "SELECT id, name, created_at, enabled FROM gateway_consumers WHERE kind = 'assistant' AND revoked_at IS NULL");
  if (!rows.ok()) return Error::failed(rows.error().message);
  std::map<std::string, std::vector<ConsumerRow>> groups;  // ascending byte order of the name
  for (const auto& r : *rows) {
    auto id = r.text("id"), name = r.text("name"), created = r.text("created_at");
    auto enabled = r.integer("enabled");
    // A row with a missing value ends the run before any group is touched, since the choice of the
    // survivor needs all four.
    if (!id || !name || !created || !enabled)
      return Error::failed("unreadable gateway_consumers row");
    groups[*name].push_back({*id, *name, *created, *enabled != 0});
  }
  int changes = 0;
  for (auto& [name, group] : groups) {
    if (group.size() < 2) continue;
    std::string canonical = "mcp-" + name;
    // Tuples compare from left to right and false sorts below true. So the row with the canonical
    // id wins, then an enabled one, then the latest created_at, then the greatest id. For the name
    // "x", a disabled "mcp-x" beats an enabled "abc", because the first element already decides.
    auto rank = [&](const ConsumerRow& r) { return std::make_tuple(r.id == canonical, r.enabled, r.created_at, r.id); };
    // Points into the group, which is not changed from here on; the loop below recognises the
    // survivor by this address.
    const ConsumerRow* survivor = &group.front();
    for (const auto& r : group)
      if (rank(r) > rank(*survivor)) survivor = &r;
    // Access is carried over: if one of the rows was enabled, the survivor ends up enabled, even
    // when it was not itself.
    bool allowed = std::any_of(group.begin(), group.end(), [](const ConsumerRow& r) { return r.enabled; });
    std::string error;
    int group_changes = 0;
    if (allowed) {
      // The survivor is read again because it may have been revoked since the listing, and a
      // revoked consumer must not be enabled. If this read fails, the update below runs and
      // reports its own error.
      auto rev = db.query_one("SELECT revoked_at FROM gateway_consumers WHERE id = ?", {survivor->id});
      if (rev.ok() && *rev && !(*rev)->is_null("revoked_at")) {
        error = "consumer '" + survivor->id + "' is revoked (tombstoned); cannot enable it";
      } else {
        // The condition on enabled makes the count 0 for a survivor that is already enabled, so
        // only a real change is counted.
        auto up = db.exec("UPDATE gateway_consumers SET enabled = ? WHERE id = ? AND enabled != ?",
                          {std::int64_t{1}, survivor->id, std::int64_t{1}});
        if (!up.ok()) error = up.error().message;
        else if (*up > 0) ++group_changes;
      }
    }
    // The duplicates are revoked only once the survivor has its access. In the other order a
    // failure in between could leave the name without an enabled consumer.
    if (error.empty()) {
      for (const auto& r : group) {
        if (&r == survivor) continue;
        auto s = tombstone_consumer(db, r.id);
        if (!s.ok()) {
          // Each duplicate has its own transaction, so those revoked before the failure stay
          // revoked and the rest keep their state until the next startup.
          error = s.error().message;
          break;
        }
        ++group_changes;
      }
    }
    // Changes made before an error count too. A disabled canonical row with two enabled duplicates
    // gives 1 for the enabling and 2 for the revocations, 3 in all.
    changes += group_changes;
    if (error.empty()) {
      CV_WARN(kLog, "gateway: consolidated {} duplicate consumer row(s) for '{}' onto '{}' (operator-allowed: {})",
              group.size() - 1, name, survivor->id, allowed ? "true" : "false");
    } else {
      CV_WARN(kLog,
              "gateway: could not consolidate the duplicate consumer rows for '{}' ({}); leaving them as they are - "
              "the next startup will try again",
              name, error);
    }
  }
  return changes;
}
}  // namespace

// SQLite's ADD COLUMN has no IF NOT EXISTS, so the existing columns are listed first and a present
// one is left as it is. Its declaration is not compared. Names cannot be bound as parameters in
// these statements and are joined into the SQL, so callers must pass fixed identifiers, never
// outside input.
Status ensure_gateway_column(GatewayDb& db, const std::string& table, const std::string& column,
                             const std::string& declaration) {
  auto rows = db.query("PRAGMA table_info(" + table + ")");
  if (!rows.ok()) return Error::failed(rows.error().message);
  for (const auto& r : *rows) {
    auto name = r.text("name");
    if (!name) return Error::failed("unreadable PRAGMA table_info row");
    if (*name == column) return ok_status();
  }
  return run(db, "ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration);
}

Result<bool> ensure_gateway_schema(GatewayDb& db) {
  auto step = [&](const std::string& sql) { return run(db, sql); };
  // Columns added this way are nullable and have no default, so rows from before read as NULL.
  auto col = [&](const char* t, const char* c) { return ensure_gateway_column(db, t, c, "TEXT"); };
  // The order matters: a table comes before the columns and indexes that build on it. CREATE TABLE
  // IF NOT EXISTS leaves an existing table untouched, which is why expires_at and peer_ip appear
  // both in the table and as a column step.
  std::vector<std::function<Status()>> steps = {
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS feature_schema_versions (feature_name TEXT PRIMARY KEY, version INTEGER NOT "
            "NULL, updated_at TEXT NOT NULL)");
      },
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS gateway_tokens (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, "
            "client_name TEXT NOT NULL, scopes TEXT NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT, is_revoked "
            "INTEGER NOT NULL DEFAULT 0, expires_at TEXT)");
      },
      [&] { return col("gateway_tokens", "expires_at"); },
      [&] { return col("gateway_tokens", "consumer_kind"); },
      [&] { return col("gateway_tokens", "consumer_id"); },
      [&] { return col("gateway_tokens", "reach"); },
      [&] { return col("gateway_tokens", "revoked_at"); },
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS gateway_audit_log (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, token_id "
            "TEXT, client_name TEXT, operation TEXT NOT NULL, resource_id TEXT, result INTEGER NOT NULL)");
      },
      [&] { return col("gateway_audit_log", "cause"); },
      [&] { return col("gateway_audit_log", "actor"); },
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS webhook_subscriptions (id TEXT PRIMARY KEY, owner_token_id TEXT NOT NULL, "
            "url TEXT NOT NULL, events TEXT NOT NULL, delivery_mode TEXT NOT NULL, hmac_secret TEXT NOT NULL, "
            "created_at TEXT NOT NULL)");
      },
      [&] { return col("webhook_subscriptions", "status"); },
      [&] { return col("webhook_subscriptions", "last_delivery_at"); },
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS webhook_deliveries (id TEXT PRIMARY KEY, webhook_id TEXT NOT NULL, event TEXT "
            "NOT NULL, status TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_attempt_at TEXT, "
            "response_status INTEGER, created_at TEXT NOT NULL)");
      },
      [&] {
        return step(
            "CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_created_at ON webhook_deliveries(created_at)");
      },
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS pairing_requests (id TEXT PRIMARY KEY, client_name TEXT NOT NULL, "
            "requested_scopes TEXT NOT NULL, status TEXT NOT NULL, token_id TEXT, raw_token TEXT, created_at TEXT NOT "
            "NULL, peer_ip TEXT)");
      },
      [&] { return col("pairing_requests", "peer_ip"); },
      [&] {
        // The index is partial: any number of requests may be without a token, but no two may name
        // the same one.
        return step(
            "CREATE UNIQUE INDEX IF NOT EXISTS idx_pairing_requests_token_id ON pairing_requests(token_id) WHERE "
            "token_id IS NOT NULL");
      },
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS gateway_consumers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT "
            "NULL, created_at TEXT NOT NULL, revoked_at TEXT, enabled INTEGER NOT NULL DEFAULT 0, "
            "meeting_scope_mode TEXT)");
      },
      [&] {
        // The combined key allows one decision per consumer and host.
        return step(
            "CREATE TABLE IF NOT EXISTS gateway_egress_consent (consumer_id TEXT NOT NULL, host TEXT NOT NULL, state "
            "TEXT NOT NULL, decided_at TEXT NOT NULL, PRIMARY KEY (consumer_id, host))");
      },
      // The summary regenerations started through the gateway, so that an
      // operation id is still known after a restart (superseded by then).
      [&] {
        return step(
            "CREATE TABLE IF NOT EXISTS gateway_summary_operations (operation_id TEXT PRIMARY KEY, meeting_id TEXT NOT "
            "NULL, created_at TEXT NOT NULL)");
      },
  };
  // The first failure ends the setup. The steps are not wrapped in a common transaction here; what
  // was created stays, and the next run passes over it.
  for (auto& s : steps) {
    auto r = s();
    if (!r.ok()) return Error::failed(r.error().message);
  }
  // Must follow the steps, since revoking a duplicate touches the tokens with their added
  // revoked_at column, the webhooks and the consent table.
  auto merged = consolidate_assistants(db);
  if (!merged.ok()) return Error::failed(merged.error().message);
  auto door = step(
      "CREATE TABLE IF NOT EXISTS gateway_door_events (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, consumer_id "
      "TEXT, actor TEXT, event TEXT NOT NULL, cause TEXT)");
  if (!door.ok()) return Error::failed(door.error().message);
  std::string now = rfc3339_now();
  // An existing row is overwritten, so updated_at tells when the setup last ran through to here.
  auto v1 = db.exec(
      "INSERT INTO feature_schema_versions (feature_name, version, updated_at) VALUES (?, ?, ?) ON "
      "CONFLICT(feature_name) DO UPDATE SET version = excluded.version, updated_at = excluded.updated_at",
      {std::string("gateway"), std::int64_t{7}, now});
  if (!v1.ok()) return Error::failed(v1.error().message);
  // Here an existing row is kept, so its time remains that of the first insertion.
  auto v2 = db.exec(
      "INSERT INTO feature_schema_versions (feature_name, version, updated_at) VALUES (?, ?, ?) ON "
      "CONFLICT(feature_name) DO NOTHING",
      {std::string("gateway_release1_compat"), std::int64_t{1}, now});
  if (!v2.ok()) return Error::failed(v2.error().message);
  // True when the consolidation changed a row; created tables and added columns do not count.
  return *merged > 0;
}

Status ensure_pairing_claim_schema(GatewayDb& db) {
  auto c = ensure_gateway_column(db, "pairing_requests", "pending_claim_hash", "TEXT");
  if (!c.ok()) return c;
  // The CHECK admits only id 1, so the table can hold a single window.
  return run(db, "CREATE TABLE IF NOT EXISTS pairing_window (id INTEGER PRIMARY KEY CHECK (id = 1), deadline TEXT)");
}

}  // namespace corvane::gateway
