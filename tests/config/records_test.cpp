// Strict reading and writing of the configuration records.
#include <gtest/gtest.h>

#include <limits>

#include "config/records_json.hpp"

using namespace corvane::config;
using nlohmann::json;

namespace {

template <class T>
std::string read_error(const json& v) {
  auto r = from_json_value<T>(v);
  EXPECT_FALSE(r.ok()) << v.dump();
  return r.ok() ? std::string() : r.error().message;
}

template <class T>
std::string text_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().message;
}

json vad_object() {
  return json{{"enabled", true},          {"prefill_frames", 14},     {"onset_frames", 1},
              {"hangover_frames", 14},    {"speech_threshold", 0.3},  {"silence_threshold", 0.2},
              {"redemption_time_ms", 500}};
}

}  // namespace

TEST(VadRecord, ObjectArrayAndUnknownKeys) {
  json v = vad_object();
  v["note"] = json::array({1, 2});
  auto r = from_json_value<VadConfigData>(v);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, VadConfigData{});
  EXPECT_NE(read_error<VadPutDto>(v).find("unknown field `note`"), std::string::npos);
  EXPECT_TRUE(from_json_value<VadPutDto>(vad_object()).ok());

  auto arr = from_json_value<VadConfigData>(json::parse("[true,14,1,14,0.3,0.2,500]"));
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_EQ(*arr, VadConfigData{});
}

TEST(VadRecord, RefusedValues) {
  struct Case {
    const char* key;
    json value;
  };
  const Case cases[] = {
      {"prefill_frames", json::parse("14.0")}, {"prefill_frames", json::parse("1e1")},
      {"prefill_frames", -1},                  {"redemption_time_ms", 4294967296ull},
      {"enabled", "true"},                     {"enabled", 1},
      {"enabled", nullptr},                    {"speech_threshold", "0.3"},
  };
  for (const auto& c : cases) {
    json v = vad_object();
    v[c.key] = c.value;
    EXPECT_FALSE(from_json_value<VadConfigData>(v).ok()) << c.key << "=" << c.value.dump();
  }
  json v = vad_object();
  v["redemption_time_ms"] = 4294967295ull;
  ASSERT_TRUE(from_json_value<VadConfigData>(v).ok());

  v = vad_object();
  v.erase("redemption_time_ms");
  EXPECT_EQ(read_error<VadConfigData>(v), "missing field `redemption_time_ms`");

  for (const char* a : {"[true,14,1,14,0.3,0.2]", "[true,14,1,14,0.3,0.2,500,1]", "[]"})
    EXPECT_NE(read_error<VadConfigData>(json::parse(a)).find("invalid length"), std::string::npos) << a;
  EXPECT_EQ(read_error<VadConfigData>(json::parse("[]")), "invalid length 0, expected struct VadConfigData with 7 elements");
  EXPECT_EQ(read_error<VadConfigData>(json::parse("[true,14,1,14,0.3,0.2,500,1]")),
            "invalid length 8, expected fewer elements in array");
  for (const char* bad : {"\"x\"", "5", "true", "null"})
    EXPECT_NE(read_error<VadConfigData>(json::parse(bad)).find("invalid type"), std::string::npos) << bad;
}

TEST(VadRecord, WrittenForms) {
  VadConfigData c;
  EXPECT_EQ(to_json_string(c),
            R"({"enabled":true,"prefill_frames":14,"onset_frames":1,"hangover_frames":14,"speech_threshold":0.3,)"
            R"("silence_threshold":0.2,"redemption_time_ms":500})");
  json v = vad_object();
  v["speech_threshold"] = 1;
  auto r = from_json_value<VadConfigData>(v);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(to_json_string(*r).find(R"("speech_threshold":1.0)"), std::string::npos);

  c.silence_threshold = std::numeric_limits<float>::infinity();
  auto text = to_json_string(c);
  EXPECT_NE(text.find(R"("silence_threshold":null)"), std::string::npos);
  EXPECT_FALSE(from_json_text<VadConfigData>(text).ok());

  EXPECT_EQ(write_pretty_json(InitialPromptConfigData{}),
            "{\n  \"enabled\": false,\n  \"default_prompt\": \"Meeting discussion with team members.\"\n}");
}

TEST(RecordText, RepeatedFieldAndTrailingTextAreRefused) {
  EXPECT_EQ(text_error<SpeakerDiarizationConfig>(R"({"enabled":true,"enabled":false})"),
            "duplicate field `enabled` at line 1 column 25");
  // A repeated key that names no field is skipped like any unknown key.
  EXPECT_TRUE(from_json_text<SpeakerDiarizationConfig>(R"({"enabled":true,"x":1,"x":2})").ok());
  for (const char* t : {R"({"enabled":true} {})", R"({"enabled":true}x)", ""})
    EXPECT_NE(text_error<SpeakerDiarizationConfig>(t).find("line 1"), std::string::npos) << t;
  EXPECT_TRUE(from_json_text<SpeakerDiarizationConfig>(" \t\r\n{\"enabled\":true}\n ").ok());
}

TEST(PromptRecord, Reads) {
  EXPECT_TRUE(from_json_value<InitialPromptConfigData>(json::parse(R"([true,"x"])")).ok());
  EXPECT_FALSE(from_json_value<InitialPromptConfigData>(json::parse(R"({"enabled":true,"default_prompt":null})")).ok());
  auto empty = from_json_value<InitialPromptConfigData>(json::parse(R"({"enabled":true,"default_prompt":""})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->default_prompt, "");
  EXPECT_EQ(read_error<InitialPromptConfigData>(json::object()), "missing field `enabled`");
  EXPECT_FALSE(from_json_value<InitialPromptPutDto>(json::parse(R"({"enabled":true,"default_prompt":"","x":1})")).ok());
}

TEST(CustomWordsRecord, WordForms) {
  auto words = [](const char* w) {
    return json::parse(std::string(R"({"enabled":true,"matching_threshold":0.2,"words":[)") + w + "]}");
  };
  auto r = from_json_value<CustomWordsConfigData>(words(R"({"word":"a"})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->words.at(0), (CustomWordData{"a", std::nullopt, std::nullopt}));
  EXPECT_EQ(to_json_string(*r),
            R"({"enabled":true,"matching_threshold":0.2,"words":[{"word":"a","category":null,"threshold":null}]})");

  EXPECT_FALSE(from_json_value<CustomWordsConfigData>(words(R"(["a"])")).ok());
  r = from_json_value<CustomWordsConfigData>(words(R"(["a",null])"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->words.at(0), (CustomWordData{"a", std::nullopt, std::nullopt}));
  r = from_json_value<CustomWordsConfigData>(words(R"(["a",null,0.5])"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->words.at(0).threshold, 0.5f);
  EXPECT_FALSE(from_json_value<CustomWordsConfigData>(words(R"({"category":"x"})")).ok());
  EXPECT_FALSE(from_json_value<CustomWordsConfigData>(words(R"({"word":null})")).ok());
  EXPECT_NE(read_error<CustomWordsConfigData>(words("5")).find("struct CustomWordData"), std::string::npos);

  auto one = json::parse(R"({"enabled":true,"matching_threshold":1,"words":[]})");
  r = from_json_value<CustomWordsConfigData>(one);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->matching_threshold, 1.0f);
  EXPECT_TRUE(r->words.empty());

  // The gateway body refuses a top-level key it does not know, not one inside a word.
  EXPECT_TRUE(from_json_value<CustomWordsPutDto>(words(R"({"word":"a","extra":1})")).ok());
  auto extra = words(R"({"word":"a"})");
  extra["extra"] = 1;
  EXPECT_FALSE(from_json_value<CustomWordsPutDto>(extra).ok());
  EXPECT_TRUE(from_json_value<CustomWordsConfigData>(extra).ok());
  // The engine's strict read of the file fails as a whole without matching_threshold.
  EXPECT_FALSE(from_json_text<CustomWordsConfig>(R"({"enabled":true,"words":[]})").ok());
}

TEST(SpeakerRecords, IdentificationDiarizationLabels) {
  json sid = {{"enabled", true}, {"detection_method", "rms"}, {"host_label", "A"}, {"guest_label", "B"},
              {"rms_hysteresis", 2}};
  auto r = from_json_value<SpeakerIdentificationConfig>(sid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->detection_method, "rms");
  EXPECT_EQ(r->rms_hysteresis, 2.0f);
  sid["extra"] = 1;
  EXPECT_TRUE(from_json_value<SpeakerIdentificationConfig>(sid).ok());
  EXPECT_FALSE(from_json_value<SpeakerIdentificationPutDto>(sid).ok());
  sid.erase("rms_hysteresis");
  EXPECT_FALSE(from_json_value<SpeakerIdentificationConfig>(sid).ok());
  EXPECT_EQ(read_error<SpeakerIdentificationConfig>(json::parse(R"([true,"channel"])")),
            "invalid length 2, expected struct SpeakerIdentificationConfig with 5 elements");

  struct Case {
    const char* text;
    std::optional<bool> enabled;  // none: a parse error
  };
  const Case diar[] = {{R"({"enabled":true,"x":[1]})", true}, {"{}", std::nullopt},   {"null", std::nullopt},
                       {"[]", std::nullopt},                  {"[false]", false},     {"[true,false]", std::nullopt},
                       {R"({"enabled":"yes"})", std::nullopt}, {R"({"enabled":1})", std::nullopt}};
  for (const auto& c : diar) {
    auto d = from_json_text<SpeakerDiarizationConfig>(c.text);
    EXPECT_EQ(d.ok(), c.enabled.has_value()) << c.text;
    if (d.ok() && c.enabled) {
      EXPECT_EQ(d->enabled, *c.enabled) << c.text;
    }
  }

  auto labels = from_json_text<SpeakerLabelsRequest>(R"({"labels":{"a":"x","a":"y"},"other":1})");
  ASSERT_TRUE(labels.ok()) << labels.error().message;
  EXPECT_EQ(labels->labels.at("a"), "y");
  EXPECT_TRUE(from_json_text<SpeakerLabelsRequest>(R"({"labels":{}})")->labels.empty());
  for (const char* bad : {R"({"labels":{"a":null}})", R"({"labels":{"a":1}})", "{}"})
    EXPECT_FALSE(from_json_text<SpeakerLabelsRequest>(bad).ok()) << bad;
}

TEST(GlobalShortcutRecord, DefaultsAndForms) {
  const char* kDefault =
      R"({"enabled":false,"custom_shortcut":null,"floating_button_position":{"vertical":"top","horizontal":"center"},)"
      R"("pill_position_pt":null,"pill_enabled":null})";
  EXPECT_EQ(to_json_string(GlobalShortcutConfig{}), kDefault);
  EXPECT_EQ(*from_json_text<GlobalShortcutConfig>(kDefault), GlobalShortcutConfig{});
  for (const char* t : {"{}", "[]"}) {
    auto r = from_json_text<GlobalShortcutConfig>(t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, GlobalShortcutConfig{});
    EXPECT_FALSE(r->effective_pill_enabled());
  }
  auto on = *from_json_text<GlobalShortcutConfig>(R"({"enabled":true})");
  EXPECT_TRUE(on.effective_pill_enabled());
  EXPECT_EQ(on.effective_shortcut(), "Alt+M");
  on = *from_json_text<GlobalShortcutConfig>(R"({"enabled":true,"pill_enabled":false})");
  EXPECT_FALSE(on.effective_pill_enabled());

  for (const char* bad : {R"({"enabled":null})", R"({"floating_button_position":null})",
                          R"({"floating_button_position":{"vertical":"top"}})", R"({"pill_position_pt":{"x":1}})",
                          R"({"pill_position_pt":{"x":"1","y":2}})", R"([true,null,["top","left"],null,true,1])"})
    EXPECT_FALSE(from_json_text<GlobalShortcutConfig>(bad).ok()) << bad;
  auto nulls = from_json_text<GlobalShortcutConfig>(R"({"custom_shortcut":null,"pill_position_pt":null,"pill_enabled":null})");
  ASSERT_TRUE(nulls.ok());
  auto odd = from_json_text<GlobalShortcutConfig>(R"({"floating_button_position":{"vertical":"","horizontal":"x","z":1}})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->floating_button_position, (FloatingButtonPosition{"", "x"}));

  auto a = from_json_text<GlobalShortcutConfig>(R"({"pill_position_pt":{"x":10,"y":20.5}})");
  auto b = from_json_text<GlobalShortcutConfig>(R"({"pill_position_pt":[10,20.5]})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(to_json_string(*a).find(R"("pill_position_pt":{"x":10.0,"y":20.5})"), std::string::npos);
  auto five = from_json_text<GlobalShortcutConfig>(R"([true,null,["top","left"],null,true])");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->floating_button_position.horizontal, "left");
  EXPECT_EQ(five->pill_enabled, true);

  EXPECT_TRUE(from_json_value<GlobalShortcutConfig>(json::parse(R"({"enabled":true,"x":1})")).ok());
  EXPECT_FALSE(from_json_value<GlobalShortcutPutDto>(json::parse(R"({"enabled":true,"x":1})")).ok());
  auto button_only = json::parse(R"({"floating_button_position":{"vertical":"top","horizontal":"center"}})");
  EXPECT_TRUE(from_json_value<GlobalShortcutConfig>(button_only).ok());
  EXPECT_FALSE(from_json_value<GlobalShortcutPutDto>(button_only).ok());
  button_only["enabled"] = false;
  EXPECT_TRUE(from_json_value<GlobalShortcutPutDto>(button_only).ok());
}

TEST(MeetingDetectionRecord, DefaultsAndForms) {
  for (const char* t : {"{}", "[]"}) EXPECT_EQ(*from_json_text<MeetingDetectionConfig>(t), MeetingDetectionConfig{});
  auto empty_list = *from_json_text<MeetingDetectionConfig>(R"({"ignored_apps":[]})");
  EXPECT_TRUE(empty_list.ignored_apps.empty());
  EXPECT_TRUE(empty_list.enabled);
  auto off = *from_json_text<MeetingDetectionConfig>(R"({"enabled":false})");
  EXPECT_EQ(off.ignored_apps, default_ignored_apps());

  EXPECT_EQ(from_json_text<MeetingDetectionConfig>(R"({"check_interval_seconds":10})")->check_interval_seconds, 10u);
  for (const char* bad : {R"({"check_interval_seconds":10.0})", R"({"check_interval_seconds":1e1})",
                          R"({"check_interval_seconds":-1})", R"({"check_interval_seconds":"5"})",
                          R"({"ignored_apps":["obs",1]})", R"({"ignored_apps":"obs"})", R"({"enabled":null})",
                          R"([true,[],5,true,false,false,15,60,1])"})
    EXPECT_FALSE(from_json_text<MeetingDetectionConfig>(bad).ok()) << bad;
  // Delays are read as given; the loader bounds them.
  EXPECT_EQ(from_json_text<MeetingDetectionConfig>(R"({"auto_record_start_delay_seconds":0})")
                ->auto_record_start_delay_seconds,
            0u);
  EXPECT_EQ(from_json_text<MeetingDetectionConfig>(R"({"ignored_apps":["OBS"]})")->ignored_apps.at(0), "OBS");

  json full = to_json_value(MeetingDetectionConfig{});
  EXPECT_TRUE(from_json_value<MeetingDetectionPutDto>(full).ok());
  json extra = full;
  extra["x"] = 1;
  EXPECT_TRUE(from_json_value<MeetingDetectionConfig>(extra).ok());
  EXPECT_FALSE(from_json_value<MeetingDetectionPutDto>(extra).ok());
  json partial = full;
  partial.erase("auto_record_end_delay_seconds");
  EXPECT_EQ(from_json_value<MeetingDetectionConfig>(partial)->auto_record_end_delay_seconds, 60u);
  EXPECT_FALSE(from_json_value<MeetingDetectionPutDto>(partial).ok());
  EXPECT_EQ(*from_json_text<MeetingDetectionConfig>(to_json_string(MeetingDetectionConfig{})), MeetingDetectionConfig{});
  // The gateway section is a generic object with widened reals.
  EXPECT_EQ(config_section_value(VadConfigData{}).dump(),
            R"({"enabled":true,"hangover_frames":14,"onset_frames":1,"prefill_frames":14,"redemption_time_ms":500,)"
            R"("silence_threshold":0.20000000298023224,"speech_threshold":0.30000001192092896})");
  EXPECT_EQ(config_section_result(Result<AudioPlayerConfig>(Error::invalid("Failed to parse audio player config: x")))
                .error()
                .message,
            "Failed to parse audio player config: x");
}

TEST(SmallRecords, AudioPlayerMarkerLocalFile) {
  for (const char* t : {R"({"enabled":true})", "[true]"}) EXPECT_TRUE(from_json_text<AudioPlayerConfig>(t)->enabled);
  EXPECT_EQ(text_error<AudioPlayerConfig>("[]"),
            "invalid length 0, expected struct AudioPlayerConfig with 1 element at line 1 column 2");
  for (const char* t : {"{}", R"({"enabled":null})", "[true,false]"})
    EXPECT_FALSE(from_json_text<AudioPlayerConfig>(t).ok()) << t;

  auto m = from_json_text<FeatureMarker>(R"({"pill":true,"other":1})");
  ASSERT_TRUE(m.ok());
  FeatureMarker expect;
  expect.pill = true;
  EXPECT_EQ(*m, expect);
  EXPECT_FALSE(from_json_text<FeatureMarker>(R"({"whats_new_seen_version":null})").ok());
  FeatureMarker all{true, false, true, false, "1.2", ""};
  EXPECT_EQ(*from_json_text<FeatureMarker>(write_pretty_json(all)), all);

  auto flags = from_json_text<LocalFile>(R"({"b":1,"a":"x","c":{"n":[1]},"b":2})");
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(flags->flags.size(), 3u);
  EXPECT_EQ(flags->flags.at("b"), 2);
  EXPECT_EQ(flags->flags.at("c"), json::parse(R"({"n":[1]})"));
  EXPECT_TRUE(from_json_text<LocalFile>("{}")->flags.empty());
  for (const char* t : {"[]", "\"x\"", "null"}) EXPECT_FALSE(from_json_text<LocalFile>(t).ok()) << t;
}
