#pragma once
// The front door of an import: which files may be imported, and what the
// user interface is told about a chosen file before it queues the import.
//
// A source must be a regular file reached without a symbolic link (the last
// path component is looked at with lstat), with one of the ten supported
// extensions, not empty and at most 20 GiB. Its duration comes from the
// container header (the FFmpeg libraries read the header only), or, for a
// container that does not declare it, from ffprobe; the file is never
// decoded into memory to learn its length.
//
// Blocking file and child-process work: call from a command's task or a
// worker, never from a capture thread. Log target "app_lib::audio::import".
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio/persistence/folder_audio.hpp"
#include "core/result.hpp"

namespace corvane::imports {

namespace fs = std::filesystem;

// In the order of the error message and of the file dialog's filter.
inline constexpr const auto& kSupportedExtensions = audio::persistence::kSupportedAudioExtensions;
inline constexpr std::uint64_t kMaxImportBytes = 21'474'836'480ULL;  // 20 GiB; exactly 20 GiB is accepted
// What an import may decode into memory, and what its 16 kHz copy with the
// mono copy it is made from may take: 4 GiB of samples each.
inline constexpr std::uint64_t kDecodedCeiling = 4'294'967'296ULL;
inline constexpr std::uint64_t kResampleNeedLimit = 1'073'741'824ULL;  // 2^30 samples (4 GiB of floats)
// The fewest bytes a second of recorded sound takes in the formats the
// import reads (1 kbit/s; speech codecs and silent stretches of compressed
// audio stay above it). A header that declares more seconds than the file's
// size holds at this rate is damaged (a mutated timescale makes minutes or
// days of a few seconds) and is taken as declaring no length.
inline constexpr double kFewestBytesPerSecond = 125.0;
// The lowest sample rate recorded sound comes in (old voice recorders; the
// telephone's is 8 kHz). Below it a header is damaged or made to make a
// small file decode to hours: 1 MiB of 8-bit samples at 1 Hz is 291 hours.
inline constexpr std::uint32_t kLowestSampleRate = 4000;

// What validation reports about a file.
struct AudioFileInfo {
  std::string path;      // as the caller passed it
  std::string filename;  // the stem; "Imported Audio" when there is none or it is not UTF-8
  double duration_seconds = 0.0;
  std::uint64_t size_bytes = 0;
  std::string format;  // the lower-case extension
};
// {path, filename, duration_seconds, size_bytes, format}, in that order.
nlohmann::ordered_json to_json(const AudioFileInfo& info);

struct SourceCheck {
  std::string format;  // lower-case extension
  std::uint64_t size_bytes = 0;
};

// The checks, in order: readable metadata ("Cannot read file '{name}': {error}"),
// a regular file and no symbolic link ("Source path must be a file: {name}"),
// a supported extension ("Unsupported format: .{ext}. Supported: mp4, m4a, ..."),
// not empty ("Audio file is empty: {name}"), at most 20 GiB ("File too large:
// {x.xx}GB. Maximum supported size is 20GB"), and a container header the FFmpeg
// libraries open with an audio stream in it ("The file '{name}' could not be
// read as audio: it is damaged or not an audio file."; the reader's own
// words go to the log, redacted), and what that header declares judged
// before any work: a sample rate of at least kLowestSampleRate ("The file
// '{name}' cannot be imported: it declares a sample rate of {rate} Hz, too
// low for recorded sound (at least 4000 Hz); its header is damaged or not
// an audio file's."), and a length, where the file's size can hold it, that
// decodes within kDecodedCeiling and whose 16 kHz copy stays within
// kResampleNeedLimit (too_large_to_decode_text, too_large_to_prepare_text).
[[nodiscard]] Result<SourceCheck> check_import_source(const fs::path& path);
// The refusals of a file whose audio would take more than the import may:
// decoded, and made ready for transcription.
std::string too_large_to_decode_text(std::uint64_t limit = kDecodedCeiling);
std::string too_large_to_prepare_text();
[[nodiscard]] Result<SourceCheck> check_import_source(const fs::path& path);

// The file name with its extension, or the whole path when it has none.
std::string import_file_display_name(const fs::path& path);

using audio::persistence::has_supported_audio_extension;

// The source check, then the duration (header, else ffprobe).
[[nodiscard]] Result<AudioFileInfo> validate_audio_file(const std::string& path);

// The container header's duration, or why it has none (the header texts:
// "Failed to open audio file: ...", "Failed to probe audio format: ...",
// "No audio track found in file", "Unknown sample rate", "Frame count not
// available in metadata").
[[nodiscard]] Result<double> header_duration(const fs::path& path);
// The length the header declares for the file's first audio stream (an MP3's
// frame count, an MP4 track's duration, a FLAC stream's samples, a WAV's
// data chunk size), never one
// estimated from the bitrate; an error when the header declares none. An
// import compares it with what it decoded.
[[nodiscard]] Result<double> declared_duration(const fs::path& path);
// The duration ffprobe reports for the file (its container's, else its
// first audio stream's).
[[nodiscard]] Result<double> ffprobe_duration(const fs::path& path);

}  // namespace corvane::imports
