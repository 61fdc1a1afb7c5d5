/*
 * Gives the configuration code its checked reads, per-file locks and whole-file replacement. A
 * writer takes file_lock for the path, creates the folder, then passes a name from
 * counter_temp_name to replace_file; nothing here checks that the lock is held. The locks and the
 * counters live in function-level statics shared by the whole process, each map under its own
 * mutex.
 */
#include "config/detail/files.hpp"

#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "core/paths.hpp"

namespace corvane::config::detail {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte promises more bytes than the text has left.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. For example C0 AF decodes to
    // 0x2F, which fits in one byte, so the two-byte form is rejected.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

FileRead read_config_file(const fs::path& path) {
  FileRead r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;  // Missing
  auto read = read_whole_file(path);
  if (!read) {
    r.kind = FileRead::Unreadable;
    r.error = os_error_text(read.error().os_error);
    return r;
  }
  std::string text = std::move(read).value();
  if (!valid_utf8(text)) {
    r.kind = FileRead::Unreadable;
    r.error = "stream did not contain valid UTF-8";
    return r;
  }
  r.kind = FileRead::Ok;
  r.text = std::move(text);
  return r;
}

std::mutex& file_lock(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Resolves links and dots so that different spellings of one path share a mutex; the weak form
  // also accepts a file that does not exist yet.
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = path.lexically_normal();
  std::lock_guard lk(registry_mu);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  // The registry lock ends here while the caller goes on to lock the result; entries are never
  // erased, so the reference stays valid.
  return *slot;
}

std::string counter_temp_name(std::string_view file_name) {
  static std::mutex mu;
  static std::map<std::string, std::uint64_t, std::less<>> counters;
  std::uint64_t n;
  {
    std::lock_guard lk(mu);
    n = counters[std::string(file_name)]++;
  }
  // The process id keeps two running processes apart, as each counts from 0.
  return std::string(file_name) + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
}

Status create_config_dir(const fs::path& dir) {
  // A bare file name has an empty parent: nothing to create here, but replace_file refuses such a
  // target.
  if (dir.empty()) return Unit{};
  return create_private_dirs(dir);
}

StatusOf<AtomicWriteError> replace_file(const fs::path& target, const std::string& temp_name,
                                        std::string_view content) {
  if (target.parent_path().empty()) return AtomicWriteError{"Missing parent directory for " + target.string()};
  // A replaced file keeps its permissions; a new one is private to the user.
  AtomicWriteOptions options{.mode = 0600, .keep_mode = true, .temp_name = temp_name};
  return write_file_atomically(target, content, options);
}

}  // namespace corvane::config::detail
