#pragma once
// The log-line formatter and the level tables behind the log facade. Used by
// the logging code and its tests; other modules log through core/log.hpp.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace corvane::log {

// "[time][LEVEL][target][file:line] message": local time with milliseconds,
// redacted message (paths, device names, URLs, secrets), source files under
// absolute paths redacted, "unknown" and 0 for a missing file and line;
// control characters in every field escaped.
std::string format_log_line(Level level, std::string_view target, const char* file, int line,
                            std::string_view message, std::chrono::system_clock::time_point time);

// The text with every control character written as an escape, so that a
// record always stays on one line: "\n", "\r", "\t", "\x" and two hex digits
// for the other C0 controls and DEL, "\u" and four hex digits for the C1
// controls and the Unicode line and paragraph separators.
std::string escape_control_characters(std::string_view text);

// A duration as log lines write one: in the largest of s, ms, µs and ns that
// keeps a whole part, with the fraction's trailing zeros dropped: "1.234ms",
// "247.123µs", "1.5s", "999ns".
std::string duration_text(std::chrono::nanoseconds d);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

// Which records reach the file: a base level, per-module levels (a module
// path covers itself and every path below it; the longest wins) and, in the
// normal mode, a record filter by target.
struct LevelConfig {
  Level base = Level::Info;
  std::vector<std::pair<std::string, Level>> modules;
  bool record_filter = false;
  Level max_level() const noexcept;
};
const LevelConfig& level_config(bool debug);
bool record_passes(const LevelConfig& config, Level level, std::string_view target) noexcept;

// The CORVANE_DEBUG_LOG rule: exactly "1", or "true" in any letter case.
// Null (unset) and text that is not UTF-8 are the normal mode.
bool debug_log_value_selects_debug(const char* value) noexcept;

// Tests: a smaller rotation limit than 10,000,000 bytes (0 restores it).
void set_rotation_limit_for_tests(std::uint64_t bytes) noexcept;

}  // namespace corvane::log
