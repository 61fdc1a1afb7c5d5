#pragma once
// The folder of one meeting under the recordings folder, named from the
// meeting's title and the UTC minute of its creation ("<title>_YYYY-MM-DD_HH-MM"),
// with the hidden checkpoint sub-folders of the savers when audio is saved.
//
// Every call makes a folder of its own: when the name is taken (a second
// meeting of the same title in the same minute) " (2)", " (3)", ... is put
// before the time stamp; a title too long for the file system is shortened
// at a character boundary. Called on the recording start path and by import
// jobs, from any thread; blocking file-system work.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

// Characters a folder name cannot carry (< > : " / \ | ? *, control
// characters, the invisible format characters of text::is_control_or_hidden
// such as direction overrides, and the Unicode line and paragraph
// separators) become "_"; then Unicode white space is trimmed at both ends.
std::string sanitize_folder_name(std::string_view name);

// "%Y-%m-%d_%H-%M" of `t` in UTC.
std::string meeting_folder_stamp(std::chrono::system_clock::time_point t);

// Creates base/<sanitized title>_<stamp> (base included when missing) and,
// with `with_checkpoints`, the four checkpoint sub-folders. Returns the
// folder; the file system's error otherwise.
Result<fs::path> create_meeting_folder(const fs::path& base, std::string_view meeting_name, bool with_checkpoints);
// The same at a given time (tests).
Result<fs::path> create_meeting_folder_at(const fs::path& base, std::string_view meeting_name, bool with_checkpoints,
                                          std::chrono::system_clock::time_point now);

// False when `folder`, which lies under `root` as written, leads out of it
// once links are followed (a link below the root pointing elsewhere is no
// meeting folder); true otherwise, also for a folder written outside the
// root or a path whose links cannot be followed (nothing there to read).
bool stays_under_root(const fs::path& folder, const fs::path& root);

}  // namespace corvane::audio::persistence
