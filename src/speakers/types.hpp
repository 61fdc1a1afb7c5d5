#pragma once
// The records the service's steps hand each other: a run's speaker turns and
// speakers, the transcript rows as loaded, and the per-row rewrite plans that
// persisting writes. Plain values; internal to the area.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speakers/artifact.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

// One speaker turn of a run (from the engine, a staged session or an
// artifact); only these fields take part in alignment and previews.
struct DiarizedSegment {
  std::optional<std::string> speaker_key;
  std::optional<double> start;
  std::optional<double> end;
};

// One speaker of a run as persisting receives it.
struct PersistSpeakerInput {
  std::string speaker_key;  // the cluster key, unique within a run
  std::string default_label;
  std::int64_t local_speaker_id = 0;  // how row plans name the speaker
  std::int64_t display_order = 0;
  std::optional<std::int64_t> bound_profile_id;
  bool manual_binding = false;
  MatchState match_state = MatchState::None;
  std::optional<double> match_confidence;
  std::optional<std::int64_t> candidate_profile_id;
  std::vector<float> embedding;
};

// A transcript row as the loaders read it. `revision` fingerprints every
// column persisting writes or copies, so a write can tell a row that changed
// since it was read.
struct TranscriptRow {
  std::string id;
  std::optional<double> start;
  std::optional<double> end;
  std::vector<WordTiming> words;
  std::string revision;
  std::string text;  // as stored: the pieces of a split row are cut from it
};

// One stretch of a row attributed to one speaker.
struct RowPiece {
  std::optional<std::int64_t> local_speaker_id;
  std::string text;
  std::vector<WordTiming> words;
  std::optional<std::string> speaker_key;  // the label the planner saw
  std::uint64_t ordinal = 0;
};

// What to do with one row: one piece rewrites it in place, several split it.
struct RowPlan {
  std::string transcript_id;
  std::vector<RowPiece> pieces;
  std::string revision;  // the row's revision when it was loaded
};

// A run's result, from the engine or from a staged session.
struct RunResult {
  std::vector<DiarizedSegment> segments;
  std::vector<PersistSpeakerInput> speakers;
  DiarizationArtifact artifact;
  std::uint64_t rejected_embeddings = 0;
  std::uint64_t total_embeddings = 0;
};

}  // namespace corvane::speakers
