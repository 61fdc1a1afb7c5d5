#pragma once
// The records of the JSON configuration files and their JSON forms.
//
// Reading is strict and the same for every record: the record is a JSON
// object (keys matched exactly; unknown keys skipped, or refused by the
// gateway's *PutDto bodies) or a JSON array of the fields in declaration
// order. A value of the wrong kind, an integer out of range, a repeated key
// (when read from text) or a missing required field fails the whole read with
// the reader's message. Writing puts every field in declaration order; a 32-bit
// real is written in its shortest 32-bit form (0.3, 1.0) and a non-finite one
// as null.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/result.hpp"

namespace corvane::config {

inline constexpr const char* kDefaultInitialPrompt = "Meeting discussion with team members.";
inline constexpr const char* kDefaultShortcut = "Alt+M";

// vad_config.json
struct VadConfigData {
  bool enabled = true;
  std::uint64_t prefill_frames = 14;
  std::uint64_t onset_frames = 1;
  std::uint64_t hangover_frames = 14;
  float speech_threshold = 0.3f;
  float silence_threshold = 0.2f;
  std::uint32_t redemption_time_ms = 500;
  bool operator==(const VadConfigData&) const = default;
};

// initial_prompt.json
struct InitialPromptConfigData {
  bool enabled = false;
  std::string default_prompt = kDefaultInitialPrompt;
  bool operator==(const InitialPromptConfigData&) const = default;
};

// custom_words.json
struct CustomWordData {
  std::string word;
  std::optional<std::string> category;
  std::optional<float> threshold;
  bool operator==(const CustomWordData&) const = default;
};
struct CustomWordsConfigData {
  bool enabled = true;
  float matching_threshold = 0.2f;
  std::vector<CustomWordData> words;
  bool operator==(const CustomWordsConfigData&) const = default;
};
// The record with the two default words ("Corvane" 0.3, "Brannock" 0.18).
CustomWordsConfigData default_custom_words_config();

// speaker_identification.json
struct SpeakerIdentificationConfig {
  bool enabled = true;
  std::string detection_method = "channel";
  std::string host_label = "Host";
  std::string guest_label = "Guest";
  float rms_hysteresis = 1.1f;
  bool operator==(const SpeakerIdentificationConfig&) const = default;
};

// speaker_diarization_config.json
struct SpeakerDiarizationConfig {
  bool enabled = false;
  bool operator==(const SpeakerDiarizationConfig&) const = default;
};

// global_shortcut_config.json
struct FloatingButtonPosition {
  std::string vertical = "top";
  std::string horizontal = "center";
  bool operator==(const FloatingButtonPosition&) const = default;
};
struct PillPosition {
  double x = 0;
  double y = 0;
  bool operator==(const PillPosition&) const = default;
};
struct GlobalShortcutConfig {
  bool enabled = false;
  std::optional<std::string> custom_shortcut;
  FloatingButtonPosition floating_button_position;
  std::optional<PillPosition> pill_position_pt;
  std::optional<bool> pill_enabled;
  bool operator==(const GlobalShortcutConfig&) const = default;
  // The pill is shown when the user chose so, else when the hotkey is enabled.
  bool effective_pill_enabled() const { return pill_enabled.value_or(enabled); }
  std::string effective_shortcut() const { return custom_shortcut.value_or(kDefaultShortcut); }
};

// meeting_detection_config.json
// Process names of screen recorders and audio tools whose microphone use is
// never taken as a meeting.
std::vector<std::string> default_ignored_apps();
struct MeetingDetectionConfig {
  bool enabled = true;
  std::vector<std::string> ignored_apps = default_ignored_apps();
  std::uint64_t check_interval_seconds = 5;
  bool show_notifications = true;
  bool auto_record_start_enabled = false;
  bool auto_record_end_enabled = false;
  std::uint64_t auto_record_start_delay_seconds = 15;
  std::uint64_t auto_record_end_delay_seconds = 60;
  bool operator==(const MeetingDetectionConfig&) const = default;
};

// audio_player.json
struct AudioPlayerConfig {
  bool enabled = true;
  bool operator==(const AudioPlayerConfig&) const = default;
};

// feature_discovery.json
struct FeatureMarker {
  bool pill = false;
  bool auto_record_start = false;
  bool auto_record_end = false;
  bool recordings_location = false;
  std::string whats_new_seen_version;
  std::string whats_new_dismissed_version;
  bool operator==(const FeatureMarker&) const = default;
};

// The gateway's replace bodies: the record's keys, all required unless said
// otherwise, and a key that names no field is an error.
struct VadPutDto : VadConfigData {};
struct InitialPromptPutDto : InitialPromptConfigData {};
struct CustomWordsPutDto : CustomWordsConfigData {};
struct SpeakerIdentificationPutDto : SpeakerIdentificationConfig {};
// `enabled` and `floating_button_position` required, the rest optional.
struct GlobalShortcutPutDto : GlobalShortcutConfig {};
struct MeetingDetectionPutDto : MeetingDetectionConfig {};
struct AudioPlayerPutDto : AudioPlayerConfig {};
// `enabled` may also be written `preferenceEnabled` (the name the desktop's
// effective view gives it); `effectivelyEnabled` and `configured`, which that
// view carries too, are accepted and ignored.
struct DiarizationReplaceDto : SpeakerDiarizationConfig {};

// ---- the record operations ----
// Specialised for every record above (and for LocalFile and
// SpeakerLabelsRequest in records_json.hpp).

// Reads the record from a whole JSON document (whitespace around it only).
template <class T>
Result<T> from_json_text(std::string_view text);
// Reads the record from a parsed JSON value.
template <class T>
Result<T> from_json_value(const nlohmann::ordered_json& value);
// Compact text, keys in declaration order.
template <class T>
std::string to_json_string(const T& record);
// Indented text (two spaces), keys in declaration order, no final line break.
template <class T>
std::string write_pretty_json(const T& record);
// The record as a JSON value, keys in declaration order.
template <class T>
nlohmann::ordered_json to_json_value(const T& record);

// The value of the gateway's configuration section: a generic object (keys
// sorted when rendered) with 32-bit reals widened to 64 bits.
template <class T>
nlohmann::ordered_json config_section_value(const T& record);

// Declarations of the specialisations (defined in records.cpp).
#define CORVANE_CONFIG_RECORD_OPS(T)                                  \
  template <>                                                         \
  Result<T> from_json_text<T>(std::string_view text);                 \
  template <>                                                         \
  Result<T> from_json_value<T>(const nlohmann::ordered_json& value);          \
  template <>                                                         \
  std::string to_json_string<T>(const T& record);                     \
  template <>                                                         \
  std::string write_pretty_json<T>(const T& record);                  \
  template <>                                                         \
  nlohmann::ordered_json to_json_value<T>(const T& record);           \
  template <>                                                         \
  nlohmann::ordered_json config_section_value<T>(const T& record);

CORVANE_CONFIG_RECORD_OPS(VadConfigData)
CORVANE_CONFIG_RECORD_OPS(InitialPromptConfigData)
CORVANE_CONFIG_RECORD_OPS(CustomWordsConfigData)
CORVANE_CONFIG_RECORD_OPS(SpeakerIdentificationConfig)
CORVANE_CONFIG_RECORD_OPS(SpeakerDiarizationConfig)
CORVANE_CONFIG_RECORD_OPS(GlobalShortcutConfig)
CORVANE_CONFIG_RECORD_OPS(MeetingDetectionConfig)
CORVANE_CONFIG_RECORD_OPS(AudioPlayerConfig)
CORVANE_CONFIG_RECORD_OPS(FeatureMarker)

// The replace bodies are only read.
template <>
Result<VadPutDto> from_json_value<VadPutDto>(const nlohmann::ordered_json& value);
template <>
Result<InitialPromptPutDto> from_json_value<InitialPromptPutDto>(const nlohmann::ordered_json& value);
template <>
Result<CustomWordsPutDto> from_json_value<CustomWordsPutDto>(const nlohmann::ordered_json& value);
template <>
Result<SpeakerIdentificationPutDto> from_json_value<SpeakerIdentificationPutDto>(const nlohmann::ordered_json& value);
template <>
Result<GlobalShortcutPutDto> from_json_value<GlobalShortcutPutDto>(const nlohmann::ordered_json& value);
template <>
Result<MeetingDetectionPutDto> from_json_value<MeetingDetectionPutDto>(const nlohmann::ordered_json& value);
template <>
Result<AudioPlayerPutDto> from_json_value<AudioPlayerPutDto>(const nlohmann::ordered_json& value);
template <>
Result<DiarizationReplaceDto> from_json_value<DiarizationReplaceDto>(const nlohmann::ordered_json& value);

}  // namespace corvane::config
