#pragma once
// A thin RAII layer over SQLite: errors as values, connections, prepared
// statements with bound values, transactions and a bounded connection pool.
//
// Every value reaches SQL through a bound parameter. Statement text is built
// from constants only (or, where a column name must be written into it, from
// fixed tables in the calling code).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::database {

enum class ErrorKind {
  Io,            // file system failures around the database
  Database,      // an error reported by the engine (code + its message)
  PoolTimedOut,  // no connection came free in time
  PoolClosed,    // the pool no longer hands out connections
  Protocol,      // invalid data refused by our own code (carries a message)
  RowNotFound,   // a query that must return a row returned none
  ColumnDecode,  // a column is missing or holds an incompatible value
  Migration,     // the schema migration runner failed (message is its text)
};

struct DbError {
  ErrorKind kind = ErrorKind::Database;
  int code = 0;  // engine result code for Database
  std::string message;

  // The display text callers render into their own messages. An engine error
  // carries the engine's own message; invalid data refused by our own code
  // reads "encountered unexpected or invalid data: " and the message.
  std::string text() const;
  // Another connection holds the lock the statement needed past the busy
  // time-out (SQLITE_BUSY, SQLITE_LOCKED), or no pooled connection came
  // free in time: the same statement may succeed later.
  bool busy() const;
  // The disk that holds the database is full (SQLITE_FULL).
  bool full() const;

  static DbError io(std::string msg) { return {ErrorKind::Io, 0, std::move(msg)}; }
  static DbError protocol(std::string msg) { return {ErrorKind::Protocol, 0, std::move(msg)}; }
  static DbError row_not_found() { return {ErrorKind::RowNotFound, 0, {}}; }
  static DbError decode(std::string_view column, std::string_view why);
  static DbError migration(std::string msg) { return {ErrorKind::Migration, 0, std::move(msg)}; }
};

// A value or a DbError: the program's one result type with the database's
// error (see core/result.hpp). CORVANE_TRY and CORVANE_CHECK return early.
template <class T>
using Result = corvane::Result<T, DbError>;
using corvane::Unit;
using Status = corvane::StatusOf<DbError>;
inline Status ok_status() { return Unit{}; }

using Blob = std::vector<std::uint8_t>;

// A prepared statement kept by its connection for the next prepare of the
// same text (see Connection::prepare).
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* st = nullptr;
  bool in_use = false;    // lent to a Statement
  bool orphaned = false;  // the connection closed while lent: the Statement finalizes it
  std::uint64_t last_use = 0;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  // A statement lent from its connection's cache: reset and given back when
  // dropped.
  Statement(sqlite3* db, std::shared_ptr<CachedStatement> cached)
      : db_(db), st_(cached->st), cached_(std::move(cached)) {}
  ~Statement();
  Statement(Statement&& o) noexcept
      : db_(o.db_),
        st_(std::exchange(o.st_, nullptr)),
        cached_(std::move(o.cached_)),
        bind_rc_(o.bind_rc_),
        stepped_(o.stepped_),
        names_(std::move(o.names_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;

  // Parameters are 1-based, in placeholder order.
  Statement& bind(int i, std::nullptr_t);
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const Blob& v);
  template <class T>
  Statement& bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, nullptr);
    return bind(i, *v);
  }
  // Binds every argument in order from parameter 1.
  template <class... A>
  Statement& bind_all(const A&... a) {
    int i = 1;
    (bind(i++, a), ...);
    return *this;
  }

  // Advances: true when a row is available, false when done.
  Result<bool> step();
  // Runs to completion; returns the number of rows changed.
  Result<std::int64_t> execute();

  // The SQLite statement, for code that reads it through SQLite's own calls;
  // it stays this Statement's.
  sqlite3_stmt* raw() const { return st_; }

  int column_count() const;
  std::string column_name(int i) const;
  int column_index(std::string_view name) const;  // -1 when absent
  bool is_null(int i) const;
  int column_type(int i) const;
  std::int64_t int_at(int i) const;
  double double_at(int i) const;
  std::string text_at(int i) const;  // NULL reads as empty
  Blob blob_at(int i) const;

  // Column reads by name with type checks (ColumnDecode on failure).
  Result<std::string> text(std::string_view name) const;  // NULL -> error
  Result<std::string> text_or_empty(std::string_view name) const;  // NULL -> ""
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<std::int64_t> int64(std::string_view name) const;
  Result<std::optional<std::int64_t>> opt_int64(std::string_view name) const;
  Result<double> real(std::string_view name) const;
  Result<std::optional<double>> opt_real(std::string_view name) const;
  Result<std::optional<Blob>> opt_blob(std::string_view name) const;
  // Index-based variants.
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> opt_int64(int i) const;
  Result<double> real(int i) const;
  Result<std::optional<double>> opt_real(int i) const;

 private:
  DbError last_error(int rc) const;
  Result<int> index_of(std::string_view name) const;
  void release();
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::shared_ptr<CachedStatement> cached_;  // set when lent from the cache
  int bind_rc_ = 0;  // first bind failure, reported by step()
  bool stepped_ = false;  // stepped since prepared (a schema change may re-prepare at the first step only)
  // The column names, read at the first lookup by name after the first step.
  mutable std::vector<std::string> names_;
};

struct ConnectionOptions {
  bool create = false;
  int busy_timeout_ms = 5000;
  bool foreign_keys = true;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& path, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares `sql`, or lends the statement this connection prepared for the
  // same text before (reset, no values bound): the statements a connection
  // runs again and again are parsed once. A text whose statement is lent
  // already is prepared anew.
  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() { return db_; }

  // A fact a caller reads from the schema alone (say, whether some tables
  // and triggers are all there), worked out once per state of the schema:
  // `work_out` runs when nothing is kept under `key` yet or when the schema
  // has changed since (SQLite's schema version, which any connection's
  // schema change moves); otherwise the kept answer is given again. A
  // failure is given back and not kept.
  Result<bool> schema_fact(std::string_view key, const std::function<Result<bool>()>& work_out);

  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point last_used;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::vector<std::shared_ptr<CachedStatement>> cache_;
  std::uint64_t uses_ = 0;
  struct SchemaFact {
    std::string key;
    std::int64_t schema_version = 0;
    bool value = false;
  };
  std::vector<SchemaFact> schema_facts_;  // a handful: searched in order
};

struct PoolOptions {
  std::size_t max_connections = 10;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  ConnectionOptions connection{};
};

class Pool;

// A connection borrowed from a pool; goes back when destroyed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& get() { return *conn_; }

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and its first connection at once (which reads the schema,
  // so a file that is not a readable database fails here).
  static Result<std::shared_ptr<Pool>> open(const std::string& path, const PoolOptions& options = {});
  ~Pool();

  Result<PooledConnection> acquire();
  // Stops handing out connections, waits up to `wait` for the borrowed ones
  // to come back and closes every connection. True when all were closed.
  bool close(std::chrono::milliseconds wait = std::chrono::milliseconds::max());
  bool is_closed() const;
  std::size_t open_connections() const;
  const std::string& path() const { return path_; }

  // One statement on a borrowed connection.
  Status execute(std::string_view sql);

 private:
  friend class PooledConnection;
  Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {}
  void give_back(std::unique_ptr<Connection> conn);
  bool usable(Connection& c, std::chrono::steady_clock::time_point now) const;

  std::string path_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t total_ = 0;
  bool closed_ = false;
};

// A transaction on a borrowed connection; rolled back when dropped without
// a commit.
class Transaction {
 public:
  // `immediate` takes the write lock at once (for transactions that write).
  static Result<Transaction> begin(const std::shared_ptr<Pool>& pool, bool immediate = true);
  Transaction(Transaction&& o) noexcept : conn_(std::move(o.conn_)), active_(std::exchange(o.active_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Connection& conn() { return conn_.get(); }
  Status commit();
  Status rollback();

 private:
  Transaction(PooledConnection c) : conn_(std::move(c)), active_(true) {}
  PooledConnection conn_;
  bool active_ = false;
};

}  // namespace corvane::database
