#pragma once
// The one writer of a meeting folder's metadata.json. Every change of that
// file in this process goes through `edit_metadata_file` (or a helper below
// built on it): the recording saver's full writes, the transcript gaps, the
// speaker labels and review state, the deletion tombstone, the launch
// rebuild, imports and retranscriptions. Writers elsewhere never open the
// file themselves.
//
// Contract of every write:
// - one lock per meeting folder (keyed by the folder's device and inode, so
//   two spellings of one folder share it) is held across read, change and
//   commit, so no two read-modify-replace cycles of one file interleave;
// - the file is never written through a symbolic link: the meeting folder,
//   metadata.json and the temporary ".metadata.json.tmp" are opened without
//   following links, and all I/O goes through the opened folder. With
//   `confine_to`, every component between that folder and the meeting
//   folder must be a real folder too;
// - commits are atomic (temporary sibling, fsync, rename, folder fsync): a
//   crash leaves the previous file or the new one, never a partial one.
//
// Blocking file I/O: call from a worker or a thread of the caller's, never
// from a capture thread. Small library (core only), so that every area can
// link it.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

inline constexpr const char* kMetadataFile = "metadata.json";
inline constexpr const char* kMetadataTemp = ".metadata.json.tmp";
inline constexpr const char* kMetadataVersion = "1.1";

struct MetadataWriteOptions {
  // When set, the meeting folder must lie strictly below this folder (the
  // recordings root) and no component below it may be a symbolic link.
  std::optional<fs::path> confine_to;
};

// Turns the file's current text (none when the folder has no metadata.json)
// into its new text; none leaves the file as it is. An error is returned as
// it stands and nothing is written.
using MetadataEdit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// Runs `edit` under the folder's lock and commits its text. True when the
// file was written, false when `edit` left it as it was (a missing folder
// reads as a missing file). Errors: "read {path}: {error}", "write {path}:
// {error}", and InvalidInput "{path}: refusing to write through a symbolic
// link" / "{path}: not inside {root}" / "write {path}: {folder} cannot be
// changed ({why})" (an immutable or append-only folder or file, a read-only
// file system, no right to write: nothing a retry changes). A folder whose
// entries cannot change is not written into at all, so that no temporary
// is left in it.
[[nodiscard]] Result<bool> edit_metadata_file(const fs::path& folder, const MetadataEdit& edit,
                                              const MetadataWriteOptions& options = {});

// Applies `change` to the parsed metadata.json of `folder` (a JSON object),
// sets `version` to "1.1" and commits it (keys sorted at every level). True
// when written, false when the folder has no metadata.json (nothing is
// created). Errors besides those of `edit_metadata_file`: "parse {path}:
// {error}", "{path} is not a JSON object", "serialize {path}: {error}".
[[nodiscard]] Result<bool> update_metadata_in_place(const fs::path& folder,
                                                    const std::function<void(nlohmann::ordered_json&)>& change,
                                                    const MetadataWriteOptions& options = {});
// The same with a change that may refuse: its error is returned and nothing
// is written.
[[nodiscard]] Result<bool> update_metadata_checked(const fs::path& folder,
                                                   const std::function<Status(nlohmann::ordered_json&)>& change,
                                                   const MetadataWriteOptions& options = {});

// The deletion tombstone: `deleted_at` set to `timestamp` / removed. Removing
// it also removes `remove_folder`.
[[nodiscard]] Result<bool> set_metadata_deleted_at(const fs::path& folder, const std::string& timestamp,
                                                   const MetadataWriteOptions& options = {});
[[nodiscard]] Result<bool> clear_metadata_deleted_at(const fs::path& folder, const MetadataWriteOptions& options = {});
// The mark of a folder that is deleted with its meeting: the tombstone and
// `remove_folder` true. Written before the meeting's rows go, so that a
// delete cut short (a kill, a power cut) is finished from it at the next
// start. Retried as set_metadata_deleted_at_with_retry.
inline constexpr const char* kRemoveFolderKey = "remove_folder";
[[nodiscard]] Result<bool> set_metadata_removal_mark_with_retry(const fs::path& folder, const std::string& timestamp,
                                                                const MetadataWriteOptions& options = {});
// Up to three attempts 100 ms apart, each failure logged as "[TOMBSTONE]
// attempt {n}/3 failed for {folder}: {error}"; the last error is returned.
// Refused data (a link, a folder outside the root, a file that is no JSON
// object, a folder that takes no change) is not retried.
[[nodiscard]] Result<bool> set_metadata_deleted_at_with_retry(const fs::path& folder, const std::string& timestamp,
                                                              const MetadataWriteOptions& options = {});

// The current UTC time in the form metadata.json uses (RFC 3339, +00:00,
// 0/3/6/9 fraction digits).
std::string metadata_now();

}  // namespace corvane::audio::persistence
