#pragma once
// RFC 3339 times in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using UtcNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-17T13:05:51" with as many fraction digits (3, 6 or 9) as the
// sub-second part needs (none when it is zero), then `offset` ("Z" or "+00:00").
std::string format_rfc3339_utc(UtcNanos t, std::string_view offset = "Z");

// Parses RFC 3339 with any offset ("Z" or +hh:mm; a space or "t" may stand
// for "T"); nothing when malformed. A leap second reads as second 59.
std::optional<UtcNanos> parse_rfc3339(std::string_view text);

}  // namespace corvane
