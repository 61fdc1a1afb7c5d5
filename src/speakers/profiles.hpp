#pragma once
// Matching a run's speakers with the stored speaker profiles by voice
// similarity. A profile is proposed only at a cosine similarity of at least
// 0.72, and below 0.8 only when it beats the runner-up by 0.05; one profile
// goes to at most one speaker of a meeting. Pure; any thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "speakers/types.hpp"

namespace corvane::speakers {

inline constexpr double kMatchMinimum = 0.72;
inline constexpr double kMatchStrong = 0.8;
inline constexpr double kMatchMargin = 0.05;

struct ProfileCandidate {
  std::int64_t id = 0;
  std::vector<float> embedding;
};

// One voice among others (a speaker or a profile) and how similar it is.
struct MatchCandidate {
  std::int64_t id = 0;
  std::vector<float> embedding;
};
struct SpeakerMatch {
  std::int64_t id = 0;
  double score = 0.0;
};
// The candidate whose voice is most like `target` (cosine similarity) by the
// rule above: one candidate at 0.72 or more; of several, none below 0.72, the
// best at 0.8 or more, in between only with a lead of 0.05 over the
// runner-up. Candidates without values take no part; equal scores keep the
// candidates' order.
std::optional<SpeakerMatch> best_speaker_match(const std::vector<float>& target,
                                               const std::vector<MatchCandidate>& candidates);

// The speakers with the match fields of the matched ones filled in; the
// candidates come most recently updated first (that order breaks ties).
std::vector<PersistSpeakerInput> match_speaker_profiles(const std::vector<PersistSpeakerInput>& speakers,
                                                        const std::vector<ProfileCandidate>& candidates);

}  // namespace corvane::speakers
