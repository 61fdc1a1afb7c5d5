#pragma once
// The audio decoder: an audio (or audio-bearing video) file into interleaved
// 32-bit float samples, at the file's own rate and channel count, handed out
// block by block (never held whole).
// Used by import, retranscription and diarization of stored meetings.
//
// The FFmpeg libraries read the container and decode (MP4/AAC, MP3, FLAC,
// Ogg/Vorbis/Opus, WAV, Matroska). Files named ".webm", ".mkv" or ".wma" are
// first converted to a temporary 16-bit WAV by the FFmpeg executable; the
// temporary file lies in a private folder of its own (0700, under the
// system's temporary folder), never beside the input, and goes with the
// decode. MP4-family files are laid out on their canonical timeline
// (mp4_timeline.hpp), with at most a second of silence in all between the
// audio their packets decode to, whatever damaged timestamps say. A file that
// cannot be read (or decoded) past some point is never passed off as whole:
// the decode keeps what came before and says why it stopped
// (`StreamedAudio::unread`). A file that yields nothing fails.
//
// Synchronous and long: call it from a blocking worker. The abort flags are
// read before every packet and during the FFmpeg conversion, whose child is
// killed when a flag is set; progress is reported on the calling thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/persistence/ffmpeg.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

enum class AbortReason { Paused, Cancelled };
std::string_view abort_reason_name(AbortReason r);  // "Paused", "Cancelled"

// The pause and cancel flags of long audio work (owned by the job).
struct AbortSignal {
  const std::atomic<bool>* pause_requested = nullptr;
  const std::atomic<bool>* cancel_requested = nullptr;
  // Cancelled when the cancel flag is set, else Paused when the pause flag is.
  std::optional<AbortReason> requested() const;
};

// (percent, message), called on the decoding thread.
using DecodeProgressFn = std::function<void(std::uint32_t, const std::string&)>;

struct AudioDecodeError {
  enum class Kind { Aborted, Failed, TooLarge };
  Kind kind = Kind::Failed;
  AbortReason reason = AbortReason::Cancelled;  // Aborted
  std::string message;                          // Failed
  std::uint64_t bytes = 0, limit = 0;           // TooLarge
  static AudioDecodeError failed(std::string m) { return {Kind::Failed, AbortReason::Cancelled, std::move(m), 0, 0}; }
  static AudioDecodeError aborted(AbortReason r) { return {Kind::Aborted, r, {}, 0, 0}; }
  static AudioDecodeError too_large(std::uint64_t b, std::uint64_t l) {
    return {Kind::TooLarge, AbortReason::Cancelled, {}, b, l};
  }
  std::string text() const;
};

struct DecodeOptions {
  FfmpegLocator ffmpeg = default_ffmpeg_locator();
  // Where the private temporary folder is made (default: $TMPDIR or /tmp).
  std::optional<std::filesystem::path> temp_root;
  std::chrono::milliseconds conversion_timeout{std::chrono::hours(1)};
};

// The decode, handed out in order, block by block, never held whole: only a
// couple of seconds are held back (a late MP4 packet may still rewrite
// them, the end may still be trimmed to the canonical length). `ceiling`
// counts the bytes of 32-bit samples the whole file would take (TooLarge
// past it). A sink's error ends the decode (Failed, with its message).
// Blocks come on the calling thread.
struct DecodedBlock {
  std::span<const float> samples;  // interleaved frames
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};
using DecodedBlockFn = std::function<Status(const DecodedBlock&)>;
struct StreamedAudio {
  std::uint64_t frames = 0;  // handed out, per channel
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  double duration_secs = 0;
  // The audio decoded from the file's packets, the start delay off: at most
  // `duration_secs`, and less where damaged timestamps spread the packets
  // out (the stream fills the spaces with silence). What a report of "how
  // much could be read" gives.
  double read_secs = 0;
  // Set when the read stopped before the file's end (a file cut short, or
  // damaged past some point): "Failed to read audio file after 3.20s of
  // audio: ...". The blocks handed out are what came before.
  std::optional<std::string> unread;
};
Result<StreamedAudio, AudioDecodeError> stream_audio_file(const std::filesystem::path& path, const DecodedBlockFn& sink,
                                                          DecodeProgressFn progress = {},
                                                          const AbortSignal* abort = nullptr,
                                                          std::optional<std::uint64_t> ceiling = {},
                                                          const DecodeOptions& options = {});

// The file at the pipeline's rate, 16 kHz mono within [-1, 1] (mixed down,
// resampled, a file louder than full scale scaled down to it, never
// amplified), handed to `sink` block by block without holding the file. The
// scale of a file whose peak exceeds 1 is known only at its end: then the
// pass runs again with it, after `restart` (the caller drops what the first
// pass gave).
using PipelineBlockFn = std::function<Status(std::span<const float>)>;
struct PipelineAudio {
  StreamedAudio source;     // the decoded file
  std::uint64_t samples = 0;  // handed to the sink (the last pass)
};
Result<PipelineAudio, AudioDecodeError> stream_audio_file_at_pipeline_rate(
    const std::filesystem::path& path, const PipelineBlockFn& sink, const std::function<void()>& restart,
    DecodeProgressFn progress = {}, const AbortSignal* abort = nullptr, std::optional<std::uint64_t> ceiling = {},
    const DecodeOptions& options = {});

}  // namespace corvane::audio::persistence
