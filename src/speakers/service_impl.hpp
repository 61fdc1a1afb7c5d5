#pragma once
// The service's state and the steps its operations and commands share.
// Internal to the area.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speakers/persist.hpp"
#include "speakers/profiles.hpp"
#include "speakers/service.hpp"
#include "speakers/types.hpp"

namespace corvane::speakers {

class StagingSweeper;

struct SpeakerService::Impl {
  SpeakerServiceDeps deps;
  // Releases staged sessions that no diarization takes (live_staging.hpp).
  std::unique_ptr<StagingSweeper> staging_sweeper;

  [[nodiscard]] Result<PoolPtr> pool() const;
  // A stored folder path: absolute as stored, relative under the recordings folder.
  std::filesystem::path resolve_folder(const std::string& stored) const;
  // "Speaker Diarization is disabled in Settings.", or the settings' read error.
  [[nodiscard]] Status ensure_diarization_enabled() const;
  void emit_degraded(const std::string& meeting_id, const std::string& reason);
  void report_degradation(const std::string& meeting_id, const BatchDiarizationOutcome& outcome);

  [[nodiscard]] Result<BatchDiarizationOutcome> run_batch(DiarizeRequest request);
  [[nodiscard]] Result<RunResult> run_cold(const DiarizeRequest& request, std::optional<std::uint64_t> count);
  [[nodiscard]] Result<std::vector<ProfileCandidate>> load_profiles(const PoolPtr& pool);

  struct Reattributed {
    ReattributeOutcome outcome;
    bool had_rows = false;
    std::size_t referenced = 0;  // speakers some row piece names
  };
  [[nodiscard]] Result<Reattributed> reattribute(const std::string& meeting_id,
                                                 const std::vector<PersistSpeakerInput>& inputs,
                                                 const std::vector<DiarizedSegment>& segments, const char* load_context);
  [[nodiscard]] Result<ReattributeOutcome> reattribute_locked(const std::string& meeting_id,
                                                              const DiarizationArtifact& artifact);
  [[nodiscard]] Status apply_tags(const std::string& meeting_id, const std::vector<SpeakerTag>& tags,
                                  bool recording_start_diarization, bool refuse_unknown_keys);
};

// The degradation a finished run shows, if any ("no_speakers_found" when it
// found none and an earlier artifact exists; "partial_embedding_loss" when
// more than 20 % of the embeddings were rejected).
std::optional<std::string> degradation_reason(std::uint64_t speakers, std::uint64_t rejected, std::uint64_t total,
                                              bool artifact_present);
// Sets source_audio_sha256 from the folder's audio (cleared, with a warning, when it cannot be hashed).
void stamp_source_audio_hash(DiarizationArtifact& artifact, const std::filesystem::path& meeting_folder);
// Writes diarization.json atomically (the previous file stays whole on failure).
[[nodiscard]] Status write_diarization_artifact(const std::filesystem::path& target, const DiarizationArtifact& artifact);

}  // namespace corvane::speakers
