#pragma once
// The JSON configuration files in the app data folder: loads with defaults,
// saves, and the start-up creation of the default files.
//
// Every load reads the file again (nothing is cached). A missing file stands
// for the defaults and is never created by a load. A file that cannot be read
// or parsed is reported with "Failed to read/parse {what} config: {error}"
// and left untouched. Every save writes pretty JSON (two spaces, no final line
// break) through a temporary sibling that is flushed and renamed over the file,
// under that file's own lock, so readers see the old or the new file whole and
// concurrent saves never lose an update.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/neighbours.hpp"
#include "config/records.hpp"
#include "config/result.hpp"

namespace corvane::config {

namespace fs = std::filesystem;

inline constexpr const char* kVadConfigFile = "vad_config.json";
inline constexpr const char* kAudioPlayerFile = "audio_player.json";
inline constexpr const char* kCustomWordsFile = "custom_words.json";
inline constexpr const char* kInitialPromptFile = "initial_prompt.json";
inline constexpr const char* kGlobalShortcutFile = "global_shortcut_config.json";
inline constexpr const char* kFeatureDiscoveryFile = "feature_discovery.json";
inline constexpr const char* kMeetingDetectionFile = "meeting_detection_config.json";
inline constexpr const char* kSpeakerDiarizationFile = "speaker_diarization_config.json";
inline constexpr const char* kSpeakerIdentificationFile = "speaker_identification.json";
inline constexpr const char* kFeatureFlagsFile = "feature_flags.json";

// The path of a file in the app data folder, or "Failed to get app data
// directory: ..." when the folder is unknown (an empty path).
Result<fs::path> app_data_file(const fs::path& app_data_dir, std::string_view file_name);

// ---- vad_config.json ----
inline VadConfigData default_vad_config() { return {}; }
Result<VadConfigData> read_vad_config(const fs::path& app_data_dir);
// Merges the seven keys into the object already in the file (other keys kept).
Status write_vad_config(const fs::path& app_data_dir, const VadConfigData& config);
// Creates the file with the defaults when nothing stands at its path.
Status init_vad_config(const fs::path& app_data_dir);

// ---- audio_player.json ----
Result<AudioPlayerConfig> load_audio_player_config(const fs::path& app_data_dir);
Status write_audio_player_config(const fs::path& app_data_dir, const AudioPlayerConfig& config);

// ---- custom_words.json ----
Result<CustomWordsConfigData> load_custom_words_config(const fs::path& app_data_dir);
Status write_custom_words_config(const fs::path& app_data_dir, const CustomWordsConfigData& config);
Status init_custom_words_config(const fs::path& app_data_dir);
// One element of the file's `words`: the entry when `word` is a string.
std::optional<CustomWordData> custom_word_from_json(const nlohmann::ordered_json& element);
// The file's value read key by key, as the loader and the Whisper engine read
// it: `enabled` is false only when it holds false, `matching_threshold` any
// number (else 0.2), `words` the elements custom_word_from_json keeps (none
// when it is not an array); anything but an object gives those defaults.
CustomWordsConfigData custom_words_from_json(const nlohmann::ordered_json& value);
// The start-up task: custom words, then VAD (whatever the first gave); logs its errors.
void init_default_config_files(const fs::path& app_data_dir);

// ---- initial_prompt.json ----
Result<InitialPromptConfigData> load_initial_prompt_config(const fs::path& app_data_dir);
Status write_initial_prompt_config(const fs::path& app_data_dir, const InitialPromptConfigData& config);

// ---- global_shortcut_config.json ----
Result<GlobalShortcutConfig> load_global_shortcut_config(const fs::path& app_data_dir);
// The stored record, or the defaults when the file is missing or damaged.
GlobalShortcutConfig read_global_shortcut_config_lenient(const fs::path& file);
Status write_global_shortcut_config(const fs::path& file, const GlobalShortcutConfig& config);
// The three locked read-modify-write updates of the file.
// A save keeps the stored pill position and pill choice where the given record has none.
Status save_global_shortcut_config_file(const fs::path& app_data_dir, const GlobalShortcutConfig& config);
Status store_pill_enabled(const fs::path& app_data_dir, bool enabled);
// The desktop shell's save of the pill position (logical points).
Status store_pill_position(const fs::path& app_data_dir, double x, double y);

// ---- feature_discovery.json ----
FeatureMarker read_feature_markers(const fs::path& app_data_dir);
FeatureMarker load_feature_discovery_state(const fs::path& file);
Status write_feature_discovery_state(const fs::path& file, const FeatureMarker& marker);
// Sets one of "pill", "auto_record_start", "auto_record_end", "recordings_location".
Status mark_feature_chosen(const fs::path& app_data_dir, std::string_view feature);
Status mark_whats_new_seen(const fs::path& app_data_dir, std::string_view version);
Status mark_whats_new_dismissed(const fs::path& app_data_dir, std::string_view version);

struct FeatureDiscoveryState {
  bool pill_configured = false;
  bool auto_start_configured = false;
  bool auto_stop_configured = false;
  bool recordings_location_configured = false;
  std::string whats_new_seen_version;
  std::string whats_new_dismissed_version;
  bool operator==(const FeatureDiscoveryState&) const = default;
};
// Markers combined with the state of the configurations the features live in.
// Without `roots` the recordings folder counts as the default one.
FeatureDiscoveryState feature_discovery_state(const fs::path& app_data_dir, RecordingsRootSource* roots);
// {"pillConfigured", "autoStartConfigured", "autoStopConfigured",
//  "recordingsLocationConfigured", "whatsNewSeenVersion", "whatsNewDismissedVersion"}
nlohmann::ordered_json to_json_value(const FeatureDiscoveryState& state);

// ---- meeting_detection_config.json ----
// Start delay into 3..300, end delay into 10..300, with a warning per change.
void clamp_meeting_detection_delays(MeetingDetectionConfig& config);
// The record from the file's text, the defaults (with a warning) when it does not read; bounded.
MeetingDetectionConfig parse_meeting_detection_config(std::string_view text, const fs::path& path);
Result<MeetingDetectionConfig> load_meeting_detection_config(const fs::path& app_data_dir);
Status write_meeting_detection_config(const fs::path& file, std::string_view text);
// Bounds, writes, then hands the record to the running detector (when there
// is one), all under the file's lock so that the file and the detector end
// with the settings of the same save.
Status save_meeting_detection_config(const fs::path& app_data_dir, MeetingDetectionConfig config,
                                     MeetingDetectionApplier* detector);
// The values the detection handlers read: a delay is 0 when its switch is off.
struct DetectionRuntimeValues {
  std::uint64_t auto_start_delay_secs = 0;
  std::uint64_t auto_end_delay_secs = 0;
  bool show_detection_notifications = true;
};
DetectionRuntimeValues detection_runtime_values(const MeetingDetectionConfig& config);

// ---- speaker_diarization_config.json ----
Result<SpeakerDiarizationConfig> read_speaker_diarization_config(const fs::path& app_data_dir);
bool speaker_diarization_config_exists(const fs::path& app_data_dir);
struct DiarizationPutDto {
  bool preference_enabled = false;   // "preferenceEnabled"
  bool effectively_enabled = false;  // "effectivelyEnabled"
  bool configured = false;           // "configured": the file exists
  bool operator==(const DiarizationPutDto&) const = default;
};
nlohmann::ordered_json to_json_value(const DiarizationPutDto& dto);
Result<DiarizationPutDto> speaker_diarization_effective_config(const fs::path& app_data_dir);
// Whether diarization takes part (what recordings, jobs and engines ask).
Result<bool> load_speaker_diarization_config(const fs::path& app_data_dir);
Status save_speaker_diarization_config(const fs::path& app_data_dir, const SpeakerDiarizationConfig& config);

// ---- speaker_identification.json ----
Result<SpeakerIdentificationConfig> load_speaker_identification_config(const fs::path& app_data_dir);
Status write_speaker_identification_config(const fs::path& file, const SpeakerIdentificationConfig& config);
Status save_speaker_identification_config(const fs::path& app_data_dir, const SpeakerIdentificationConfig& config);

}  // namespace corvane::config
