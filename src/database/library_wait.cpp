/*
 * Holds up the start while another connection keeps the library's write lock, trying that lock
 * about four times a second until it is free, the deadline passes or the pause hook says stop. The
 * first lock seen sets one deadline, which later calls on the same object share, so until_free has
 * to be followed by after_lock_met on that object for the total to stay bounded. A false result
 * leaves its reason in stop_reason_.
 */
#include "database/library_wait.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/sql.hpp"
#include "platform/process/file_locks.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace corvane::database {

namespace {
constexpr const char* kLog = "app_lib::database::setup";
constexpr std::chrono::seconds kLibraryWait{120};
// How often the wait looks again: a lock let go is noticed within this.
constexpr std::chrono::milliseconds kLookEvery{250};

// Brings its own leading space and brackets, so callers append it straight after a word; an
// unknown holder adds nothing.
std::string holder_text(const LibraryBusy& b) { return b.holder.empty() ? std::string() : " (" + b.holder + ")"; }
}  // namespace

std::chrono::seconds library_wait() {
  if (const char* v = std::getenv("CORVANE_LIBRARY_WAIT_SECONDS"); v && *v) {
    long long s = 0;
    const std::string_view text(v);
    // Parsing stops at the first non-digit, so "30s" counts as 30; "abc", "-5" or an overflowing
    // number falls back to 120. Zero is accepted and means no waiting.
    if (std::from_chars(text.data(), text.data() + text.size(), s).ec == std::errc() && s >= 0)
      return std::chrono::seconds(s);
  }
  return kLibraryWait;
}

std::optional<LibraryBusy> library_busy(const fs::path& db) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when the open fails, and it must still be closed;
    // closing null does nothing.
    sqlite3_close_v2(conn);
    return std::nullopt;  // the open says what is wrong with the file
  }
  // A look, not a change: a write-ahead log is never folded into the file
  // here (the open may still have to judge it), and no wait on the lock.
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(conn, 0);
  // IMMEDIATE asks for the write lock now; a plain BEGIN would put that off until the first write
  // and notice nothing here.
  const int rc = sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(conn);
  // The low byte holds the primary code: SQLITE_BUSY_RECOVERY, 261, gives 5, which is SQLITE_BUSY.
  const int primary = rc & 0xff;
  if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return std::nullopt;
  // SQLite's locks are on the file itself (rollback journal) or on its
  // shared-memory index (write-ahead log).
  const auto holders = platform::process::write_lock_holders({db, fs::path(db.string() + "-shm")});
  return LibraryBusy{db, platform::process::describe_holders(holders)};
}

bool met_a_lock(const DbError& e) {
  if (e.busy()) return true;
  const int primary = e.code & 0xff;
  // A lock met during a migration can arrive under the Migration kind, so the code is checked as
  // well.
  return e.kind == ErrorKind::Migration && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

LibraryWait::LibraryWait(app::AppContext& ctx, fs::path db) : ctx_(ctx), db_(std::move(db)), wait_(library_wait()) {}

bool LibraryWait::until_free() { return wait_out(library_busy(db_)); }

bool LibraryWait::after_lock_met() {
  if (auto busy = library_busy(db_)) return wait_out(std::move(busy));
  // Let go since, or held by a reader that only blocks a write: the open
  // tries again at once (it waits its own busy time-out), within the wait.
  LibraryBusy unknown{db_, {}};
  if (!begun()) begin(unknown);
  if (Clock::now() >= deadline_) {
    show_locked(unknown);
    return false;
  }
  // Shown only when nothing is yet, so a holder already named is not replaced by an unknown one.
  if (!shown_holder_) show_busy(unknown);
  return true;
}

// The default time_point stands for "no lock seen yet".
bool LibraryWait::begun() const { return deadline_ != Clock::time_point{}; }

void LibraryWait::begin(const LibraryBusy& busy) {
  deadline_ = Clock::now() + wait_;
  CV_WARN(kLog, "The library file {} is in use by another program{}; waiting up to {} s for it",
          redact_path_for_log(busy.file), holder_text(busy), wait_.count());
}

bool LibraryWait::wait_out(std::optional<LibraryBusy> busy) {
  if (!busy) return true;
  if (!begun()) begin(*busy);
  // Counted back from the deadline, so the time logged below runs from the first sight of the
  // lock, even if that was in an earlier call.
  const auto started = deadline_ - wait_;
  for (;;) {
    // Checked before the pause: with a wait of 0 s, a busy file ends the wait at the first look.
    if (Clock::now() >= deadline_) {
      show_locked(*busy);
      return false;
    }
    // An unset shown_holder_ differs even from an empty holder, so the first pass shows the
    // notice; later ones do so only when the holder changes.
    if (shown_holder_ != busy->holder) show_busy(*busy);
    auto hooks = ctx_.states().get<app::AppHooks>();
    if (hooks && hooks->pause_startup) {
      // The hook takes the place of the sleep, and its false ends the wait before the deadline.
      if (!hooks->pause_startup(kLookEvery)) {
        CV_INFO(kLog, "The start stopped waiting for the library file: the window was closed or the program asked to end");
        stop_reason_ = "The start was stopped while the meeting library " + db_.string() +
                       " was in use by another program" + holder_text(*busy);
        return false;
      }
    } else {
      std::this_thread::sleep_for(kLookEvery);
    }
    auto next = library_busy(db_);
    if (!next) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
      CV_INFO(kLog, "The library file is free again after {} s; the start goes on", waited.count());
      return true;
    }
    busy = std::move(next);
  }
}

void LibraryWait::show_busy(const LibraryBusy& busy) {
  shown_holder_ = busy.holder;
  // Rounded up, so 0.3 s left reads as 1; the notice also clamps a deadline just passed to 0.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - Clock::now());
  auto hooks = ctx_.states().get<app::AppHooks>();
  if (hooks && hooks->show_startup_notice) {
    hooks->show_startup_notice(
        {app::StartupNotice::Kind::LibraryBusy, busy.file, busy.holder, wait_, std::max(left, std::chrono::seconds(0))});
  } else {
    std::fprintf(stderr, "Corvane Pro: the meeting library %s is in use by another program%s; waiting up to %lld s for it\n",
                 busy.file.c_str(), holder_text(busy).c_str(), static_cast<long long>(left.count()));
  }
}

void LibraryWait::show_locked(const LibraryBusy& busy) {
  CV_ERROR(kLog, "The library file {} stayed in use by another program{} for the whole wait of {} s",
           redact_path_for_log(busy.file), holder_text(busy), wait_.count());
  // Set whether or not a hook can show the notice, so the caller has the reason without a window
  // too.
  stop_reason_ = "The meeting library " + busy.file.string() + " stayed in use by another program" +
                 holder_text(busy) + " for " + std::to_string(wait_.count()) +
                 " s; close that program, then start Corvane Pro again";
  auto hooks = ctx_.states().get<app::AppHooks>();
  if (hooks && hooks->show_startup_notice)
    hooks->show_startup_notice({app::StartupNotice::Kind::LibraryLocked, busy.file, busy.holder, wait_, {}});
}

}  // namespace corvane::database
