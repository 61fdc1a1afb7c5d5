// speaker_diarization_config.json: strict load (a file without `enabled` is an
// error, not a default), the effective view, the save.
#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"
#include "core/log.hpp"

namespace corvane::config {

// The result has three outcomes: a missing file gives the default configuration, text that
// from_json_text accepts gives the stored one, and a failed load or parse gives an error. A broken
// file therefore never passes for the defaults.
Result<SpeakerDiarizationConfig> read_speaker_diarization_config(const fs::path& app_data_dir) {
  auto loaded = detail::load_config_text(app_data_dir, kSpeakerDiarizationFile, "speaker diarization");
  if (!loaded) return loaded.error();
  if (loaded->missing) return SpeakerDiarizationConfig{};
  auto r = from_json_text<SpeakerDiarizationConfig>(loaded->text);
  if (!r) return Error::invalid("Failed to parse speaker diarization config: " + r.error().message);
  return r;
}

// Answers false both when the path cannot be resolved and when the check itself fails, since the
// error_code overload of exists reports failure without throwing.
bool speaker_diarization_config_exists(const fs::path& app_data_dir) {
  auto path = app_data_file(app_data_dir, kSpeakerDiarizationFile);
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

nlohmann::ordered_json to_json_value(const DiarizationPutDto& dto) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["preferenceEnabled"] = dto.preference_enabled;
  o["effectivelyEnabled"] = dto.effectively_enabled;
  o["configured"] = dto.configured;
  return o;
}

// Both flags copy the stored `enabled`. With no file they carry the default and `configured` is
// false, which lets a caller tell a default from a saved choice.
Result<DiarizationPutDto> speaker_diarization_effective_config(const fs::path& app_data_dir) {
  auto r = read_speaker_diarization_config(app_data_dir);
  if (!r) return r.error();
  DiarizationPutDto dto;
  dto.preference_enabled = r->enabled;
  dto.effectively_enabled = r->enabled;
  dto.configured = speaker_diarization_config_exists(app_data_dir);
  return dto;
}

Result<bool> load_speaker_diarization_config(const fs::path& app_data_dir) {
  auto r = speaker_diarization_effective_config(app_data_dir);
  if (!r) return r.error();
  return r->effectively_enabled;
}

// The lock belongs to the resolved path, so the path comes first and a failure there returns
// before anything is locked. The success line is logged only once the store has reported no error.
Status save_speaker_diarization_config(const fs::path& app_data_dir, const SpeakerDiarizationConfig& config) {
  auto path = app_data_file(app_data_dir, kSpeakerDiarizationFile);
  if (!path) return path.error();
  std::lock_guard lk(detail::file_lock(*path));
  auto st = detail::store_config_text(*path, write_pretty_json(config), "Failed to write speaker diarization config: ");
  if (!st) return st;
  CV_INFO("app_lib::config::speaker_diarization", "Speaker diarization config saved successfully (enabled={})",
          config.enabled);
  return {};
}

}  // namespace corvane::config
