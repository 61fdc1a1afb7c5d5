#pragma once
// The speaker diarization service: who spoke which words of a meeting.
//
// One SpeakerService per program, managed state (AppContext::states()),
// registered by src/speakers/register.cpp. Other areas reach it there:
//   import and retranscription   run_diarization_for_meeting after saving a
//                                new transcript; reattribute_meeting_speakers
//                                with a locked artifact instead of a new run;
//                                emit_diarization_degraded for their own reasons
//   gateway                      apply_meeting_speaker_tags (speaker labels)
//   meeting commands             reattribute_from_artifact_file after a save
//   recording session            start_live_staging (see live_staging.hpp)
//
// Every operation blocks its calling thread until it is done (a diarization
// runs the engine for a while; call it from a job thread or a worker, never
// from a capture thread) and is thread-safe. Failures are values; a run that
// was cancelled, or superseded by a newer run of the same meeting, writes
// nothing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "speakers/artifact.hpp"

namespace corvane {
class EventSink;
}
namespace corvane::database {
class Pool;
}

namespace corvane::speakers {

class LiveStagingRecorder;

// One word of a transcript row, the record the speech engines give
// ("word", "startSec", "endSec", "confidence").
using WordTiming = corvane::WordTiming;

// Progress of one diarization run. `percent` is read for Engine only (0-100).
enum class ProgressKind : std::uint8_t { Decode = 0, Segment = 1, Align = 2, Persist = 3, Engine = 4 };
struct DiarizationProgress {
  ProgressKind kind = ProgressKind::Decode;
  std::uint8_t percent = 0;
};
// Called on the run's thread; must return at once (queue or drop, never wait).
using ProgressSink = std::function<void(DiarizationProgress)>;

// Set by whoever cancels a run; only ever goes from false to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What one diarization of a meeting asks for.
struct DiarizeRequest {
  std::string meeting_id;
  std::filesystem::path meeting_folder;  // absolute: where the audio lies and diarization.json goes
  // Word timings of a freshly made transcript; empty: the rows' stored words.
  std::vector<WordTiming> words;
  // An exact speaker count; absent (or 0): the engine decides.
  std::optional<std::uint64_t> requested_speaker_count;
  CancelFlag cancel;      // null: not cancellable
  ProgressSink progress;  // unset: no progress
  // Honour the background jobs' pause request (the diarization job only).
  bool pausable = false;
};

// How a diarization ended.
struct BatchDiarizationOutcome {
  std::filesystem::path artifact_path;  // the meeting folder's diarization.json
  std::uint64_t speaker_count = 0;      // 0 when nothing was persisted
  std::uint64_t assigned_rows = 0;      // rows that got a speaker; 0 when nothing was persisted
  std::uint64_t rejected_embeddings = 0;
  std::uint64_t total_embeddings = 0;
  bool persisted = false;         // speakers and rows were written
  bool artifact_present = false;  // after a persisted run: true; else whether an earlier diarization.json exists
};

// How a re-attribution from a stored artifact ended.
struct ReattributeOutcome {
  std::uint64_t rows_updated = 0;  // equals `attributed`
  std::uint64_t attributed = 0;    // rows with a detected or assigned speaker afterwards
  std::uint64_t total = 0;         // all rows of the meeting afterwards
  bool artifact_present = false;
};

// A new name for one speaker group (its cluster key).
struct SpeakerTag {
  std::string group_key;
  std::string display_name;
};

// Reasons of the "diarization-degraded" event.
inline constexpr const char* kDegradedNoSpeakers = "no_speakers_found";
inline constexpr const char* kDegradedEmbeddingLoss = "partial_embedding_loss";
inline constexpr const char* kDegradedFailed = "diarization_failed";
inline constexpr const char* kDegradedReattributeFailed = "reattribute_failed";
inline constexpr const char* kDegradedRetranscriptionCancelled = "retranscription_diarization_cancelled";

// What the service needs of the rest of the program. Filled at registration
// and by the app's wiring, before any command runs; read-only afterwards.
// Unset members: the facility is not there (see each).
struct SpeakerServiceDeps {
  std::filesystem::path app_data_dir;  // models/diarization lies in it
  // Folders searched, in order, for the shipped models' manifest.json.
  std::vector<std::filesystem::path> shipped_model_dirs;
  // The meeting database; null while it is not open (operations then fail).
  std::function<std::shared_ptr<database::Pool>()> database;
  std::shared_ptr<EventSink> events;  // null: events are dropped
  // The recordings folder (relative meeting folders lie under it).
  std::function<std::filesystem::path()> recordings_root;
  // Whether speaker diarization is switched on in the settings (the error:
  // the configuration could not be read). Unset: the config file is read.
  std::function<Result<bool>()> diarization_enabled;
  // A retranscription of the meeting is queued or under way. Unset: never.
  std::function<bool(const std::string& meeting_id)> retranscription_pending;
  // Lets the web view load exactly this one file. Unset: no grant (logged).
  std::function<Status(const std::filesystem::path&)> allow_asset_file;
  // Usage analytics, fire and forget. Unset: nothing tracked.
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> track_event;
};

class SpeakerService {
 public:
  explicit SpeakerService(SpeakerServiceDeps deps);
  ~SpeakerService();
  SpeakerService(const SpeakerService&) = delete;
  SpeakerService& operator=(const SpeakerService&) = delete;

  // Start-up and wiring only (single-threaded).
  SpeakerServiceDeps& deps();

  // ---- after an import or a retranscription saved its transcript ----
  // A fresh diarization of the meeting (`request.words`: the new
  // transcript's word timings), behind a guard that turns a crash of the
  // step into an error ("diarization step '{step}' panicked after transcript
  // save"); a degraded result is reported ("diarization-degraded").
  [[nodiscard]] Result<BatchDiarizationOutcome> run_diarization_for_meeting(const std::string& step_name,
                                                                            DiarizeRequest request);
  // Re-applies an artifact the caller already holds (see load_locked_artifact)
  // to the meeting's current rows, without running the engine.
  [[nodiscard]] Result<ReattributeOutcome> reattribute_meeting_speakers(const std::string& meeting_id,
                                                                        const std::string& step_name,
                                                                        const DiarizationArtifact& artifact);
  // The folder's diarization.json when it can still be applied to the
  // meeting's audio as it is now: it decodes, has version 2 or higher and
  // speaker turns, and its source_audio_sha256 equals the current audio's.
  std::optional<DiarizationArtifact> load_locked_artifact(const std::filesystem::path& meeting_folder) const;
  // Emits "diarization-degraded" {meetingId, reason}; never fails.
  void emit_diarization_degraded(const std::string& meeting_id, const std::string& reason);

  // ---- the diarization itself (the diarization job and the commands) ----
  // Diarizes the meeting (the recording's staged result when there is one,
  // else the engine over the stored audio), matches stored speaker profiles,
  // writes diarization.json and stores speakers and row attribution in one
  // transaction. Does not claim the meeting.
  [[nodiscard]] Result<BatchDiarizationOutcome> run_batch_diarization(DiarizeRequest request);
  // Re-applies the folder's diarization.json to the meeting's rows as they
  // are now (after a transcript save), against the roster's speakers.
  [[nodiscard]] Result<ReattributeOutcome> reattribute_from_artifact_file(const std::string& meeting_id,
                                                                          const std::filesystem::path& meeting_folder);

  // ---- speakers ----
  // Names the meeting's speaker groups, all tags or none. Messages are fixed
  // text ("display name cannot be empty", "display name too long (max 100
  // characters)", "Speaker Diarization is disabled in Settings.", ...).
  // `recording_start_diarization` skips the settings check; only the
  // desktop front end may set it. A key that names no speaker of the meeting
  // is skipped, or with `refuse_unknown_keys` refused as NotFound ("no
  // speaker with key '{key}' in meeting {id}") before anything is written.
  [[nodiscard]] Status apply_meeting_speaker_tags(const std::string& meeting_id, const std::vector<SpeakerTag>& tags,
                                                  bool recording_start_diarization, bool refuse_unknown_keys = false);

  // ---- recording-time staging ----
  // Starts the staging worker of a recording about to begin; the recorder
  // takes the pipeline's mixed audio and is sealed at the stop.
  [[nodiscard]] Result<std::shared_ptr<LiveStagingRecorder>> start_live_staging();

  // Diarizations running now (storage operations wait for 0).
  std::uint64_t active_runs() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- helpers other areas share ----

// The whole-meeting audio file of a meeting folder: the first of audio.mp4,
// audio.m4a, audio.wav, audio.mp3, audio.flac, audio.ogg, recording.mp4,
// audio.mkv, audio.webm, audio.wma, else a scan of the folder that leaves
// per-track files out. NotFound: "no meeting audio file found in {folder}";
// a folder of per-track files only: "this folder has only per-track audio;
// the whole-meeting file is missing: {folder}".
[[nodiscard]] Result<std::filesystem::path> find_meeting_audio_for_diarization(const std::filesystem::path& folder);
// SHA-256 of the file's bytes as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> hash_meeting_audio(const std::filesystem::path& file);
// A stored embedding: `dim` little-endian 32-bit floats, as the meeting
// speakers repository writes them.
[[nodiscard]] Result<std::vector<float>> decode_embedding_blob(const std::vector<std::uint8_t>& blob, std::int64_t dim);

}  // namespace corvane::speakers

namespace corvane::app {
class AppContext;
void register_speakers(AppContext& ctx);
}  // namespace corvane::app
