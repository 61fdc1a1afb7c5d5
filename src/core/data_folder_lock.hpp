#pragma once
// One process per app data folder. The process that owns a data folder (the
// desktop program, or a window-free run when no program runs) holds an
// exclusive `flock` on the folder itself and on "instance.lock" in it for as
// long as the lock object lives. The folder's lock is the one that counts:
// a folder that holds files cannot be removed from under its holder, where
// the lock file can be deleted or replaced, and a second taker would then
// lock a new file of the same name while the first still runs. The lock
// file's own lock keeps out a holder of that file alone (a file system that
// cannot lock a folder); the file records the holder's process id for the
// message of whoever is refused. Both descriptors are close-on-exec, so a
// child process never inherits the lock or keeps it after its parent ended;
// the kernel releases it when the holder exits, however it exits. The lock
// file is only ever a regular file of its own: anything else at its path (a
// link, a folder, a pipe, a second name of another file) is never opened
// through, read or written; where the folder is locked, the lock holds
// without the file.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane {

inline constexpr const char* kDataFolderLockName = "instance.lock";

class DataFolderLock {
 public:
  // Takes the lock without waiting. Conflict (the message names the holder's
  // process id when it is known) when another process holds it; Io when the
  // folder cannot be opened, or cannot be locked and the lock file cannot be
  // used either.
  static Result<DataFolderLock> acquire(const std::filesystem::path& app_data_dir);
  // The process id the folder's lock file records; none when the file is
  // gone or holds no id.
  static std::optional<int> recorded_holder(const std::filesystem::path& app_data_dir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();  // releases the lock

  // Why the lock file does not hold this process's id (what stands at its
  // path, or why it could not be opened); empty when it does. The lock on
  // the folder holds the folder all the same.
  const std::string& file_problem() const { return file_problem_; }

 private:
  DataFolderLock(int folder_fd, int file_fd) : folder_fd_(folder_fd), file_fd_(file_fd) {}
  void release();
  int folder_fd_ = -1;  // -1 where the file system cannot lock a folder
  int file_fd_ = -1;
  std::string file_problem_;
};

}  // namespace corvane
