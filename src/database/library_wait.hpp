#pragma once
// The start-up's wait for a library file that another program holds (a
// backup tool, an SQLite browser with a write transaction open). Runs on the
// start-up's thread, before the library is opened; shows the wait in the
// window (AppHooks::show_startup_notice) from the moment it finds the file
// busy, and why the program cannot start when the wait ends first.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::database {

struct DbError;

// How long the start waits for the library in all: two minutes (long enough
// for a backup or an open browser transaction to end, short enough that a
// program left holding it is named to the user while they still wait).
// CORVANE_LIBRARY_WAIT_SECONDS sets it for tests.
std::chrono::seconds library_wait();

// Another connection holds the library's write lock now: the file and who
// holds it, when /proc/locks names the holder ("sqlite3 (process 4242)").
struct LibraryBusy {
  std::filesystem::path file;
  std::string holder;  // empty when the system does not say
};
// Tries to take the write lock without waiting (BEGIN IMMEDIATE, rolled
// back at once); nothing when it could, or when the file fails otherwise
// (a damaged or missing file is the open's to report).
std::optional<LibraryBusy> library_busy(const std::filesystem::path& db);

// Whether an error of the open came from a lock another connection held
// (the same open may succeed once it is gone).
bool met_a_lock(const DbError& e);

class LibraryWait {
 public:
  LibraryWait(app::AppContext& ctx, std::filesystem::path db);
  // Returns once the library is free (true), or false when the wait ended
  // first or the user stopped it: `stop_reason` then says why.
  [[nodiscard]] bool until_free();
  // The open met a lock after all (taken again since the last look): the
  // wait goes on, within the same deadline. False as for until_free().
  [[nodiscard]] bool after_lock_met();
  const std::string& stop_reason() const { return stop_reason_; }

 private:
  bool begun() const;
  void begin(const LibraryBusy& busy);  // the wait's deadline starts at the first sight of the lock
  bool wait_out(std::optional<LibraryBusy> busy);
  void show_busy(const LibraryBusy& busy);
  void show_locked(const LibraryBusy& busy);

  app::AppContext& ctx_;
  std::filesystem::path db_;
  std::chrono::seconds wait_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::string> shown_holder_;  // what the window shows now
  std::string stop_reason_;
};

}  // namespace corvane::database
