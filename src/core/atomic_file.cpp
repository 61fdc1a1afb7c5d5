#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/input_file.hpp"
#include "core/paths.hpp"

namespace corvane {
namespace fs = std::filesystem;

StatusOf<AtomicWriteError> write_file_atomically(const fs::path& path, std::string_view content,
                                                 AtomicWriteOptions options) {
  bool at_rename = false;
  auto fail = [&](const std::string& what) {
    return AtomicWriteError{what + ": " + std::strerror(errno), errno, at_rename};
  };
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
    return fail("cannot remove old temporary file");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) return fail("cannot create temporary file");
  // The mode given to open() is filtered by the umask; set it exactly.
  if (::fchmod(fd, options.mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    return fail("cannot set file permissions");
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
      return fail("cannot write file");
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
    return fail("cannot flush file");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    at_rename = true;
    return fail("cannot replace file");
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Unit{};
}

Result<std::string> read_file(const fs::path& path) {
  InputFile in(path);
  auto fail = [&](const char* what) { return Error::io(std::string(what) + ": " + std::strerror(errno)); };
  if (!in) return fail("cannot open file");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read file");
  return std::move(ss).str();
}

}  // namespace corvane
