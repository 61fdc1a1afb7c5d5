#pragma once
// Crash evidence across runs: the session marker "session.json" in the app
// data folder (which run, whether it is recording, whether it ended cleanly),
// the "[PREV_SESSION]" verdict on the previous run logged at start, and the
// process-entry steps that must run before anything else.
#include <filesystem>
#include <optional>

namespace corvane::crash {

// First thing in main(): records the newest last-write time of the previous
// run's log files (before logging opens them), then installs the fatal-signal
// and terminate handlers with the crash folder "logs/crashes" (none when the
// app data folder did not resolve).
void process_entry(std::optional<std::filesystem::path> app_data_dir);

// The setup hook's first step: logs the start banner, reads the previous
// marker, writes this run's marker and logs the previous-session verdict.
// Failures are logged, never raised.
void start_session_marker(std::optional<std::filesystem::path> app_data_dir);

// The recording flag of this run's marker (written only when it changes).
void set_session_recording(bool recording);
// At the final exit, after the exit clean-up: the marker says "ended clean".
void mark_session_clean_end();
void mark_clean_end(const std::filesystem::path& app_data_dir);

// Newest last-write time (seconds since the epoch) of the log files that the
// previous run left, as process_entry found it.
std::optional<double> last_log_write();

}  // namespace corvane::crash
