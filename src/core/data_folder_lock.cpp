#include "core/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPidTextMax = 32;

// What stands at the lock path when it is not a plain file of its own, in
// words; empty for a regular file with one name.
std::string not_a_lock_file(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink > 1) return "a second name of another file";
  return {};
}

// Opens the lock file, made when missing, and only when it is a regular file
// of its own: never through a link (the file it names is someone else's),
// never a pipe or a device (opening or reading one can block or act), never
// a file that has another name elsewhere.
Result<int> open_lock_file(const fs::path& path, int flags) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto what = not_a_lock_file(st); !what.empty()) return Error::io(path.string() + " is " + what);
  }
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error::io(path.string() + " is a symbolic link");
    return Error::io("cannot open " + path.string() + ": " + std::strerror(err));
  }
  // Checked again on what was opened: the path may have changed between.
  if (::fstat(fd, &st) != 0 || !not_a_lock_file(st).empty()) {
    const std::string what = not_a_lock_file(st);
    ::close(fd);
    return Error::io(path.string() + " is " + (what.empty() ? std::string("not a regular file") : what));
  }
  return fd;
}

std::optional<pid_t> read_holder(const fs::path& file) {
  auto opened = open_lock_file(file, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  char buf[kPidTextMax] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

Error in_use(const fs::path& file) {
  auto pid = read_holder(file);
  return Error::conflict(pid ? "the data folder is in use by process " + std::to_string(*pid)
                             : std::string("the data folder is in use by another process"));
}

// flock without waiting; 0, or the errno of the refusal.
int try_flock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<DataFolderLock> DataFolderLock::acquire(const fs::path& app_data_dir) {
  const fs::path path = app_data_dir / kDataFolderLockName;
  const int folder = ::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Error::io("cannot open " + app_data_dir.string() + ": " + std::strerror(errno));
  DataFolderLock lock(folder, -1);
  // Taken first, so that a refused process never creates or rewrites the
  // lock file of the folder's holder.
  if (const int err = try_flock(folder); err != 0) {
    if (err == EWOULDBLOCK) return in_use(path);
    // A file system that cannot lock a folder (NFS locks only what is open
    // for writing): the lock file's lock alone serves there.
    ::close(lock.folder_fd_);
    lock.folder_fd_ = -1;
  }
  auto file = open_lock_file(path, O_RDWR | O_CREAT);
  if (!file) {
    if (lock.folder_fd_ < 0) return file.error();
    // The folder's lock holds the folder: whatever stands at the file's
    // path is left as it is, and a refused process reads no id of ours.
    lock.file_problem_ = file.error().message;
    return lock;
  }
  lock.file_fd_ = *file;
  if (const int err = try_flock(lock.file_fd_); err != 0) {
    if (err == EWOULDBLOCK) return in_use(path);
    if (lock.folder_fd_ < 0) return Error::io("cannot lock " + path.string() + ": " + std::strerror(err));
    lock.file_problem_ = "cannot lock " + path.string() + ": " + std::strerror(err);
    ::close(lock.file_fd_);
    lock.file_fd_ = -1;
    return lock;
  }
  // The holder's id, for the message of a process that is refused. Not
  // needed for the lock itself, so a failed write changes nothing.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.file_fd_, 0) == 0) (void)!::pwrite(lock.file_fd_, text.data(), text.size(), 0);
  return lock;
}

std::optional<int> DataFolderLock::recorded_holder(const fs::path& app_data_dir) {
  return read_holder(app_data_dir / kDataFolderLockName);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : folder_fd_(other.folder_fd_), file_fd_(other.file_fd_), file_problem_(std::move(other.file_problem_)) {
  other.folder_fd_ = -1;
  other.file_fd_ = -1;
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    release();
    folder_fd_ = other.folder_fd_;
    file_fd_ = other.file_fd_;
    file_problem_ = std::move(other.file_problem_);
    other.folder_fd_ = -1;
    other.file_fd_ = -1;
  }
  return *this;
}

// Closing the only descriptor of each releases its flock.
void DataFolderLock::release() {
  if (file_fd_ >= 0) ::close(file_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  file_fd_ = folder_fd_ = -1;
}

DataFolderLock::~DataFolderLock() { release(); }

}  // namespace corvane
