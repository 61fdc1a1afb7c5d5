#pragma once
// File access shared by the configuration files (internal).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/result.hpp"
#include "core/atomic_file.hpp"

namespace corvane::config::detail {

namespace fs = std::filesystem;

struct FileRead {
  enum Kind { Missing, Ok, Unreadable } kind = Missing;
  std::string text;
  std::string error;  // for Unreadable: the system's error text
};

// Missing when the file's metadata cannot be queried; Unreadable when it exists
// but cannot be read as UTF-8 text (a folder of that name, no access, bad UTF-8).
FileRead read_config_file(const fs::path& path);

// One lock per file (by path): held around every change of that file so that
// concurrent saves never interleave or lose each other's update.
std::mutex& file_lock(const fs::path& path);

// "{file}.{pid}.{n}.tmp" with the process-wide counter of that file kind
// (first value 0).
std::string counter_temp_name(std::string_view file_name);

// Creates the folder and its missing parents (an existing folder is fine).
Status create_config_dir(const fs::path& dir);

// Replaces `target` through the sibling `temp_name`: an old temporary of that
// name is removed, the text written and flushed to disk, the temporary renamed
// over the target and the folder flushed. On failure the temporary is removed
// and the target stays as it was. The error's message is the system's text
// (os_error_text); `at_rename` tells a failed rename from a failed write.
StatusOf<AtomicWriteError> replace_file(const fs::path& target, const std::string& temp_name, std::string_view content);

// Whether the text is valid UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace corvane::config::detail
