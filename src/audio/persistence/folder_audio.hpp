#pragma once
// Name rules of the audio files in a meeting folder, and whether a folder
// holds usable audio at all. The rules are pure tests on a file name (ASCII
// case folded); only the probe reads the disk. Any thread.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace corvane::audio::persistence {

// The names of a meeting's whole audio, in the order they are looked for.
inline constexpr const char* kWholeMeetingAudioNames[] = {"audio.mp4",     "audio.m4a", "audio.wav",  "audio.mp3",
                                                          "audio.flac",    "audio.ogg", "recording.mp4", "audio.mkv",
                                                          "audio.webm",    "audio.wma"};

// The extensions of audio files a meeting folder or an import may hold, in
// the order of the import's error message and of the file dialog's filter.
inline constexpr std::array<std::string_view, 10> kSupportedAudioExtensions = {"mp4", "m4a", "wav", "mp3", "flac",
                                                                                "ogg", "aac", "mkv", "webm", "wma"};
// The last extension, fully lower-cased, is one of the ten (no disk access).
bool has_supported_audio_extension(const std::filesystem::path& path);

// The meeting's whole audio: the first of kWholeMeetingAudioNames present,
// else the folder scan below (which finds an import's audio.aac too). Fails
// with "No audio file found in: {folder}", or with the scan's reason
// followed by ": {folder}" (the folder redacted). Used by the
// retranscription and by the recording's rebuild and recovery.
[[nodiscard]] Result<std::filesystem::path> find_meeting_audio_file(const std::filesystem::path& folder);
// The first (by path) supported audio file that is not a per-track file;
// none when there is none or the folder cannot be listed; fails with "this
// folder has only per-track audio; the whole-meeting file is missing" when
// only per-track files are there.
[[nodiscard]] Result<std::optional<std::filesystem::path>> find_whole_meeting_audio_in_folder(
    const std::filesystem::path& folder);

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
