#pragma once
// Name rules of the audio files in a meeting folder, and whether a folder
// holds usable audio at all. The rules are pure tests on a file name (ASCII
// case folded); only the probe reads the disk. Any thread.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace corvane::audio::persistence {

// The names of a meeting's whole audio, in the order they are looked for.
inline constexpr const char* kWholeMeetingAudioNames[] = {"audio.mp4",     "audio.m4a", "audio.wav",  "audio.mp3",
                                                          "audio.flac",    "audio.ogg", "recording.mp4", "audio.mkv",
                                                          "audio.webm",    "audio.wma"};

// Per-track sources (audio_mic*, audio_system*, audio_truth_*), the
// echo-cancelled variant (*_post_aec*) and anchors journals (*.anchors):
// never the meeting's whole audio.
bool is_auxiliary_audio_name(std::string_view name);
// audio_truth_*.wav / audio_truth_*.flac.
bool is_truth_audio_name(std::string_view name);

// True when a non-empty file named audio*.mp4/.m4a/.wav or a truth track is
// in the folder; false for a missing folder; the listing's error otherwise.
Result<bool> probe_folder_audio(const std::filesystem::path& folder);
// The probe with an error read as false.
bool folder_has_audio(const std::filesystem::path& folder);

}  // namespace corvane::audio::persistence
