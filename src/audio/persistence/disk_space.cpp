/*
 * Climbs from a path that need not exist yet to its nearest existing ancestor and asks that volume
 * for its free bytes.
 */
#include "audio/persistence/disk_space.hpp"

#include <sys/statvfs.h>

namespace corvane::audio::persistence {

std::optional<std::uint64_t> free_space_at_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    if (p == p.parent_path()) return std::nullopt;
    p = p.parent_path();
  }
  struct statvfs st {};
  if (p.empty() || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize, not f_bsize; the cast widens it before multiplying.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace corvane::audio::persistence
