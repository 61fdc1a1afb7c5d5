/*
 * Works out the per-user folders from the environment, the password database and user-dirs.dirs,
 * finds the installed desktop entry, and creates folders with an exact mode. Lookups build on one
 * another: the home folder feeds the XDG bases, and these lead to the app folders and the
 * user-dirs file. Nothing is cached, so a changed environment shows at the next call. Most lookups
 * report an unresolved folder as none, while the recordings root goes through fallbacks instead.
 */
#include "core/paths.hpp"

#include "core/atomic_file.hpp"
#include "core/input_file.hpp"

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
  // An empty HOME counts as unset, and the password database is asked instead.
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

namespace {

// A folder of user-dirs.dirs (`key` is XDG_MUSIC_DIR, XDG_DOCUMENTS_DIR...):
// lines of the form KEY="$HOME/rel" or KEY="/abs"; the last one counts. A
// relative value is invalid, and a value equal to the home folder means the
// folder is disabled: both give none.
std::optional<fs::path> xdg_user_dir(const std::string& key, const fs::path& home) {
  // The caller's `home` can be a substitute such as the current folder, so it also serves when no
  // XDG base resolves.
  fs::path config = xdg_base("XDG_CONFIG_HOME", ".config").value_or(home / ".config");
  InputFile in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    // Including the "=" keeps a longer key with the same beginning from matching.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"') continue;
    auto close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is: `a\$b` becomes `a$b`.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    fs::path p;
    if (unescaped.rfind("$HOME", 0) == 0) {
      std::string rest = unescaped.substr(5);
      // "$HOMEX/a" leaves "X/a", which is another variable and not a path below home, so the line
      // is skipped.
      if (!rest.empty() && rest.front() != '/') continue;
      // `relative_path` removes the leading slash; joining home with "/Music" directly would
      // discard home and give "/Music".
      p = home / fs::path(rest).relative_path();
    } else if (!unescaped.empty() && unescaped.front() == '/') {
      p = fs::path(unescaped);
    } else {
      continue;  // relative values are not valid
    }
    found = p.lexically_normal();
  }
  // Compared with a trailing separator on both, so "$HOME/" is the home folder.
  if (found && (*found / "").lexically_normal() == (home / "").lexically_normal()) return std::nullopt;
  return found;
}

}  // namespace

std::optional<fs::path> user_documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return xdg_user_dir("XDG_DOCUMENTS_DIR", *home);
}

fs::path default_recordings_root() {
  fs::path home = home_dir().value_or(fs::path());
  // A relative HOME would make the root depend on the working folder at each use, so an absolute
  // base is sought: first the current folder, then the temporary one.
  if (home.empty() || !home.is_absolute()) {
    std::error_code ec;
    home = fs::current_path(ec);
    if (ec || home.empty()) home = fs::temp_directory_path(ec);
  }
  if (auto music = xdg_user_dir("XDG_MUSIC_DIR", home)) return *music / kRecordingsFolderName;
  if (auto docs = xdg_user_dir("XDG_DOCUMENTS_DIR", home)) return *docs / kRecordingsFolderName;
  return home / kRecordingsFolderName;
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
  // The last piece has no colon after it, so its end is clamped to the list size, and `end + 1`
  // then stops the loop. "/a::/b" yields "/a", an empty piece that is skipped, and "/b".
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (const std::string dir = list.substr(start, end - start); !dir.empty() && dir.front() == '/')
      shares.emplace_back(dir);
    start = end + 1;
  }
  // Order decides: the program's own prefix is searched before the system folders, and the first
  // regular file wins.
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
  // Collects missing folders from the deepest upwards; the loop below reverses that so that
  // parents exist first. For "/h/a/b" with only "/h" present, the list is b, a, and a is made
  // before b. Folders that already exist keep their permissions.
  while (!p.empty() && !fs::exists(p, ec)) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs to set
      return Error::io(os_error_text(errno));
    }
    // The mode given to mkdir() is filtered by the umask; set it exactly.
    if (::chmod(it->c_str(), mode) != 0) return Error::io(os_error_text(errno));
  }
  // Catches a plain file already standing at `dir`, which the steps above accept as existing.
  if (!fs::is_directory(dir, ec)) return Error::conflict(os_error_text(ENOTDIR));
  return Unit{};
}

}  // namespace corvane
