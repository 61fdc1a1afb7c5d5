// Meeting folder paths and stale-path repair planning.
#include "audio/recordings/folders.hpp"

#include <sys/stat.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "audio/recordings/folders_internal.hpp"
#include "core/unicode_text.hpp"
#include "database/folder_path.hpp"

namespace corvane::recordings {

namespace {
using json = nlohmann::ordered_json;
}  // namespace

namespace detail {

// Compares, resolves and classifies meeting folder paths, and plans how stale ones in the database
// can be repaired. Comparisons work on lists of components, so `/rec2` is not taken to be inside
// `/rec`, and they do not follow links; is_symlink_path and symlinked_component look at those on
// disk. relativize_folder_paths combines the name pattern, the resolution of stored paths and two
// tests passed in by the caller into a plan, and leaves the writing to that caller.
std::vector<std::string> components(const fs::path& p) { return database::path_components(p); }

// Looks for a whole component, so a folder named `a..b` is no match.
bool has_dotdot(const fs::path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

// JSON quoting escapes quotes and control characters, so an odd folder name cannot blur where it
// ends in a message.
std::string quote_text(std::string_view s) { return json(std::string(s)).dump(); }

// Refuses any symbolic link among the components strictly below `root` up to
// and including `target`.
std::optional<std::string> symlinked_component(const fs::path& target, const fs::path& root) {
  auto rc = components(root);
  auto tc = components(target);
  fs::path cur = root;
  // Assumes that root is a leading run of target. For `/data/rec` and `/data/rec/x/y` only `x` and
  // `y` are examined; a link at or above the root is not reported.
  for (std::size_t i = rc.size(); i < tc.size(); ++i) {
    cur /= tc[i];
    if (is_symlink_path(cur)) return cur.string();
  }
  return std::nullopt;
}
}  // namespace detail

using detail::components;

bool is_symlink_path(const fs::path& p) {
  struct stat st {};
  // A path that lstat cannot read, a missing one included, counts as no link.
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_truth_artifact(std::string_view name) {
  std::string lower(name);
  // The cast matters: tolower is undefined for negative char values, which bytes of non-ASCII
  // names can be.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The prefix matches in any letter case, the session file only as spelled here.
  return lower.rfind("audio_truth_", 0) == 0 || name == "truth-session.json";
}

bool is_audio_artifact(std::string_view name) {
  if (is_truth_artifact(name)) return true;
  if (name.rfind(".checkpoints", 0) == 0) return true;
  // The prefix is case-sensitive while the extension is not: `audio.MP4` is an artifact,
  // `Audio.mp4` is not.
  if (name.rfind("audio", 0) != 0) return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"})
    if (ext == e) return true;
  return false;
}

bool path_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// A path counts as inside itself, so callers that want a strict descendant also test path_equal.
bool path_inside(const fs::path& path, const fs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (rc[i] != pc[i]) return false;
  return true;
}

fs::path resolve_stored_folder(const std::string& stored, const fs::path& root) {
  fs::path p(stored);
  return p.is_absolute() ? p : root / p;
}

bool matches_meeting_folder_pattern(std::string_view name) {
  // Also keeps the subtraction below from wrapping around.
  if (name.size() < 17) return false;
  auto s = name.substr(name.size() - 17);
  // Only the shape is checked, not the date: `x_2024-99-99_99-99` matches, and so does a bare
  // timestamp with nothing before it.
  static constexpr const char* shape = "_dddd-dd-dd_dd-dd";
  for (std::size_t i = 0; i < 17; ++i) {
    char c = s[i];
    if (shape[i] == 'd') {
      if (c < '0' || c > '9') return false;
    } else if (c != shape[i]) {
      return false;
    }
  }
  return true;
}

bool is_meeting_audio_name(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](std::string_view tail) { return lower.ends_with(tail); };
  // FLAC counts only with the truth prefix: `audio_truth_mic.flac` passes, `audio.flac` does not,
  // though is_audio_artifact accepts both.
  if (lower.starts_with("audio_truth_") && (ends(".wav") || ends(".flac"))) return true;
  return lower.starts_with("audio") && (ends(".mp4") || ends(".m4a") || ends(".wav"));
}

FolderProbe meeting_folder_has_audio(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is gone has no audio for certain; one that cannot be opened, for lack of
  // permission say, may still have some.
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? FolderProbe::Absent
                                                                                                 : FolderProbe::Unknown;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return FolderProbe::Unknown;
    auto name = it->path().filename().string();
    std::error_code e2;
    // On failure file_size returns the largest value, which is above zero, so the error code has
    // to be tested after it.
    if (is_meeting_audio_name(name) && it->is_regular_file(e2) && it->file_size(e2) > 0 && !e2) return FolderProbe::Present;
  }
  return FolderProbe::Absent;
}

// Rows with a relative path, or one already under the root, yield no entry. Other rows yield one,
// and an entry without new_folder_path is stale but must be left alone. For
// `/old/Standup_2024-03-05_09-30` the new path is just `Standup_2024-03-05_09-30`, relative to the
// root.
std::vector<FolderPathRepair> relativize_folder_paths(const std::vector<std::pair<std::string, std::string>>& rows,
                                                      const fs::path& root,
                                                      const std::function<FolderProbe(const fs::path&)>& old_test,
                                                      const std::function<bool(const fs::path&)>& candidate_test) {
  std::vector<FolderPathRepair> out;
  for (const auto& [id, stored] : rows) {
    fs::path p(stored);
    if (!p.is_absolute()) continue;
    if (database::relative_to_root(stored, root)) continue;
    FolderPathRepair entry{id, std::nullopt};
    std::string name = p.filename().string();
    // A folder name that is not UTF-8 text is never rewritten.
    if (name.empty() || !text::is_valid_utf8(name) || !matches_meeting_folder_pattern(name)) {
      out.push_back(entry);
      continue;
    }
    fs::path candidate = root / name;
    // Unknown blocks the repair just as Present does: the old folder must be known to hold no
    // audio before the row is pointed elsewhere.
    if (!candidate_test(candidate) || old_test(p) != FolderProbe::Absent) {
      out.push_back(entry);
      continue;
    }
    bool collision = false;
    for (const auto& [oid, ostored] : rows) {
      if (oid == id) continue;
      fs::path op(ostored);
      // Two meetings must not end up sharing a folder. Another row blocks the repair if it already
      // resolves to the candidate, or if it is stale too and has the same folder name; in the
      // latter case neither row is rewritten.
      if (path_equal(resolve_stored_folder(ostored, root), candidate) ||
          (op.is_absolute() && !database::relative_to_root(ostored, root) && op.filename().string() == name)) {
        collision = true;
        break;
      }
    }
    if (!collision) entry.new_folder_path = name;
    out.push_back(entry);
  }
  return out;
}

}  // namespace corvane::recordings
