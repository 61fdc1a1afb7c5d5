#pragma once
// The launch-time rebuild of interrupted meetings.
//
// A meeting whose recording ended without its stop (crash, kill, power loss)
// stays "interrupted" without whole-meeting audio. Once per launch
// `render_truth_for_interrupted` walks those meetings and gives each its
// "audio.mp4" back where it can: it seals truth files a killed run left in
// its staging folder into the meeting folder, finalises the meeting's rows,
// recovers the mixed checkpoints, and renders the audio from the raw truth
// tracks (mixed by FFmpeg, aligned by their clock anchors) when no readable
// checkpoint exists or the checkpoints cover clearly less than the truth
// tracks. Either way, a folder with anchored truth tracks gets its per-track
// files ("audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4")
// rendered whole from them. After a rebuild the folder's checkpoints are
// joined, verified and removed (`finalize_track_checkpoints`), and its
// metadata.json lists the per-track files and says why the truth tracks
// stay ("truth": {"kept": true, "reason": ...}).
//
// Meetings are taken newest first, at most 20 per launch, those tried at
// fewer earlier launches first: a meeting that keeps failing goes to the
// back instead of holding a slot forever.
//
// Runs on a thread of its own (blocking: FFmpeg and file work). Checkpoint
// recovery, track finalisation and the truth render take the process-wide
// audio recovery lock one at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/recovery.hpp"
#include "audio/persistence/truth_format.hpp"
#include "core/result.hpp"
#include "database/launch_services.hpp"

namespace corvane {
class EventSink;
}
namespace corvane::database {
class Pool;
}

namespace corvane::audio::persistence {

// ---- names in a meeting folder ----

struct FolderSources {
  std::vector<fs::path> checkpoint_dirs;  // real folders named ".checkpoints*"
  std::vector<fs::path> sources;          // plain files `is_auxiliary_audio_name` accepts
};
// Links and unreadable entries are skipped.
Result<FolderSources> list_checkpoint_dirs_and_sources(const fs::path& folder);

// ---- truth tracks ----

struct TruthTrackInfo {
  bool anchored = false;
  double start_ns = 0;  // capture time of the first sample
  fs::path wav_path;
  double duration_s = 0;
  TrackKind track = TrackKind::Microphone;
};
// The track's WAV in `folder` when it holds audio; its start from the first
// clock anchor of its journal. A journal damaged after its first records
// still gives the anchors before the damage.
std::optional<TruthTrackInfo> load_truth_track(const fs::path& folder, TrackKind track);

struct MixOffsets {
  std::vector<std::uint64_t> delays_ms;  // one per track; the earliest 0
  bool aligned = true;  // false: some track had no anchor and all start at 0
};
MixOffsets truth_mix_offsets(const std::vector<TruthTrackInfo>& tracks);

// ---- the audio step ----

struct CheckpointCleanup {
  enum class Kind { Cleaned, Kept, Failed };
  Kind kind = Kind::Cleaned;
  std::uint64_t removed = 0, leftover = 0;
  std::string message;
};

struct RebuildServices {
  FfmpegLocator ffmpeg = default_ffmpeg_locator();
  // Checkpoint recovery of the mixed stream (recovery.hpp). Unset: nothing
  // is recovered from checkpoints ("none").
  std::function<Result<RecoveryResult>(const fs::path& folder)> recover_from_checkpoints;
  std::function<bool()> storage_operation_busy;                       // unset: never busy
  std::function<bool(std::string_view)> is_active_recording_meeting;  // unset: none
  // What the finalisation of a rebuilt meeting asks of other areas (the
  // database start-up's LaunchServices). Default: nothing.
  database::LaunchServices finalize_services;
  // The app data folder: staged truth files of killed runs are sealed from
  // there, and the attempts of earlier launches are kept there.
  std::optional<fs::path> local_data_dir;
  std::chrono::milliseconds ffmpeg_timeout{std::chrono::minutes(30)};
  // Told of each meeting whose audio was rebuilt; unset: nobody.
  std::function<void(const std::string& meeting_id)> rebuilt;
};

// Renders the folder's truth tracks into its "audio.mp4" ("none" when it
// has no usable track), and each track into its own file ("audio_mic.mp4",
// "audio_system.mp4") on the same timeline, delayed and padded like the mix;
// when the recording kept an echo-cancelled microphone track, that too
// ("audio_mic_post_aec.mp4", the microphone cleared of the system track's
// echo again). A track file already there stays unless the truth tracks are
// clearly longer.
// `checkpoints_read`: the render replaces audio recovered from checkpoints
// that the truth tracks outlast (the outcome's message says which).
Result<RecoveryResult> render_truth_tracks(const fs::path& folder, const RebuildServices& services,
                                           bool checkpoints_read = false);
// The audio step of one meeting folder, with its cleanup.
struct AudioStep {
  RecoveryResult result;
  std::optional<CheckpointCleanup> cleanup;
};
Result<AudioStep> rebuild_meeting_audio(const fs::path& folder, const RebuildServices& services);

CheckpointCleanup finalize_track_checkpoints(const fs::path& folder, const RebuildServices& services);
CheckpointCleanup clean_mixed_checkpoints(const fs::path& folder);
// Deletes the folder's plain files whose canonical path lies inside
// `canonical_meeting_folder`, then the folder when empty: (removed, leftover).
Result<std::pair<std::uint64_t, std::uint64_t>> clear_checkpoint_folder(const fs::path& canonical_meeting_folder,
                                                                        const fs::path& folder);
std::uint64_t count_checkpoint_files(const fs::path& folder);

// ---- the launch pass ----

struct RebuildReport {
  std::uint64_t listed = 0, rebuilt = 0, skipped = 0, failed = 0;
  // "RebuildReport { listed: …, rebuilt: …, skipped: …, failed: … }"
  std::string debug() const;
};
inline constexpr std::size_t kRebuildsPerLaunch = 20;
inline constexpr const char* kRebuildAttemptsFile = "audio-rebuild-attempts.json";

RebuildReport render_truth_for_interrupted(const std::shared_ptr<database::Pool>& pool, const fs::path& base_folder,
                                           const RebuildServices& services);

// The launch rebuild with the program's own services: checkpoint recovery,
// the storage slot, and the database start-up's `launch` services (the live
// meeting, the finalisation); `app_data` keeps the staged truth files and the
// earlier attempts; `rebuilt` is told of each meeting rebuilt. Answers the
// report's debug text for the log.
std::string rebuild_interrupted_meetings(const std::shared_ptr<database::Pool>& pool, const fs::path& root,
                                         const fs::path& app_data, const database::LaunchServices& launch,
                                         std::function<void(const std::string&)> rebuilt = {});
// The same for one interrupted meeting (one the stop found without its
// folder), outside the launch's window and its count of attempts.
std::string rebuild_interrupted_meeting(const std::shared_ptr<database::Pool>& pool, const fs::path& root,
                                        const fs::path& app_data, const database::LaunchServices& launch,
                                        const std::string& meeting_id,
                                        std::function<void(const std::string&)> rebuilt = {});

// "meeting-audio-rebuilt" {meetingId}: the meeting's audio was rebuilt, so
// its length and its player change; the library and the meeting's page
// read it again.
inline constexpr const char* kMeetingAudioRebuiltEvent = "meeting-audio-rebuilt";
void announce_rebuilt_meeting(EventSink& events, const std::string& meeting_id);

}  // namespace corvane::audio::persistence
