// UI commands of the database core and its start-up and exit steps.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "database/community_import.hpp"
#include "database/database_manager.hpp"
#include "database/finalize.hpp"
#include "database/launch_services.hpp"
#include "database/manager.hpp"
#include "database/migrations.hpp"
#include "database/setup.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace corvane::database {

namespace {
// Answers the window's onboarding calls: find an old database, import it or start fresh, and
// report what another edition left on this machine. The handlers at the top end in the two
// creation commands, which share one mutex and register the opened database as AppState. An import
// first builds a migrated staging copy, then either renames it into place (nothing open yet) or
// copies it into the open database through SQLite's backup. register_database, at the end, ties
// the handlers to their command names and adds the start-up step and the two exit steps.
constexpr const char* kLog = "app_lib::database::commands";
// Application identifier of the free edition, whose data folder sits beside ours.
constexpr const char* kCommunityBundleId = "com.brannock.corvane";

// Opening or importing the database is serialised: two onboarding calls never
// open two pools, and an import never runs beside an open.
std::mutex& onboarding_mutex() {
  // Built on the first call, which C++ guarantees happens once even when threads race here.
  // Callers get a reference to the same object, so they exclude each other.
  static std::mutex mu;
  return mu;
}

// The nested pairs with string keys become a JSON object, not an array: storage_check(true, 4096)
// gives {"exists":true,"size":4096}.
json storage_check(bool exists, std::uintmax_t size) { return json{{"exists", exists}, {"size", size}}; }

// Follows links, so a link to a regular file passes. The error_code overload turns a missing or
// unreadable path into false instead of an exception.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

app::Outcome check_first_launch(app::Request& req) { return app::Outcome::success(is_first_launch(req.ctx().app_data_dir())); }


// Tells the front end the database is ready; the answer of both creation
// commands. An event the window did not take fails the command (the
// onboarding would wait for it), while the database stays open.
app::Outcome announce_database_initialized(app::AppContext& ctx) {
  if (auto sent = ctx.events().deliver("database-initialized", nullptr); !sent)
    return app::Outcome::failure("Failed to emit database-initialized event: " + sent.error().message);
  return app::Outcome::success(nullptr);
}

// The lock is held from the state check to the announcement, so a second call waits, then finds
// the state registered and takes the other branch. Both branches announce, because the window
// waits for the event whichever call opened the database.
app::Outcome initialize_fresh_database(app::Request& req) {
  auto& ctx = req.ctx();
  std::lock_guard lk(onboarding_mutex());
  CV_INFO(kLog, "Initializing fresh database");
  if (!ctx.states().get<app::AppState>()) {
    auto manager = open_database_with_wal_recovery(ctx.app_data_dir());
    if (!manager) {
      // The log gets a redacted text, while the answer to the window keeps the full one. The same
      // split is used in the import below.
      CV_ERROR(kLog, "Failed to initialize fresh database: {}", redact_for_log(manager.error().text()));
      return app::Outcome::failure("Failed to initialize database: " + manager.error().text());
    }
    // When the state is refused, this manager would be a second open pool that nobody owns, so it
    // is closed at once. The command still succeeds, since a database is open either way.
    if (!app::manage_app_state(ctx, std::make_shared<app::AppState>(*manager))) (*manager)->close_with_checkpoint();
  } else {
    // The database is open already: keep it rather than opening a second pool.
    CV_INFO(kLog, "Database already initialized; keeping the open database");
  }
  CV_INFO(kLog, "Fresh database initialized successfully");
  return announce_database_initialized(ctx);
}

// Turns what the user picked, a file or a folder, into a database path, or null when nothing fits.
// It judges by name and kind and does not open the file, so a wrong file with the right ending
// shows up later, in the import.
app::Outcome detect_legacy_database(app::Request& req) {
  auto selected = req.arg<std::string>("selectedPath");
  CV_INFO(kLog, "Detecting legacy database from path: {}", redact_for_log(selected));
  fs::path p(selected);
  if (regular_file(p)) {
    auto ext = p.extension().string();
    // The comparison is case-sensitive: "old.db" is accepted, "old.DB" is not. A regular file with
    // another ending falls through to the null answer; its folder is not searched.
    if (ext == ".sqlite" || ext == ".db") {
      CV_INFO(kLog, "Direct database file selected: {}", redact_for_log(selected));
      return app::Outcome::success(selected);
    }
  } else {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      struct Candidate {
        fs::path path;
        const char* line;
      };
      // The order is the preference: a folder holding both meeting_minutes.sqlite and
      // meeting_minutes.db yields the .sqlite file, and the backend subfolder is tried last.
      const Candidate candidates[] = {
          {p / "meeting_minutes.sqlite", "Found .sqlite database in selected directory: {}"},
          {p / "meeting_minutes.db", "Found .db database in selected directory: {}"},
          {p / "backend" / "meeting_minutes.db", "Found database in backend subdirectory: {}"},
      };
      for (const auto& c : candidates) {
        if (regular_file(c.path)) {
          // The format text is chosen at run time, so fmt cannot check it while compiling. A new
          // candidate line needs exactly one placeholder, for the path.
          CV_INFO(kLog, fmt::runtime(c.line), redact_path_for_log(c.path));
          return app::Outcome::success(c.path.string());
        }
      }
    }
  }
  CV_INFO(kLog, "No legacy database found at path: {}", redact_for_log(selected));
  return app::Outcome::success(nullptr);
}

// Null stands for both "cancelled" and "no dialog in this run"; the window cannot tell them apart,
// and only the log does.
app::Outcome select_legacy_database_path(app::Request& req) {
  CV_INFO(kLog, "Opening dialog to select legacy database location");
  auto services = req.ctx().states().get<LaunchServices>();
  // The services object is registered empty and filled later, so the callback itself has to be
  // tested as well as the object.
  if (!services || !services->pick_legacy_database_file) {
    CV_WARN(kLog, "No file dialog is available in this run");
    return app::Outcome::success(nullptr);
  }
  auto chosen = services->pick_legacy_database_file();
  if (!chosen) {
    CV_INFO(kLog, "User cancelled file selection");
    return app::Outcome::success(nullptr);
  }
  CV_INFO(kLog, "User selected path: {}", redact_for_log(*chosen));
  return app::Outcome::success(*chosen);
}

// Shared by the Homebrew and community checks. The answer is null for a missing file, an
// unreadable size or an empty file, so an object, when there is one, has "exists" true and a size
// above zero. `found_line` must hold two placeholders, path then size; `missing_line` is logged as
// plain text.
json probe_database_file(const fs::path& p, const char* found_line, const char* missing_line) {
  if (!regular_file(p)) {
    CV_INFO(kLog, "{}", missing_line);
    return nullptr;
  }
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) {
    CV_ERROR(kLog, "Failed to read database metadata: {}", ec.message());
    return nullptr;
  }
  CV_INFO(kLog, fmt::runtime(found_line), redact_path_for_log(p), size);
  // A file of 0 bytes holds no tables to import, so it is answered like a missing one; a file of 1
  // byte or more is reported with its size.
  if (size == 0) {
    CV_INFO(kLog, "Database file exists but is empty");
    return nullptr;
  }
  return storage_check(true, size);
}

app::Outcome check_homebrew_database(app::Request& req) {
  auto path = req.arg<std::string>("path");
  CV_INFO(kLog, "Checking for Homebrew database at: {}", redact_for_log(path));
  return app::Outcome::success(
      probe_database_file(path, "Found Homebrew database: {} ({} bytes)", "No database found at Homebrew location"));
}

app::Outcome get_database_directory(app::Request& req) {
  const auto& dir = req.ctx().app_data_dir();
  // An empty path is how the context says that no data folder was resolved. It must be caught
  // here, or the window would receive an empty string as a valid folder.
  if (dir.empty()) return app::Outcome::failure("Failed to get app data dir: no data folder could be resolved");
  return app::Outcome::success(dir.string());
}

app::Outcome open_database_folder(app::Request& req) {
  const auto& dir = req.ctx().app_data_dir();
  if (dir.empty()) return app::Outcome::failure("Failed to get app data dir: no data folder could be resolved");
  std::error_code ec;
  // The folder may not exist before the first database is made, so it is created first and the
  // file manager has something to show.
  if (!fs::exists(dir, ec)) {
    if (auto made = create_private_dirs(dir); !made)
      return app::Outcome::failure("Failed to create directory: " + made.error().message);
  }
  auto services = req.ctx().states().get<LaunchServices>();
  if (!services || !services->open_folder)
    return app::Outcome::failure("Failed to open folder: this run has no desktop file manager");
  if (auto opened = services->open_folder(dir); !opened)
    return app::Outcome::failure("Failed to open folder: " + opened.error().message);
  CV_INFO(kLog, "Successfully opened folder: {}", redact_path_for_log(dir));
  return app::Outcome::success(nullptr);
}

// ---- community edition ----

std::optional<fs::path> community_edition_dir(std::string* error) {
  // The home folder is required even when XDG_DATA_HOME is set. `error` may be null for callers
  // that just skip their work on failure.
  if (!home_dir()) {
    if (error) *error = "Failed to get home directory";
    return std::nullopt;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset. With it unset, the result is the home folder, then
  // .local/share, then the bundle identifier. Nothing here checks that the folder exists; callers
  // do.
  fs::path base = (xdg && *xdg) ? fs::path(xdg) : *home_dir() / ".local" / "share";
  return base / kCommunityBundleId;
}

// Walks the tree depth first and counts entries that are neither links nor folders. A path that is
// not a folder counts as 0 rather than as an error. With two files at the top and a subfolder
// holding three, the result is 2 + 3 = 5.
Result<std::uint64_t> count_files_recursive(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::uint64_t{0};
  fs::directory_iterator it(dir, ec), end;
  if (ec) return DbError::io(ec.message());
  std::uint64_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return DbError::io(ec.message());
    auto st = it->symlink_status(ec);
    if (ec) return DbError::io(ec.message());
    // Links are not followed, so a link back to a parent cannot make the recursion endless and
    // files outside the tree are not counted.
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      CORVANE_TRY(sub, count_files_recursive(it->path()));
      n += sub;
    } else {
      ++n;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this test a partial count would be returned as the full one.
  if (ec) return DbError::io(ec.message());
  return n;
}

// Each failure is logged and answered with null, as is a folder without files, because the offer
// to bring models over is optional and must not stop the onboarding.
app::Outcome check_community_edition_models(app::Request&) {
  std::string err;
  auto dir = community_edition_dir(&err);
  if (!dir) {
    CV_ERROR(kLog, "Failed to get community edition app data dir: {}", err);
    return app::Outcome::success(nullptr);
  }
  fs::path models = *dir / "models";
  CV_INFO(kLog, "Checking for community edition models at: {}", redact_path_for_log(models));
  std::error_code ec;
  if (!fs::is_directory(models, ec)) {
    CV_INFO(kLog, "No models directory found in community edition app data");
    return app::Outcome::success(nullptr);
  }
  auto n = count_files_recursive(models);
  if (!n) {
    CV_ERROR(kLog, "Failed to read models directory: {}", n.error().message);
    return app::Outcome::success(nullptr);
  }
  // A tree of nothing but empty subfolders or links also arrives here with a count of 0.
  if (*n == 0) {
    CV_INFO(kLog, "Models directory exists but contains no files");
    return app::Outcome::success(nullptr);
  }
  CV_INFO(kLog, "Found {} file(s) in models directory", *n);
  return app::Outcome::success(json{{"exists", true}, {"model_count", *n}});
}

app::Outcome get_community_edition_database_path(app::Request&) {
  std::string err;
  auto dir = community_edition_dir(&err);
  if (!dir) {
    CV_ERROR(kLog, "Failed to get community edition app data dir: {}", err);
    return app::Outcome::success(nullptr);
  }
  fs::path db = *dir / kDatabaseFile;
  // This tests the kind of file but not its size, so an empty file still yields its path here
  // while check_community_edition_database answers null for it.
  if (!regular_file(db)) return app::Outcome::success(nullptr);
  return app::Outcome::success(db.string());
}

app::Outcome check_community_edition_database(app::Request&) {
  std::string err;
  auto dir = community_edition_dir(&err);
  if (!dir) {
    CV_ERROR(kLog, "Failed to get community edition app data dir: {}", err);
    return app::Outcome::success(nullptr);
  }
  fs::path db = *dir / kDatabaseFile;
  CV_INFO(kLog, "Checking for community edition database at: {}", redact_path_for_log(db));
  return app::Outcome::success(probe_database_file(db, "Found community edition database: {} ({} bytes)",
                                                   "No community edition database found"));
}

// ---- legacy import ----

Status ensure_import_target_has_no_meetings(const std::shared_ptr<Pool>& pool) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT COUNT(*) FROM meetings"));
  // COUNT(*) without grouping yields exactly one row, so the step's result needs checking for
  // errors but not for a missing row.
  CORVANE_CHECK(st.step());
  auto n = st.int_at(0);
  if (n > 0)
    return DbError::protocol(fmt::format(
        "Refusing legacy database import: the existing database already "
        "contains {} meeting(s). Legacy import is only permitted on a fresh/first-launch database.",
        n));
  return ok_status();
}

// Removes a database together with the side files SQLite keeps under the same name. A stale "-wal"
// or "-journal" left behind could be taken for part of the next database of that name. Errors are
// dropped, since most of these files are usually absent.
void remove_set(const std::string& db) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db + suffix, ec);
}

// Asked of both the open library and the staged copy, so that the backup can be given two
// databases with equal page sizes.
Result<std::int64_t> page_size_of(Connection& c) {
  CORVANE_TRY(st, c.prepare("PRAGMA page_size"));
  CORVANE_CHECK(st.step());
  return st.int_at(0);
}

// Copies the legacy file to a staging name beside the database and migrates
// it there (search index included); nothing in use is touched. `page_size`
// (when given) is the page size the staged copy is rewritten to.
Result<std::string> stage_import(const DatabasePaths& paths, const std::string& legacy,
                                 std::optional<std::int64_t> page_size) {
  // The staging name lies in the same folder as the database, which keeps the later rename within
  // one file system.
  std::string staging = paths.database + ".importing";
  // Clears what an interrupted import may have left under the staging name before the new copy is
  // written there.
  remove_set(staging);
  CORVANE_CHECK(copy_database_with_wal(legacy, staging));
  // The steps run inside a lambda called on the spot, so that a failure in them comes back as one
  // Status and the staged files are removed in one place below.
  auto migrated = [&]() -> Status {
    CORVANE_TRY(pool, Pool::open(staging, database_pool_options()));
    CV_INFO("app_lib::database::manager", "Running migrations on imported database");
    auto r = run_schema_migrations(pool);
    if (r) r = run_feature_schema_pass(pool);
    // Each step runs only if the one before succeeded. The checkpoint moves the write-ahead log
    // into the main file, which matters because import_into renames that file alone.
    if (r) r = pool->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    if (r && page_size) {
      // A copy into a database in WAL mode needs both at one page size.
      CORVANE_TRY(c, pool->acquire());
      CORVANE_TRY(staged, page_size_of(*c));
      // SQLite does not change the page size of a database in WAL mode, so the journal mode goes
      // first, then the new size is set, and VACUUM rewrites the file with it. If the library uses
      // 4096 and the copy 1024, the copy is rebuilt at 4096; equal sizes skip this costly step.
      if (staged != *page_size)
        r = c->exec(fmt::format("PRAGMA journal_mode = DELETE; PRAGMA page_size = {}; VACUUM;", *page_size));
    }
    // The pool is closed before the file is renamed, reopened or removed by the code that follows.
    pool->close();
    return r;
  }();
  if (!migrated) {
    remove_set(staging);
    return migrated.error();
  }
  return staging;
}

// First launch: moves a fully migrated copy into place and opens it; a
// failure leaves the folder as it was.
Result<std::shared_ptr<DatabaseManager>> import_into(const fs::path& app_dir, const std::string& legacy) {
  std::error_code ec;
  if (!fs::exists(app_dir, ec)) {
    if (auto made = create_private_dirs(app_dir); !made) return DbError::io(made.error().message);
  }
  DatabasePaths paths = DatabasePaths::in(app_dir);
  // A database file may already be there without being open in this process. It is opened just
  // long enough to count its meetings, and any meeting stops the import before the file is
  // replaced.
  if (fs::exists(paths.database, ec)) {
    auto pool = Pool::open(paths.database, database_pool_options());
    if (!pool) return pool.error();
    auto check = ensure_import_target_has_no_meetings(*pool);
    (*pool)->close();
    if (!check) return check.error();
  }
  // No page size is passed: the copy becomes the database file itself, so it has nothing to match.
  CORVANE_TRY(staging, stage_import(paths, legacy, std::nullopt));
  std::error_code e1, e2;
  // The old log and shared-memory files belong to the database being replaced. Beside the new
  // file, SQLite could apply the old log to it, so they go before the rename.
  fs::remove(paths.wal, e1);
  fs::remove(paths.shm, e1);
  fs::rename(staging, paths.database, e2);
  // After a successful rename this clears leftover side files of the staging name; after a failed
  // one it removes the copy itself. The rename's own error is kept in `e2` and reported
  // afterwards.
  remove_set(staging);
  if (e2) return DbError::io(e2.message());
  return open_database(paths.database, paths.legacy);
}

// The library is open already (the user chose to start fresh): the open
// database takes the migrated copy's content through SQLite's backup, on one
// of its own connections, so every holder of the pool reads the imported
// meetings at once and a failure (or a crash) leaves the library as it was.
// Refused while the library holds a meeting.
constexpr auto kBackupBusyWait = std::chrono::seconds(10);  // for a writer of the open library to finish
// Polling every 50 ms within the ten seconds gives about 200 tries at most.
constexpr auto kBackupBusyPoll = std::chrono::milliseconds(50);

Status import_into_open(DatabaseManager& db, const fs::path& app_dir, const std::string& legacy) {
  const auto& pool = db.pool();
  // An early refusal that spares the user a long copy and migration when the library already holds
  // meetings. The check is repeated later because this one can be outdated by then.
  CORVANE_CHECK(ensure_import_target_has_no_meetings(pool));
  std::int64_t page_size = 0;
  {
    // The inner block gives the connection back to the pool before staging, which can take long
    // and needs none.
    CORVANE_TRY(c, pool->acquire());
    CORVANE_TRY(size, page_size_of(*c));
    page_size = size;
  }
  CORVANE_TRY(staging, stage_import(DatabasePaths::in(app_dir), legacy, page_size));
  // Removes the staged files on each way out from here. It is declared before the source handle,
  // and locals are destroyed in reverse order, so the handle is closed before its file is deleted.
  struct RemoveStaging {
    std::string path;
    ~RemoveStaging() { remove_set(path); }
  } remove_staging{staging};
  db.stop_background_work();  // the search index fill of the empty library
  // Checked again right before the copy: a recording may have started
  // while the copy was staged.
  CORVANE_CHECK(ensure_import_target_has_no_meetings(pool));
  CORVANE_TRY(conn, pool->acquire());
  sqlite3* source = nullptr;
  // Even a failed open can leave a handle, which carries the error text and must be closed. If
  // none was made, the text comes from the code, and closing null does nothing.
  if (int rc = sqlite3_open_v2(staging.c_str(), &source, SQLITE_OPEN_READONLY, nullptr); rc != SQLITE_OK) {
    std::string why = source ? sqlite3_errmsg(source) : sqlite3_errstr(rc);
    sqlite3_close_v2(source);
    return DbError{ErrorKind::Database, rc, why};
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> source_owner(source, &sqlite3_close_v2);
  // The destination comes first, so the copy runs from the staged file into the library. SQLite
  // records a failure to start on the destination connection, which is why the error below is read
  // from there.
  sqlite3_backup* backup = sqlite3_backup_init(conn->raw(), "main", source, "main");
  if (!backup) return DbError{ErrorKind::Database, sqlite3_errcode(conn->raw()), sqlite3_errmsg(conn->raw())};
  // A steady clock keeps the limit right if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kBackupBusyWait;
  int rc = SQLITE_OK;
  for (;;) {
    // -1 asks for all remaining pages in one step. Busy and locked are passing states and are
    // tried again until the deadline; any other code ends the loop, and SQLITE_DONE is the one
    // that means the copy is complete.
    rc = sqlite3_backup_step(backup, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kBackupBusyPoll);
      continue;
    }
    break;
  }
  // Must run after success and failure alike: it releases the backup and rolls back an unfinished
  // one. The step's code is judged first, because it names the original cause.
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return DbError{ErrorKind::Database, rc, sqlite3_errstr(rc)};
  if (finished != SQLITE_OK) return DbError{ErrorKind::Database, finished, sqlite3_errmsg(conn->raw())};
  return ok_status();
}

// Compares whole path components, not characters: "/data/app2/x" does not start with "/data/app",
// while "/data/app/x" does. Normalising first resolves "..", so "/data/app/../y" is not taken as
// inside. The check is on the text alone and does not resolve links.
bool path_starts_with(const fs::path& p, const fs::path& prefix) {
  auto a = p.lexically_normal(), b = prefix.lexically_normal();
  auto it = a.begin();
  for (auto& part : b) {
    // A prefix written with a trailing slash ends in an empty component, which would match nothing
    // in the longer path.
    if (part.empty()) continue;
    if (it == a.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// Chooses the import by whether a database is open, since an open file cannot be swapped under its
// pool. Model files are moved over afterwards, and the ready event comes last, so the window goes
// on once both are finished.
app::Outcome import_and_initialize_database(app::Request& req) {
  auto legacy = req.arg<std::string>("legacyDbPath");
  auto& ctx = req.ctx();
  std::lock_guard lk(onboarding_mutex());
  CV_INFO(kLog, "Starting import of legacy database from: {}", redact_for_log(legacy));
  auto failed = [](const DbError& e) {
    CV_ERROR(kLog, "Failed to import legacy database: {}", redact_for_log(e.text()));
    return app::Outcome::failure("Failed to import database: " + e.text());
  };
  if (auto state = ctx.states().get<app::AppState>(); state && state->db()) {
    if (auto imported = import_into_open(*state->db(), ctx.app_data_dir(), legacy); !imported)
      return failed(imported.error());
  } else {
    auto manager = import_into(ctx.app_data_dir(), legacy);
    if (!manager) return failed(manager.error());
    // Unlike a fresh start, a refused state is a failure here: the database that is registered is
    // not the one this call opened from the import.
    if (!app::manage_app_state(ctx, std::make_shared<app::AppState>(*manager))) {
      (*manager)->close_with_checkpoint();
      return app::Outcome::failure("Failed to import database: the database was opened meanwhile");
    }
  }
  CV_INFO(kLog, "Legacy database imported and initialized successfully");
  // Models are brought over only when the chosen file lies in the community edition's folder. If
  // that folder cannot be determined, the step is skipped without an error, hence the null
  // argument.
  if (auto dir = community_edition_dir(nullptr); dir && path_starts_with(legacy, *dir)) {
    CV_INFO(kLog, "Detected community edition import, attempting to migrate models");
    fs::path source = *dir / "models";
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
      CV_INFO(kLog, "No models directory to migrate");
      CV_INFO(kLog, "No models to migrate or migration skipped");
    } else {
      fs::path dest = ctx.app_data_dir() / "models";
      CV_INFO(kLog, "Migrating models from {} to {}", redact_path_for_log(source), redact_path_for_log(dest));
      // The meetings are already imported at this point, so a failure to copy models is logged and
      // sent to the window as an event, and the command still succeeds.
      auto n = copy_community_models(source, dest);
      if (!n) {
        CV_ERROR(kLog, "Failed to migrate models: {}", redact_for_log(n.error().message));
        CV_ERROR(kLog, "Model migration failed: {}", redact_for_log(n.error().message));
        ctx.events().emit("model-migration-error", n.error().message);
      } else if (*n > 0) {
        CV_INFO(kLog, "Successfully migrated {} file(s)", *n);
        CV_INFO(kLog, "Models migrated successfully");
      } else {
        CV_INFO(kLog, "No files were migrated (all may already exist)");
        CV_INFO(kLog, "No models to migrate or migration skipped");
      }
    }
  }
  return announce_database_initialized(ctx);
}

// Adds meetings to the library that is already open, and may run when it holds some; meetings
// whose id is present are skipped. It differs in this from the legacy import, which demands an
// empty library.
app::Outcome import_community_edition_meetings(app::Request& req) {
  auto state = req.state<app::AppState>("state");
  std::string err;
  auto dir = community_edition_dir(&err);
  if (!dir) return app::Outcome::failure(err);
  auto services = req.state<LaunchServices>("services");
  auto r = import_community_meetings(state->db()->pool(), *dir, services->recordings_root(), *services);
  if (!r) return app::Outcome::failure(r.error().message);
  const auto& counts = *r;
  // "files_copied" goes up by one for each meeting folder copied, not for each file in it.
  return app::Outcome::success(json{{"imported", counts.imported},
                                    {"skipped_existing", counts.skipped_existing},
                                    {"files_copied", counts.files_copied}});
}

}  // namespace
}  // namespace corvane::database

namespace corvane::app {

namespace {
// The exit step below derives its own figure from this constant: 10000 + 2000 = 12000.
constexpr std::chrono::milliseconds kLaunchRebuildExitWait{10000};
}  // namespace

// Runs once while the app is being put together. The services object must be registered here,
// because the start-up step below uses it without a null check.
void register_database(AppContext& ctx) {
  using namespace corvane::database;
  // Filled by the app's wiring once every area has registered.
  ctx.states().manage(std::make_shared<LaunchServices>());
  ctx.add_command({"check_first_launch", Mode::Async, check_first_launch});
  ctx.add_command({"initialize_fresh_database", Mode::Async, initialize_fresh_database});
  ctx.add_command({"detect_legacy_database", Mode::Async, detect_legacy_database});
  ctx.add_command({"select_legacy_database_path", Mode::Async, select_legacy_database_path});
  ctx.add_command({"check_homebrew_database", Mode::Async, check_homebrew_database});
  ctx.add_command({"get_database_directory", Mode::Async, get_database_directory});
  ctx.add_command({"open_database_folder", Mode::Async, open_database_folder});
  ctx.add_command({"import_and_initialize_database", Mode::Async, import_and_initialize_database});
  ctx.add_command({"check_community_edition_models", Mode::Async, check_community_edition_models});
  ctx.add_command({"get_community_edition_database_path", Mode::Async, get_community_edition_database_path});
  ctx.add_command({"check_community_edition_database", Mode::Async, check_community_edition_database});
  ctx.add_command({"import_community_edition_meetings", Mode::Async, import_community_edition_meetings});

  ctx.add_startup_step({startup_order::kDatabase, "database", false, [](AppContext& c) {
                          auto services = c.states().get<LaunchServices>();
                          auto started = initialize_database_on_startup(c, *services);
                          // Returning false reports the step as failed. The error goes redacted to
                          // the log and in full to stderr.
                          if (started) return true;
                          const auto& text = started.error().message;
                          CV_ERROR("app_lib", "Failed to initialize database: \"{}\"", redact_for_log(text));
                          std::fprintf(stderr, "Failed to initialize database: \"%s\"\n", text.c_str());
                          return false;
                        }});
  // A launch's audio rebuild writes into meeting folders and the database:
  // it is given a bounded time to end before the database closes.
  ctx.add_exit_step({exit_order::kDatabase - 10, "launch audio rebuild",
                     [](AppContext& c) {
                       // A wait of zero just asks whether the rebuild has ended, so an ordinary
                       // exit neither waits nor logs the message below.
                       if (wait_for_launch_rebuild(std::chrono::seconds(0))) return true;
                       CV_INFO("app_lib", "Waiting for the launch's audio rebuild to end...");
                       if (wait_for_launch_rebuild(kLaunchRebuildExitWait)) return true;
                       // It uses this run's services: the process ends under it (the next
                       // launch rebuilds what is left), never its services under it.
                       c.leave_running("the audio rebuild of interrupted meetings");
                       return false;
                     },
                     static_cast<int>(kLaunchRebuildExitWait.count()) + 2000});
  ctx.add_exit_step({exit_order::kDatabase, "database", [](AppContext& c) {
                       auto state = c.states().get<AppState>();
                       // The state may be missing, or present without a database; both give a null
                       // manager and count as a successful exit.
                       auto manager = state ? state->db() : nullptr;
                       if (!manager) {
                         CV_WARN("app_lib", "AppState not available for database cleanup (likely first launch)");
                         return true;  // no database is open: nothing to clean up
                       }
                       CV_INFO("app_lib", "Starting database cleanup...");
                       // The checkpoint and the closing of the pool get ten seconds; false is
                       // passed on so that the exit knows the step did not complete.
                       if (manager->close_with_checkpoint(std::chrono::seconds(10))) {
                         CV_INFO("app_lib", "Database cleanup completed successfully");
                         return true;
                       }
                       CV_ERROR("app_lib", "Database cleanup failed: checkpoint or pool close did not complete");
                       return false;
                     }});
}

}  // namespace corvane::app
