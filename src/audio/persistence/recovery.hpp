#pragma once
// Checkpoint recovery: rebuilding "audio.mp4" of a meeting whose recording
// ended without its stop (crash, power loss, kill) from the checkpoints left
// in ".checkpoints". Every checkpoint is decoded once to check it; one
// unreadable last checkpoint is left out, any other damage stops the
// rebuild. The join goes to "audio.mp4.partial", which is flushed to disk
// and then renamed over "audio.mp4" (an unreadable "audio.mp4" is moved
// aside first). Checkpoints are never deleted here.
//
// One process-wide lock keeps recovery, track finalisation and the rebuild
// of interrupted meetings from working on meeting folders at the same time.
// Blocks for FFmpeg runs: call from a worker, not a runtime thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "audio/persistence/ffmpeg.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

struct RecoveryResult {
  std::string status;  // "none", "success", "partial", "failed"
  std::uint32_t chunk_count = 0;
  double estimated_duration_seconds = 0;
  std::optional<std::string> audio_file_path;  // "success" and "partial" only
  std::string message;
};
// {"status","chunk_count","estimated_duration_seconds","audio_file_path","message"}
void to_json(nlohmann::ordered_json& j, const RecoveryResult& r);

// The lock shared by recovery, track finalisation and the launch rebuild.
std::mutex& audio_recovery_lock();

// Whether FFmpeg fails to decode the whole file cleanly: it cannot start,
// exits non-zero or writes anything to its error output.
bool audio_fails_decode_check(const fs::path& ffmpeg, const fs::path& file);

// A verdict, or an error when none could be reached: "FFmpeg not found.
// Please install FFmpeg to recover audio.", "checkpoint probe task failed:
// {}", "checkpoint merge task failed: {}", or a file-system error.
Result<RecoveryResult> recover_from_checkpoints(const fs::path& meeting_folder,
                                                const FfmpegLocator& ffmpeg = default_ffmpeg_locator());

// Flushes `partial`, moves an unreadable `final` aside (to
// "<name>.unreadable-<UTC %Y%m%dT%H%M%S.mmmZ>") and renames `partial` over
// `final`. Errors: "the merged file {} has no readable MP4 header",
// "syncing {} failed: {}", "moving the unreadable {} aside failed: {}",
// "publishing {} failed: {}".
Status publish_merged_file(const fs::path& partial, const fs::path& final_file);

}  // namespace corvane::audio::persistence
