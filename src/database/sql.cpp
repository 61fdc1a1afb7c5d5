/*
 * Runs SQL against SQLite and hands failures back as DbError values instead of throwing. A Pool
 * lends connections, a Connection prepares statements or lends them from its cache, and a
 * Statement binds values, steps and reads columns; each goes back to its lender when its wrapper
 * is destroyed. Drop a Statement before the connection it came from, so that its cache entry is
 * idle again when the next borrower arrives. The pool's mutex guards the idle list, the connection
 * count and the closed flag, while a connection and its cache have no lock and belong to one
 * thread at a time.
 */
#include "database/sql.hpp"

#include "database/text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace corvane::database {

// The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to
// 5, which is SQLITE_BUSY. Without the mask such variants would not count as busy. The code means
// something only for ErrorKind::Database, so the kind is tested as well.
bool DbError::busy() const {
  if (kind == ErrorKind::PoolTimedOut) return true;
  const int primary = code & 0xff;
  return kind == ErrorKind::Database && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

bool DbError::full() const { return kind == ErrorKind::Database && (code & 0xff) == SQLITE_FULL; }

// Code 5 with the message "database is locked" reads "error returned from database: (code: 5)
// database is locked". A ColumnDecode message was already completed by decode() and is returned as
// it stands, and the two pool errors and RowNotFound use fixed texts and ignore the message.
std::string DbError::text() const {
  switch (kind) {
    case ErrorKind::Io:
      return fmt::format("error communicating with database: {}", message);
    case ErrorKind::Database:
      return fmt::format("error returned from database: (code: {}) {}", code, message);
    case ErrorKind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case ErrorKind::PoolClosed:
      return "attempted to acquire a connection on a closed pool";
    case ErrorKind::Protocol:
      return fmt::format("encountered unexpected or invalid data: {}", message);
    case ErrorKind::RowNotFound:
      return "no rows returned by a query that expected to return at least one row";
    case ErrorKind::ColumnDecode:
      return message;
    case ErrorKind::Migration:
      return message;
  }
  return message;
}

DbError DbError::decode(std::string_view column, std::string_view why) {
  return {ErrorKind::ColumnDecode, 0, fmt::format("error occurred while decoding column \"{}\": {}", column, why)};
}

// Must run before another call on the same handle, which could replace the recorded error, and
// before the handle is closed. A null handle falls back to SQLite's general text for rc; rc also
// stands in when the handle has no error recorded, so that a failure never carries code 0.
static DbError engine_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == 0) code = rc;
  return {ErrorKind::Database, code, msg ? msg : sqlite3_errstr(rc)};
}

// ---- Statement ----

Statement::~Statement() { release(); }

// Does nothing for a moved-from Statement, whose st_ is null. A cached statement is reset, which
// ends its read and lets go of its locks, and loses its bindings, so that the next borrower does
// not inherit old values. An uncached one, or one whose connection has been destroyed, is owned
// here and finalized.
void Statement::release() {
  if (!st_) return;
  if (cached_ && !cached_->orphaned) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  cached_.reset();
  stepped_ = false;
  names_.clear();
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its cache or is finalized first; overwriting st_
    // without this would leave its entry marked in use.
    release();
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
    cached_ = std::move(o.cached_);
    bind_rc_ = o.bind_rc_;
    stepped_ = o.stepped_;
    names_ = std::move(o.names_);
  }
  return *this;
}

DbError Statement::last_error(int rc) const { return engine_error(db_, rc); }

Statement& Statement::bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(st_, i);
  // Keeps just the first failure, so that bind calls can be chained without checks; step() reports
  // it before anything runs.
  if (rc != SQLITE_OK && !bind_rc_) bind_rc_ = rc;
  return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK && !bind_rc_) bind_rc_ = rc;
  return *this;
}
Statement& Statement::bind(int i, double v) {
  int rc = sqlite3_bind_double(st_, i, v);
  if (rc != SQLITE_OK && !bind_rc_) bind_rc_ = rc;
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  // SQLite binds NULL when the pointer is null, so a default-constructed view is pointed at "" and
  // is stored as an empty string instead. SQLITE_TRANSIENT makes SQLite copy the bytes, so the
  // caller's buffer may go away before step().
  int rc = sqlite3_bind_text64(st_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_rc_) bind_rc_ = rc;
  return *this;
}
Statement& Statement::bind(int i, const Blob& v) {
  // As with text, an empty blob needs a non-null pointer to be stored as a zero-length blob rather
  // than NULL.
  int rc = sqlite3_bind_blob64(st_, i, v.empty() ? "" : static_cast<const void*>(v.data()), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_rc_) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // A statement with a failed bind never runs, since the parameter would otherwise silently count
  // as NULL.
  if (bind_rc_) return last_error(bind_rc_);
  int rc = sqlite3_step(st_);
  if (!stepped_) {
    stepped_ = true;
    names_.clear();  // the first step may have re-prepared the statement with other columns
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error(rc);
}

// Steps past any rows, such as those of a RETURNING clause, until the statement is done. The count
// is the connection's latest completed INSERT, UPDATE or DELETE, so after another kind of
// statement it still shows an earlier one's; changes made by triggers are not in it.
Result<std::int64_t> Statement::execute() {
  for (;;) {
    CORVANE_TRY(row, step());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

int Statement::column_count() const { return sqlite3_column_count(st_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}
int Statement::column_index(std::string_view name) const {
  // Before the first step the names are read afresh and not kept, because that step may re-prepare
  // the statement with other columns. Afterwards they are read once into names_ and reused for
  // each later row. When two columns share a name, the leftmost one is found.
  if (!stepped_) {
    int n = column_count();
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(st_, i);
      if (c && name == c) return i;
    }
    return -1;
  }
  if (names_.empty()) {
    const int n = column_count();
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names_.push_back(column_name(i));
  }
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<int>(i);
  return -1;
}
bool Statement::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int Statement::column_type(int i) const { return sqlite3_column_type(st_, i); }
std::int64_t Statement::int_at(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::double_at(int i) const { return sqlite3_column_double(st_, i); }
std::string Statement::text_at(int i) const {
  // The text is fetched before its length: the fetch may convert the value to UTF-8, and the byte
  // count must be that of the converted form. Using the count also keeps embedded zero bytes.
  const unsigned char* t = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}
Blob Statement::blob_at(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both read as an
  // empty Blob here; opt_blob() tells them apart by the column type.
  if (!p || n <= 0) return {};
  auto b = static_cast<const std::uint8_t*>(p);
  return Blob(b, b + n);
}

Result<int> Statement::index_of(std::string_view name) const {
  int i = column_index(name);
  if (i < 0) return DbError::decode(name, "no such column");
  return i;
}

// The type is tested before the value is read, because SQLite's own reads convert silently and
// leave the reported type undefined afterwards. An integer 5 in the column is therefore an error
// here, not "5".
Result<std::string> Statement::text(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return DbError::decode(column_name(i), "unexpected null; try decoding as an optional");
  if (t != SQLITE_TEXT) return DbError::decode(column_name(i), "mismatched types; expected TEXT");
  return text_at(i);
}
Result<std::optional<std::string>> Statement::opt_text(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return DbError::decode(column_name(i), "mismatched types; expected TEXT");
  return std::optional<std::string>(text_at(i));
}
Result<std::int64_t> Statement::int64(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return DbError::decode(column_name(i), "unexpected null; try decoding as an optional");
  if (t != SQLITE_INTEGER) return DbError::decode(column_name(i), "mismatched types; expected INTEGER");
  return int_at(i);
}
Result<std::optional<std::int64_t>> Statement::opt_int64(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>();
  if (t != SQLITE_INTEGER) return DbError::decode(column_name(i), "mismatched types; expected INTEGER");
  return std::optional<std::int64_t>(int_at(i));
}
Result<double> Statement::real(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return DbError::decode(column_name(i), "unexpected null; try decoding as an optional");
  // A whole number may be held as INTEGER, so both numeric types are accepted and 3 reads as 3.0.
  // Text is refused even when it looks like a number.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return DbError::decode(column_name(i), "mismatched types; expected REAL");
  return double_at(i);
}
Result<std::optional<double>> Statement::opt_real(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<double>();
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return DbError::decode(column_name(i), "mismatched types; expected REAL");
  return std::optional<double>(double_at(i));
}

Result<std::string> Statement::text(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  return text(i);
}
// Only a NULL becomes the empty string. A missing column or a value of another type is still an
// error, which is also how the optional reads by name behave.
Result<std::string> Statement::text_or_empty(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  CORVANE_TRY(v, opt_text(i));
  return v.value_or(std::string());
}
Result<std::optional<std::string>> Statement::opt_text(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  return opt_text(i);
}
Result<std::int64_t> Statement::int64(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  return int64(i);
}
Result<std::optional<std::int64_t>> Statement::opt_int64(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  return opt_int64(i);
}
Result<double> Statement::real(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  return real(i);
}
Result<std::optional<double>> Statement::opt_real(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  return opt_real(i);
}
Result<std::optional<Blob>> Statement::opt_blob(std::string_view name) const {
  CORVANE_TRY(i, index_of(name));
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<Blob>();
  if (t != SQLITE_BLOB) return DbError::decode(name, "mismatched types; expected BLOB");
  return std::optional<Blob>(blob_at(i));
}

// ---- Connection ----

namespace {
// Statements a connection keeps prepared (the most recently used ones).
constexpr std::size_t kStatementCacheSize = 64;

// Process-wide engine settings, made before the first connection opens (the
// engine refuses them once it runs). Without memory statistics, every
// allocation of every connection no longer takes one global lock.
void configure_engine_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, const ConnectionOptions& options) {
  configure_engine_once();
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock per connection, so two threads must never use one connection
  // at once; the pool keeps to this by lending it to a single borrower. EXRESCODE makes calls
  // return extended codes. Without CREATE a missing file is an error instead of a new, empty
  // database.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when the open fails: the error is read from it first,
    // and then it must still be closed.
    DbError e = engine_error(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  // From here on the Connection owns the handle, so the early returns below close it.
  std::unique_ptr<Connection> c(new Connection(db));
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // Case-insensitive matching folds every letter, not only ASCII ones.
  rc = register_unicode_lower(db);
  if (rc != SQLITE_OK) return engine_error(db, rc);
  // SQLite keeps this setting per connection, not in the file, so it is made on each one that is
  // opened.
  if (options.foreign_keys) CORVANE_CHECK(c->exec("PRAGMA foreign_keys = ON"));
  c->created_at = c->last_used = std::chrono::steady_clock::now();
  return c;
}

Connection::~Connection() {
  for (auto& c : cache_) {
    // A lent statement may still be used by its Statement, so it is only marked here.
    // sqlite3_close_v2 below keeps the handle alive until the last such statement has been
    // finalized.
    if (c->in_use) c->orphaned = true;  // its Statement finalizes it
    else sqlite3_finalize(c->st);
  }
  if (db_) sqlite3_close_v2(db_);
}

// One pass over the cache looks for an idle entry with the same text and notes the least recently
// used idle entry on the way. Entries in use are passed over, so one text can have several
// entries. With 64 entries all lent, the new statement stays out of the cache and is finalized by
// its Statement.
Result<Statement> Connection::prepare(std::string_view sql) {
  ++uses_;
  std::shared_ptr<CachedStatement>* lru = nullptr;  // the least recently used idle entry
  for (auto& c : cache_) {
    if (c->in_use) continue;
    if (c->sql == sql) {
      c->in_use = true;
      c->last_use = uses_;
      return Statement(db_, c);
    }
    if (!lru || c->last_use < (*lru)->last_use) lru = &c;
  }
  const bool keep = cache_.size() < kStatementCacheSize || lru;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                              &st, nullptr);
  if (rc != SQLITE_OK) return engine_error(db_, rc);
  // Text holding only spaces or comments compiles without an error but yields no statement.
  if (!st) return DbError::protocol("empty statement");
  if (!keep) return Statement(db_, st);
  auto entry = std::make_shared<CachedStatement>(CachedStatement{std::string(sql), st, true, false, uses_});
  if (cache_.size() < kStatementCacheSize) {
    cache_.push_back(entry);
  } else {
    // Eviction waits until the new statement has compiled, so a faulty text costs the cache
    // nothing. Only an idle entry is ever evicted, so no Statement still points at the one
    // finalized here.
    sqlite3_finalize((*lru)->st);
    *lru = entry;
  }
  return Statement(db_, std::move(entry));
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string s(sql);
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return engine_error(db_, rc);
  return ok_status();
}

// With an answer kept under version 7, a call that reads version 7 returns it at once, and one
// that reads 8 runs `work_out` and replaces it. `work_out` must not call schema_fact() on the same
// connection: `kept` is an iterator into schema_facts_ held across the call, and an insertion
// could invalidate it.
Result<bool> Connection::schema_fact(std::string_view key, const std::function<Result<bool>()>& work_out) {
  std::int64_t version = 0;
  {
    CORVANE_TRY(st, prepare("PRAGMA schema_version"));
    CORVANE_TRY(row, st.step());
    if (!row) return DbError::protocol("PRAGMA schema_version answered no row");
    version = st.int_at(0);
  }
  auto kept =
      std::find_if(schema_facts_.begin(), schema_facts_.end(), [&](const SchemaFact& f) { return f.key == key; });
  if (kept != schema_facts_.end() && kept->schema_version == version) return kept->value;
  // Read after the version: a schema change in between leaves the answer
  // under a version that is no longer current, so it is worked out again.
  CORVANE_TRY(value, work_out());
  if (kept == schema_facts_.end())
    kept = schema_facts_.insert(schema_facts_.end(), SchemaFact{std::string(key), 0, false});
  kept->schema_version = version;
  kept->value = value;
  return value;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Asks the engine, because SQLite can end a transaction by itself on some errors, such as a full
// disk, and a flag kept here would miss that.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Pool ----

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    // The connection held so far must go back to its pool first; a plain member-wise move would
    // destroy it while the pool still counted it as open.
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
PooledConnection::~PooledConnection() { release(); }
// After a move both pointers are null, so releasing a moved-from object, or releasing twice, does
// nothing.
void PooledConnection::release() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Result<std::shared_ptr<Pool>> Pool::open(const std::string& path, const PoolOptions& options) {
  std::shared_ptr<Pool> pool(new Pool(path, options));
  CORVANE_TRY(conn, Connection::open(path, options.connection));
  // Read the schema once so that a file that is not a readable database
  // fails here rather than at its first query.
  auto probe = [&]() -> Status {
    CORVANE_TRY(st, conn->prepare("SELECT COUNT(*) FROM sqlite_master"));
    CORVANE_CHECK(st.step());
    return ok_status();
  }();
  if (!probe) {
    // Closing must not fold a log we could not read into the main file.
    sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return probe.error();
  }
  std::lock_guard lk(pool->mu_);
  // total_ counts idle and borrowed connections and those still being opened. It is what
  // max_connections limits and what close() waits on, so a path that closes a connection must also
  // lower it.
  pool->total_ = 1;
  pool->idle_.push_back(std::move(conn));
  return pool;
}

// No wait is needed: each PooledConnection shares ownership of the pool, so once this runs none is
// still out.
Pool::~Pool() { close(std::chrono::milliseconds(0)); }

// Age is checked only when a connection is about to be lent; nothing retires idle ones in between.
// With the default limits, one opened 31 minutes ago is refused even if it was used a second ago,
// and so is one that lay idle for 11 minutes.
bool Pool::usable(Connection& c, std::chrono::steady_clock::time_point now) const {
  if (now - c.created_at > options_.max_lifetime) return false;
  if (now - c.last_used > options_.idle_timeout) return false;
  if (options_.test_before_acquire) {
    if (c.in_transaction()) return false;
    auto st = c.prepare("SELECT 1");
    if (!st) return false;
    if (!st->step()) return false;
  }
  return true;
}

// Prefers the connection returned last, then opens a new one while there is room, then waits. A
// connection that fails usable() is closed and the search starts over, with the deadline still
// counted from the start of the call.
Result<PooledConnection> Pool::acquire() {
  auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    std::unique_ptr<Connection> idle;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_) return DbError{ErrorKind::PoolClosed, 0, {}};
        if (!idle_.empty()) {
          idle = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (total_ < options_.max_connections) {
          // The slot is taken before the lock is dropped for the slow open; otherwise several
          // threads could see the same free slot and exceed max_connections. Each failure path
          // below gives it back.
          ++total_;
          lk.unlock();
          auto c = Connection::open(path_, options_.connection);
          lk.lock();
          if (!c) {
            --total_;
            cv_.notify_one();
            return c.error();
          }
          // The pool may have been closed during the open. The new connection is then dropped
          // rather than lent, and close(), which waits for the count to reach zero, is woken.
          if (closed_) {
            --total_;
            cv_.notify_all();
            return DbError{ErrorKind::PoolClosed, 0, {}};
          }
          return PooledConnection(shared_from_this(), std::move(c.value()));
        }
        // A timeout alone is not enough to fail: a connection or a slot may have come free just as
        // the deadline passed, and the loop then takes it.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
            total_ >= options_.max_connections) {
          return DbError{ErrorKind::PoolTimedOut, 0, {}};
        }
      }
    }
    // Checked outside the lock, so that borrowers on other threads never
    // wait for this one's test statement.
    auto now = std::chrono::steady_clock::now();
    if (usable(*idle, now)) {
      idle->last_used = now;
      return PooledConnection(shared_from_this(), std::move(idle));
    }
    idle.reset();  // retired: closed before its slot is given up
    std::lock_guard lk(mu_);
    --total_;
    cv_.notify_one();
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  // Declared outside the locked block so that a connection that is not reused is closed after the
  // mutex is released, when this function returns.
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lk(mu_);
    bool stuck = false;
    if (conn->in_transaction()) {
      // An abandoned transaction never leaks into the next borrower: a
      // connection that cannot roll back is closed instead of reused.
      auto rolled_back = conn->exec("ROLLBACK");
      stuck = !rolled_back && conn->in_transaction();
    }
    // Restarts the idle clock that usable() reads, so a long loan does not count as idle time.
    conn->last_used = std::chrono::steady_clock::now();
    if (closed_ || stuck) {
      --total_;
      to_close = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  // Threads in acquire() and in close() wait on the same condition variable for different things,
  // so waking only one could pick the wrong one.
  cv_.notify_all();
}

bool Pool::close(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<Connection>> to_close;
  bool all = true;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.notify_all();
    // Idle connections leave the count at once, so what remains is those lent or being opened, and
    // the wait below is for these alone. One that comes back after the wait has run out is still
    // closed, by give_back(), because closed_ stays set.
    total_ -= idle_.size();
    to_close = std::move(idle_);
    idle_.clear();
    if (total_ > 0) {
      // Has its own branch because wait_for would add the largest duration to the current time and
      // overflow.
      if (wait == std::chrono::milliseconds::max()) {
        cv_.wait(lk, [&] { return total_ == 0; });
      } else {
        all = cv_.wait_for(lk, wait, [&] { return total_ == 0; });
      }
    }
  }
  to_close.clear();
  return all;
}

bool Pool::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
std::size_t Pool::open_connections() const {
  std::lock_guard lk(mu_);
  return total_;
}

Status Pool::execute(std::string_view sql) {
  CORVANE_TRY(c, acquire());
  // Declared after the connection and so destroyed before it: the statement is reset and back in
  // the cache before the connection returns to the pool.
  CORVANE_TRY(st, c->prepare(sql));
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(const std::shared_ptr<Pool>& pool, bool immediate) {
  CORVANE_TRY(c, pool->acquire());
  // BEGIN IMMEDIATE meets a competing writer here, before any work is done, rather than at the
  // first write in the middle of the transaction. If it fails, the borrowed connection goes
  // straight back to the pool.
  CORVANE_CHECK(c->exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(std::move(c));
}

Transaction::~Transaction() {
  // A failed ROLLBACK leaves the transaction open; the pool closes such a
  // connection when it comes back (Pool::give_back).
  if (active_) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // Cleared first so that the destructor does not send a second ROLLBACK. A COMMIT refused as busy
  // leaves the transaction open, which is why the engine is asked below whether one is still there
  // to roll back.
  active_ = false;
  auto r = conn_->exec("COMMIT");
  // The COMMIT's failure is the one reported; see ~Transaction for a ROLLBACK that fails.
  if (!r && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  return r;
}

Status Transaction::rollback() {
  // Cleared even if the ROLLBACK fails; the pool then tries once more when the connection comes
  // back.
  active_ = false;
  return conn_->exec("ROLLBACK");
}

}  // namespace corvane::database
