/*
 * Runs the gateway's SQL either on one SQLite connection of its own, guarded by mu_, or on
 * connections borrowed from the app's pool. Statements from exec, query and transactions end in
 * run_on, which prepares, binds, steps and copies the rows out before it returns. When the SQL may
 * have touched tokens or consumers, the credentials epoch is raised after the statement or commit,
 * so that cached credentials are read again.
 */
#include "gateway/db.hpp"

#include <sqlite3.h>

#include "database/sql.hpp"
#include "gateway/credential_cache.hpp"

namespace corvane::gateway {

// A null pointer means there is no such column, while an SQL NULL is a monostate value. With two
// columns of one name the first wins.
const DbValue* DbRow::get(std::string_view name) const {
  if (!names) return nullptr;
  for (std::size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == name) return &values[i];
  return nullptr;
}
// A missing column counts as null too, so a misspelt name looks like an empty value.
bool DbRow::is_null(std::string_view name) const {
  const DbValue* v = get(name);
  return !v || std::holds_alternative<std::monostate>(*v);
}
// Numbers are converted: 42 gives "42", and the real 0.5 gives "0.500000" because to_string prints
// six decimals.
std::optional<std::string> DbRow::text(std::string_view name) const {
  const DbValue* v = get(name);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(v)) return std::to_string(*d);
  return std::nullopt;
}
// A real is cut toward zero, so 2.9 gives 2. Text must be a number to its end: "42" gives 42,
// "42x" nothing. Empty or too large text makes stoll throw, which also ends in nothing.
std::optional<std::int64_t> DbRow::integer(std::string_view name) const {
  const DbValue* v = get(name);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (auto* d = std::get_if<double>(v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(v)) {
    try {
      std::size_t pos = 0;
      long long x = std::stoll(*s, &pos);
      if (pos == s->size()) return x;
    } catch (...) {
    }
  }
  return std::nullopt;
}

Result<std::shared_ptr<GatewayDb>> GatewayDb::open(const std::filesystem::path& path) {
  std::shared_ptr<GatewayDb> db(new GatewayDb());
  int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite can hand out a handle even when opening fails; it carries the message, and the
  // destructor closes it on this return.
  if (rc != SQLITE_OK) return Error::io(db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc));
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db->db_, 5000);
  sqlite3_exec(db->db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return db;
}

GatewayDb::~GatewayDb() { close(); }

// db_ stays null here; the other methods choose their path by whether pool_ is set.
std::shared_ptr<GatewayDb> GatewayDb::over_pool(std::shared_ptr<database::Pool> pool) {
  std::shared_ptr<GatewayDb> db(new GatewayDb());
  db->pool_ = std::move(pool);
  return db;
}

// Can run twice, as the destructor calls it again. A pool is left open, since other users may
// share it.
void GatewayDb::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<std::vector<DbRow>> GatewayDb::run(const std::string& sql, const std::vector<DbValue>& params,
                                            std::int64_t* changes) {
  if (closed_) return Error::failed("database is closed");
  if (pool_) {
    // The borrowed connection is held until run_on has copied the rows, then given back on return.
    auto conn = pool_->acquire();
    if (!conn) return Error::failed(conn.error().text());
    return run_on(conn.value()->raw(), &conn.value().get(), sql, params, changes);
  }
  return run_on(db_, nullptr, sql, params, changes);
}

Result<std::vector<DbRow>> GatewayDb::run_on(sqlite3* db_, database::Connection* cache, const std::string& sql,
                                               const std::vector<DbValue>& params, std::int64_t* changes) {
  if (!db_) return Error::failed("database is closed");
  // The same few statements run for every request (the audit rows, the
  // credential reads): parsed once per pooled connection, not every time.
  std::optional<database::Statement> lent;
  sqlite3_stmt* st = nullptr;
  if (cache) {
    auto prepared = cache->prepare(sql);
    if (!prepared) {
      const auto& e = prepared.error();
      return Error::failed(e.kind == database::ErrorKind::Database ? e.message : e.text());
    }
    lent.emplace(std::move(*prepared));
    st = lent->raw();
  } else if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    return Error::failed(sqlite3_errmsg(db_));
  }
  // Finalizes only a statement prepared here. A lent one belongs to the pooled connection, which
  // keeps it for reuse, so the guard gets null for it.
  struct Guard {
    sqlite3_stmt* s;
    ~Guard() {
      if (s) sqlite3_finalize(s);
    }
  } guard{cache ? nullptr : st};
  for (std::size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    // SQLite numbers parameters from 1, so params[0] goes to index 1. SQLITE_TRANSIENT makes
    // SQLite take its own copy of text. More values than placeholders fail at the bind.
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(st, idx);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(st, idx, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, idx, v);
          else return sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        params[i]);
    if (rc != SQLITE_OK) return Error::failed(sqlite3_errmsg(db_));
  }
  std::vector<DbRow> rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    // A failure midway drops the rows read so far; callers get all rows or an error.
    if (rc != SQLITE_ROW) return Error::failed(sqlite3_errmsg(db_));
    int n = sqlite3_column_count(st);
    // Built at the first row and shared by the rest, so the column names are stored once per
    // result.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int c = 0; c < n; ++c) names->push_back(sqlite3_column_name(st, c));
    }
    DbRow row;
    row.names = names;
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, c))); break;
        case SQLITE_FLOAT: row.values.emplace_back(sqlite3_column_double(st, c)); break;
        case SQLITE_NULL: row.values.emplace_back(std::monostate{}); break;
        default: {
          // Covers text and blobs. The text is fetched before its byte count, as SQLite advises,
          // and the explicit length keeps embedded zero bytes.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row.values.emplace_back(std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // Meaningful after INSERT, UPDATE or DELETE only: for other statements SQLite still reports the
  // count of an earlier one.
  if (changes) *changes = sqlite3_changes(db_);
  return rows;
}

Result<std::int64_t> GatewayDb::exec(const std::string& sql, const std::vector<DbValue>& params) {
  std::unique_lock lk(mu_, std::defer_lock);
  // Only the single own connection needs the lock; pooled calls each borrow a connection and can
  // run side by side.
  if (!pool_) lk.lock();
  std::int64_t changes = 0;
  auto r = run(sql, params, &changes);
  // Announced once the statement (and so its own commit) has ended.
  if (changes_credentials(sql)) note_credentials_changed();
  if (!r.ok()) return Error::failed(r.error().message);
  return changes;
}

Result<std::vector<DbRow>> GatewayDb::query(const std::string& sql, const std::vector<DbValue>& params) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!pool_) lk.lock();
  auto r = run(sql, params, nullptr);
  // A write can return rows as well, for example with RETURNING, so query announces changes too.
  if (changes_credentials(sql)) note_credentials_changed();
  return r;
}

// Reads the full result and keeps the first row, so a query that matches many rows should carry a
// LIMIT. No row is a success with an empty optional.
Result<std::optional<DbRow>> GatewayDb::query_one(const std::string& sql, const std::vector<DbValue>& params) {
  auto r = query(sql, params);
  if (!r.ok()) return std::move(r).error();
  if (r->empty()) return std::optional<DbRow>();
  return std::optional<DbRow>(std::move(r->front()));
}

// The Status that the body returns decides between commit and rollback; a failed statement whose
// result the body ignores does not stop the commit. The body should use its DbTx: with a pool,
// calls on the GatewayDb itself run on another connection, outside the transaction.
Status GatewayDb::transaction(const std::function<Status(DbTx&)>& body) {
  if (closed_) return Error::failed("database is closed");
  if (pool_) {
    auto tx = database::Transaction::begin(pool_, true);
    if (!tx) return Error::failed(tx.error().text());
    DbTx dtx(tx.value().conn().raw(), &tx.value().conn());
    Status s = body(dtx);
    if (!s.ok()) return s;  // rolled back when dropped
    auto c = tx.value().commit();
    // After the commit: a reader that looked earlier saw the old rows.
    if (dtx.changed_credentials_) note_credentials_changed();
    if (!c) return Error::failed(c.error().text());
    return s;
  }
  // Held for the whole body, or statements from other threads would slip into this transaction on
  // the shared connection.
  std::lock_guard lk(mu_);
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // halfway through the body.
  auto begin = run_on(db_, nullptr, "BEGIN IMMEDIATE", {}, nullptr);
  if (!begin.ok()) return Error::failed(begin.error().message);
  DbTx tx(db_, nullptr);
  Status s = body(tx);
  if (!s.ok()) {
    (void)run_on(db_, nullptr, "ROLLBACK", {}, nullptr);  // the first failure is the one reported
    return s;
  }
  auto commit = run_on(db_, nullptr, "COMMIT", {}, nullptr);
  if (tx.changed_credentials_) note_credentials_changed();
  if (!commit.ok()) {
    (void)run_on(db_, nullptr, "ROLLBACK", {}, nullptr);  // the first failure is the one reported
    return Error::failed(commit.error().message);
  }
  return s;
}

Result<std::int64_t> DbTx::exec(const std::string& sql, const std::vector<DbValue>& params) {
  // Stays set once a statement qualifies, even if later ones do not. The announcement waits for
  // the commit, and a rollback makes none.
  changed_credentials_ = changed_credentials_ || changes_credentials(sql);
  std::int64_t changes = 0;
  auto r = GatewayDb::run_on(conn_, cache_, sql, params, &changes);
  if (!r.ok()) return Error::failed(r.error().message);
  return changes;
}

Result<std::vector<DbRow>> DbTx::query(const std::string& sql, const std::vector<DbValue>& params) {
  changed_credentials_ = changed_credentials_ || changes_credentials(sql);
  return GatewayDb::run_on(conn_, cache_, sql, params, nullptr);
}

}  // namespace corvane::gateway
