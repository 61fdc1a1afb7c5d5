#pragma once
// Small helpers of the gateway: time stamps, ids, hashes and encodings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"

namespace corvane::gateway {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// RFC 3339 in UTC with the offset written "+00:00" (never "Z") and 0, 3, 6 or
// 9 fraction digits, as many as the value needs.
std::string format_rfc3339(TimePoint t);
std::string rfc3339_now();
// Parses RFC 3339 with any offset ("Z" or +hh:mm); nothing when malformed.
std::optional<TimePoint> parse_rfc3339(std::string_view text);
TimePoint now_utc();

// Random ids, random bytes, SHA-256 and hex text: core/crypto.hpp.
// RFC 4648 base64url without padding.
std::string base64url_nopad(std::string_view bytes);
// Compares two texts in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Visible ASCII (32..126) or tab only: the rule for header values we read.
bool is_visible_ascii_or_tab(std::string_view v);
// Trims Unicode white space (ASCII white space and the common Unicode spaces).
std::string trim_unicode(std::string_view s);
bool contains_unicode_space(std::string_view s);

}  // namespace corvane::gateway
