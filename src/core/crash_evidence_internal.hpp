#pragma once
// Internals of the session marker, for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::crash::detail {

struct Marker {
  std::uint32_t pid = 0;
  std::uint64_t start_unix_s = 0;
  std::string version;
  bool ended_clean = false;
  std::uint32_t consecutive_unclean = 0;
  bool recording = false;
  bool operator==(const Marker&) const = default;
};

// Compact JSON with the six keys in their fixed order.
std::string marker_to_json(const Marker& m);
// Strict reading: all six keys once each with their types and ranges (other
// keys ignored), or an array of the six values; nothing after the value.
std::optional<Marker> parse_marker(std::string_view text);
// Writes through "session.json.tmp" and a rename.
[[nodiscard]] Status write_marker_file(const std::filesystem::path& path, const Marker& m);

struct ScanHit {
  std::filesystem::path path;
  double mtime_s = 0;  // seconds since the epoch
};
// Newest entry (file or folder) whose name begins with `prefix` and ends with
// `suffix`, last written at or after `earliest_s`; later-listed wins a tie.
std::optional<ScanHit> newest_matching_entry(const std::vector<std::filesystem::path>& dirs,
                                             std::string_view prefix, std::string_view suffix, double earliest_s);

// Folders where the system keeps crash reports of programs (systemd-coredump)
// and the name prefix of this program's reports there.
std::vector<std::filesystem::path> os_report_dirs();
std::string os_report_prefix();

// Tests: replace the process-wide state.
void set_last_log_write_for_tests(std::optional<double> t);
void set_os_report_dirs_for_tests(std::optional<std::vector<std::filesystem::path>> dirs);
void reset_current_marker_for_tests();

inline constexpr const char* kEvidenceTarget = "app_lib::crash_evidence";

}  // namespace corvane::crash::detail
