#pragma once
// Text and time helpers of the meeting store: Unicode lower-casing (the same
// rule for SQL's LOWER and for queries), white-space tests, RFC 3339 times,
// random identifiers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

#include "core/crypto.hpp"

namespace corvane::database {

// Full Unicode lower-casing (root locale). Invalid UTF-8 is returned as is.
std::string unicode_lower(std::string_view text);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);
// Empty or only Unicode white space.
bool is_blank(std::string_view text);
// Number of code points (characters) of UTF-8 text.
std::size_t char_count(std::string_view text);
// Byte offset of the `n`th character (clamped to the end).
std::size_t char_offset(std::string_view text, std::size_t n);

// Replaces SQLite's ASCII-only LOWER(X) on a connection by `unicode_lower`.
int register_unicode_lower(sqlite3* db);

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
TimePoint now_utc();
// 2025-01-31T14:05:09.500+00:00 (fraction only when not zero: 3, 6 or 9 digits).
std::string rfc3339(TimePoint t);
// 2025-01-31 14:05:09.5 style: "%F %T" then the same fraction rule, no offset.
std::string sql_datetime(TimePoint t);
// "%Y-%m-%d %H:%M" in UTC.
std::string minute_stamp(TimePoint t);
// Reads the date-time texts this system and its predecessors stored:
// "YYYY-MM-DD HH:MM:SS[.f]" or "YYYY-MM-DDTHH:MM:SS[.f][Z|±hh:mm]".
std::optional<TimePoint> parse_datetime(std::string_view text);

// Ids of new rows: uuid_v4() of core/crypto.hpp.

}  // namespace corvane::database
