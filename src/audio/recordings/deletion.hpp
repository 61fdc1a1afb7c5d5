#pragma once
// The guarded deletion of meeting folders and of the whole recordings
// folder, the meetings a deletion may reach, and folder tombstones.
//
// Everything here decides on resolved paths: a target must lie strictly
// inside the recordings root after every link is resolved, and no component
// between the root and the target may be a symbolic link. Any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::recordings {

namespace fs = std::filesystem;
using PoolPtr = std::shared_ptr<database::Pool>;

bool is_strictly_inside_root(const fs::path& path, const fs::path& root);
// InvalidInput with the reason a target is refused.
[[nodiscard]] Status validate_delete_target(const fs::path& target, const fs::path& root, bool whole_folder);
// A target already absent is no error.
[[nodiscard]] Status delete_recording_folder(const fs::path& target, const fs::path& root, bool whole_folder);
// A meeting folder named by a delete request: inside the root by the
// per-meeting rules; outside it, by the same rules against its own parent
// and only when the folder's metadata.json names `meeting_id`. An absent
// folder passes.
[[nodiscard]] Status validate_explicit_meeting_folder(const fs::path& folder, const fs::path& root,
                                                      const std::string& meeting_id);
// Outside the root only when the folder's metadata.json names `meeting_id`.
[[nodiscard]] Status delete_meeting_folder_explicit(const fs::path& folder, const fs::path& root,
                                                    const std::string& meeting_id);

struct MeetingFolderRef {
  std::string meeting_id;
  fs::path folder;
};
// Newest first; "failed to list meetings: {error}".
[[nodiscard]] Result<std::vector<MeetingFolderRef>> list_meetings_for_delete(const PoolPtr& pool, const fs::path& root);
// The meeting ids of list_meetings_for_delete, in its order.
[[nodiscard]] Result<std::vector<std::string>> delete_scope_meetings(const PoolPtr& pool, const fs::path& root);
// Sets (or, with `set` false, removes) `deleted_at` in the folder's
// metadata.json, setting `version` "1.1" and keeping every other key; up to
// three attempts 100 ms apart. Written through the one metadata writer, so
// never through a link; with `root`, the folder must lie below it with no
// link between. true: written; false: no metadata.json; an error: "read {}:
// {}", "parse {}: {}", "{} is not a JSON object", "write {}: {}" or a refusal.
[[nodiscard]] Result<bool> update_folder_tombstone(const fs::path& folder, bool set,
                                                   const std::optional<fs::path>& root = std::nullopt);
// A deletion mark that update_folder_tombstone refused for what the folder
// is (an InvalidInput error: a folder reached through a symbolic link, a
// metadata.json that is no JSON object, a folder that takes no change),
// which no retry changes: the refusal, and what the user does so that the
// deletion goes through.
std::string refused_tombstone_text(const Error& refusal);

// The mark of a meeting folder below `root` that is deleted with its
// meeting (the tombstone and `remove_folder`), written before the meeting's
// rows go; results as update_folder_tombstone with `set`. Taken back with
// update_folder_tombstone(folder, false, root).
[[nodiscard]] Result<bool> mark_folder_for_removal(const fs::path& folder, const fs::path& root);
// The start's pass over the folders directly below `root`: a folder that
// carries the removal mark belongs to a delete that was cut short (the
// program killed or the machine off in between, or a file that would not
// go). Its meeting's rows go, when they are still there and name the
// folder, then the folder. Answers how many folders it removed; what
// fails is logged and tried again at the next start. On the start's
// thread, before any recording or job runs.
std::size_t finish_marked_removals(const PoolPtr& pool, const fs::path& root);

}  // namespace corvane::recordings
