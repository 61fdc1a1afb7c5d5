#pragma once
// Where vad_config.json lives, and the readings of it the audio side makes.
// Start-up records the path once; the pipeline reads the live settings when
// it is built and batch jobs read their thresholds, each reading the file
// anew (so a saved change is seen by the next recording or job). The file is
// never written here (the configuration commands own it).
// Log target "app_lib::audio::vad_config".
#include <cstdint>
#include <filesystem>
#include <optional>

#include "audio/capture/vad/smoothed.hpp"
#include "config/records.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture::vad {

// Records <app data>/vad_config.json as the process-wide path (a second call
// replaces it).
void set_vad_config_path(const std::filesystem::path& app_data_dir);
std::optional<std::filesystem::path> vad_config_path();

// The file's values, key by key with their defaults (a key of the wrong JSON
// type, such as 14.0 for a frame count, takes its default). Fails when no
// path is recorded, the file is missing or unreadable, or its text is not JSON.
[[nodiscard]] Result<config::VadConfigData> read_vad_config_file();

// What the live pipeline takes from the file.
struct LiveVadSettings {
  bool use_smoothed = true;  // the file's `enabled`
  SmoothedVadConfig smoothed;
  std::uint32_t redemption_ms = 500;
};
// Logs " Loaded VAD config from file: ..." or " Using default VAD config
// (file not found or invalid)".
LiveVadSettings read_live_vad_settings();

}  // namespace corvane::audio::capture::vad
