/*
 * Ranks voices by cosine similarity and accepts the top one only when it passes fixed limits.
 * match_speaker_profiles does so for all speakers of a run at once, finding each speaker's best
 * profile and then handing profiles out from the most similar pair down. best_speaker_match
 * answers for a single voice, and decode_embedding_blob turns a byte blob into a float vector of
 * the kind being compared.
 */
#include "speakers/profiles.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "diarize/plda.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

std::vector<PersistSpeakerInput> match_speaker_profiles(const std::vector<PersistSpeakerInput>& speakers,
                                                        const std::vector<ProfileCandidate>& candidates) {
  std::vector<PersistSpeakerInput> out = speakers;
  if (candidates.empty()) return out;
  struct Best {
    std::size_t speaker = 0;
    std::int64_t profile = 0;
    double similarity = 0.0;
    bool has_runner_up = false;
    double runner_up = 0.0;
  };
  std::vector<Best> best;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    // A speaker without an embedding comes back unchanged.
    if (speakers[i].embedding.empty()) continue;
    std::vector<std::pair<std::int64_t, double>> pairs;
    pairs.reserve(candidates.size());
    for (const auto& c : candidates) pairs.emplace_back(c.id, diarize::cosine_similarity(speakers[i].embedding, c.embedding));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Best b{i, pairs[0].first, pairs[0].second, pairs.size() > 1, pairs.size() > 1 ? pairs[1].second : 0.0};
    best.push_back(b);
  }
  // The closest pairs choose first, so when two speakers share a best profile the more similar one
  // gets it.
  std::stable_sort(best.begin(), best.end(), [](const Best& a, const Best& b) { return a.similarity > b.similarity; });
  std::unordered_set<std::int64_t> claimed;
  for (const auto& b : best) {
    // Never below the threshold (a NaN similarity fails every test here).
    if (!(b.similarity >= kMatchMinimum)) continue;
    if (b.similarity < kMatchStrong && b.has_runner_up && !(b.similarity - b.runner_up >= kMatchMargin)) continue;
    // A speaker whose best profile is taken stays unmatched; its second choice is not tried. If A
    // scores 0.9 and B 0.85 on profile 7, A gets it and B gets none.
    if (!claimed.insert(b.profile).second) continue;
    auto& s = out[b.speaker];
    s.bound_profile_id = b.profile;
    s.candidate_profile_id = b.profile;
    s.match_confidence = b.similarity;
    s.manual_binding = false;
    s.match_state = b.similarity >= kMatchStrong ? MatchState::Strong : MatchState::Ambiguous;
  }
  return out;
}

namespace {
// Scores are compared after this rounding, so that 0.79 - 0.74 counts as the
// full 0.05 it reads as.
constexpr double kScoreEpsilon = 1e-9;
}  // namespace

std::optional<SpeakerMatch> best_speaker_match(const std::vector<float>& target,
                                               const std::vector<MatchCandidate>& candidates) {
  if (target.empty()) return std::nullopt;
  std::vector<SpeakerMatch> scored;
  for (const auto& c : candidates) {
    if (c.embedding.empty()) continue;
    scored.push_back({c.id, diarize::cosine_similarity(target, c.embedding)});
  }
  if (scored.empty()) return std::nullopt;
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  const auto& best = scored.front();
  if (best.score + kScoreEpsilon < kMatchMinimum) return std::nullopt;
  if (scored.size() == 1) return best;
  // At this level no lead is needed: 0.81 wins over 0.80. Below it, 0.78 against 0.75 leads by
  // only 0.03 and gives no match.
  if (best.score + kScoreEpsilon >= kMatchStrong) return best;
  if (best.score - scored[1].score + kScoreEpsilon >= kMatchMargin) return best;
  return std::nullopt;
}

Result<std::vector<float>> decode_embedding_blob(const std::vector<std::uint8_t>& blob, std::int64_t dim) {
  if (dim < 0) return Error::invalid("embedding_dim cannot be negative");
  // Four bytes a float, so a dim of 2 needs exactly 8 bytes. A dim of 0 with an empty blob is
  // accepted and gives an empty vector.
  const std::uint64_t expected = static_cast<std::uint64_t>(dim) * 4;
  if (blob.size() != expected)
    return Error::invalid("Embedding blob length mismatch. Expected " + std::to_string(expected) + " bytes, found " +
                          std::to_string(blob.size()));
  std::vector<float> out(static_cast<std::size_t>(dim));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Puts the bytes together lowest first, whatever the byte order of the machine: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0f.
    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(blob[i * 4 + k]) << (8 * k);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace corvane::speakers
