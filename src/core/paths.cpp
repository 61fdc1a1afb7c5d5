#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

static std::optional<fs::path> xdg_base(const char* var, const char* fallback_rel) {
  // XDG requires absolute paths; a relative value is ignored.
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback_rel;
}

std::optional<fs::path> app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kBundleId;
}

std::optional<fs::path> app_config_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kBundleId;
}

std::optional<fs::path> app_cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kBundleId;
}

std::optional<fs::path> installed_desktop_entry() {
  const std::string file = std::string(kBundleId) + ".desktop";
  std::vector<fs::path> shares;
  std::error_code ec;
  // <prefix>/bin/CorvanePro -> <prefix>/share
  if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path())
    shares.push_back(exe.parent_path().parent_path() / "share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (const std::string dir = list.substr(start, end - start); !dir.empty() && dir.front() == '/')
      shares.emplace_back(dir);
    start = end + 1;
  }
  for (const auto& share : shares) {
    const fs::path entry = share / "applications" / file;
    if (fs::is_regular_file(entry, ec)) return entry;
  }
  return std::nullopt;
}

std::string desktop_entry_id() { return installed_desktop_entry() ? kBundleId : kUserDesktopEntryId; }

Status create_private_dirs(const fs::path& dir, unsigned mode) {
  std::vector<fs::path> missing;
  fs::path p = dir;
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return Error::io(std::string("cannot create folder: ") + std::strerror(errno));
  }
  if (!fs::is_directory(dir, ec)) return Error::conflict("not a folder");
  return Unit{};
}

}  // namespace corvane
