#include "database/manager.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "database/migrations.hpp"
#include "database/text.hpp"

namespace fs = std::filesystem;

namespace corvane::database {

namespace {
constexpr const char* kLog = "app_lib::database::manager";

std::string path_text(const fs::path& p) { return p.string(); }

// Our database files hold API keys: owner-only.
void make_private(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) ::chmod(p.c_str(), 0600);
}
void make_private_set(const std::string& db) {
  make_private(db);
  make_private(db + "-wal");
  make_private(db + "-shm");
}

Status create_empty_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return DbError::io(fmt::format("{}: {}", path, std::strerror(errno)));
  ::close(fd);
  return ok_status();
}

Status copy_private(const fs::path& from, const fs::path& to, std::uintmax_t* bytes = nullptr) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return DbError::io(ec.message());
  ::chmod(to.c_str(), 0600);
  if (bytes) *bytes = fs::file_size(to, ec);
  return ok_status();
}

bool contains_damage_word(const std::string& text) {
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

// What a check of the file's pages says: `problem` empty when it found none,
// else what it found or why it could not run.
struct PageCheck {
  bool damaged = false;  // the check or the engine found the file damaged
  std::string problem;
};

// Runs `pragma` on one connection of its own that never folds a write-ahead
// log into the main file: the file set stays as it was, whatever is found.
PageCheck check_pages(const std::string& db_path, const char* pragma) {
  PageCheck out;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    out.problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    out.damaged = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
    sqlite3_close_v2(db);
    return out;
  }
  // Never fold a log we are still judging into the main file.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string line = t ? t : "";
      // The first problem comes after a line naming the schema ("*** in
      // database main ***"), in the same row.
      if (line.rfind("*** in database", 0) == 0) {
        const auto eol = line.find('\n');
        line = eol == std::string::npos ? std::string() : line.substr(eol + 1);
      }
      if (line.empty() || line == "ok") continue;
      out.damaged = true;
      out.problem += (out.problem.empty() ? "" : "; ") + line;
    }
  }
  if (rc != SQLITE_DONE && out.problem.empty()) {
    const int primary = rc & 0xff;
    out.damaged = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    out.problem = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

// PRAGMA quick_check (its first five findings): what it found when the file
// is damaged; nothing when it is sound, or when the check could not run for
// another reason (a file that cannot be opened is the open's to report).
std::optional<std::string> damage_found(const std::string& db_path) {
  auto check = check_pages(db_path, "PRAGMA quick_check(5)");
  if (!check.damaged) return std::nullopt;
  return check.problem;
}

// Error numbers that mean the program may not read or change a file.
bool refused_access(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool marked_immutable(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
  ::close(fd);
  return immutable;
}

// Why the program may not open `file` for reading and writing; empty when
// it may (or when it fails otherwise: that is the open's to report).
std::string access_refused(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  if (!refused_access(err)) return {};
  if (err == EPERM && marked_immutable(file)) return "it is marked immutable";
  return std::strerror(err);
}

}  // namespace

DatabasePaths DatabasePaths::in(const fs::path& dir) {
  DatabasePaths p;
  p.dir = dir;
  p.database = path_text(dir / kDatabaseFile);
  p.legacy = path_text(dir / kLegacyDatabaseFile);
  p.wal = dir / (std::string(kDatabaseFile) + "-wal");
  p.shm = dir / (std::string(kDatabaseFile) + "-shm");
  return p;
}

PoolOptions database_pool_options() {
  PoolOptions o;
  o.max_connections = 10;
  o.min_connections = 0;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  o.test_before_acquire = true;
  o.connection.create = false;
  o.connection.busy_timeout_ms = 5000;
  o.connection.foreign_keys = true;
  return o;
}

Result<std::shared_ptr<DatabaseManager>> open_database(const std::string& db_path, const std::string& legacy_path,
                                                       OpenStage* failed_stage) {
  return open_database_with_options(db_path, legacy_path, OpenOptions{}, failed_stage);
}

Result<std::shared_ptr<DatabaseManager>> open_checked_database(const std::string& db_path,
                                                               const std::string& legacy_path,
                                                               OpenStage* failed_stage) {
  OpenOptions options;
  options.check_pages = true;
  return open_database_with_options(db_path, legacy_path, options, failed_stage);
}

Result<std::shared_ptr<DatabaseManager>> open_database_with_options(const std::string& db_path,
                                                                    const std::string& legacy_path,
                                                                    const OpenOptions& options,
                                                                    OpenStage* failed_stage) {
  auto stage = [&](OpenStage s) {
    if (failed_stage) *failed_stage = s;
  };
  stage(OpenStage::Prepare);
  fs::path db(db_path);
  std::error_code ec;
  if (db.has_parent_path() && !fs::exists(db.parent_path(), ec)) {
    if (auto made = create_private_dirs(db.parent_path()); !made) return DbError::io(made.error().message);
  }
  bool set_up_new = false;  // an empty file that becomes a new library
  if (const auto size = fs::file_size(db, ec); !ec && size == 0) {
    // An empty file is a database without tables: the library starts empty
    // in it, set up as a new one. Nothing is deleted or replaced; the user
    // must hear of it, since a library that was there (a failed copy, a sync
    // tool) would be gone.
    const bool log_beside = fs::exists(db_path + "-wal", ec);
    CV_WARN(kLog, "The database file {} is empty (0 bytes){}; an empty library is set up in it",
            redact_path_for_log(db), log_beside ? " with a write-ahead log beside it" : "");
    set_up_new = true;
  } else if (!fs::exists(db, ec)) {
    if (fs::exists(legacy_path, ec)) {
      CORVANE_CHECK(copy_database_with_wal(legacy_path, db_path));
    } else {
      CV_INFO(kLog, "Creating database at {}", redact_path_for_log(db));
      CORVANE_CHECK(create_empty_private_file(db_path));
      set_up_new = true;
    }
  }
  if (set_up_new) {
    ConnectionOptions co;
    co.create = false;
    CORVANE_TRY(c, Connection::open(db_path, co));
    CORVANE_CHECK(c->exec("PRAGMA journal_mode = WAL"));
  }
  stage(OpenStage::Connect);
  make_private(db);
  if (options.check_pages && !set_up_new) {
    // Before the pool, the migrations or the feature schema pass could write
    // into a damaged file (its first open alone finds only a damaged schema).
    if (auto damage = damage_found(db_path)) {
      std::string text =
          contains_damage_word(*damage) ? *damage : "database disk image is malformed (" + *damage + ")";
      return DbError{ErrorKind::Database, SQLITE_CORRUPT, std::move(text)};
    }
  }
  CORVANE_TRY(pool, Pool::open(db_path, database_pool_options()));
  make_private_set(db_path);
  stage(OpenStage::Migrations);
  if (auto r = run_schema_migrations(pool); !r) {
    pool->close(std::chrono::seconds(5));
    return r.error();
  }
  stage(OpenStage::FeatureSchema);
  // The search indexes' stored rows are indexed in the background: on a
  // large library that takes most of a minute, which the start must not wait.
  if (auto r = run_feature_schema_pass(pool, /*fill_index=*/false); !r) {
    pool->close(std::chrono::seconds(5));
    return r.error();
  }
  make_private_set(db_path);
  bool background = false;  // a fill to finish, or segments to merge
  if (auto c = pool->acquire(); c) background = search_index_work_pending(**c);
  std::unique_ptr<SearchIndexFill> fill;
  if (background) fill = std::make_unique<SearchIndexFill>(pool, options.search_index_fill);
  return std::make_shared<DatabaseManager>(std::move(pool), std::move(fill));
}

std::string integrity_problem(const std::string& db_path) {
  return check_pages(db_path, "PRAGMA integrity_check").problem;
}

OpenFailure explain_open_failure(const fs::path& app_data_dir, const DbError& error) {
  const DatabasePaths paths = DatabasePaths::in(app_data_dir);
  const fs::path db(paths.database);
  // Access first: a file the program may not write also fails as "readonly"
  // or "unable to open", whatever else may be wrong with it.
  if (auto refused = access_refused(db); !refused.empty()) return {OpenFailure::Kind::NoAccess, refused};
  std::error_code ec;
  for (const fs::path& side : {paths.wal, paths.shm}) {
    if (!fs::exists(side, ec)) continue;
    if (auto refused = access_refused(side); !refused.empty())
      return {OpenFailure::Kind::NoAccess, side.filename().string() + " beside it: " + refused};
  }
  // The engine writes the log and its index beside the file.
  if (::access(app_data_dir.c_str(), W_OK | X_OK) != 0 && refused_access(errno))
    return {OpenFailure::Kind::NoAccess, "its folder: " + std::string(std::strerror(errno))};
  const int primary = error.code & 0xff;
  const std::string text = error.message.empty() ? error.text() : error.message;
  if ((error.kind == ErrorKind::Database && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) ||
      contains_damage_word(text) || text.find("not a database") != std::string::npos)
    return {OpenFailure::Kind::Damaged, text};
  return {OpenFailure::Kind::Other, error.text()};
}

Result<std::shared_ptr<DatabaseManager>> open_database_with_wal_recovery(const fs::path& app_data_dir,
                                                                          const DatabaseOpener& opener,
                                                                          fs::path* kept_copies) {
  std::error_code ec;
  if (!fs::exists(app_data_dir, ec)) {
    if (auto made = create_private_dirs(app_data_dir); !made) return DbError::io(made.error().message);
  }
  // The folder holds the database with the users' API keys: owner only.
  ::chmod(app_data_dir.c_str(), 0700);
  DatabasePaths paths = DatabasePaths::in(app_data_dir);
  CV_INFO(kLog, "Database path: {}", redact_for_log(paths.database));
  CV_INFO(kLog, "Legacy backend DB path: {}", redact_for_log(paths.legacy));

  OpenStage stage = OpenStage::Prepare;
  auto first = opener(paths.database, paths.legacy, &stage);
  if (first) {
    CV_INFO(kLog, "Database opened successfully");
    return first;
  }
  std::string text = first.error().text();
  // Only a file that cannot be opened and read counts; a migration or schema
  // failure never puts the log aside.
  if (!contains_damage_word(text) || stage != OpenStage::Connect) {
    CV_ERROR(kLog, "Database connection failed: {}", redact_for_log(text));
    return first;
  }

  CV_WARN(kLog, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  CV_WARN(kLog, "Error details: {}", redact_for_log(text));

  // An empty log (the engine leaves one after every open) holds nothing.
  const auto wal_size = fs::file_size(paths.wal, ec);
  bool have_wal = !ec && wal_size > 0;
  bool have_shm = fs::exists(paths.shm, ec);
  // Keep copies of the side files before anything moves (the index alone,
  // which the engine rebuilds from the log, holds nothing to keep).
  fs::path keep = app_data_dir / fmt::format("db-recovery-{}", rfc3339(now_utc()).substr(0, 19));
  {
    std::string name = keep.filename().string();
    for (char& ch : name)
      if (ch == ':') ch = '-';
    keep = app_data_dir / name;
  }
  if (have_wal) {
    if (auto made = create_private_dirs(keep); !made) {
      CV_ERROR(kLog, "Database connection failed: could not keep the log files aside: {}", made.error().message);
      return first;
    }
    for (const fs::path& side : {paths.wal, paths.shm}) {
      if (!fs::exists(side, ec)) continue;
      if (auto r = copy_private(side, keep / side.filename()); !r) {
        CV_ERROR(kLog, "Database connection failed: could not keep {} aside: {}", redact_path_for_log(side),
                 r.error().message);
        return first;
      }
    }
    CV_INFO(kLog, "Kept copies of the database side files in {}", redact_path_for_log(keep));
    if (kept_copies) *kept_copies = keep;
  }

  bool wal_set_aside = false;
  if (have_wal) {
    std::string with_log = integrity_problem(paths.database);
    if (with_log.empty()) {
      // The database with its log is sound: only the shared-memory index
      // (rebuilt by the engine) goes.
      if (have_shm) {
        fs::remove(paths.shm, ec);
        if (ec) CV_WARN(kLog, "Failed to remove SHM file: {}", ec.message());
        else CV_INFO(kLog, "Removed orphaned SHM file: {}", redact_path_for_log(paths.shm));
      }
    } else {
      // Judge the main file alone.
      fs::path wal_tmp = keep / "meeting_minutes.sqlite-wal.live";
      fs::rename(paths.wal, wal_tmp, ec);
      if (ec) {
        CV_WARN(kLog, "Failed to remove WAL file: {}", ec.message());
      } else {
        if (have_shm) fs::remove(paths.shm, ec);
        std::string main_only = integrity_problem(paths.database);
        if (main_only.empty()) {
          wal_set_aside = true;
          fs::remove(wal_tmp, ec);  // its copy stays in `keep`
          CV_WARN(kLog, "Removed orphaned WAL file: {} (damaged; a copy is kept in {})", redact_path_for_log(paths.wal),
                  redact_path_for_log(keep));
        } else {
          // The main file itself is damaged: dropping the log would not help.
          fs::remove(paths.wal, ec);
          fs::rename(wal_tmp, paths.wal, ec);
          if (have_shm) {
            if (auto r = copy_private(keep / paths.shm.filename(), paths.shm); !r)
              CV_ERROR(kLog, "Could not put the SHM file back (a copy is kept in {}): {}", redact_path_for_log(keep),
                       redact_for_log(r.error().text()));
          }
          CV_ERROR(kLog, "Database connection failed even after WAL cleanup: {}", redact_for_log(main_only));
          return first;
        }
      }
    }
  } else if (have_shm) {
    fs::remove(paths.shm, ec);
    if (!ec) CV_INFO(kLog, "Removed orphaned SHM file: {}", redact_path_for_log(paths.shm));
  }

  CV_INFO(kLog, "Retrying database connection after WAL cleanup...");
  auto second = opener(paths.database, paths.legacy, &stage);
  if (second) {
    CV_INFO(kLog, "Database opened successfully after WAL recovery");
    return second;
  }
  CV_ERROR(kLog, "Database connection failed even after WAL cleanup: {}", redact_for_log(second.error().text()));
  if (wal_set_aside && !fs::exists(paths.wal, ec)) {
    // Nothing gained: put the log back so that no committed change is lost.
    if (auto r = copy_private(keep / paths.wal.filename(), paths.wal); !r)
      CV_ERROR(kLog, "Could not put the WAL file back (a copy is kept in {}): {}", redact_path_for_log(keep),
               redact_for_log(r.error().text()));
  }
  return second;
}

Status copy_database_with_wal(const std::string& source, const std::string& target) {
  CV_INFO(kLog, "Copying database with WAL preservation: {} -> {}", redact_for_log(source), redact_for_log(target));
  if (auto r = copy_private(source, target); !r) {
    CV_ERROR(kLog, "Failed to copy main database file: {}", r.error().message);
    return r.error();
  }
  CV_INFO(kLog, "Main database file copied successfully");
  std::error_code ec;
  bool wal_copied = false;
  if (!fs::exists(source + "-wal", ec)) {
    CV_INFO(kLog, "No WAL file to copy (database may already be checkpointed)");
  } else {
    std::uintmax_t n = 0;
    if (auto r = copy_private(source + "-wal", target + "-wal", &n); !r) {
      CV_WARN(kLog, "Could not copy WAL file: {}", r.error().message);
    } else {
      wal_copied = true;
      CV_INFO(kLog, "WAL file copied successfully ({} bytes) - preserving uncommitted data", n);
    }
  }
  if (!fs::exists(source + "-shm", ec)) {
    CV_INFO(kLog, "No SHM file to copy");
  } else {
    std::uintmax_t n = 0;
    if (auto r = copy_private(source + "-shm", target + "-shm", &n); !r) {
      CV_WARN(kLog, "Could not copy SHM file: {}", r.error().message);
    } else {
      CV_INFO(kLog, "SHM file copied successfully ({} bytes)", n);
    }
  }
  if (wal_copied) {
    CV_INFO(kLog, "Checkpointing TARGET database to merge WAL data...");
    auto pool = Pool::open(target, database_pool_options());
    if (!pool) {
      CV_WARN(kLog, "Could not open target database for checkpoint: {}", pool.error().text());
    } else {
      if (auto r = (*pool)->execute("PRAGMA wal_checkpoint(TRUNCATE)"); r) {
        CV_INFO(kLog, "Target checkpoint successful - all WAL data merged into main file");
      } else {
        CV_WARN(kLog, "Target checkpoint failed (data still in WAL, will be merged on next open): {}",
                r.error().text());
      }
      (*pool)->close();
    }
  }
  CV_INFO(kLog, "Database copy completed successfully with full WAL preservation");
  return ok_status();
}

bool is_first_launch(const fs::path& app_data_dir) {
  struct stat st {};
  return ::stat((app_data_dir / kDatabaseFile).c_str(), &st) != 0;
}

DatabaseManager::DatabaseManager(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

DatabaseManager::DatabaseManager(std::shared_ptr<Pool> pool, std::unique_ptr<SearchIndexFill> search_index_fill)
    : pool_(std::move(pool)), search_index_fill_(std::move(search_index_fill)) {}

DatabaseManager::~DatabaseManager() { stop_background_work(); }

void DatabaseManager::stop_background_work() {
  if (search_index_fill_) search_index_fill_->stop();
}

bool DatabaseManager::close_with_checkpoint(std::chrono::milliseconds close_budget) {
  CV_INFO(kLog, "Starting database cleanup...");
  stop_background_work();
  bool ok = true;
  if (auto r = pool_->execute("PRAGMA wal_checkpoint(TRUNCATE)"); r) {
    CV_INFO(kLog, "WAL checkpoint completed successfully");
  } else {
    ok = false;
    CV_WARN(kLog, "WAL checkpoint failed (non-fatal): {}", r.error().text());
  }
  if (pool_->close(close_budget)) {
    CV_INFO(kLog, "Database connection pool closed");
  } else {
    ok = false;
    CV_WARN(kLog, "Database connection pool not closed within {} ms: {} connection(s) still in use",
            close_budget.count(), pool_->open_connections());
  }
  return ok;
}

}  // namespace corvane::database
