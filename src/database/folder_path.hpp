#pragma once
// How a meeting folder is stored in meetings.folder_path: relative to the
// recordings root when it lies below it, else as its full path. The store,
// the start-up backfill, the recordings area's stale-path repair and the
// import of an older database all decide "below the root" here. Pure
// functions over path text; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::database {

// The path's components; "." and repeated separators dropped, a leading "/" kept.
std::vector<std::string> path_components(const std::filesystem::path& p);
// The part of an absolute `folder` strictly below `root`, compared component
// by component; none when it is not below it, is the root itself or climbs
// with "..".
std::optional<std::string> relative_to_root(const std::string& folder, const std::filesystem::path& root);
// The text stored in meetings.folder_path for a meeting folder: its relative
// form, or (with a warning) its full path.
std::string folder_path_for_storage(const std::string& folder, const std::filesystem::path& root);
// The folder a stored meetings.folder_path names: an absolute path as it is,
// a relative one below `root`. None for a text that names no meeting folder:
// empty, the root itself ("", ".", "a/..", the root's own path) or a
// relative path that climbs out of it with "..". A meeting's files are
// never looked for in the recordings root itself, where other meetings'
// folders lie.
std::optional<std::filesystem::path> resolve_stored_folder(const std::string& stored,
                                                           const std::filesystem::path& root);
// Whether a meeting id may name a file or folder of its own beside others
// (a pending marker, a kept copy): the program's own ids only (ASCII letters,
// digits, "-", "_" and ".", not starting with ".", at most 200 bytes).
bool meeting_id_names_a_file(const std::string& id);

}  // namespace corvane::database
