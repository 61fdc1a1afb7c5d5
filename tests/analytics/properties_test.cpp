// The pure builders of usage-event properties.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "analytics/properties.hpp"

using namespace corvane;
using namespace corvane::analytics;

namespace {

// Lists the keys in the map's own iteration order. The callers compare against sorted lists, so a
// Properties that kept insertion order would fail them.
std::vector<std::string> keys_of(const Properties& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : p) out.push_back(k);
  return out;
}

// Used with regex_match, so the whole text must fit. The fraction is absent or has exactly 3, 6 or
// 9 digits, and the offset is spelled +00:00; a trailing Z does not match.
const std::regex kTimestampForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

}  // namespace

TEST(AnalyticsProperties, SensitiveKeysAreTheDenyListAfterNormalisation) {
  struct Case {
    std::string key;
    bool sensitive;
  };
  const Case cases[] = {
      {"Email", true},          {"E_MAIL", true},        {" e-mail ", true},       {"device_id", true},
      {"Device-ID", true},      {"meeting title", true}, {"error_message", true},  {"ERROR", true},
      {"e\u00A0mail", true},    {"E\u2003MAIL\t", true},  {"user_email", false},    {"errors", false},
      {"emails", false},        {"app_version", false},  {"\uFF25mail", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_property_key(c.key), c.sensitive) << c.key;

  // "Email" and "Meeting_Title" go because of their keys; the values play no part in the choice.
  Properties p{{"Email", "a@b.c"}, {"user_email", "kept"}, {"plan", "pro"}, {"Meeting_Title", "Board"}};
  EXPECT_EQ(keys_of(without_sensitive_keys(p)), (std::vector<std::string>{"plan", "user_email"}));
}

TEST(AnalyticsProperties, VersionsKeepTheirShapeOrBecomeInvalid) {
  for (std::string ok : {"1.11.2", "10.0", "1", "1.2.3.4", "2.0.0-beta.1", "1.2.3-RC1"})
    EXPECT_EQ(sanitize_version(ok), ok);
  // One broken rule per entry: a leading letter, an empty number between dots or at an end, an
  // empty or second hyphenated suffix, a plus sign, a trailing space, 33 characters, a non-ASCII
  // letter.
  for (const std::string& bad : std::vector<std::string>{"", "v1.2", ".1", "1..2", "1.2.", "1.2.3-", "1.2.3+build", "1.2.3-beta-1", "1.2 ",
                          std::string(33, '1'), "1.2.3-b\xC3\xA9ta"})
    EXPECT_EQ(sanitize_version(bad), "invalid") << bad;
  // The longest accepted length is 32; the 33 digits above are one too many.
  EXPECT_EQ(sanitize_version(std::string(32, '1')), std::string(32, '1'));

  // Each side is sanitized on its own, so a bad new version does not spoil the old one.
  EXPECT_EQ(app_updated_properties("1.10.0", "v1.11.2"), (Properties{{"from_version", "1.10.0"}, {"to_version", "invalid"}}));
}

TEST(AnalyticsProperties, TextFormsOfNumbersAndTimes) {
  struct Case {
    double v;
    const char* text;
  };
  // The shortest digits that give the number back, never in exponent form: 1e21 is written out in
  // full, and 90.0 loses its point.
  const Case floats[] = {{90.0, "90"}, {12.5, "12.5"}, {0.1, "0.1"}, {12.25, "12.25"}, {0.0, "0"},
                         {-3.0, "-3"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}};
  for (const auto& c : floats) EXPECT_EQ(float_text(c.v), c.text) << c.v;

  using namespace std::chrono;
  const UtcNanos base{seconds(1767323045)};  // 2026-01-02T03:04:05
  EXPECT_EQ(timestamp_text(base), "2026-01-02T03:04:05+00:00");
  // The fraction has as many groups of three digits as the value needs: 500 ms gives ".500", while
  // 1 ns needs all nine digits.
  EXPECT_EQ(timestamp_text(base + milliseconds(500)), "2026-01-02T03:04:05.500+00:00");
  EXPECT_EQ(timestamp_text(base + nanoseconds(1)), "2026-01-02T03:04:05.000000001+00:00");

  // These values come from the current time, so only their form can be checked.
  auto dau = daily_active_user_properties();
  EXPECT_TRUE(std::regex_match(dau["date"], std::regex(R"(\d{4}-\d\d-\d\d)"))) << dau["date"];
  EXPECT_TRUE(std::regex_match(dau["timestamp"], kTimestampForm)) << dau["timestamp"];
}

TEST(AnalyticsProperties, EventMapsHoldExactlyTheirKeys) {
  // A value already present is replaced, not kept.
  Properties version{{"app_version", "0.0.1"}};
  add_app_version(version);
  EXPECT_EQ(version["app_version"], "1.11.2");

  // An optional that is not given leaves its key out altogether; it does not send an empty text.
  auto minimal = summary_completion_properties("openai", "gpt", false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(keys_of(minimal), (std::vector<std::string>{"model_name", "model_provider", "success", "timestamp"}));
  EXPECT_EQ(minimal["success"], "false");
  // A duration of 0 is a given value and must not be taken for a missing one.
  auto full = summary_completion_properties("ollama", "llama", true, 0, "E42", "de");
  EXPECT_EQ(full["duration_seconds"], "0");
  EXPECT_EQ(full["error_code"], "E42");
  EXPECT_EQ(full["summary_language"], "de");

  MeetingEndReport m;
  m.transcription_provider = "parakeet";
  m.active_duration_seconds = 12.25;
  // The largest 64-bit count shows that the number is written as unsigned and in full; a detour
  // through a signed or floating type would change its digits.
  m.chunks_processed = std::numeric_limits<std::uint64_t>::max();
  m.had_fatal_error = true;
  auto ended = meeting_ended_properties(m);
  EXPECT_EQ(ended.size(), 12u);  // no total duration given
  EXPECT_EQ(ended.count("total_duration_seconds"), 0u);
  EXPECT_EQ(ended["active_duration_seconds"], "12.25");
  EXPECT_EQ(ended["pause_duration_seconds"], "0");
  EXPECT_EQ(ended["chunks_processed"], "18446744073709551615");
  EXPECT_EQ(ended["had_fatal_error"], "true");
  // Unlike the total duration, a provider that was not set still sends its key, with an empty
  // value.
  EXPECT_EQ(ended["summary_provider"], "");
  m.total_duration_seconds = 3600;
  EXPECT_EQ(meeting_ended_properties(m)["total_duration_seconds"], "3600");
}

TEST(AnalyticsProperties, SettingChangesSendNoValueUnlessTheSettingIsHarmless) {
  struct Case {
    std::string type;
    std::string value;
    // nullopt means that the new_value key itself must be absent.
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"theme", "dark", "dark"},
      {"theme", "https://evil.example/x", std::nullopt},  // not a plain word
      {"openai_api_key", "sk-live-123", std::nullopt},
      {"summary_prompt", "dark", std::nullopt},  // harmless-looking value, sensitive setting
      {"webhook_url", "http://10.0.0.1/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = settings_changed_properties(c.type, c.value);
    EXPECT_EQ(p["setting_type"], c.type);
    EXPECT_TRUE(std::regex_match(p["timestamp"], kTimestampForm));
    // Absence is checked with count, because operator[] on the map would insert an empty entry.
    if (c.sent)
      EXPECT_EQ(p["new_value"], *c.sent) << c.type;
    else
      EXPECT_EQ(p.count("new_value"), 0u) << c.type << " " << c.value;
  }
}
