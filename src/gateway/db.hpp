#pragma once
// The gateway's access to the app's SQLite database: single statements with
// bound parameters, row reads by column name and transactions. One connection
// guarded by a lock; every call is safe from any thread. Calls block (the
// database may be locked by a writer): call them off the server's I/O
// threads. A statement that writes tokens or consumers announces the change
// to the credential cache once it is committed (gateway/credential_cache.hpp);
// code that writes those tables by other means calls note_credentials_changed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

struct sqlite3;

namespace corvane::database {
class Connection;
class Pool;
}

namespace corvane::gateway {

// NULL, integer, real or text.
using DbValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct DbRow {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<DbValue> values;
  const DbValue* get(std::string_view name) const;
  bool is_null(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
};

class GatewayDb;

// Statements run inside a transaction (see GatewayDb::transaction).
class DbTx {
 public:
  Result<std::int64_t> exec(const std::string& sql, const std::vector<DbValue>& params = {});
  Result<std::vector<DbRow>> query(const std::string& sql, const std::vector<DbValue>& params = {});

 private:
  friend class GatewayDb;
  DbTx(sqlite3* conn, database::Connection* cache) : conn_(conn), cache_(cache) {}
  sqlite3* conn_;
  database::Connection* cache_;  // keeps the prepared statements, when pooled
  bool changed_credentials_ = false;  // announced after the commit
};

class GatewayDb {
 public:
  // Opens (creating when missing) the database file with WAL and a busy wait.
  // Fails with kind Io and SQLite's message.
  [[nodiscard]] static Result<std::shared_ptr<GatewayDb>> open(const std::filesystem::path& path);
  // Runs every statement on a connection borrowed from the app's pool.
  static std::shared_ptr<GatewayDb> over_pool(std::shared_ptr<database::Pool> pool);
  const std::shared_ptr<database::Pool>& pool() const { return pool_; }
  ~GatewayDb();
  GatewayDb(const GatewayDb&) = delete;
  GatewayDb& operator=(const GatewayDb&) = delete;

  // Runs one statement; answers the number of rows it changed.
  Result<std::int64_t> exec(const std::string& sql, const std::vector<DbValue>& params = {});
  Result<std::vector<DbRow>> query(const std::string& sql, const std::vector<DbValue>& params = {});
  // First row or nothing.
  Result<std::optional<DbRow>> query_one(const std::string& sql, const std::vector<DbValue>& params = {});
  // Runs `body` between BEGIN IMMEDIATE and COMMIT; a failure answer of the
  // body (or of any of its statements) rolls back and is returned.
  Status transaction(const std::function<Status(DbTx&)>& body);
  // Closes the connection; every later call fails ("database is closed").
  void close();

 private:
  friend class DbTx;
  GatewayDb() = default;
  Result<std::vector<DbRow>> run(const std::string& sql, const std::vector<DbValue>& params,
                                   std::int64_t* changes);
  // With `cache`, a pooled connection over `db`, the statement is one that
  // connection keeps prepared for the next run of the same text.
  static Result<std::vector<DbRow>> run_on(sqlite3* db, database::Connection* cache, const std::string& sql,
                                             const std::vector<DbValue>& params, std::int64_t* changes);
  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<database::Pool> pool_;
  bool closed_ = false;
};

}  // namespace corvane::gateway
