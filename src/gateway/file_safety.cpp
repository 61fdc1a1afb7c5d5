#include "gateway/file_safety.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace corvane::gateway {

std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir, 0700); !made) return made.error().message;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string("cannot inspect folder: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::string("not a private folder (symbolic link or file)");
  if (st.st_uid != ::geteuid()) return std::string("the folder belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::string("cannot restrict the folder to its owner: ") + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto e = ensure_private_dir(parent)) return e;
  }
  if (auto written = write_file_atomically(path, bytes, {0600, false}); !written) return written.error().message;
  return std::nullopt;
}

std::optional<std::string> write_owner_only_pair(const std::filesystem::path& key_path, std::string_view key,
                                                 const std::filesystem::path& cert_path, std::string_view cert) {
  if (auto e = write_owner_only_file(key_path, key)) return "failed to finalize gateway-key.pem write: " + *e;
  if (auto e = write_owner_only_file(cert_path, cert)) return "failed to write gateway-cert.pem: " + *e;
  return std::nullopt;
}

}  // namespace corvane::gateway
