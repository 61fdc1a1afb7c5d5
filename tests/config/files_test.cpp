// The configuration files on disk: defaults, lenient and strict loads,
// damaged files, atomic and concurrent saves.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "config/config_files.hpp"
#include "config/detail/files.hpp"
#include "config/records_json.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::config;
namespace fs = std::filesystem;

namespace {

// Exercises the load and save functions of the configuration files directly, on a data folder that
// does not exist until something is written into it. Tests put a file in place, call a load or an
// update, and then compare both the returned record and the bytes on disk, since many rules are
// about when a file must stay untouched. Saves are compared with full expected texts, and the last
// fixture test runs updates from many threads to show that none is lost. This helper reads raw
// bytes, and a missing file reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the data folder when needed and replaces earlier content. The stream is a temporary, so
// the file is closed and complete when the statement ends, before a load can look at it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted because a directory iterator gives no particular order, and one test compares the whole
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// data is initialized from tmp and so must be declared after it. Only the path is made here; that
// the folder is still missing is itself checked.
class ConfigFiles : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp / "app-data";
  fs::path file(const char* name) const { return data / name; }
};

// The numbers are held as float and widened to double when written, so 0.2 appears as
// 0.20000000298023224. The keys are sorted, unlike the record order that to_json_string gives.
const char* kVadDefaultFile = R"({
  "enabled": true,
  "hangover_frames": 14,
  "onset_frames": 1,
  "prefill_frames": 14,
  "redemption_time_ms": 500,
  "silence_threshold": 0.20000000298023224,
  "speech_threshold": 0.30000001192092896
})";

// The keys are sorted within each word too, while the words keep their own order. 0.18 as a float
// is written as 0.18000000715255737.
const char* kCustomWordsDefaultFile = R"({
  "enabled": true,
  "matching_threshold": 0.20000000298023224,
  "words": [
    {
      "category": null,
      "threshold": 0.30000001192092896,
      "word": "Corvane"
    },
    {
      "category": null,
      "threshold": 0.18000000715255737,
      "word": "Brannock"
    }
  ]
})";

// The delimiter x is needed because the text itself contains a closing parenthesis followed by a
// quote, which would end a plain raw string early.
const char* kSpeakerIdDefaultFile = R"x({
  "_comment": "Speaker Identification Configuration",
  "_description": {
    "detection_method": "Detection algorithm: 'channel' (dual-channel VAD with AEC)",
    "enabled": "Enable/disable automatic speaker tagging",
    "guest_label": "Label for system audio (default: Guest)",
    "host_label": "Label for microphone audio (default: Host)",
    "rms_hysteresis": "Legacy: unused when detection_method is 'channel'"
  },
  "detection_method": "channel",
  "enabled": true,
  "guest_label": "Guest",
  "host_label": "Host",
  "rms_hysteresis": 1.100000023841858
})x";

}  // namespace

TEST_F(ConfigFiles, MissingFilesGiveDefaultsAndCreateNothing) {
  EXPECT_EQ(*read_vad_config(data), VadConfigData{});
  // The text form prints a float in its short form, 0.3, where the saved file shows the widened
  // double.
  EXPECT_EQ(to_json_string(*read_vad_config(data)),
            R"({"enabled":true,"prefill_frames":14,"onset_frames":1,"hangover_frames":14,"speech_threshold":0.3,)"
            R"("silence_threshold":0.2,"redemption_time_ms":500})");
  EXPECT_TRUE(load_audio_player_config(data)->enabled);
  EXPECT_EQ(to_json_string(*load_custom_words_config(data)),
            R"({"enabled":true,"matching_threshold":0.2,"words":[{"word":"Corvane","category":null,"threshold":0.3},)"
            R"({"word":"Brannock","category":null,"threshold":0.18}]})");
  EXPECT_EQ(to_json_string(*load_initial_prompt_config(data)),
            R"({"enabled":false,"default_prompt":"Meeting discussion with team members."})");
  EXPECT_EQ(*load_global_shortcut_config(data), GlobalShortcutConfig{});
  EXPECT_EQ(read_feature_markers(data), FeatureMarker{});
  EXPECT_EQ(*load_meeting_detection_config(data), MeetingDetectionConfig{});
  EXPECT_EQ(to_json_string(*load_meeting_detection_config(data)),
            R"({"enabled":true,"ignored_apps":["obs","streamlabs","loom","camtasia","sharex","bandicam",)"
            R"("voicemeeter","audacity","snippingtool"],"check_interval_seconds":5,"show_notifications":true,)"
            R"("auto_record_start_enabled":false,"auto_record_end_enabled":false,)"
            R"("auto_record_start_delay_seconds":15,"auto_record_end_delay_seconds":60})");
  EXPECT_EQ(*speaker_diarization_effective_config(data), DiarizationPutDto{});
  EXPECT_EQ(*load_speaker_diarization_config(data), false);
  EXPECT_EQ(to_json_string(*load_speaker_identification_config(data)),
            R"({"enabled":true,"detection_method":"channel","host_label":"Host","guest_label":"Guest","rms_hysteresis":1.1})");
  // None of the loads above may create the folder, let alone a file.
  EXPECT_FALSE(fs::exists(data));

  // An empty data path is refused, so a file name is not resolved against the working directory.
  EXPECT_EQ(read_vad_config("").error().message, "Failed to get app data directory: the app data folder is unknown");
}

TEST_F(ConfigFiles, SavedFilesByteForByte) {
  // Start-up creation of the two default files.
  init_default_config_files(data);
  EXPECT_EQ(slurp(file(kVadConfigFile)), kVadDefaultFile);
  EXPECT_EQ(slurp(file(kCustomWordsFile)), kCustomWordsDefaultFile);

  ASSERT_TRUE(write_initial_prompt_config(data, {true, kDefaultInitialPrompt}));
  EXPECT_EQ(slurp(file(kInitialPromptFile)),
            "{\n  \"default_prompt\": \"Meeting discussion with team members.\",\n  \"enabled\": true\n}");

  ASSERT_TRUE(write_audio_player_config(data, {false}));
  EXPECT_EQ(slurp(file(kAudioPlayerFile)), "{\n  \"enabled\": false\n}");
  ASSERT_TRUE(save_speaker_diarization_config(data, {true}));
  EXPECT_EQ(slurp(file(kSpeakerDiarizationFile)), "{\n  \"enabled\": true\n}");
  // The last member says that the file exists and does not depend on its content: it stays true
  // below, after false has been saved.
  EXPECT_EQ(*speaker_diarization_effective_config(data), (DiarizationPutDto{true, true, true}));
  ASSERT_TRUE(save_speaker_diarization_config(data, {false}));
  EXPECT_EQ(*speaker_diarization_effective_config(data), (DiarizationPutDto{false, false, true}));

  ASSERT_TRUE(save_speaker_identification_config(data, {}));
  EXPECT_EQ(slurp(file(kSpeakerIdentificationFile)), kSpeakerIdDefaultFile);

  ASSERT_TRUE(store_pill_enabled(data, true));
  // This file keeps the record's field order and is not sorted. Only the pill was set, so the
  // other fields are written with their defaults.
  EXPECT_EQ(slurp(file(kGlobalShortcutFile)), R"({
  "enabled": false,
  "custom_shortcut": null,
  "floating_button_position": {
    "vertical": "top",
    "horizontal": "center"
  },
  "pill_position_pt": null,
  "pill_enabled": true
})");

  ASSERT_TRUE(mark_feature_chosen(data, "pill"));
  EXPECT_EQ(slurp(file(kFeatureDiscoveryFile)), R"({
  "pill": true,
  "auto_record_start": false,
  "auto_record_end": false,
  "recordings_location": false,
  "whats_new_seen_version": "",
  "whats_new_dismissed_version": ""
})");

  // A null detector is allowed: the save then only writes the file.
  ASSERT_TRUE(save_meeting_detection_config(data, {}, nullptr));
  EXPECT_EQ(slurp(file(kMeetingDetectionFile)), R"({
  "enabled": true,
  "ignored_apps": [
    "obs",
    "streamlabs",
    "loom",
    "camtasia",
    "sharex",
    "bandicam",
    "voicemeeter",
    "audacity",
    "snippingtool"
  ],
  "check_interval_seconds": 5,
  "show_notifications": true,
  "auto_record_start_enabled": false,
  "auto_record_end_enabled": false,
  "auto_record_start_delay_seconds": 15,
  "auto_record_end_delay_seconds": 60
})");
  // No temporary file is left behind by any save.
  for (const auto& name : names_in(data)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(ConfigFiles, StartupCreatesOnlyMissingFiles) {
  // Start-up looks at whether the file exists and not at whether it parses, so a damaged file is
  // kept for its owner to repair.
  put(file(kVadConfigFile), "{broken");
  init_default_config_files(data);
  EXPECT_EQ(slurp(file(kVadConfigFile)), "{broken");
  EXPECT_EQ(slurp(file(kCustomWordsFile)), kCustomWordsDefaultFile);
  // Creating the custom words file fails (a folder stands in the way of the
  // app data folder's parent); the VAD step still runs and fails on its own.
  test::TempDir other;
  // Here "file" is a regular file, so no folder can be created below it and neither default can be
  // written.
  put(other / "file", "x");
  init_default_config_files(other / "file" / "data");  // logs two errors, never throws
  EXPECT_FALSE(fs::exists(other / "file" / "data"));
}

TEST_F(ConfigFiles, MalformedFilesAreReportedAndLeftUntouched) {
  struct Case {
    const char* file;
    std::function<std::string()> load_error;
    const char* prefix;
  };
  // Turns results of different record types into one string. An unexpected success becomes "<ok>",
  // which fails the prefix check with a readable message.
  auto err = [](auto r) { return r.ok() ? std::string("<ok>") : r.error().message; };
  // The loads are wrapped in lambdas so that they run later, after the loop has put the damaged
  // file in place.
  const Case cases[] = {
      {kVadConfigFile, [&] { return err(read_vad_config(data)); }, "Failed to parse VAD config: "},
      {kAudioPlayerFile, [&] { return err(load_audio_player_config(data)); }, "Failed to parse audio player config: "},
      {kCustomWordsFile, [&] { return err(load_custom_words_config(data)); }, "Failed to parse custom words config: "},
      {kInitialPromptFile, [&] { return err(load_initial_prompt_config(data)); },
       "Failed to parse initial prompt config: "},
      {kGlobalShortcutFile, [&] { return err(load_global_shortcut_config(data)); },
       "Failed to parse global shortcut config: "},
      {kSpeakerDiarizationFile, [&] { return err(read_speaker_diarization_config(data)); },
       "Failed to parse speaker diarization config: "},
      {kSpeakerIdentificationFile, [&] { return err(load_speaker_identification_config(data)); },
       "Failed to parse speaker identification config: "},
  };
  for (const auto& c : cases) {
    // An empty file is a parse error as well. It is not treated like a missing file, which would
    // give the defaults.
    for (const char* text : {"{\"enabled\": tru", ""}) {
      put(file(c.file), text);
      std::string e = c.load_error();
      EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << c.file << ": " << e;
      EXPECT_NE(e.find("line"), std::string::npos) << e;
      // Reporting the damage must not repair or replace the file.
      EXPECT_EQ(slurp(file(c.file)), text) << c.file;
    }
  }
  // Loads that fall back instead of failing still leave the file as it is.
  put(file(kMeetingDetectionFile), "{broken");
  // This load and the marker load below hide the damage behind defaults, unlike the ones in the
  // table.
  EXPECT_EQ(*load_meeting_detection_config(data), MeetingDetectionConfig{});
  EXPECT_EQ(slurp(file(kMeetingDetectionFile)), "{broken");
  put(file(kFeatureDiscoveryFile), "{broken");
  EXPECT_EQ(read_feature_markers(data), FeatureMarker{});
  EXPECT_EQ(slurp(file(kFeatureDiscoveryFile)), "{broken");
  // Typed loads name the missing field.
  put(file(kAudioPlayerFile), "{}");
  // These two records have no per-field defaults, so an empty object is an error although it is
  // valid JSON.
  EXPECT_NE(load_audio_player_config(data).error().message.find("missing field `enabled`"), std::string::npos);
  put(file(kSpeakerDiarizationFile), "{}");
  EXPECT_NE(load_speaker_diarization_config(data).error().message.find("missing field `enabled`"), std::string::npos);
}

// A file that does not read as its record names the place of the fault:
// after the message, " at line L column C" (the end of the value at fault,
// the closing bracket of a record that lacks something, the key given
// twice, the byte where the text stops being JSON).
TEST_F(ConfigFiles, ParseFailuresNameTheirPlaceInTheFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines and columns count from 1. In the second case the opening brace is column 1, the key
  // takes 2 to 10, the colon is 11 and the blank 12, so "yes" fills 13 to 17 and the error names
  // 17. For the duplicate key, the second "enabled" spans columns 17 to 25, hence 25.
  const std::vector<Case> cases = {
      {"{}", "missing field `enabled` at line 1 column 2"},
      {R"({"enabled": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {"{\n  \"enabled\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 14"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"},
      {"[]", "invalid length 0, expected struct SpeakerDiarizationConfig with 1 element at line 1 column 2"},
      {"[true,\n false]", "invalid length 2, expected fewer elements in array at line 2 column 7"},
      {R"({"enabled":true} x)", "trailing characters at line 1 column 18"},
      {R"({"enabled": 1e999})", "number overflow parsing '1e999' at line 1 column 17"},
      {R"({"enabled": tru})",
       "syntax error while parsing value - invalid literal; last read: '\"enabled\": tru}' at line 1 column 16"},
  };
  for (const auto& c : cases) {
    put(file(kSpeakerDiarizationFile), c.text);
    auto r = read_speaker_diarization_config(data);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, "Failed to parse speaker diarization config: " + c.error) << c.text;
  }

  // The detection file falls back to the defaults, and its warning names the place too.
  test::LogCapture log;
  // The capture has to be running before the load, or the warning would be missed.
  ASSERT_TRUE(log.ok());
  put(file(kMeetingDetectionFile), "{\n  \"check_interval_seconds\": 2.5\n}");
  EXPECT_EQ(*load_meeting_detection_config(data), MeetingDetectionConfig{});
  EXPECT_TRUE(log.wait_for("Failed to parse meeting detection config at meeting_detection_config.json (invalid "
                           "type: floating point `2.5`, expected u64 at line 2 column 31); falling back to defaults"))
      << log.text();
}

TEST_F(ConfigFiles, UnreadableFilesAreReadErrors) {
  // A folder under the file's name exists but cannot be read, which gives a read error without
  // changing any permissions.
  fs::create_directories(file(kVadConfigFile));
  EXPECT_EQ(read_vad_config(data).error().message.rfind("Failed to read VAD config: ", 0), 0u);
  // A VAD save first reads the stored object to merge into it, so it fails when that read fails.
  // Content that is readable but broken is replaced instead.
  EXPECT_EQ(write_vad_config(data, {}).error().message.rfind("Failed to read existing config: ", 0), 0u);
  fs::create_directories(file(kSpeakerDiarizationFile));
  EXPECT_EQ(speaker_diarization_effective_config(data).error().message.rfind(
                "Failed to read speaker diarization config: ", 0),
            0u);
  // The check is about the name being present, so even a folder counts.
  EXPECT_TRUE(speaker_diarization_config_exists(data));
  fs::create_directories(file(kFeatureDiscoveryFile));
  // The marker load has no error to return: whatever goes wrong, the result is the default
  // markers.
  EXPECT_EQ(read_feature_markers(data), FeatureMarker{});
  // The byte 0xff cannot occur in UTF-8. It is caught while reading, so the message says "read"
  // and not "parse".
  put(file(kInitialPromptFile), "{\"default_prompt\": \"\xff\"}");
  EXPECT_EQ(load_initial_prompt_config(data).error().message,
            "Failed to read initial prompt config: stream did not contain valid UTF-8");
}

TEST_F(ConfigFiles, PerKeyLoads) {
  struct VadCase {
    const char* text;
    VadConfigData expect;
  };
  VadConfigData half;
  half.speech_threshold = 0.5f;
  VadConfigData one;
  one.speech_threshold = 1.0f;
  VadConfigData off;
  off.enabled = false;
  // Each key is judged on its own, and a bad one falls back to its default without affecting the
  // others. A string, 3.0 and -1 are all refused for integer fields, and 4294967296, one more than
  // 32 bits can hold, is out of range for the time. An integer 1 is fine for a float field. A root
  // that is not an object gives the defaults, and unknown keys are ignored.
  const VadCase vad[] = {
      {R"({"speech_threshold":0.5})", half},
      {R"({"hangover_frames":"20","onset_frames":3.0,"prefill_frames":-1})", VadConfigData{}},
      {R"({"speech_threshold":1})", one},
      {R"({"redemption_time_ms":4294967296})", VadConfigData{}},
      {"[1,2,3]", VadConfigData{}},
      {R"({"enabled":false,"note":"x"})", off},
  };
  for (const auto& c : vad) {
    put(file(kVadConfigFile), c.text);
    EXPECT_EQ(*read_vad_config(data), c.expect) << c.text;
  }

  put(file(kCustomWordsFile),
      R"({"enabled":"no","matching_threshold":1,"words":[{"word":"a"},{"category":"c"},5,{"word":3}]})");
  // Only the first of the four entries has a string under "word", so the other three are dropped
  // and one remains. The missing category and threshold stay empty.
  auto words = *load_custom_words_config(data);
  EXPECT_TRUE(words.enabled);
  EXPECT_EQ(words.matching_threshold, 1.0f);
  ASSERT_EQ(words.words.size(), 1u);
  EXPECT_EQ(words.words[0], (CustomWordData{"a", std::nullopt, std::nullopt}));
  put(file(kCustomWordsFile), R"({"enabled":false,"matching_threshold":"x","words":{}})");
  words = *load_custom_words_config(data);
  EXPECT_FALSE(words.enabled);
  EXPECT_EQ(words.matching_threshold, 0.2f);
  // A "words" value of the wrong type gives an empty list and not the built-in words. Those return
  // only when the root is no object, as the next file shows.
  EXPECT_TRUE(words.words.empty());
  put(file(kCustomWordsFile), "[]");
  EXPECT_EQ(*load_custom_words_config(data), CustomWordsConfigData{});

  put(file(kInitialPromptFile), R"({"enabled":"true","default_prompt":null})");
  // The string "true" is not taken for a boolean, and a null prompt gives the default text.
  EXPECT_EQ(*load_initial_prompt_config(data), InitialPromptConfigData{});
  put(file(kInitialPromptFile), R"({"enabled":true,"default_prompt":""})");
  // An empty prompt is kept, because only a missing or wrongly typed one is replaced.
  EXPECT_EQ(*load_initial_prompt_config(data), (InitialPromptConfigData{true, ""}));
}

TEST_F(ConfigFiles, SavesRoundTripUserValues) {
  // The list holds an empty word, the same word twice and a word with blanks around it. All must
  // come back as given, since saving neither trims nor removes duplicates.
  CustomWordsConfigData words{false, std::numeric_limits<float>::infinity(), {{"", std::nullopt, 0.5f}, {"x", "cat", std::nullopt}, {"x", {}, {}},
                                              {" sp ", {}, {}}}};
  ASSERT_TRUE(write_custom_words_config(data, words));
  auto back = *load_custom_words_config(data);
  EXPECT_EQ(back.words, words.words);
  EXPECT_EQ(back.matching_threshold, 0.2f);  // infinite -> written null -> the default
  EXPECT_NE(slurp(file(kCustomWordsFile)).find("\"matching_threshold\": null"), std::string::npos);

  // Line breaks, double blanks, non-ASCII letters and 20000 further characters show that the
  // prompt is neither trimmed nor shortened.
  std::string prompt = "Zeile 1\n  Grüße, ünïcödé  \n" + std::string(20000, 'k');
  ASSERT_TRUE(write_initial_prompt_config(data, {true, prompt}));
  EXPECT_EQ(load_initial_prompt_config(data)->default_prompt, prompt);
}

TEST_F(ConfigFiles, VadSaveMergesIntoTheStoredObject) {
  put(file(kVadConfigFile), R"({"zz_note":"by hand","enabled":false,"a":[1]})");
  // All seven known keys are written and not just the changed one, so the default true replaces
  // the stored false of enabled.
  VadConfigData c;
  c.onset_frames = 3;
  ASSERT_TRUE(write_vad_config(data, c));
  auto text = slurp(file(kVadConfigFile));
  // The unknown key "a" survives and sorts before the known keys. In the next check "zz_note"
  // comes last, right before the closing brace.
  EXPECT_EQ(text.rfind("{\n  \"a\": [\n    1\n  ],\n  \"enabled\": true,", 0), 0u) << text;
  EXPECT_NE(text.find("\"zz_note\": \"by hand\"\n}"), std::string::npos) << text;
  EXPECT_EQ(read_vad_config(data)->onset_frames, 3u);
  // A broken or non-object file is replaced by the seven keys.
  for (const char* old : {"{broken", "[1]", "null"}) {
    // There is nothing to merge with in these contents, so the result is exactly the default file.
    put(file(kVadConfigFile), old);
    ASSERT_TRUE(write_vad_config(data, {}));
    EXPECT_EQ(slurp(file(kVadConfigFile)), kVadDefaultFile) << old;
  }
}

TEST_F(ConfigFiles, SpeakerIdentificationLoadUpgradesAndKeepsUserLabels) {
  // Labels saved by the user survive the next load.
  SpeakerIdentificationConfig mine{false, "channel", "Ana", "Remote team", 1.5f};
  ASSERT_TRUE(save_speaker_identification_config(data, mine));
  auto saved = slurp(file(kSpeakerIdentificationFile));
  EXPECT_EQ(*load_speaker_identification_config(data), mine);
  // A complete file with a current method is not written again by a load.
  EXPECT_EQ(slurp(file(kSpeakerIdentificationFile)), saved);

  // The legacy method is upgraded and written back.
  put(file(kSpeakerIdentificationFile), R"({"detection_method":"rms","enabled":false,"host_label":"Ana","guest_label":"Bo"})");
  auto up = *load_speaker_identification_config(data);
  EXPECT_EQ(up.detection_method, "channel");
  // The upgrade from rms also switches enabled on, although the file says false. The labels are
  // taken over as they are.
  EXPECT_TRUE(up.enabled);
  EXPECT_EQ(up.host_label, "Ana");
  auto after = slurp(file(kSpeakerIdentificationFile));
  EXPECT_NE(after.find("\"detection_method\": \"channel\""), std::string::npos);
  // The rewrite adds the explanatory keys, which the hand-made file did not have.
  EXPECT_NE(after.find("\"_comment\""), std::string::npos);

  // An empty object: defaults, and the file is completed.
  put(file(kSpeakerIdentificationFile), "{}");
  EXPECT_EQ(*load_speaker_identification_config(data), SpeakerIdentificationConfig{});
  EXPECT_EQ(slurp(file(kSpeakerIdentificationFile)), kSpeakerIdDefaultFile);
  // JSON that is no object: the defaults, and a read never writes over a file
  // it could not use.
  for (const char* t : {"[1]", "7", "\"Host\"", "null"}) {
    put(file(kSpeakerIdentificationFile), t);
    EXPECT_EQ(*load_speaker_identification_config(data), SpeakerIdentificationConfig{}) << t;
    EXPECT_EQ(slurp(file(kSpeakerIdentificationFile)), t);
  }
  put(file(kSpeakerIdentificationFile),
      R"({"detection_method":"RMS","enabled":"false","host_label":"  ","guest_label":"Guest","rms_hysteresis":"x"})");
  // Only the exact lower-case "rms" is upgraded, so "RMS" passes through. The string "false" is no
  // boolean and gives the default true, and a blank label gives the default label.
  auto odd = *load_speaker_identification_config(data);
  EXPECT_EQ(odd.detection_method, "RMS");
  EXPECT_TRUE(odd.enabled);
  EXPECT_EQ(odd.host_label, "Host");
  EXPECT_EQ(odd.rms_hysteresis, 1.1f);
  put(file(kSpeakerIdentificationFile), R"({"rms_hysteresis":2,"host_label":"Host","guest_label":"Guest"})");
  EXPECT_EQ(load_speaker_identification_config(data)->rms_hysteresis, 2.0f);
}

TEST_F(ConfigFiles, SpeakerIdentificationFailedRewriteStillLoads) {
  // The temporary name is taken by a folder, so the rewrite cannot happen.
  put(file(kSpeakerIdentificationFile), R"({"detection_method":"rms","enabled":false})");
  // A file cannot be written or renamed over this folder, which makes the rewrite fail without
  // touching permissions.
  fs::create_directories(file(".speaker_identification.json.tmp"));
  // The old method stays on disk, so the second load has to upgrade it in memory again and must
  // give the same answer.
  for (int i = 0; i < 2; ++i) {
    auto c = load_speaker_identification_config(data);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->detection_method, "channel");
    EXPECT_TRUE(c->enabled);
  }
  // The failed rewrite left the original text whole.
  EXPECT_EQ(slurp(file(kSpeakerIdentificationFile)), R"({"detection_method":"rms","enabled":false})");
  // The same obstacle is an error for an explicit save, while the load above only went without its
  // rewrite.
  EXPECT_EQ(save_speaker_identification_config(data, {}).error().message,
            "Failed to write speaker identification config: Is a directory (os error 21)");
}

TEST_F(ConfigFiles, GlobalShortcutUpdates) {
  EXPECT_FALSE(load_global_shortcut_config(data)->effective_pill_enabled());
  ASSERT_TRUE(store_pill_position(data, 100, 40));
  // The coordinates are doubles, so whole numbers are written with a trailing .0.
  EXPECT_NE(slurp(file(kGlobalShortcutFile)).find("\"x\": 100.0,\n    \"y\": 40.0"), std::string::npos);
  ASSERT_TRUE(store_pill_enabled(data, false));
  // This record carries neither a pill position nor a pill choice. The save takes both from the
  // stored file, so a caller that does not know them cannot erase them.
  GlobalShortcutConfig save;
  save.enabled = true;
  save.custom_shortcut = "Ctrl+Shift+R";
  ASSERT_TRUE(save_global_shortcut_config_file(data, save));
  auto stored = *load_global_shortcut_config(data);
  EXPECT_EQ(stored.pill_position_pt, (PillPosition{100, 40}));  // kept: the save had none
  EXPECT_EQ(stored.pill_enabled, false);
  EXPECT_EQ(stored.custom_shortcut, "Ctrl+Shift+R");
  // The stored pill fields are kept when absent, but an absent shortcut is a real change and
  // clears the stored one.
  save.custom_shortcut.reset();
  ASSERT_TRUE(save_global_shortcut_config_file(data, save));
  EXPECT_FALSE(load_global_shortcut_config(data)->custom_shortcut);

  // A damaged file fails the strict load, while an update starts from the defaults.
  put(file(kGlobalShortcutFile), R"({"pill_position_pt":{"x":1},"unknown":1})");
  EXPECT_NE(load_global_shortcut_config(data).error().message.find("missing field `y`"), std::string::npos);
  ASSERT_TRUE(store_pill_enabled(data, true));
  GlobalShortcutConfig expect;
  expect.pill_enabled = true;
  // Starting from the defaults drops the half-written position and the unknown key, so only the
  // new choice remains.
  EXPECT_EQ(*load_global_shortcut_config(data), expect);
}

TEST_F(ConfigFiles, FeatureDiscovery) {
  // Returns fixed paths; the comparison of the two roots works without these folders existing.
  struct Roots : RecordingsRootSource {
    fs::path root;
    fs::path recordings_root() override { return root; }
    fs::path default_recordings_root() override { return "/home/u/Music/corvane-recordings"; }
  } roots;
  // The same folder as the default apart from the trailing slash, so it must not count as a chosen
  // location.
  roots.root = "/home/u/Music/corvane-recordings/";
  EXPECT_EQ(to_json_value(feature_discovery_state(data, &roots)).dump(),
            R"({"pillConfigured":false,"autoStartConfigured":false,"autoStopConfigured":false,)"
            R"("recordingsLocationConfigured":false,"whatsNewSeenVersion":"","whatsNewDismissedVersion":""})");
  roots.root = "/data/rec";
  GlobalShortcutConfig shortcut;
  shortcut.pill_enabled = false;  // an explicit choice counts
  ASSERT_TRUE(save_global_shortcut_config_file(data, shortcut));
  MeetingDetectionConfig detection;
  detection.auto_record_end_enabled = true;
  ASSERT_TRUE(save_meeting_detection_config(data, detection, nullptr));
  ASSERT_TRUE(mark_whats_new_seen(data, "1.11.2"));
  auto s = feature_discovery_state(data, &roots);
  // Three sources meet here: the pill from the shortcut file, automatic stop from the detection
  // file and the version from the marker file. No feature was marked as chosen, so the stored
  // settings alone are enough.
  EXPECT_EQ(s, (FeatureDiscoveryState{true, false, true, true, "1.11.2", ""}));

  // A damaged shortcut file counts as no choice made, and the state is still returned.
  put(file(kGlobalShortcutFile), "{broken");
  EXPECT_FALSE(feature_discovery_state(data, &roots).pill_configured);

  // Marker names are matched with their case, so "Pill" is unknown, and the refusal leaves the
  // stored markers alone.
  EXPECT_EQ(mark_feature_chosen(data, "Pill").error().message, "Unknown discovery feature key: Pill");
  EXPECT_EQ(read_feature_markers(data).whats_new_seen_version, "1.11.2");
  ASSERT_TRUE(mark_whats_new_dismissed(data, ""));
  // The text breaks off inside "tru", so the update cannot read it and starts from empty markers.
  // The auto_record_end value in the text and the version stored earlier are both gone afterwards.
  put(file(kFeatureDiscoveryFile), R"({"auto_record_end":true,"extra":1,"pill":tru)");
  ASSERT_TRUE(mark_feature_chosen(data, "pill"));
  FeatureMarker only_pill;
  only_pill.pill = true;
  EXPECT_EQ(read_feature_markers(data), only_pill);
}

TEST_F(ConfigFiles, MeetingDetectionBoundsAndDetectorUpdate) {
  put(file(kMeetingDetectionFile), R"({"auto_record_start_delay_seconds":1,"auto_record_end_delay_seconds":1000})");
  auto c = *load_meeting_detection_config(data);
  // Both delays are limited when loaded: 1 is raised to 3, and 1000 is lowered to 300.
  EXPECT_EQ(c.auto_record_start_delay_seconds, 3u);
  EXPECT_EQ(c.auto_record_end_delay_seconds, 300u);
  EXPECT_NE(slurp(file(kMeetingDetectionFile)).find(":1,"), std::string::npos);  // unchanged on disk
  // One bad field discards the whole record here, unlike the VAD file, where only the bad key
  // falls back.
  for (const char* t : {R"({"check_interval_seconds":2.5})", R"({"auto_record_end_delay_seconds":-5})"}) {
    put(file(kMeetingDetectionFile), t);
    EXPECT_EQ(*load_meeting_detection_config(data), MeetingDetectionConfig{}) << t;
  }
  put(file(kMeetingDetectionFile), R"({"check_interval_seconds":0,"ignored_apps":[]})");
  // The interval has no lower limit, and an empty list means that no app is ignored; it does not
  // bring back the default list.
  EXPECT_EQ(load_meeting_detection_config(data)->check_interval_seconds, 0u);
  EXPECT_TRUE(load_meeting_detection_config(data)->ignored_apps.empty());

  // Stands for a detector that may or may not be running. It records a configuration only while
  // running and reports that state as its result.
  struct Detector : MeetingDetectionApplier {
    bool running = false;
    std::vector<MeetingDetectionConfig> applied;
    bool apply_meeting_detection_config(const MeetingDetectionConfig& c) override {
      if (running) applied.push_back(c);
      return running;
    }
  } detector;
  MeetingDetectionConfig save;
  save.auto_record_start_delay_seconds = 0;
  save.auto_record_start_enabled = true;
  ASSERT_TRUE(save_meeting_detection_config(data, save, &detector));
  // A detector that is not running does not make the save fail; the file is written all the same.
  EXPECT_TRUE(detector.applied.empty());
  EXPECT_EQ(load_meeting_detection_config(data)->auto_record_start_delay_seconds, 3u);
  detector.running = true;
  ASSERT_TRUE(save_meeting_detection_config(data, save, &detector));
  ASSERT_EQ(detector.applied.size(), 1u);
  // The detector receives the limited value 3 and not the 0 that was passed in, so it agrees with
  // what a later load returns.
  EXPECT_EQ(detector.applied[0].auto_record_start_delay_seconds, 3u);
  auto v = detection_runtime_values(detector.applied[0]);
  EXPECT_EQ(v.auto_start_delay_secs, 3u);
  // The record still holds the default delay of 60, but the runtime value is 0 while automatic
  // stop is disabled.
  EXPECT_EQ(v.auto_end_delay_secs, 0u);  // automatic stop is off
  EXPECT_TRUE(v.show_detection_notifications);
  // Comparing the whole listing also shows that no temporary file was left.
  EXPECT_EQ(names_in(data), std::vector<std::string>{kMeetingDetectionFile});
}

TEST_F(ConfigFiles, ConcurrentUpdatesKeepEveryChange) {
  // Mark commands of different markers at the same moment.
  {
    // The five threads for each of four markers and the two version updates all read, change and
    // rewrite one file. A copy written back from a stale read would lose a marker, and the final
    // comparison would show it.
    std::vector<std::thread> threads;
    for (const char* m : {"pill", "auto_record_start", "auto_record_end", "recordings_location"})
      for (int i = 0; i < 5; ++i) threads.emplace_back([&, m] { ASSERT_TRUE(mark_feature_chosen(data, m)); });
    threads.emplace_back([&] { ASSERT_TRUE(mark_whats_new_seen(data, "9.9")); });
    threads.emplace_back([&] { ASSERT_TRUE(mark_whats_new_dismissed(data, "9.8")); });
    // The threads use locals by reference, so they must be joined before the block ends.
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_feature_markers(data), (FeatureMarker{true, true, true, true, "9.9", "9.8"}));
  }
  // The pill position and the pill choice saved while the UI saves the shortcut.
  for (int round = 0; round < 20; ++round) {
    // Without a file each round also covers the race to create it.
    fs::remove(file(kGlobalShortcutFile));
    GlobalShortcutConfig ui;
    ui.enabled = true;
    std::thread a([&] { ASSERT_TRUE(store_pill_position(data, round, 2)); });
    std::thread b([&] { ASSERT_TRUE(store_pill_enabled(data, true)); });
    std::thread c([&] { ASSERT_TRUE(save_global_shortcut_config_file(data, ui)); });
    a.join();
    b.join();
    c.join();
    auto s = *load_global_shortcut_config(data);
    // This holds in any order of the three. A save that runs last keeps the stored pill fields,
    // and one that runs first is followed by updates that change only their own field.
    EXPECT_EQ(s.pill_position_pt, (PillPosition{double(round), 2}));
    EXPECT_EQ(s.pill_enabled, true);
  }
  // VAD saves racing with loads: a load never meets a partial file, and a key
  // added by hand survives every save.
  put(file(kVadConfigFile), R"({"hand":1})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad_loads{0};
  // Failures are counted and checked on the main thread after the join, so a bad load does not end
  // the loop early.
  std::thread reader([&] {
    while (!stop)
      if (!read_vad_config(data).ok()) ++bad_loads;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        VadConfigData c;
        // Each writer has its own range, so writer 2 stores 200 to 224.
        c.prefill_frames = static_cast<std::uint64_t>(w * 100 + i);
        ASSERT_TRUE(write_vad_config(data, c));
      }
    });
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the loads go on for as long as files are being
  // replaced.
  stop = true;
  reader.join();
  EXPECT_EQ(bad_loads, 0);
  EXPECT_NE(slurp(file(kVadConfigFile)).find("\"hand\": 1"), std::string::npos);
  // Whichever writer comes last, its own last value has i = 24, so the remainder is 24 for 24,
  // 124, 224 and 324 alike.
  EXPECT_EQ(read_vad_config(data)->prefill_frames % 100, 24u);
  for (const auto& name : names_in(data)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// The counter belongs to the file name and lasts as long as the process, so the first result is 0
// only if nothing else in this program has used the two probe names. The process id keeps the
// names of two running programs apart.
TEST(TempNames, CounterPerFileKindStartsAtZero) {
  auto pid = std::to_string(::getpid());
  EXPECT_EQ(detail::counter_temp_name("probe_a.json"), "probe_a.json." + pid + ".0.tmp");
  EXPECT_EQ(detail::counter_temp_name("probe_a.json"), "probe_a.json." + pid + ".1.tmp");
  EXPECT_EQ(detail::counter_temp_name("probe_b.json"), "probe_b.json." + pid + ".0.tmp");
}
