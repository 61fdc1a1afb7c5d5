#pragma once
// Crash files: when the program dies of a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) or std::terminate runs, a crash file
// "crash-<UTC time>-<pid>.txt" with the start banner, the thread, the
// location, the message and a backtrace is written to logs/crashes, one
// "[PANIC]" line is logged, and the handler that was installed before runs.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::crash {

// Installs the fatal-signal handlers and the terminate handler. `crash_dir`
// is the crash folder, or nothing when the app data folder did not resolve
// (the line is still logged). Call once, early, on the main thread.
void install_panic_hook(std::optional<std::filesystem::path> crash_dir);

// Keeps the five newest "crash-*.txt" files of the folder (newest by name).
void prune_crash_files(const std::filesystem::path& crash_dir);

// The message up to its first double quote or backtick, at most 160
// characters.
std::string panic_payload_excerpt(std::string_view message);

// Length of the longest prefix of `text` that ends on a character boundary
// and is at most `budget` bytes.
std::size_t fit_to_byte_budget(std::string_view text, std::size_t budget);

}  // namespace corvane::crash
