#pragma once
// Opening the database file: locations, legacy copy, WAL recovery.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "database/database_manager.hpp"
#include "database/search_index.hpp"
#include "database/sql.hpp"

namespace corvane::database {

inline constexpr const char* kDatabaseFile = "meeting_minutes.sqlite";
inline constexpr const char* kLegacyDatabaseFile = "meeting_minutes.db";

struct DatabasePaths {
  std::filesystem::path dir;
  std::string database;  // dir / meeting_minutes.sqlite, as text
  std::string legacy;    // dir / meeting_minutes.db
  std::filesystem::path wal;
  std::filesystem::path shm;
  static DatabasePaths in(const std::filesystem::path& app_data_dir);
};

// Where an open failed; only a failure to open and read the file may start
// the WAL recovery, never a migration or feature-schema failure.
enum class OpenStage { Prepare, Connect, Migrations, FeatureSchema };

// Pool settings of the program's database.
PoolOptions database_pool_options();

// Creates or copies the file when missing, opens the pool, applies the
// migrations and the feature schema pass, and starts the background fill of
// the search indexes when they have stored rows to index or segments to merge.
Result<std::shared_ptr<DatabaseManager>> open_database(const std::string& db_path, const std::string& legacy_path,
                                                       OpenStage* failed_stage = nullptr);

struct OpenOptions {
  SearchIndexFillOptions search_index_fill;
  // Checks the file's pages (PRAGMA quick_check) before anything is written
  // into it: a damaged file fails the open as "malformed", unchanged.
  bool check_pages = false;
};
Result<std::shared_ptr<DatabaseManager>> open_database_with_options(const std::string& db_path,
                                                                    const std::string& legacy_path,
                                                                    const OpenOptions& options,
                                                                    OpenStage* failed_stage = nullptr);

using DatabaseOpener = std::function<Result<std::shared_ptr<DatabaseManager>>(const std::string&, const std::string&,
                                                                              OpenStage*)>;

// open_database with the check of the file's pages: the open of the
// program's own start.
Result<std::shared_ptr<DatabaseManager>> open_checked_database(const std::string& db_path,
                                                               const std::string& legacy_path,
                                                               OpenStage* failed_stage = nullptr);

// Opens the database in `app_data_dir` (created 0700 when missing). When the
// file cannot be opened because it reads as damaged, keeps copies of the side
// files (in `kept_copies`, when given), finds out whether the log or the main
// file is damaged, sets aside only what is damaged and tries once more;
// nothing is deleted.
Result<std::shared_ptr<DatabaseManager>> open_database_with_wal_recovery(
    const std::filesystem::path& app_data_dir, const DatabaseOpener& opener = open_checked_database,
    std::filesystem::path* kept_copies = nullptr);

// Copies a database file with its -wal and -shm files and checkpoints the copy.
Status copy_database_with_wal(const std::string& source, const std::string& target);

// True when meeting_minutes.sqlite does not exist in the folder.
bool is_first_launch(const std::filesystem::path& app_data_dir);

// Runs PRAGMA integrity_check on one connection that never checkpoints;
// empty when the database is sound, else the problem text.
std::string integrity_problem(const std::string& db_path);

// Why the library in `app_data_dir` could not be opened, in terms the user
// can act on; `error` is what the open returned.
struct OpenFailure {
  enum class Kind {
    Damaged,   // the file's pages or schema are damaged
    NoAccess,  // the program may not read or change the file, its side files or its folder
    Other,
  };
  Kind kind = Kind::Other;
  std::string detail;  // what was found, for people
};
OpenFailure explain_open_failure(const std::filesystem::path& app_data_dir, const DbError& error);

}  // namespace corvane::database
