#pragma once
// The result record of every diarization and the two run-control callbacks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace diarize {

// Progress in percent with a short text; called only on the thread that
// called the engine.
using ProgressFn = std::function<void(std::uint32_t percent, const std::string& message)>;
// Asked at fixed checkpoints, possibly from several engine threads at once;
// false cancels the operation (ErrorKind::Cancelled). It may block.
using KeepGoingFn = std::function<bool()>;

struct SpeakerSegment {
  std::string label;                            // "Speaker N", N = speaker_index + 1
  std::optional<std::vector<float>> audio;      // samples of the turn (per-signal path only)
  std::optional<std::vector<float>> embedding;  // the speaker's embedding (per-signal path only)
  double start_seconds = 0.0;                   // rounded to 3 decimals
  double end_seconds = 0.0;                     // rounded to 3 decimals
  std::uint64_t speaker_index = 0;
};

struct DiarizationOutput {
  std::vector<SpeakerSegment> segments;  // sorted by start
  std::unordered_map<std::uint64_t, std::vector<float>> speaker_embeddings;
  double duration_seconds = 0.0;  // samples / 16000, rounded to 3 decimals
  std::uint64_t num_speakers = 0;
  std::uint64_t rejected_embeddings = 0;
  std::uint64_t total_embeddings = 0;
};

// Multiply by 1000, round half away from zero, divide by 1000.
double round3(double seconds);

}  // namespace diarize
