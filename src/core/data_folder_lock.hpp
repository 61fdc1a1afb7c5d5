#pragma once
// One process per app data folder. The process that owns a data folder (the
// desktop program, or a window-free run when no program runs) holds an
// exclusive `flock` on "instance.lock" in it for as long as the lock object
// lives; the lock file records the holder's process id for the message of
// whoever is refused. The descriptor is close-on-exec, so a child process
// never inherits the lock or keeps it after its parent ended; the kernel
// releases it when the holder exits, however it exits.
#include <filesystem>

#include "core/result.hpp"

namespace corvane {

inline constexpr const char* kDataFolderLockName = "instance.lock";

class DataFolderLock {
 public:
  // Takes the lock without waiting. Conflict (the message names the holder's
  // process id when it is known) when another process holds it; Io when the
  // lock file cannot be opened or locked.
  static Result<DataFolderLock> acquire(const std::filesystem::path& app_data_dir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();  // releases the lock

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane
