#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/paths.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kReadChunk = 16 * 1024;  // on the caller's stack
}

StatusOf<AtomicWriteError> write_file_atomically(const fs::path& path, std::string_view content,
                                                 AtomicWriteOptions options) {
  // The system's text alone: every caller says what it was writing.
  bool at_rename = false;
  auto fail = [&] { return AtomicWriteError{os_error_text(errno), errno, at_rename}; };
  // An empty target or a bare root names no file that could be replaced.
  if (path.empty() || path == path.root_path())
    return AtomicWriteError{"Missing parent directory for " + path.string(), 0, false};
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parent) {
    if (auto made = create_private_dirs(dir); !made) return AtomicWriteError{made.error().message, 0, false};
  }

  if (options.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
  }
  static std::atomic<unsigned> counter{0};
  fs::path tmp = options.temp_name.empty()
                     ? dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)))
                     : dir / options.temp_name;
  if (!options.temp_name.empty() && ::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return fail();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) return fail();
  // The mode given to open() is filtered by the umask; set it exactly.
  if (::fchmod(fd, options.mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    return fail();
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return fail();
    }
    if (n == 0) {
      // A write that takes nothing would never finish the buffer.
      ::close(fd);
      ::unlink(tmp.c_str());
      return AtomicWriteError{"failed to write whole buffer", 0, false};
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    at_rename = true;
    return fail();
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Unit{};
}

Result<std::string, FileReadError> read_whole_file(const fs::path& path) {
  auto fail = [](const char* what, int err) { return FileReadError{std::string(what) + ": " + std::strerror(err), err}; };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("cannot open file", errno);
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("cannot read file", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::string> read_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return Error::io(std::move(text).error().message);
  return std::move(text).value();
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace corvane
