#pragma once
// The last stage of a parakeet transcription: emitted token ids with their
// encoder frames become the cleaned text, per-token times and pieces, and word
// timings. Pure functions, callable from any thread (the spacing pattern is
// compiled once per process and only read afterwards).
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace corvane::parakeet_engine {

// One encoder frame covers 0.08 s. Kept as a float: token times are computed
// in float, and word times use this value widened to double
// (0.07999999821186066), not the double 0.08.
inline constexpr float kFrameSeconds = 0.08f;

struct ParakeetTranscript {
  std::string text;                // spacing cleaned
  std::vector<float> timestamps;   // per token: frame * kFrameSeconds (float)
  std::vector<std::string> tokens; // per token: its vocabulary piece
  std::vector<WordTiming> words;   // as many as `text` has words; no confidence
};

// One emitted token and the encoder frame it was emitted on.
struct EmittedToken {
  std::int32_t id = 0;
  std::uint64_t frame = 0;
};

// Builds the transcript from the emitted tokens and the vocabulary (pieces
// indexed by id, the word-start mark already turned into a space). Ids
// outside the vocabulary contribute nothing.
ParakeetTranscript assemble_transcript(const std::vector<EmittedToken>& emitted,
                                       const std::vector<std::string>& vocab);

// The raw concatenation with its spacing cleaned: a white-space character at
// the very start, before a non-word character, before more white space or at
// the end is dropped; one before a word becomes a single plain space.
std::string clean_spacing(const std::string& raw);

// Realigns word timings to a text whose number of words differs from theirs
// (logs a warning then); equal counts return the timings unchanged.
std::vector<WordTiming> reconcile_words_to_text(std::vector<WordTiming> words, const std::string& text);

}  // namespace corvane::parakeet_engine
