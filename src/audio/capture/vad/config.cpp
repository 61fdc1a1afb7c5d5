/*
 * Holds one process-wide path behind a mutex and reads the file it names afresh on each request.
 * The path has to be recorded before the first read, or that read fails with not_found. The live
 * settings are built on that read and turn a failure into their defaults, so building them returns
 * no error.
 */
#include "audio/capture/vad/config.hpp"

#include <mutex>
#include <system_error>

#include "config/config_files.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture::vad {

namespace {
constexpr const char* kPathTarget = "app_lib::audio::vad_config";
constexpr const char* kPipelineTarget = "app_lib::audio::pipeline";

std::mutex g_path_mu;
std::optional<std::filesystem::path> g_path;  // guarded by g_path_mu
}  // namespace

void set_vad_config_path(const std::filesystem::path& app_data_dir) {
  auto path = app_data_dir / config::kVadConfigFile;
  CV_INFO(kPathTarget, "VAD config path set to: {}", redact_path_for_log(path));
  std::lock_guard lk(g_path_mu);
  g_path = std::move(path);
}

// Returns a copy made under the lock, so a caller can go on using its path while another thread
// replaces the stored one.
std::optional<std::filesystem::path> vad_config_path() {
  std::lock_guard lk(g_path_mu);
  return g_path;
}

Result<config::VadConfigData> read_vad_config_file() {
  auto path = vad_config_path();
  if (!path) return Error::not_found("the VAD config path is not set");
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined,
  // or that names a folder, is also reported as absent.
  if (!std::filesystem::is_regular_file(*path, ec)) return Error::not_found("vad_config.json is absent");
  // The configuration area reads the file (per key, with defaults); the
  // path's folder is the app data folder it expects.
  auto read = config::read_vad_config(path->parent_path());
  if (!read) return Error::invalid(read.error().message);
  return *read;
}

LiveVadSettings read_live_vad_settings() {
  LiveVadSettings s;
  auto read = read_vad_config_file();
  if (!read) {
    CV_INFO(kPipelineTarget, " Using default VAD config (file not found or invalid)");
    return s;
  }
  s.use_smoothed = read->enabled;
  // The values are matched by position and have to follow the field order of SmoothedVadConfig.
  s.smoothed = {read->prefill_frames, read->onset_frames, read->hangover_frames, read->speech_threshold,
                read->silence_threshold};
  s.redemption_ms = read->redemption_time_ms;
  CV_INFO(kPipelineTarget, " Loaded VAD config from file: enabled={}, prefill={}, onset={}, hangover={}", s.use_smoothed,
          s.smoothed.prefill_frames, s.smoothed.onset_frames, s.smoothed.hangover_frames);
  return s;
}

}  // namespace corvane::audio::capture::vad
