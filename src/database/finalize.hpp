#pragma once
// Turning a meeting folder (metadata.json, transcripts.json) and the front
// end's copies into final database rows; the launch reconciliation of
// meetings left recording; the launch folder-path passes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/records.hpp"
#include "database/sql.hpp"

#include "database/launch_services.hpp"

namespace corvane::database {

using PoolPtr = std::shared_ptr<Pool>;

// The folder a meeting's files are read from, and the text stored in
// meetings.folder_path for it.
struct MeetingDir {
  std::filesystem::path path;
  std::string stored;
};

struct FinalizeRequest {
  enum class Kind { WithStatus, Interrupted, WebviewSave, Recover };
  Kind kind = Kind::WithStatus;
  std::string status;                      // WithStatus
  std::string title;                       // WebviewSave
  // WebviewSave, Recover: the copy to store. WithStatus: the segments the
  // recording still holds in memory, which stand in for transcripts.json
  // where the file cannot be read or lacks them (a full disk).
  std::vector<TranscriptSegment> segments;
  bool merge_disk_copy = false;            // WebviewSave

  static FinalizeRequest with_status(std::string s, std::vector<TranscriptSegment> held = {}) {
    return {Kind::WithStatus, std::move(s), {}, std::move(held), false};
  }
  static FinalizeRequest interrupted() { return {Kind::Interrupted, {}, {}, {}, false}; }
  static FinalizeRequest webview_save(std::string title, std::vector<TranscriptSegment> segs, bool merge) {
    return {Kind::WebviewSave, {}, std::move(title), std::move(segs), merge};
  }
  static FinalizeRequest recover(std::vector<TranscriptSegment> segs) {
    return {Kind::Recover, {}, {}, std::move(segs), false};
  }
};

struct FinalizeOutcome {
  enum class Kind { Skipped, Finalized, Saved, Recovered };
  Kind kind = Kind::Skipped;
  std::string reason;      // Skipped: "recently_deleted", "tombstoned", "no_folder"
  std::string meeting_id;  // Finalized, Saved, Recovered
  std::uint64_t inserted = 0;
  std::uint64_t unproven = 0;
  // Finalized: segments taken from memory because the folder's file could
  // not be read, lacked them or held an older copy.
  std::uint64_t from_memory = 0;
};

Result<FinalizeOutcome> finalize_meeting(const PoolPtr& pool, const std::string& meeting_id,
                                         const std::optional<MeetingDir>& folder, FinalizeRequest request,
                                         const LaunchServices& services);
// `held`: the segments the recording holds in memory (see
// FinalizeRequest::with_status); empty for a finalisation from the folder alone.
Result<FinalizeOutcome> finalize_meeting_from_disk(const PoolPtr& pool, const std::string& meeting_id,
                                                   const std::string& status, const MeetingDir& folder, bool relaunch,
                                                   const std::vector<TranscriptSegment>& held = {});

// metadata.json of a folder: none when absent, else its JSON value; an Io
// error when it cannot be read ("read {}: {}", retried once after 100 ms),
// InvalidInput when it is not JSON ("parse {}: {}").
using MetadataRead = ::corvane::Result<std::optional<nlohmann::ordered_json>>;
MetadataRead read_meeting_metadata(const std::filesystem::path& folder);
// The metadata when the read found a JSON object, else null.
const nlohmann::ordered_json* metadata_object(const MetadataRead& read);
// True when the read found a metadata object carrying "deleted_at".
bool metadata_tombstoned(const MetadataRead& read);

// A running recording appends each segment in place of the envelope's
// closing lines, so a power cut can leave the file torn inside its last
// write. The repair cuts it after its last whole segment and closes the
// envelope again: the text as it stood before that write, or after it. None
// when the text does not end like a torn envelope (nothing is invented).
std::optional<std::string> repair_torn_transcripts_json(std::string_view text);

// Segments of transcripts.json (empty when the file is missing); a file torn
// by a power cut is read as `repair_torn_transcripts_json` mends it (the file
// itself is left as it is). An error of kind InvalidInput when the file is
// not valid UTF-8 or not a transcript envelope; any other kind when it could
// not be read.
::corvane::Result<std::vector<TranscriptSegment>> read_folder_transcripts(const std::filesystem::path& folder);
// The same, read once more after 100 ms when the first read failed (not for invalid data).
::corvane::Result<std::vector<TranscriptSegment>> read_folder_transcripts_with_retry(const std::filesystem::path& folder);

std::vector<TranscriptSegment> merge_disk_segments(std::vector<TranscriptSegment> front_end,
                                                   std::vector<TranscriptSegment> disk);

// "interrupted" / "error" / "completed" from a metadata value.
std::string metadata_status_is_sealed(const nlohmann::ordered_json& metadata);


// A finalisation that waits for the database: the meeting, its folder, the
// status its stop chose and the marker that keeps it.
struct PendingFinalize {
  std::string meeting_id;
  MeetingDir dir;
  std::string status;
  std::filesystem::path marker;  // the marker file written for it
};

// What the stop's finalisation did with the transcript.
struct StopFinalizeReport {
  bool rows_written = false;    // the meeting's transcript rows were brought up to date
  bool skipped = false;         // the meeting was deleted meanwhile: nothing written
  std::uint64_t inserted = 0;   // rows added
  std::uint64_t from_memory = 0;  // of the held segments, those no file had
  // The library did not take the meeting (locked by another program for the
  // whole wait, its disk full, any other failure): the meeting's rows are as
  // the recording left them, its folder keeps it whole, and a pending
  // marker has it finalised later (finalize_pending_meeting, the next
  // launch's reconciliation).
  std::optional<PendingFinalize> pending;
  // The library did not take the meeting and no marker could be written
  // either: the meeting is only in its folder.
  bool unrecorded = false;
  std::string error;  // pending or unrecorded: the database's last answer
  bool busy = false;  // ... which was a lock held by another connection
  bool full = false;  // ... which was a full disk
};

// How long the stop waits for a database that another connection holds
// locked, in all (each statement waits up to the busy time-out, and is tried
// again while time is left).
inline constexpr std::chrono::milliseconds kStopDatabaseWait{15'000};

// Stop of a recording: finalise from the folder, or persist the folder path.
// `held`: the transcript segments the recording holds in memory; they reach
// the database where the folder's transcripts.json cannot be read or lacks
// them, and, with core finalisation on, without a meeting folder too.
// A locked database is waited for up to `database_wait`.
StopFinalizeReport finalize_at_stop(const PoolPtr& pool, const std::string& meeting_id,
                                    const std::optional<std::string>& folder_path,
                                    const std::filesystem::path& recordings_root, bool core_finalize,
                                    bool audio_not_saved, const LaunchServices& services,
                                    std::vector<TranscriptSegment> held = {},
                                    std::chrono::milliseconds database_wait = kStopDatabaseWait);

// Pending finalisations: one marker per meeting that a stop could not bring
// into the library, naming the meeting's folder and the status its stop
// chose: "<meeting id>.json" (owner only) in the folder "pending-finalize"
// beside the database file, or, when that cannot be written (the data
// folder's disk is full), ".library-pending.json" in the meeting's folder.
// Removed once the meeting is finalised, and with the meeting when it is
// deleted. Neither folder nor a marker is written or read through a
// symbolic link.
std::filesystem::path pending_finalize_dir(const PoolPtr& pool);
inline constexpr const char* kFolderPendingMarker = ".library-pending.json";
// Removes the meeting's pending marker, if any: a deleted meeting is not
// brought back by the next launch.
void forget_pending_finalize(const PoolPtr& pool, const std::string& meeting_id);
// One more try of a stop's pending finalisation, by the running program
// (with the segments the recording held): true once nothing is left to do
// (finalised, or dropped for a meeting deleted, gone or settled meanwhile;
// its marker is then removed); false while the library still refuses it.
bool finalize_pending_meeting(const PoolPtr& pool, const PendingFinalize& pending, const LaunchServices& services,
                              const std::vector<TranscriptSegment>& held = {});
// Every pending finalisation, once each (the launch reconciliation): the
// number of meetings finalised. A marker is read as the outside input it may
// be: only one the program could have written is acted on (its meeting's own
// folder, strictly inside the recordings root and reached through no link,
// whose metadata.json names that meeting; the status "completed" or
// "interrupted"), and only for a meeting a stop left pending (no row, or a
// row still 'recording'), never better than its folder says (a folder whose
// recording never ended is finalised "interrupted"). Any other is removed
// with a warning, touching nothing it names.
std::uint64_t finalize_pending_meetings(const PoolPtr& pool, const std::filesystem::path& recordings_root,
                                        const LaunchServices& services);

struct ReconcileReport {
  std::uint64_t finalized = 0;
  std::uint64_t marked_interrupted = 0;
  std::uint64_t skipped = 0;
  std::string debug() const;
};

// Settles the newest 20 meetings left in status 'recording', backfills
// readable titles and starts the audio rebuild. Never fails.
ReconcileReport reconcile_on_launch(const PoolPtr& pool, const std::filesystem::path& recordings_root,
                                    const LaunchServices& services);
void backfill_default_titles(const PoolPtr& pool);
// Runs an audio rebuild on a thread of its own (the launch's, or one a stop
// starts for a meeting it found without its folder); `job` answers the
// report logged as "[RECOVER_AUDIO] {what} {report}".
void start_audio_rebuild(std::string what, std::function<std::string()> job);
// The audio rebuilds run in the background: waits at most `limit` for them
// to end; true when none runs (any more).
bool wait_for_launch_rebuild(std::chrono::milliseconds limit);
// Waits for every rebuild to end and joins its thread. A rebuild calls the
// launch services of the context that started it: the program calls this
// before that context goes (the exit itself only waits a bounded time and
// then ends the process under a rebuild that still runs).
void join_audio_rebuilds();

// Ends summary generations an earlier run left pending or processing;
// returns the number of rows changed.
Result<std::int64_t> sweep_orphaned_summaries(const PoolPtr& pool);

// Launch folder-path passes.
Result<std::uint64_t> backfill_folder_paths(const PoolPtr& pool, const std::filesystem::path& root);
struct StalePathRepairReport {
  std::uint64_t examined = 0;
  std::uint64_t repaired = 0;
  std::uint64_t left_absolute = 0;
};
Result<StalePathRepairReport> repair_stale_folder_paths(const PoolPtr& pool, const std::filesystem::path& root,
                                                        const LaunchServices& services);

}  // namespace corvane::database
