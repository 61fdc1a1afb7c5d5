#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/paths.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;  // on the caller's stack

// ".<name>.tmp-<pid>-<n>": the writer's process and its count.
std::string unique_temp_name(const fs::path& path, unsigned n) {
  return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// The writer's pid in a unique temporary name of `target`, or 0.
pid_t temp_writer(std::string_view name, const std::string& target) {
  const std::string prefix = "." + target + ".tmp-";
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const auto number = [](std::string_view t, std::size_t most) {
    return !t.empty() && t.size() <= most &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !number(name.substr(0, dash), 9) || !number(name.substr(dash + 1), 10))
    return 0;
  return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

// Unique temporaries of `path` that a writer killed part-way left (its
// process is gone): plain files named as this writer names them, beside
// the file they were to replace. A live writer's, ours among them, stay.
void remove_dead_writers_temporaries(const fs::path& dir, const fs::path& path) {
  const std::string target = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = temp_writer(name, target);
    if (pid <= 0 || (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) continue;
    fs::remove(it->path(), sec);
  }
}

// Tries of a unique temporary name that a leftover of a process with our
// pid (reused since) already holds.
constexpr int kTempNameTries = 16;

// An unnamed file is named through its descriptor's entry in /proc, which a
// sandbox may lack.
bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

}  // namespace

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
  const bool unique = options.temp_name.empty();
  if (unique) remove_dead_writers_temporaries(dir, path);
  fs::path tmp = unique ? dir / unique_temp_name(path, counter.fetch_add(1)) : dir / options.temp_name;
  if (!unique && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail();
  // The content goes into an unnamed file (gone with its descriptor, so a
  // writer killed part-way leaves nothing behind), named only once it is
  // whole and on disk; where the file system has no unnamed files, into
  // the named sibling.
  int fd = can_name_unnamed_files() ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode) : -1;
  const bool unnamed = fd >= 0;
  for (int tries = 1; !unnamed; ++tries) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd >= 0 || errno != EEXIST || !unique || tries == kTempNameTries) break;
    tmp = dir / unique_temp_name(path, counter.fetch_add(1));
  }
  if (fd < 0) return fail();
  auto drop = [&] {
    int e = errno;
    ::close(fd);
    if (!unnamed) ::unlink(tmp.c_str());
    errno = e;
  };
  // The mode given to open() is filtered by the umask; set it exactly.
  if (::fchmod(fd, options.mode) != 0) {
    drop();
    return fail();
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      drop();
      return fail();
    }
    if (n == 0) {
      // A write that takes nothing would never finish the buffer.
      drop();
      return AtomicWriteError{"failed to write whole buffer", 0, false};
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    drop();
    return fail();
  }
  if (unnamed) {
    // Named beside the target for the rename: the link cannot replace a file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 1;; ++tries) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST || !unique || tries == kTempNameTries) {
        at_rename = true;
        drop();
        return fail();
      }
      tmp = dir / unique_temp_name(path, counter.fetch_add(1));
    }
  }
  if (::close(fd) != 0) {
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
