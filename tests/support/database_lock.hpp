#pragma once
// Another program (the sqlite3 shell) holding BEGIN EXCLUSIVE on a database
// from its construction until release(), the way a backup tool or an SQLite
// browser with a write transaction open holds it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/background_process.hpp"

namespace corvane::test {

class DatabaseLock {
 public:
  // `dir`: a folder of the test's own for the shell's signal files and log.
  DatabaseLock(const std::filesystem::path& db, const std::filesystem::path& dir)
      : locked_(dir / "locked"), release_(dir / "release"),
        shell_({"sqlite3", db.string(), "BEGIN EXCLUSIVE;", ".system touch '" + locked_.string() + "'",
                ".system sh -c 'while [ ! -e \"" + release_.string() + "\" ]; do sleep 0.05; done'", "COMMIT;"},
               dir / "sqlite3.log") {
    using namespace std::chrono_literals;
    for (int i = 0; i < 600 && !std::filesystem::exists(locked_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~DatabaseLock() { release(); }
  bool held() const { return std::filesystem::exists(locked_); }
  // The shell's process id: the holder of the lock.
  pid_t pid() const { return shell_.pid(); }
  void release() {
    std::ofstream(release_).close();
    shell_.wait();
  }

 private:
  std::filesystem::path locked_, release_;
  BackgroundProcess shell_;
};

}  // namespace corvane::test
