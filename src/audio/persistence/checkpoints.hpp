#pragma once
// Checkpoint files of a meeting folder and their join.
//
// Each saved stream keeps its checkpoints "audio_chunk_NNN.mp4" (NNN at
// least three digits) in a hidden sub-folder of the meeting folder until
// they are joined, without re-encoding, into the stream's final file. The
// checkpoints of one stream are consecutive pieces of one continuous AAC
// stream; the first carries the encoder priming, hidden by its edit list,
// and the join carries that edit over to the final file. Used by the
// incremental saver, checkpoint recovery and the track finalisation after a
// rebuild. Blocking file and process work: call from a worker or a thread of
// the caller's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

// The saved streams of a recording: checkpoint folder and final file.
struct StreamFiles {
  std::string_view checkpoint_dir;
  std::string_view final_file;
  std::uint8_t ledger_channel;
};
inline constexpr StreamFiles kMixedStream{".checkpoints", "audio.mp4", 0};
inline constexpr StreamFiles kMicStream{".checkpoints_mic", "audio_mic.mp4", 1};
inline constexpr StreamFiles kSystemStream{".checkpoints_system", "audio_system.mp4", 2};
inline constexpr StreamFiles kMicPostAecStream{".checkpoints_mic_post_aec", "audio_mic_post_aec.mp4", 3};
inline constexpr StreamFiles kSavedStreams[] = {kMixedStream, kMicStream, kSystemStream, kMicPostAecStream};

inline constexpr const char* kConcatList = "concat_list.txt";

// The save-ledger channel of a final file name (255 for any other name).
std::uint8_t ledger_channel_for(std::string_view final_file);

// "audio_chunk_" + n (zero-padded to three digits, wider when needed) + ".mp4".
std::string checkpoint_file_name(std::uint32_t n);
// The number of a checkpoint file name: "audio_chunk_", a decimal u32
// (optionally after one "+"), ".mp4"; case-sensitive.
std::optional<std::uint32_t> parse_checkpoint_number(std::string_view name);
// "file '<path with every ' as '\''>'\n".
std::string concat_list_line(const fs::path& path);

// Sum of the declared durations of the checkpoints in `folder` (0 for none);
// none when the folder cannot be listed or a checkpoint has no duration.
std::optional<double> checkpoints_duration_seconds(const fs::path& folder);

// The join of a concat list into `output`, copying the streams:
// "-f concat -safe 0 -i LIST -c copy", the shift that keeps the first
// checkpoint's hidden start hidden, ["-f mp4"], "-y OUTPUT".
ChildCommand merge_command(const fs::path& ffmpeg, const fs::path& list, const fs::path& output,
                           double start_skip_seconds, bool force_mp4);
// The start the join must keep hidden: the edit-list start of the first
// listed checkpoint (0 when it has none or cannot be read).
double join_start_skip(const fs::path& first_checkpoint);

// Runs the join; fails with "FFmpeg concat failed: {stderr}" (logged as
// "FFmpeg merge failed: {stderr}") or "Merged audio file was not created: {path}".
Status merge_checkpoints(const fs::path& ffmpeg, const fs::path& list, const fs::path& output,
                         double start_skip_seconds, std::chrono::milliseconds timeout);

// A time limit for joining `count` checkpoints.
std::chrono::milliseconds join_timeout(std::size_t count);

// Opens the file for writing (no create, no truncate), flushes it to stable
// storage and closes it.
Status sync_file(const fs::path& file);

}  // namespace corvane::audio::persistence
