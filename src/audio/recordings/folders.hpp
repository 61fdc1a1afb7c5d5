#pragma once
// Meeting folder paths under the recordings root: comparison and resolution
// of stored folder paths, the meeting-folder name pattern, the audio probe
// and the stale-path repair plan (the stored form itself is the database's:
// database/folder_path.hpp). Pure functions over the file system; any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::recordings {

namespace fs = std::filesystem;

// Component-wise comparison; "." and repeated separators do not count.
bool path_equal(const fs::path& a, const fs::path& b);
bool path_inside(const fs::path& path, const fs::path& root);  // root is a leading run
fs::path resolve_stored_folder(const std::string& stored, const fs::path& root);
bool matches_meeting_folder_pattern(std::string_view name);
// Whether `p` itself is a symbolic link (never follows it).
bool is_symlink_path(const fs::path& p);

// "audio*.mp4" and the other audio containers, checkpoints and the truth
// files: what an audio purge removes.
bool is_audio_artifact(std::string_view name);
bool is_truth_artifact(std::string_view name);

// A meeting's recorded audio by its file name, in any letter case:
// "audio*.mp4", "audio*.m4a", "audio*.wav", "audio_truth_*.wav" and
// "audio_truth_*.flac".
bool is_meeting_audio_name(std::string_view name);

// Whether a folder holds a meeting's audio: a non-empty regular file named as
// above (the launch repair of stale folder paths asks). Absent: no such file,
// or no folder; Unknown: the folder cannot be listed.
enum class FolderProbe { Present, Absent, Unknown };
FolderProbe meeting_folder_has_audio(const fs::path& folder);

struct FolderPathRepair {
  std::string meeting_id;
  std::optional<std::string> new_folder_path;
};
std::vector<FolderPathRepair> relativize_folder_paths(
    const std::vector<std::pair<std::string, std::string>>& rows, const fs::path& root,
    const std::function<FolderProbe(const fs::path&)>& old_folder_test,
    const std::function<bool(const fs::path&)>& candidate_test);

}  // namespace corvane::recordings
