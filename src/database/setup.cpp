#include "database/setup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "database/finalize.hpp"
#include "database/launch_services.hpp"
#include "database/library_wait.hpp"
#include "database/manager.hpp"

namespace corvane::database {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = "app_lib::database::setup";

void emit_first_launch_detected(app::AppContext& ctx) {
  auto events = ctx.events_ptr();
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.runtime().io(), std::chrono::milliseconds(500));
  timer->async_wait([timer, events](const boost::system::error_code& ec) {
    if (ec) return;
    // Sent once: a refused event is not retried (the onboarding also asks
    // check_first_launch).
    if (auto sent = events->deliver("first-launch-detected", nullptr); !sent) {
      CV_ERROR(kLog, "Failed to emit first-launch-detected event: {}", sent.error().message);
      return;
    }
    CV_INFO(kLog, "Emitted first-launch-detected after delay");
  });
}

// The library could not be opened: the window (or, without one, standard
// error) says what is wrong with which file, where copies of its side files
// were kept, and what the user can do. The file itself is left as it is.
void report_unusable_library(app::AppContext& ctx, const DbError& error, const fs::path& kept) {
  const fs::path& dir = ctx.app_data_dir();
  const fs::path db = dir / kDatabaseFile;
  const auto failure = explain_open_failure(dir, error);
  using Kind = app::StartupNotice::Kind;
  Kind kind = Kind::LibraryFailed;
  std::string said;
  switch (failure.kind) {
    case OpenFailure::Kind::Damaged:
      kind = Kind::LibraryDamaged;
      said = "is damaged (" + failure.detail + "); it is left as it is and nothing is written into it. Restore it "
             "from a backup, or move it out of its folder to start with a new, empty library";
      break;
    case OpenFailure::Kind::NoAccess:
      kind = Kind::LibraryNoAccess;
      said = "cannot be changed by Corvane Pro (" + failure.detail + "). Give your account write access to it and "
             "its folder, then start Corvane Pro again. Nothing in the library was changed";
      break;
    case OpenFailure::Kind::Other:
      said = "could not be opened (" + failure.detail + ")";
      break;
  }
  CV_ERROR(kLog, "The meeting library {} {}{}", redact_path_for_log(db), redact_for_log(said),
           kept.empty() ? std::string() : "; copies of its side files are in " + redact_path_for_log(kept));
  auto hooks = ctx.states().get<app::AppHooks>();
  if (hooks && hooks->show_startup_notice) {
    hooks->show_startup_notice({kind, db, {}, {}, {}, failure.detail, kept});
    return;
  }
  if (!kept.empty()) said += ". Copies of its side files are in " + kept.string();
  std::fprintf(stderr, "Corvane Pro: the meeting library %s %s.\n", db.c_str(), said.c_str());
}

void run_launch_maintenance(const std::shared_ptr<Pool>& pool, const LaunchServices& services) {
  auto root = services.recordings_root();
  if (auto r = backfill_folder_paths(pool, root); !r)
    CV_WARN(kLog, "folder_path backfill failed (rows left absolute, still resolvable): {}", r.error().text());
  if (auto r = repair_stale_folder_paths(pool, root, services); !r) {
    CV_WARN(kLog, "stale-path repair failed (rows left as-is): {}", r.error().text());
  } else {
    if (r->examined > 0)
      CV_INFO(kLog, "stale-path repair: examined {} candidate row(s), repaired {}, left absolute {}", r->examined,
              r->repaired, r->left_absolute);
    services.track("recordings_stale_path_repair", {{"examined", std::to_string(r->examined)},
                                                    {"repaired", std::to_string(r->repaired)},
                                                    {"leftAbsolute", std::to_string(r->left_absolute)}});
  }
  reconcile_on_launch(pool, root, services);
  if (services.clear_transfer_leftovers) services.clear_transfer_leftovers(root);
  if (services.run_launch_retention_sweep) services.run_launch_retention_sweep(pool);
  if (auto r = sweep_orphaned_summaries(pool); !r) {
    CV_WARN(kLog, "summary orphan sweep failed (rows left as-is): {}", r.error().text());
  } else if (*r > 0) {
    CV_INFO(kLog, "summary orphan sweep resolved {} interrupted generation(s)", *r);
  }
}
}  // namespace

corvane::Status initialize_database_on_startup(app::AppContext& ctx, const LaunchServices& services) {
  const auto& dir = ctx.app_data_dir();
  if (dir.empty()) return Error::unavailable("failed to get app data dir");
  if (is_first_launch(dir)) {
    CV_INFO(kLog, "First launch detected - deferring database initialization to onboarding");
    // Beside the program that owns the folder, the announcement is that
    // program's: its window runs the onboarding.
    if (!ctx.beside_owner()) emit_first_launch_detected(ctx);
    return Unit{};
  }
  if (ctx.beside_owner()) {
    // The program that owns the folder has the database open and did the
    // launch's work on it: its live meetings, its staged files and its
    // summaries in progress are its own. Nothing is repaired or swept here.
    const auto paths = DatabasePaths::in(dir);
    auto manager = open_database(paths.database, paths.legacy);
    if (!manager) return Error::failed("Failed to initialize database manager: " + manager.error().text());
    CV_INFO(kLog, "Database opened beside the program that owns the data folder; its launch maintenance is left to it");
    app::manage_app_state(ctx, std::make_shared<app::AppState>(*manager));
    return Unit{};
  }
  // Another program holding the library (a backup, an SQLite browser) is
  // waited for, in the window, before and while the library is opened.
  LibraryWait wait(ctx, dir / kDatabaseFile);
  auto not_opened = [&] { return Error::unavailable("Failed to initialize database manager: " + wait.stop_reason()); };
  if (!wait.until_free()) return not_opened();
  fs::path kept;
  auto manager = open_database_with_wal_recovery(dir, open_checked_database, &kept);
  while (!manager && met_a_lock(manager.error())) {
    if (!wait.after_lock_met()) return not_opened();
    manager = open_database_with_wal_recovery(dir, open_checked_database, &kept);
  }
  if (!manager) {
    report_unusable_library(ctx, manager.error(), kept);
    return Error::failed("Failed to initialize database manager: " + manager.error().text());
  }
  run_launch_maintenance((*manager)->pool(), services);
  app::manage_app_state(ctx, std::make_shared<app::AppState>(*manager));
  CV_INFO(kLog, "Database initialized successfully");
  return Unit{};
}

}  // namespace corvane::database
