#include "gateway/file_safety.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace corvane::gateway {

Status ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir, 0700); !made) return Error::io(made.error().message);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::io(std::string("cannot inspect folder: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Error::io("not a private folder (symbolic link or file)");
  if (st.st_uid != ::geteuid()) return Error::io("the folder belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Error::io(std::string("cannot restrict the folder to its owner: ") + std::strerror(errno));
  return {};
}

Status write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  auto parent = path.parent_path();
  if (!parent.empty()) CORVANE_CHECK(ensure_private_dir(parent));
  if (auto written = write_file_atomically(path, bytes, {0600, false}); !written)
    return Error::io(written.error().message);
  return {};
}

Status write_owner_only_pair(const std::filesystem::path& key_path, std::string_view key,
                             const std::filesystem::path& cert_path, std::string_view cert) {
  if (auto w = write_owner_only_file(key_path, key); !w)
    return Error::io("failed to finalize gateway-key.pem write: " + w.error().message);
  if (auto w = write_owner_only_file(cert_path, cert); !w)
    return Error::io("failed to write gateway-cert.pem: " + w.error().message);
  return {};
}

}  // namespace corvane::gateway
