#pragma once
// diarization.json: what one diarization run of a meeting found (the engine,
// when, the speakers with their keys, labels and embeddings, the speaker
// turns, and the SHA-256 of the audio it analysed). Written once per run that
// found speakers; read back to re-attribute a transcript that changed without
// running the engine again.
//
// The reader is strict: one JSON value, keys matched exactly, unknown keys
// skipped, a repeated key or a missing required one refused, integers only as
// JSON integers in range; every record is also accepted as an array of its
// field values in declaration order. The writer emits the object form,
// indented by two spaces. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::speakers {

inline constexpr std::uint32_t kArtifactVersion = 2;
inline constexpr const char* kArtifactEngine = "diarize:segmentor";
inline constexpr const char* kArtifactFile = "diarization.json";
inline constexpr const char* kArtifactTemp = ".diarization.json.tmp";

// How a meeting speaker matched the stored speaker profiles.
enum class MatchState : std::uint8_t { Strong = 0, Ambiguous = 1, None = 2 };
std::string_view to_string(MatchState s);  // "strong_match", "ambiguous_match", "no_match"

struct MeetingSpeakerArtifact {
  std::string speaker_key;
  std::uint64_t local_speaker_id = 0;
  std::uint64_t display_order = 0;
  std::string default_label;
  std::optional<std::int64_t> bound_profile_id;
  MatchState match_state = MatchState::None;
  std::optional<double> match_confidence;
  std::optional<std::int64_t> candidate_profile_id;
  std::string color_token;
  std::optional<double> preview_start_seconds;
  std::optional<double> preview_end_seconds;
  std::optional<std::string> sample_quote;
  std::vector<float> embedding;
  std::optional<std::uint64_t> embedding_dim;
  bool operator==(const MeetingSpeakerArtifact&) const = default;
};

struct DiarizedSegmentArtifact {
  std::string speaker_key;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  bool operator==(const DiarizedSegmentArtifact&) const = default;
};

struct DiarizationArtifact {
  std::uint32_t version = kArtifactVersion;
  std::string engine = kArtifactEngine;
  std::string created_at;  // RFC 3339, UTC, "+00:00"
  std::vector<std::string> speaker_order;
  std::vector<MeetingSpeakerArtifact> meeting_speakers;
  std::optional<std::vector<DiarizedSegmentArtifact>> diarized_segments;
  std::optional<std::string> source_audio_sha256;  // 64 lower-case hex digits
  bool operator==(const DiarizationArtifact&) const = default;

  // The turns, when the file has at least one.
  bool has_segments() const { return diarized_segments && !diarized_segments->empty(); }
};

// Decodes a whole file's content (InvalidInput with the decoder's message).
[[nodiscard]] Result<DiarizationArtifact> parse_diarization_artifact(std::string_view text);
// The file's content: the object form, two-space indentation, no trailing
// newline; numbers in their shortest exact form, non-finite ones as null.
[[nodiscard]] std::string serialize_diarization_artifact(const DiarizationArtifact& artifact);

}  // namespace corvane::speakers
