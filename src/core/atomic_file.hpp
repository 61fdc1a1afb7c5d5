#pragma once
// Atomic file replacement: temporary sibling, fsync, rename, folder fsync;
// and reading a whole file. Either failure keeps the OS error number beside
// its text, so a caller can tell a file that is not there from one that
// cannot be read.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane {

struct AtomicWriteOptions {
  unsigned mode = 0600;          // permissions of the new file, set before any byte is written
  bool create_parent = false;    // create missing parent folders (0700)
  bool keep_mode = false;        // a replaced file keeps its own permissions
  std::string temp_name;         // name of the temporary sibling (default: a unique hidden name)
};

// Why an atomic write failed: the system's text for the error ("No space
// left on device (os error 28)"; "Missing parent directory for <path>" and
// "failed to write whole buffer" are the only texts of its own), the OS
// error number, and whether only the final rename failed (the content
// itself was written and flushed). It names no file and no step: the caller
// puts its own words in front.
struct AtomicWriteError {
  std::string message;
  int os_error = 0;
  bool at_rename = false;
};

// Replaces `path` with `content`. Readers see the old or the new file, never
// a partial one. On failure the old file is untouched and the temporary
// sibling removed. A writer killed part-way leaves no temporary file where
// the file system has unnamed files (the content is named only once it is
// on disk); elsewhere its hidden ".<name>.tmp-<pid>-<n>" goes with the next
// write of the same file, once no process of that pid is left.
[[nodiscard]] StatusOf<AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                               std::string_view content,
                                                               AtomicWriteOptions options = {});

// Why reading a whole file failed: the text for people ("cannot read file:
// Is a directory") and the OS error number (ENOENT: nothing at the path).
struct FileReadError {
  std::string message;
  int os_error = 0;
};

// Reads a whole file through one close-on-exec descriptor. A read that fails
// part-way (a folder in the file's place) fails the whole read; it never
// answers a short text.
[[nodiscard]] Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path);

// The same, its failure an Io error.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The system's text for an OS error number: "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace corvane
