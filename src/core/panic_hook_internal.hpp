#pragma once
// Internals of the crash-file writer, for the crash-evidence code and tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::crash::detail {

// Sets the banner and crash folder that crash files use and starts the
// "panic-log" thread, without installing any handler (tests).
void configure_hook_state(std::optional<std::filesystem::path> crash_dir);

// Records one panic as the handlers do (de-duplication, crash file, log line)
// with a backtrace of the calling thread. Returns false when the same
// location was recorded less than 60 seconds ago.
bool record_panic(std::string_view location, std::string_view message);

// Makes every remembered panic `seconds` older (tests of the 60 s window).
void age_recent_panics(int seconds);

// Tests: crash files are named as if written at this UTC time (0 restores
// the clock).
void set_crash_time_for_tests(long long unix_ms);

// "crash-YYYYMMDDTHHMMSS.mmmZ-<pid>.txt" for a UTC time in milliseconds.
std::string crash_file_name(long long unix_ms, long pid);

// The log target of the crash hook.
inline constexpr const char* kHookTarget = "app_lib::crash_evidence::hook";

}  // namespace corvane::crash::detail
