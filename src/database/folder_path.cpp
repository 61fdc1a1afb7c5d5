/*
 * Splits paths into components and compares those instead of raw text, so "/rec" never passes for
 * a parent of "/recordings". Storing goes through relative_to_root, reading back through
 * resolve_stored_folder, and both rest on path_components. The disk is not consulted, so symbolic
 * links are not followed.
 */
#include "database/folder_path.hpp"

#include <cctype>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::database {

namespace fs = std::filesystem;

std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    // A trailing slash yields an empty last component; dropping it makes "/r/a/" equal "/r/a".
    if (s.empty() || s == ".") continue;
    if (s.find_first_not_of('/') == std::string::npos) {
      if (out.empty()) out.push_back("/");
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::optional<std::string> relative_to_root(const std::string& folder, const fs::path& root) {
  const fs::path p(folder);
  if (!p.is_absolute()) return std::nullopt;
  const auto pc = path_components(p);
  const auto rc = path_components(root);
  // Refuses the root itself, and keeps pc[i] in range in the loop below.
  if (rc.size() >= pc.size()) return std::nullopt;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (rc[i] != pc[i]) return std::nullopt;
  fs::path rest;
  for (std::size_t i = rc.size(); i < pc.size(); ++i) {
    // Refused even when the climb stays inside: with root "/r", "/r/a/../b" gives none.
    if (pc[i] == "..") return std::nullopt;
    rest /= pc[i];
  }
  return rest.string();
}

std::string folder_path_for_storage(const std::string& folder, const fs::path& root) {
  if (auto rel = relative_to_root(folder, root)) return *rel;
  CV_WARN("app_lib::audio::recordings_location",
          "meeting folder {} is not under recordings_root {}; storing absolute folder_path (resolver handles absolute "
          "rows)",
          redact_for_log(folder), redact_for_log(root.string()));
  return folder;
}

std::optional<fs::path> resolve_stored_folder(const std::string& stored, const fs::path& root) {
  // Normalising turns "a/.." into "." (no components) and "a/../../b" into "../b", so a climb
  // shows in the first component.
  const fs::path p = fs::path(stored).lexically_normal();
  if (p.is_absolute()) {
    if (path_components(p) == path_components(root.lexically_normal())) return std::nullopt;
    return fs::path(stored);
  }
  const auto parts = path_components(p);
  if (parts.empty() || parts.front() == "..") return std::nullopt;
  return root / p;
}

bool meeting_id_names_a_file(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace corvane::database
