/*
 * Turns facts about the app's use into maps of text for usage events and holds back text that
 * should not be sent. Numbers, flags and times are rendered as strings first. Three filters work
 * on different things: property keys are normalized and matched against a deny list, versions are
 * tested by shape, and setting values pass only through an allowlist. The builders here do not run
 * the key filter themselves; a caller applies it, as identify_user does.
 */
#include "analytics/properties.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <ctime>

#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::analytics {

namespace {

// Entries are compared with a key that has already lost its separators and been lower-cased, so
// each must be written in that form: an entry such as "device_id" could never match.
constexpr std::array<std::string_view, 5> kDeniedKeys = {"email", "error", "deviceid", "meetingtitle",
                                                        "errormessage"};
constexpr std::size_t kMaxVersionBytes = 32;

// Setting types whose new value may be reported, and the longest value sent.
constexpr std::array<std::string_view, 1> kHarmlessSettingTypes = {"theme"};
constexpr std::size_t kMaxHarmlessValueBytes = 32;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or more dot-separated, non-empty groups of ASCII digits.
bool is_version_core(std::string_view core) {
  if (core.empty()) return false;
  // Counts the digits since the last dot. A dot after no digits ends the test, so ".1" and "1..2"
  // fail there; "1.2." gets through the loop and fails at the final check because its last group
  // is empty.
  std::size_t group = 0;
  for (char c : core) {
    if (c == '.') {
      if (group == 0) return false;
      group = 0;
    } else if (is_ascii_digit(c)) {
      ++group;
    } else {
      return false;
    }
  }
  return group > 0;
}

bool is_plain_word(std::string_view v) {
  if (v.empty() || v.size() > kMaxHarmlessValueBytes) return false;
  for (char c : v)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string utc_date_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas std::gmtime returns shared static storage that another
  // thread could overwrite.
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string_view app_version_text() { return kVersion; }

void add_app_version(Properties& properties) { properties["app_version"] = std::string(app_version_text()); }

bool is_sensitive_property_key(std::string_view key) {
  // Separators and white space go; what is left is lower-cased as a whole
  // (full mapping: one character may become several).
  std::string kept;
  kept.reserve(key.size());
  for (std::size_t pos = 0; pos < key.size();) {
    const std::size_t start = pos;
    // Moves pos past the decoded character, which is why the for statement has no step of its own.
    const char32_t cp = text::next_code_point(key, pos);
    if (cp == U' ' || cp == U'-' || cp == U'_' || text::is_unicode_space(cp)) continue;
    if (cp == 0xFFFD) {
      kept += "\xEF\xBF\xBD";
    } else {
      kept.append(key.substr(start, pos - start));
    }
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(kept);
  // The root locale keeps the result the same on every machine: under Turkish rules "EMAIL" would
  // get a dotless i and miss "email".
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  // Whole keys are compared: "Device-ID" becomes "deviceid" and is denied, while "error_code"
  // becomes "errorcode" and passes.
  for (auto denied : kDeniedKeys)
    if (lowered == denied) return true;
  return false;
}

Properties without_sensitive_keys(Properties properties) {
  // The step sits in the body because erase already returns the following element; advancing an
  // erased iterator would be undefined behaviour.
  for (auto it = properties.begin(); it != properties.end();) {
    if (is_sensitive_property_key(it->first))
      it = properties.erase(it);
    else
      ++it;
  }
  return properties;
}

std::string sanitize_version(std::string_view version) {
  const std::string invalid = "invalid";
  if (version.size() > kMaxVersionBytes) return invalid;
  const auto dash = version.find('-');
  // Without a dash, find gives npos and substr(0, npos) is the whole text. "2.0.0-beta.1" splits
  // at index 5 into "2.0.0" and "beta.1"; a second dash, as in "1.0-rc-1", lands in the suffix and
  // makes the version invalid.
  if (!is_version_core(version.substr(0, dash))) return invalid;
  if (dash != std::string_view::npos) {
    const auto suffix = version.substr(dash + 1);
    if (suffix.empty()) return invalid;
    for (char c : suffix)
      if (!is_ascii_alnum(c) && c != '.') return invalid;
  }
  return std::string(version);
}

std::string timestamp_text(UtcNanos t) { return format_rfc3339_utc(t, "+00:00"); }

std::string now_timestamp_text() {
  return timestamp_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string float_text(double v) {
  // Fixed notation of the smallest double needs a few hundred digits.
  std::array<char, 1100> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length must come from r.ptr.
  return std::string(buf.data(), r.ptr);
}

Properties app_updated_properties(std::string_view from, std::string_view to) {
  return {{"from_version", sanitize_version(from)}, {"to_version", sanitize_version(to)}};
}

Properties daily_active_user_properties() {
  Properties p;
  p["date"] = utc_date_text(std::chrono::system_clock::now());
  p["timestamp"] = now_timestamp_text();
  return p;
}

Properties summary_completion_properties(std::string provider, std::string model, bool success,
                                         std::optional<std::uint64_t> duration_seconds,
                                         std::optional<std::string> error_code,
                                         std::optional<std::string> summary_language) {
  Properties p;
  p["model_provider"] = std::move(provider);
  p["model_name"] = std::move(model);
  p["success"] = flag_text(success);
  p["timestamp"] = now_timestamp_text();
  // Tests presence, not value: a duration of 0 is still sent, as "0".
  if (duration_seconds) p["duration_seconds"] = std::to_string(*duration_seconds);
  if (error_code) p["error_code"] = std::move(*error_code);
  if (summary_language) p["summary_language"] = std::move(*summary_language);
  return p;
}

Properties meeting_ended_properties(const MeetingEndReport& r) {
  Properties p;
  p["transcription_provider"] = r.transcription_provider;
  p["transcription_model"] = r.transcription_model;
  p["summary_provider"] = r.summary_provider;
  p["summary_model"] = r.summary_model;
  if (r.total_duration_seconds) p["total_duration_seconds"] = float_text(*r.total_duration_seconds);
  p["active_duration_seconds"] = float_text(r.active_duration_seconds);
  p["pause_duration_seconds"] = float_text(r.pause_duration_seconds);
  p["microphone_device_type"] = r.microphone_device_type;
  p["system_audio_device_type"] = r.system_audio_device_type;
  p["chunks_processed"] = std::to_string(r.chunks_processed);
  p["transcript_segments_count"] = std::to_string(r.transcript_segments_count);
  p["had_fatal_error"] = flag_text(r.had_fatal_error);
  p["timestamp"] = now_timestamp_text();
  return p;
}

Properties settings_changed_properties(std::string setting_type, std::string_view new_value) {
  Properties p;
  bool harmless = false;
  // Reads setting_type, so this must stay ahead of the move below. "theme" with "dark" gives
  // new_value "dark"; "theme" with "my theme" fails the word test for its space and reports the
  // type alone.
  for (auto t : kHarmlessSettingTypes) harmless = harmless || setting_type == t;
  if (harmless && is_plain_word(new_value)) p["new_value"] = std::string(new_value);
  p["setting_type"] = std::move(setting_type);
  p["timestamp"] = now_timestamp_text();
  return p;
}

}  // namespace corvane::analytics
