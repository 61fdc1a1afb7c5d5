/*
 * Collects bytes in a side file and gives them their final name in one step, so that readers of
 * that name do not meet a half-written file. The order is open(), write() as often as needed,
 * finish(), then commit(), or discard() to give up. commit() closes the file but does not sync its
 * data, so finish() has to succeed first.
 */
#include "whisper_engine/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::whisper_engine {

namespace fs = std::filesystem;

namespace {
std::string os_error(int e) { return std::strerror(e); }

// Best effort: the move is already done by then, so a failure here is not reported.
void sync_parent(const fs::path& file) {
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}
}  // namespace

fs::path PartFile::part_path(const fs::path& final_path) {
  fs::path p = final_path;
  // Staying in the same folder keeps both names on one file system, which link() and rename()
  // need.
  p += ".part";
  return p;
}

Result<PartFile> PartFile::open(const fs::path& final_path, bool resume) {
  const fs::path path = part_path(final_path);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Error::io(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error::io(os_error(e));
  }
  // A resumed file counts its old bytes: 1000 kept and 500 written give a size() of 1500.
  return PartFile(path, fd, static_cast<std::uint64_t>(st.st_size));
}

PartFile::PartFile(PartFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
  // Leaves one owner, so the descriptor is closed once.
  other.fd_ = -1;
}

PartFile::~PartFile() { close_fd(); }

void PartFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status PartFile::write(std::string_view piece) {
  if (fd_ < 0) return Error::io("the file is closed");
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io(os_error(errno));
    if (n == 0) return Error::io("the write took no bytes");
    piece.remove_prefix(static_cast<std::size_t>(n));
    // Counted per partial write, so size_ stays right if a later one fails.
    size_ += static_cast<std::uint64_t>(n);
  }
  return ok_status();
}

Status PartFile::truncate() {
  if (fd_ < 0) return Error::io("the file is closed");
  if (::ftruncate(fd_, 0) != 0) return Error::io(os_error(errno));
  size_ = 0;
  return ok_status();
}

Status PartFile::finish() {
  if (fd_ < 0) return Error::io("the file is closed");
  const bool synced = ::fsync(fd_) == 0;
  const int e = errno;
  const bool closed = ::close(fd_) == 0;
  // Cleared even when close() failed, so the number is never closed twice.
  fd_ = -1;
  if (!synced) return Error::io(os_error(e));
  if (!closed) return Error::io(os_error(errno));
  return ok_status();
}

Status PartFile::discard() {
  close_fd();
  std::error_code ec;
  if (!fs::remove(path_, ec) && ec) return Error::io(ec.message());
  return ok_status();
}

Status PartFile::commit(const fs::path& final_path, bool no_replace) {
  close_fd();
  if (no_replace) {
    // link() refuses an existing name, so a file that appeared meanwhile is never overwritten.
    if (::link(path_.c_str(), final_path.c_str()) != 0) {
      const int e = errno;
      if (e == EEXIST) return Error::conflict("the file already exists");
      return Error::io(os_error(e));
    }
    ::unlink(path_.c_str());
  } else if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    return Error::io(os_error(errno));
  }
  // Syncing the folder makes the new name itself last through a crash.
  sync_parent(final_path);
  return ok_status();
}

}  // namespace corvane::whisper_engine
