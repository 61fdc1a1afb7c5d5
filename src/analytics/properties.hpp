#pragma once
// Builders and cleaners of usage-event property maps. Pure functions (some
// read the UTC clock); no client, lock or file is touched.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "core/time_format.hpp"

namespace corvane::analytics {

// The program version every event carries.
std::string_view app_version_text();
// Sets "app_version", replacing what the caller put there.
void add_app_version(Properties& properties);

// True when the key, with spaces, "-", "_" and Unicode white space removed
// and lower-cased (full Unicode mapping), is exactly one of "email", "error",
// "deviceid", "meetingtitle", "errormessage". "user_email" is not.
bool is_sensitive_property_key(std::string_view key);
// The map without its sensitive keys.
Properties without_sensitive_keys(Properties properties);

// The text itself when it looks like a version ("1.11.2", "2.0.0-beta.1":
// dot-separated digit groups, optionally "-" and a suffix of letters, digits
// and dots; at most 32 bytes), else "invalid".
std::string sanitize_version(std::string_view version);

// RFC 3339 in UTC with "+00:00" (3, 6 or 9 fraction digits, only when needed).
std::string timestamp_text(UtcNanos t);
std::string now_timestamp_text();
// The shortest decimal that reads back as the same double, never with an
// exponent ("90", "12.5", "0.1", "-3").
std::string float_text(double v);
inline std::string flag_text(bool v) { return v ? "true" : "false"; }

// "from_version" and "to_version", each sanitized.
Properties app_updated_properties(std::string_view from, std::string_view to);
// "date" (UTC "%Y-%m-%d") and "timestamp".
Properties daily_active_user_properties();
// The "summary_generation_completed" map: provider, model, success and
// timestamp; duration, error code and language only when given.
Properties summary_completion_properties(std::string provider, std::string model, bool success,
                                         std::optional<std::uint64_t> duration_seconds,
                                         std::optional<std::string> error_code,
                                         std::optional<std::string> summary_language);
// The "meeting_ended" map (twelve keys and "timestamp"; no
// "total_duration_seconds" when the total is unknown).
Properties meeting_ended_properties(const MeetingEndReport& report);

// The "settings_changed" map: "setting_type", "timestamp", and "new_value"
// only for a setting on the harmless list (such as the theme) whose value is
// a short plain word. Other values never leave the machine: they may be keys,
// addresses or prompts.
Properties settings_changed_properties(std::string setting_type, std::string_view new_value);

}  // namespace corvane::analytics
