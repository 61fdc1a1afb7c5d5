#include "core/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

std::optional<pid_t> read_pid(int fd) {
  char buf[kPidTextMax] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

Result<DataFolderLock> DataFolderLock::acquire(const fs::path& app_data_dir) {
  const fs::path path = app_data_dir / kDataFolderLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::io("cannot open " + path.string() + ": " + std::strerror(errno));
  DataFolderLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      auto pid = read_pid(fd);
      return Error::conflict(pid ? "the data folder is in use by process " + std::to_string(*pid)
                                 : std::string("the data folder is in use by another process"));
    }
    return Error::io("cannot lock " + path.string() + ": " + std::strerror(err));
  }
  // The holder's id, for the message of a process that is refused. Not
  // needed for the lock itself, so a failed write changes nothing.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  return lock;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

}  // namespace corvane
