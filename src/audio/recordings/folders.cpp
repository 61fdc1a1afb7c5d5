// Meeting folder paths, stale-path repair planning, metadata readers and the
// guarded deletion of meeting folders.
#include <sys/stat.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "audio/recordings/recordings.hpp"
#include "core/input_file.hpp"
#include "core/unicode_text.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/repositories/meeting.hpp"
#include "database/text.hpp"
#include <thread>

namespace corvane::recordings {

namespace {
constexpr const char* kDeleteLog = "app_lib::audio::recordings_location::delete";
using json = nlohmann::json;

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    if (s.empty() || s == ".") continue;
    if (s.find_first_not_of('/') == std::string::npos) {
      if (out.empty()) out.push_back("/");
      continue;
    }
    out.push_back(s);
  }
  return out;
}

bool has_dotdot(const fs::path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

std::string quote_text(std::string_view s) { return json(std::string(s)).dump(); }

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Refuses any symbolic link among the components strictly below `root` up to
// and including `target`.
std::optional<std::string> symlinked_component(const fs::path& target, const fs::path& root) {
  auto rc = components(root);
  auto tc = components(target);
  fs::path cur = root;
  for (std::size_t i = rc.size(); i < tc.size(); ++i) {
    cur /= tc[i];
    if (is_link(cur)) return cur.string();
  }
  return std::nullopt;
}
}  // namespace

bool path_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool path_inside(const fs::path& path, const fs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (rc[i] != pc[i]) return false;
  return true;
}

std::optional<std::string> relative_to_root(const fs::path& path, const fs::path& root) {
  if (!path.is_absolute()) return std::nullopt;
  auto pc = components(path);
  auto rc = components(root);
  if (!path_inside(path, root)) return std::nullopt;
  if (pc.size() == rc.size()) return std::nullopt;
  fs::path rest;
  for (std::size_t i = rc.size(); i < pc.size(); ++i) {
    if (pc[i] == "..") return std::nullopt;
    rest /= pc[i];
  }
  return rest.string();
}

std::string resolve_meeting_dir(const fs::path& folder, const fs::path& root) {
  if (auto rel = relative_to_root(folder, root)) return *rel;
  CV_WARN("app_lib::audio::recordings_location",
          "meeting folder {} is not under recordings_root {}; storing absolute folder_path (resolver handles absolute "
          "rows)",
          redact_for_log(folder.string()), redact_for_log(root.string()));
  return folder.string();
}

fs::path resolve_stored_folder(const std::string& stored, const fs::path& root) {
  fs::path p(stored);
  return p.is_absolute() ? p : root / p;
}

bool matches_meeting_folder_pattern(std::string_view name) {
  if (name.size() < 17) return false;
  auto s = name.substr(name.size() - 17);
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

FolderProbe meeting_folder_has_audio(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? FolderProbe::Absent
                                                                                                 : FolderProbe::Unknown;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return FolderProbe::Unknown;
    auto name = it->path().filename().string();
    std::error_code e2;
    if (is_audio_artifact(name) && it->is_regular_file(e2) && it->file_size(e2) > 0 && !e2) return FolderProbe::Present;
  }
  return FolderProbe::Absent;
}

std::vector<FolderPathRepair> relativize_folder_paths(const std::vector<std::pair<std::string, std::string>>& rows,
                                                      const fs::path& root,
                                                      const std::function<FolderProbe(const fs::path&)>& old_test,
                                                      const std::function<bool(const fs::path&)>& candidate_test) {
  std::vector<FolderPathRepair> out;
  for (const auto& [id, stored] : rows) {
    fs::path p(stored);
    if (!p.is_absolute()) continue;
    if (relative_to_root(p, root)) continue;
    FolderPathRepair entry{id, std::nullopt};
    std::string name = p.filename().string();
    if (name.empty() || !matches_meeting_folder_pattern(name)) {
      out.push_back(entry);
      continue;
    }
    fs::path candidate = root / name;
    if (!candidate_test(candidate) || old_test(p) != FolderProbe::Absent) {
      out.push_back(entry);
      continue;
    }
    bool collision = false;
    for (const auto& [oid, ostored] : rows) {
      if (oid == id) continue;
      fs::path op(ostored);
      if (path_equal(resolve_stored_folder(ostored, root), candidate) ||
          (op.is_absolute() && !relative_to_root(op, root) && op.filename().string() == name)) {
        collision = true;
        break;
      }
    }
    if (!collision) entry.new_folder_path = name;
    out.push_back(entry);
  }
  return out;
}

std::string metadata_status_is_sealed(const json& m) {
  auto status = m.is_object() && m.contains("status") && m["status"].is_string() ? m["status"].get<std::string>() : "";
  if (status == "recording") return "interrupted";
  auto ptr = json::json_pointer("/truth/seal_pending");
  if (m.is_object() && m.contains(ptr) && m.at(ptr).is_boolean() && m.at(ptr).get<bool>()) return "interrupted";
  if (status == "error") return "error";
  return "completed";
}

bool metadata_seal_pending(const json& m) {
  if (m.is_object() && m.contains("status") && m["status"] == "recording") return true;
  auto ptr = json::json_pointer("/truth/seal_pending");
  if (m.is_object() && m.contains(ptr) && m.at(ptr).is_boolean()) return m.at(ptr).get<bool>();
  return false;
}

bool metadata_version(const json& m, std::uint64_t major, std::uint64_t minor) {
  std::string v = m.is_object() && m.contains("version") && m["version"].is_string() ? m["version"].get<std::string>()
                                                                                      : "";
  auto dot = v.find('.');
  auto maj = text::parse_decimal_u64(std::string_view(v).substr(0, dot));
  if (!maj) return false;
  std::uint64_t min = 0;
  if (dot != std::string::npos) {
    auto rest = std::string_view(v).substr(dot + 1);
    auto mn = text::parse_decimal_u64(rest.substr(0, rest.find('.')));
    if (!mn) return false;
    min = *mn;
  }
  return *maj > major || (*maj == major && min >= minor);
}

// ---------------------------------------------------------------- deletion

bool is_strictly_inside_root(const fs::path& path, const fs::path& root) {
  if (root.empty() || !path.is_absolute() || has_dotdot(path)) return false;
  return path_inside(path, root) && !path_equal(path, root);
}

std::optional<std::string> validate_delete_target(const fs::path& target, const fs::path& root, bool whole_folder) {
  if (target.empty()) return "resolved delete target is blank/empty";
  if (root.empty()) return "recordings_root is blank/empty";
  if (!target.is_absolute()) return "delete target is not absolute: " + target.string();
  if (!root.is_absolute()) return "recordings_root is not absolute: " + root.string();
  if (has_dotdot(target)) return "delete target contains a `..` escape: " + target.string();
  if (has_dotdot(root)) return "recordings_root contains a `..` escape: " + root.string();
  if (whole_folder) {
    if (!path_equal(target, root))
      return "whole-folder delete target " + target.string() + " is not exactly recordings_root " + root.string();
    auto comps = components(root);
    std::string base = comps.empty() || comps.back() == "/" ? "" : comps.back();
    if (base != kDefaultFolderName)
      return "recordings_root basename " + (base.empty() ? std::string("None") : "Some(" + quote_text(base) + ")") +
             " is not " + quote_text(kDefaultFolderName) + "; refusing whole-folder delete";
  } else {
    if (!path_inside(target, root) || path_equal(target, root))
      return "meeting delete target " + target.string() + " is not a strict descendant of recordings_root " +
             root.string();
    auto comps = components(target);
    std::string base = comps.empty() || comps.back() == "/" ? "" : comps.back();
    if (base.empty()) return "delete target has no basename: " + target.string();
    if (!matches_meeting_folder_pattern(base))
      return "delete target basename " + quote_text(base) + " does not match the meeting-folder pattern";
    if (auto link = symlinked_component(target, root)) return "delete target has a symlinked component: " + *link;
  }
  if (is_link(target)) return "delete target is a symlink: " + target.string();
  std::error_code e1, e2;
  auto ct = fs::canonical(target, e1);
  auto cr = fs::canonical(root, e2);
  if (e1 || e2) return std::nullopt;
  bool ok = whole_folder ? path_equal(ct, cr) : (path_inside(ct, cr) && !path_equal(ct, cr));
  if (!ok) return "canonical delete target " + ct.string() + " escapes recordings_root " + cr.string();
  return std::nullopt;
}

namespace {
std::optional<std::string> remove_tree(const fs::path& target) {
  std::error_code ec;
  fs::remove_all(target, ec);  // links inside are removed as links, never followed
  if (ec) return "remove_dir_all(" + target.string() + ") failed: " + ec.message();
  return std::nullopt;
}
}  // namespace

std::optional<std::string> delete_recording_folder(const fs::path& target, const fs::path& root, bool whole_folder) {
  if (auto e = validate_delete_target(target, root, whole_folder)) return e;
  std::error_code ec;
  if (!fs::exists(fs::status(target, ec)) || ec) {
    CV_INFO(kDeleteLog, "delete target already absent (no-op): {}", redact_for_log(target.string()));
    return std::nullopt;
  }
  return remove_tree(target);
}

std::optional<std::string> delete_meeting_folder_explicit(const fs::path& folder, const fs::path& root,
                                                          const std::string& meeting_id) {
  if (is_strictly_inside_root(folder, root)) return delete_recording_folder(folder, root, false);
  auto parent = folder.parent_path();
  if (parent.empty() || path_equal(parent, folder)) return "delete target has no parent: " + folder.string();
  if (auto e = validate_delete_target(folder, parent, false)) return e;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec)) || ec) {
    CV_INFO(kDeleteLog, "explicit per-meeting delete target already absent (no-op): {}",
            redact_for_log(folder.string()));
    return std::nullopt;
  }
  // A folder outside the recordings root is removed only when it is this
  // meeting's own folder.
  InputFile in(folder / "metadata.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto meta = json::parse(text, nullptr, false);
  if (meeting_id.empty() || meta.is_discarded() || !meta.is_object() || !meta.contains("meeting_id") ||
      meta["meeting_id"] != meeting_id)
    return "delete target " + folder.string() +
           " lies outside recordings_root and is not recorded as this meeting's folder";
  return remove_tree(folder);
}

std::variant<std::vector<MeetingFolderRef>, std::string> list_meetings_for_delete(const PoolPtr& pool,
                                                                                  const fs::path& root) {
  auto rows = database::meetings::get_meetings(pool);
  if (!rows) return "failed to list meetings: " + rows.error().text();
  std::vector<MeetingFolderRef> out;
  for (const auto& r : *rows) {
    if (!r.folder_path || r.folder_path->empty()) continue;
    auto folder = resolve_stored_folder(*r.folder_path, root);
    if (is_strictly_inside_root(folder, root)) out.push_back({r.id, folder});
  }
  return out;
}

std::variant<std::vector<std::string>, std::string> delete_scope_meetings(const PoolPtr& pool, const fs::path& root) {
  auto list = list_meetings_for_delete(pool, root);
  if (auto* e = std::get_if<std::string>(&list)) return *e;
  std::vector<std::string> ids;
  for (const auto& r : std::get<0>(list)) ids.push_back(r.meeting_id);
  return ids;
}

std::variant<bool, std::string> update_folder_tombstone(const fs::path& folder, bool set) {
  auto file = folder / "metadata.json";
  std::string deleted_at = database::rfc3339(database::now_utc());
  std::string last_error;
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return false;
    auto text = read_file(file);
    if (!text) {
      last_error = "read " + file.string() + ": " + text.error().message;
      continue;
    }
    auto meta = json::parse(*text, nullptr, false);
    if (meta.is_discarded()) return "parse " + file.string() + ": not valid JSON";
    if (!meta.is_object()) return file.string() + " is not a JSON object";
    if (set) {
      meta["deleted_at"] = deleted_at;
    } else {
      meta.erase("deleted_at");
    }
    meta["version"] = "1.1";
    auto written = write_file_atomically(file, meta.dump(2), {0644, false});
    if (written) return true;
    last_error = "write " + file.string() + ": " + written.error().message;
    CV_WARN(kDeleteLog, "[TOMBSTONE] attempt {}/{} failed for {}: {}", attempt + 1, kAttempts,
            redact_for_log(folder.string()), redact_for_log(last_error));
  }
  return last_error;
}

bool tombstone_meeting_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  auto r = update_folder_tombstone(folder, /*set=*/true);
  if (auto* e = std::get_if<std::string>(&r)) {
    CV_WARN(kDeleteLog, "[TOMBSTONE] could not tombstone the folder left at {}: {}", redact_for_log(folder.string()),
            redact_for_log(*e));
    return false;
  }
  return std::get<bool>(r);
}

}  // namespace corvane::recordings
