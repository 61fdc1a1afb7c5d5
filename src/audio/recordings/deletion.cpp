// The guarded deletion of meeting folders and of the recordings folder, the
// meetings a deletion may reach, and folder tombstones.
#include "audio/recordings/deletion.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/persistence/metadata_file.hpp"
#include "audio/recordings/folders.hpp"
#include "audio/recordings/folders_internal.hpp"
#include "audio/recordings/preferences.hpp"
#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/finalize.hpp"
#include "database/repositories/meeting.hpp"
#include "database/sql.hpp"

namespace corvane::recordings {

namespace {
// Decides whether a folder may be removed, removes it, and completes removals that an earlier run
// left half done. Deletions pass validate_delete_target, which compares paths by name and then in
// canonical form, before remove_tree touches the disk. A delete that also drops database rows is
// first marked in the folder's metadata.json; finish_marked_removals looks for those marks,
// deletes the rows and then the folder. The order mark, rows, folder is what lets an interrupted
// delete be resumed. Tombstones go through the writer in audio::persistence, with only the retries
// for clearing one done here.
constexpr const char* kDeleteLog = "app_lib::audio::recordings_location::delete";
using json = nlohmann::ordered_json;
using detail::components;
using detail::has_dotdot;
using detail::quote_text;
using detail::symlinked_component;
}  // namespace

// Compares names only and never touches the disk, so links are left to validate_delete_target.
// With root `/data/rec`, the path `/data/rec/a` passes, while `/data/rec` itself, `/data/rec2`, a
// relative path or one holding `..` does not. An empty root contains nothing.
bool is_strictly_inside_root(const fs::path& path, const fs::path& root) {
  if (root.empty() || !path.is_absolute() || has_dotdot(path)) return false;
  return path_inside(path, root) && !path_equal(path, root);
}

// The checks run from the text of the paths to links and then to canonical paths. The name
// comparisons rely on both paths being absolute and free of `..`, so those refusals have to come
// first. Nothing is removed here.
Status validate_delete_target(const fs::path& target, const fs::path& root, bool whole_folder) {
  auto refuse = [](std::string why) { return Error::invalid(std::move(why)); };
  if (target.empty()) return refuse("resolved delete target is blank/empty");
  if (root.empty()) return refuse("recordings_root is blank/empty");
  if (!target.is_absolute()) return refuse("delete target is not absolute: " + target.string());
  if (!root.is_absolute()) return refuse("recordings_root is not absolute: " + root.string());
  if (has_dotdot(target)) return refuse("delete target contains a `..` escape: " + target.string());
  if (has_dotdot(root)) return refuse("recordings_root contains a `..` escape: " + root.string());
  if (whole_folder) {
    // The whole-folder delete accepts the root alone, and only while the root's last component is
    // the default folder name. A root that was pointed at a folder with another name is refused.
    if (!path_equal(target, root))
      return refuse("whole-folder delete target " + target.string() + " is not exactly recordings_root " +
                    root.string());
    auto comps = components(root);
    // For `/` the last component is the separator, which is no name, so the base stays empty and
    // the comparison below refuses it.
    std::string base = comps.empty() || comps.back() == "/" ? "" : comps.back();
    if (base != kDefaultFolderName)
      return refuse("recordings_root basename " +
                    format_optional_display(base.empty() ? std::nullopt : std::optional<std::string_view>(base),
                                            &quote_text) +
                    " is not " + quote_text(kDefaultFolderName) + "; refusing whole-folder delete");
  } else {
    // path_inside also holds for the root itself, so equality has to be ruled out separately.
    if (!path_inside(target, root) || path_equal(target, root))
      return refuse("meeting delete target " + target.string() + " is not a strict descendant of recordings_root " +
                    root.string());
    auto comps = components(target);
    std::string base = comps.empty() || comps.back() == "/" ? "" : comps.back();
    if (base.empty()) return refuse("delete target has no basename: " + target.string());
    // The name must end in a timestamp, as `Standup_2024-03-05_09-30` does. A folder such as
    // `Archive` below the root is refused.
    if (!matches_meeting_folder_pattern(base))
      return refuse("delete target basename " + quote_text(base) + " does not match the meeting-folder pattern");
    // Needs the path_inside test above to have held: the walk starts where the root's components
    // end.
    if (auto link = symlinked_component(target, root))
      return refuse("delete target has a symlinked component: " + *link);
  }
  if (is_symlink_path(target)) return refuse("delete target is a symlink: " + target.string());
  std::error_code e1, e2;
  auto ct = fs::canonical(target, e1);
  auto cr = fs::canonical(root, e2);
  // canonical fails on a path that does not exist. An absent target therefore passes, and
  // delete_recording_folder can treat it as a no-op.
  if (e1 || e2) return Unit{};
  // Both sides are resolved, so a root reached through a link still contains its meetings: with
  // `/rec` linking to `/mnt/rec`, the target `/rec/x` is compared as `/mnt/rec/x` against
  // `/mnt/rec`.
  bool ok = whole_folder ? path_equal(ct, cr) : (path_inside(ct, cr) && !path_equal(ct, cr));
  if (!ok) return refuse("canonical delete target " + ct.string() + " escapes recordings_root " + cr.string());
  return Unit{};
}

namespace {
// Removes the folder and everything in it, its metadata.json last: a
// removal that fails part way (a file that cannot be deleted) leaves the
// folder with its metadata, and so with its deletion mark where it has one,
// rather than a folder of loose files that says nothing about itself.
Status remove_tree(const fs::path& target) {
  std::error_code ec;
  // symlink_status describes the target itself, so a link to a folder is not opened and listed
  // here.
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    const fs::path metadata = target / "metadata.json";
    // The entries are gathered before the first one is removed, because it is unspecified whether
    // a directory_iterator notices changes made during its walk.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
      if (it->path() != metadata) entries.push_back(it->path());
    for (const auto& entry : entries) {
      // One error code runs through listing and removal. A successful remove_all would clear it,
      // so the loop has to stop at the first failure; the error then also skips the last
      // remove_all, which would take metadata.json with it.
      if (ec) break;
      fs::remove_all(entry, ec);  // links inside are removed as links, never followed
    }
  }
  // For a folder, metadata.json is the one entry of the listing still there, and it goes together
  // with the folder.
  if (!ec) fs::remove_all(target, ec);
  if (ec) return Error::io("remove_dir_all(" + target.string() + ") failed: " + ec.message());
  return Unit{};
}
}  // namespace

Status delete_recording_folder(const fs::path& target, const fs::path& root, bool whole_folder) {
  // Validation sits directly before the removal, so a caller need not have done it beforehand.
  CORVANE_CHECK(validate_delete_target(target, root, whole_folder));
  std::error_code ec;
  if (!fs::exists(fs::status(target, ec)) || ec) {
    CV_INFO(kDeleteLog, "delete target already absent (no-op): {}", redact_for_log(target.string()));
    return Unit{};
  }
  return remove_tree(target);
}

Status validate_explicit_meeting_folder(const fs::path& folder, const fs::path& root, const std::string& meeting_id) {
  // Inside the root the folder's place is proof enough and metadata.json is not consulted.
  if (is_strictly_inside_root(folder, root)) return validate_delete_target(folder, root, false);
  // Outside the root the folder's own parent stands in for it. The name pattern and the link check
  // still apply, the latter to the folder's last component only.
  auto parent = folder.parent_path();
  // `/` is its own parent, and a bare relative name has an empty one; neither leaves anything to
  // check against.
  if (parent.empty() || path_equal(parent, folder))
    return Error::invalid("delete target has no parent: " + folder.string());
  CORVANE_CHECK(validate_delete_target(folder, parent, false));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec)) || ec) return Unit{};  // already gone
  // A folder outside the recordings root is removed only when it is this
  // meeting's own folder.
  InputFile in(folder / "metadata.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing is told not to throw, so empty or broken text becomes a discarded value and is refused
  // just like a foreign id.
  auto meta = json::parse(text, nullptr, false);
  // An empty meeting_id is refused before the comparison, since it would match an empty id in the
  // file.
  if (meeting_id.empty() || meta.is_discarded() || !meta.is_object() || !meta.contains("meeting_id") ||
      meta["meeting_id"] != meeting_id)
    return Error::invalid("delete target " + folder.string() +
                          " lies outside recordings_root and is not recorded as this meeting's folder");
  return Unit{};
}

Status delete_meeting_folder_explicit(const fs::path& folder, const fs::path& root, const std::string& meeting_id) {
  if (is_strictly_inside_root(folder, root)) return delete_recording_folder(folder, root, false);
  CORVANE_CHECK(validate_explicit_meeting_folder(folder, root, meeting_id));
  std::error_code ec;
  // Validation lets an absent folder pass, so existence is asked again before remove_tree.
  if (!fs::exists(fs::symlink_status(folder, ec)) || ec) {
    CV_INFO(kDeleteLog, "explicit per-meeting delete target already absent (no-op): {}",
            redact_for_log(folder.string()));
    return Unit{};
  }
  return remove_tree(folder);
}

Result<std::vector<MeetingFolderRef>> list_meetings_for_delete(const PoolPtr& pool, const fs::path& root) {
  auto failed = [](const database::DbError& e) { return Error::failed("failed to list meetings: " + e.text()); };
  // Only the id and the folder are read: a meeting whose other columns cannot
  // be decoded (an imported created_at that is no date) never takes the whole
  // listing down with it.
  auto conn = pool->acquire();
  if (!conn) return failed(conn.error());
  auto st = (*conn)->prepare("SELECT id, folder_path FROM meetings ORDER BY created_at DESC");
  if (!st) return failed(st.error());
  std::vector<MeetingFolderRef> out;
  for (;;) {
    auto more = st->step();
    // A failed step fails the whole call, so the caller never takes a partial list for the full
    // one.
    if (!more) return failed(more.error());
    if (!*more) break;
    auto id = st->text(0);
    auto stored = st->opt_text(1);
    // A row with an unreadable id, or with no folder path, names nothing to delete and is passed
    // over without an error.
    if (!id || !stored || !*stored || (*stored)->empty()) continue;
    auto folder = resolve_stored_folder(**stored, root);
    // A relative path is joined to the root and can count; an absolute one elsewhere is left out,
    // as is one that resolves to the root itself.
    if (is_strictly_inside_root(folder, root)) out.push_back({*id, folder});
  }
  return out;
}

Result<std::vector<std::string>> delete_scope_meetings(const PoolPtr& pool, const fs::path& root) {
  CORVANE_TRY(list, list_meetings_for_delete(pool, root));
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.meeting_id);
  return ids;
}

Result<bool> update_folder_tombstone(const fs::path& folder, bool set, const std::optional<fs::path>& root) {
  // Through the one metadata writer: the folder's lock, and never through a
  // link (below `root`, no component may be one).
  audio::persistence::MetadataWriteOptions where;
  // Without a root, no confinement is asked of the writer here.
  if (root) where.confine_to = *root;
  // Setting the mark already retries inside the writer, so the loop below serves only the
  // clearing.
  if (set) return audio::persistence::set_metadata_deleted_at_with_retry(folder, audio::persistence::metadata_now(), where);
  constexpr int kAttempts = 3;
  constexpr auto kRetryPause = std::chrono::milliseconds(100);
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = audio::persistence::clear_metadata_deleted_at(folder, where);
    // A result with a value ends the loop even when that value is false. InvalidInput is returned
    // at once, because it describes the folder and another attempt would meet the same refusal.
    if (r || r.error().is(ErrorKind::InvalidInput)) return r;
    last = r.error();
    CV_WARN(kDeleteLog, "[TOMBSTONE] attempt {}/{} failed for {}: {}", attempt, kAttempts,
            redact_for_log(folder.string()), redact_for_log(last.message));
    // There is no pause after the last attempt, so three failures sleep 200 ms in total.
    if (attempt < kAttempts) std::this_thread::sleep_for(kRetryPause);
  }
  return last;
}

std::string refused_tombstone_text(const Error& refusal) {
  // The kind of refusal is recognised by wording inside its message. Whoever rewords those
  // messages must change these searches too, or the user gets the metadata.json advice at the end.
  if (refusal.message.find("symbolic link") != std::string::npos)
    return refusal.message +
           "; the program does not write through symbolic links: put the folder the link points to in its place, or "
           "remove the link, then delete the meeting again";
  if (refusal.message.find(" cannot be changed (") != std::string::npos)
    return refusal.message +
           "; let the program change that folder again (take off its immutable or append-only attribute, mount it "
           "read-write or give back the right to write), then delete the meeting again";
  return refusal.message + "; repair or remove the folder's metadata.json, then delete the meeting again";
}

Result<bool> mark_folder_for_removal(const fs::path& folder, const fs::path& root) {
  audio::persistence::MetadataWriteOptions where;
  where.confine_to = root;
  return audio::persistence::set_metadata_removal_mark_with_retry(folder, audio::persistence::metadata_now(), where);
}

std::size_t finish_marked_removals(const PoolPtr& pool, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;  // no recordings folder (yet, or offline): nothing to finish
  // Marked folders are collected first and removed afterwards, so the root is not changed while it
  // is being listed.
  std::vector<std::pair<fs::path, std::optional<std::string>>> marked;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;  // links are never followed
    const auto read = database::read_meeting_metadata(it->path());
    const json* meta = database::metadata_object(read);
    // Both keys are needed: a folder with `deleted_at` alone is merely tombstoned and stays.
    if (!meta || !meta->contains("deleted_at")) continue;
    auto flag = meta->find(audio::persistence::kRemoveFolderKey);
    if (flag == meta->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    auto id = meta->find("meeting_id");
    // A mark without a text meeting_id still counts; no rows are then looked up and only the
    // folder goes.
    marked.emplace_back(it->path(), id != meta->end() && id->is_string() ? std::optional(id->get<std::string>())
                                                                         : std::nullopt);
  }
  std::size_t removed = 0;
  for (const auto& [folder, meeting] : marked) {
    // The rows go first, and only those of this folder's meeting: a folder
    // that would stay without its rows is never left behind.
    if (meeting) {
      auto stored = database::meetings::fetch_meeting_folder_path(pool, *meeting);
      // While the database cannot answer, the folder and its mark stay, so a later pass can take
      // it up again.
      if (!stored) {
        CV_WARN(kDeleteLog, "[DELETE] the unfinished delete of {} waits: its meeting cannot be read: {}",
                redact_for_log(folder.string()), redact_for_log(stored.error().text()));
        continue;
      }
      // Rows that name another folder are not touched, although this folder still goes. With no
      // stored path there is nothing to drop.
      if (*stored && path_equal(resolve_stored_folder(**stored, root), folder)) {
        if (auto gone = database::meetings::delete_meeting(pool, *meeting); !gone) {
          CV_WARN(kDeleteLog, "[DELETE] the unfinished delete of {} waits: its meeting's rows stay: {}",
                  redact_for_log(folder.string()), redact_for_log(gone.error().text()));
          continue;
        }
        CV_INFO(kDeleteLog, "[DELETE] removed the rows of meeting {}, whose delete was cut short", *meeting);
      }
    }
    // The per-meeting rules apply here too, so a mark alone does not make a folder deletable. If
    // the removal fails after the rows went, metadata.json still carries the mark, as remove_tree
    // takes it last; the next pass finds no rows and retries the folder.
    if (auto st = delete_recording_folder(folder, root, /*whole_folder=*/false); !st) {
      CV_WARN(kDeleteLog, "[DELETE] could not finish removing {}: {}; tried again at the next start",
              redact_for_log(folder.string()), redact_for_log(st.error().message));
      continue;
    }
    CV_INFO(kDeleteLog, "[DELETE] finished removing {}, whose delete was cut short", redact_for_log(folder.string()));
    ++removed;
  }
  return removed;
}

}  // namespace corvane::recordings
