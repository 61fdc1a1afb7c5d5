#pragma once
// Atomic file replacement: temporary sibling, fsync, rename, folder fsync.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

struct AtomicWriteOptions {
  unsigned mode = 0600;          // permissions of the new file, set before any byte is written
  bool create_parent = false;    // create missing parent folders (0700)
  bool keep_mode = false;        // a replaced file keeps its own permissions
  std::string temp_name;         // name of the temporary sibling (default: a unique hidden name)
  int* error_code = nullptr;     // receives errno of a failure
  bool* failed_at_rename = nullptr;  // set when only the final rename failed
};

// Replaces `path` with `content`. Readers see the old or the new file, never
// a partial one. Returns false and fills `error` on failure; the old file is
// then untouched and the temporary sibling removed.
bool write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::string* error = nullptr, AtomicWriteOptions options = {});

// Reads a whole file. Returns false and fills `error` when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out, std::string* error = nullptr);

}  // namespace corvane
