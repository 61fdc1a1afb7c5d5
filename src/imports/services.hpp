#pragma once
// What imports and retranscriptions need of other areas, as plain values and
// functions. `ImportServices` is filled once at start: by this area's
// registration (what the app core offers) and by the app's wiring
// (src/app/wiring.cpp: settings, the speaker diarization service, analytics,
// the recording session); the workers copy it when they start. Unset
// members mean the facility is not in this run; each says what then happens.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/records.hpp"

namespace corvane {
class EventSink;
}
namespace corvane::database {
class Pool;
}
namespace corvane::audio::transcription {
class EngineSlots;
}
namespace corvane::jobs {
class JobManager;
}

namespace corvane::imports {

// ---- the speaker diarization service ----

// One cold diarization of a meeting whose transcript was just saved.
struct DiarizeCall {
  std::string step;  // "import cold diarization", "retranscription cold diarization"
  std::string meeting_id;
  std::filesystem::path meeting_folder;
  std::vector<database::WordTiming> words;  // the new transcript's words; empty: the stored rows'
  std::shared_ptr<std::atomic<bool>> stop;  // set: the run stops early and writes nothing
  // (kind 0-4, percent) as the service reports them; called on the run's thread.
  std::function<void(std::uint8_t kind, std::uint8_t percent)> progress;
};
struct DiarizeSummary {
  std::uint64_t speaker_count = 0;
  std::uint64_t assigned_rows = 0;
  std::uint64_t rejected_embeddings = 0;
  std::uint64_t total_embeddings = 0;
  bool artifact_present = false;
};
// A meeting folder's diarization.json that still fits its audio; opaque here.
struct LockedArtifact {
  std::uint64_t speaker_count = 0;
  std::shared_ptr<const void> value;
};
struct ReattributeSummary {
  std::uint64_t attributed = 0;
  std::uint64_t total = 0;
};
struct SpeakerFunctions {
  std::function<Result<DiarizeSummary>(DiarizeCall)> run_diarization;
  std::function<std::optional<LockedArtifact>(const std::filesystem::path& folder)> load_locked_artifact;
  std::function<Result<ReattributeSummary>(const std::string& meeting_id, const std::string& step,
                                           const LockedArtifact&)>
      reattribute;
  // "diarization-degraded" {meetingId, reason}. Unset: emitted by this area.
  std::function<void(const std::string& meeting_id, const std::string& reason)> emit_degraded;
  bool available() const { return run_diarization && load_locked_artifact && reattribute; }
};

// ---- usage analytics ----

struct DiarizationUsage {
  enum class Source { Import, Retranscription } source = Source::Import;
  enum class Attempt { Initial, Retry, Rerun } attempt = Attempt::Initial;
  enum class Status { Success, Degraded, Failed, Cancelled } status = Status::Success;
  // completed, no_speakers_found, partial_embedding_loss, reattribute_failed, diarization_failed, cancelled
  std::string reason = "completed";
  std::optional<std::uint64_t> speaker_count;
  std::optional<std::uint64_t> assigned_rows;
};

struct ImportServices {
  std::filesystem::path app_data_dir;
  std::shared_ptr<EventSink> events;
  // The meeting database; null while it is not open.
  std::function<std::shared_ptr<database::Pool>()> database;
  // The recordings folder; imported meeting folders are made in it.
  std::function<std::filesystem::path()> recordings_root;
  // The process's speech engines (the transcription area's slots).
  std::function<std::shared_ptr<audio::transcription::EngineSlots>()> engines;
  // The job manager (made by a start-up step); null before it exists.
  std::function<std::shared_ptr<jobs::JobManager>()> job_manager;
  // Whether speaker identification is on (the error: it cannot be told).
  std::function<Result<bool>()> diarization_gate;

  // Settings: a transcription provider's stored key (none when blank) and
  // the OpenAI-compatible base URL of the transcription store. Unset: no
  // key, no URL.
  std::function<Result<std::optional<std::string>>(const std::string& provider)> api_key;
  std::function<Result<std::optional<std::string>>()> openai_compatible_base_url;
  // Summary service: stops a meeting's running summary. Unset: nothing runs.
  std::function<void(const std::string& meeting_id)> cancel_summary_generation;
  // Recording session: a meeting deleted during this run is never
  // finalised again. Unset: no recording to ask.
  std::function<void(const std::string& meeting_id)> mark_recently_deleted;
  // The speaker diarization service. Unset: speaker identification is
  // skipped (logged).
  SpeakerFunctions speakers;
  // Analytics (fire and forget). Unset: nothing tracked.
  std::function<void(const DiarizationUsage&)> track_diarization;
  std::function<void(std::uint64_t)> track_speaker_edits_reset;
};

}  // namespace corvane::imports
