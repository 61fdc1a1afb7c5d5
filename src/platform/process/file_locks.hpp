#pragma once
// Which other processes hold a write lock on a file, as /proc/locks tells
// (POSIX record locks, the kind SQLite takes on a database and its
// shared-memory index). Plain reads, any thread. Only what the kernel lists
// is reported: a holder it does not name (an open-file-description lock, a
// process of another pid namespace) is left out, never guessed.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::process {

struct LockHolder {
  pid_t pid = 0;
  std::string name;  // /proc/<pid>/comm; empty when it cannot be read
};

// The processes other than this one that hold a write lock on any of
// `files` (those that do not exist are passed over), each once, in the
// order the kernel lists them. Waiters for a lock are not holders.
std::vector<LockHolder> write_lock_holders(const std::vector<std::filesystem::path>& files);

// A process by its id, with its /proc/<pid>/comm name.
LockHolder process_of(pid_t pid);

// "sqlite3 (process 4242)", several joined with ", "; empty for none.
std::string describe_holders(const std::vector<LockHolder>& holders);

}  // namespace corvane::platform::process
