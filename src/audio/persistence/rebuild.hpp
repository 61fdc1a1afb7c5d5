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
// metadata.json lists the per-track files. Once every file holds what the
// truth tracks hold, metadata.json records the check ("truth":
// {"checked_at": ..., "kept": false}) and the truth files go, with what a
// killed rebuild left half written; until then they stay, and it says why
// ("kept": true, "reason"). A rebuild cut short anywhere (a crash, a kill)
// is taken up again by the next launch. A folder made anew for staged truth
// files gets the library's transcript when it has none, and the audio after
// the last moment a killed run transcribed or queued is a transcript gap.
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
// `why`: the render replaces audio recovered from checkpoints that the truth
// tracks outlast, or the audio a rebuild cut short by a crash left (the
// outcome's message says which).
enum class RenderReason { NoReadableCheckpoint, OutlastCheckpoints, OutlastAudio };
Result<RecoveryResult> render_truth_tracks(const fs::path& folder, const RebuildServices& services,
                                           RenderReason why = RenderReason::NoReadableCheckpoint);
// The audio step of one meeting folder, with its cleanup. It can be cut
// short anywhere (a crash, a kill) and run again: while truth tracks lie in
// the folder and no rebuild was checked against them (`rebuild_checked`), a
// whole-meeting "audio.mp4" that they outlast is rendered again, and so is
// each track file they outlast, before its checkpoints are joined.
struct AudioStep {
  RecoveryResult result;
  std::optional<CheckpointCleanup> cleanup;
};
Result<AudioStep> rebuild_meeting_audio(const fs::path& folder, const RebuildServices& services);

// ---- after the audio step ----

// Whether the folder's metadata.json records that its audio was checked
// against its truth tracks ("truth": {"checked_at": ...}).
bool rebuild_checked(const fs::path& folder);
// What the folder's audio lacks of its truth tracks: "audio.mp4",
// "audio_mic.mp4", "audio_system.mp4" and (when the recording kept one)
// "audio_mic_post_aec.mp4" must each cover the tracks' length on the mix's
// timeline (1 s of tolerance, as the rebuild renders). None when it lacks
// nothing or has no truth track.
std::optional<std::string> rebuild_shortfall(const fs::path& folder);
// Once the audio holds all of its truth tracks: records the check in
// metadata.json, then removes what the rebuild no longer needs (the truth
// files, kept only when the tracks have no common timing, and the partial
// renders a killed rebuild left). Until then nothing is removed and
// metadata.json says why the truth tracks stay. True when the check holds.
Result<bool> settle_rebuilt_folder(const fs::path& folder);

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

// The library's row of `meeting_id` names `folder`, a folder made again for
// its raw tracks (stored as the rows of the recordings folder are); a row
// that names it already stays as it is.
Status name_meeting_folder(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                           const fs::path& folder, const fs::path& root);

// "meeting-audio-rebuilt" {meetingId}: the meeting's audio was rebuilt, so
// its length and its player change; the library and the meeting's page
// read it again.
inline constexpr const char* kMeetingAudioRebuiltEvent = "meeting-audio-rebuilt";
void announce_rebuilt_meeting(EventSink& events, const std::string& meeting_id);

}  // namespace corvane::audio::persistence
