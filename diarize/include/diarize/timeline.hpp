#pragma once
// Speaker window embeddings and the two timelines that turn them into turns.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "diarize/clustering.hpp"
#include "diarize/output.hpp"
#include "diarize/params.hpp"
#include "diarize/result.hpp"

namespace diarize {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 160000;
inline constexpr std::size_t kFramesPerWindow = 589;
inline constexpr double kFrameSeconds = 10.0 / 589.0;
inline constexpr std::size_t kChunkSamples = 480000;
inline constexpr std::size_t kChunkHopSamples = 336000;
inline constexpr std::uint64_t kWindowsPerChunk = 21;

// One embedding of one local speaker in one 10 s window of a 30 s chunk.
struct SpeakerWindowEmbedding {
  std::vector<float> embedding;
  std::vector<float> activity;  // 589 values, 0 or 1
  std::uint64_t window_index = 0;
  std::uint64_t local_speaker = 0;
  float clean_fraction = 0.0f;
};

// The 30 s path's last stage: clustering, grid, averaging, turns. Reports
// progress 70, 85 and 100.
Result<DiarizationOutput> build_speaker_timeline(const SegmentorParams& params,
                                                 std::vector<SpeakerWindowEmbedding> records,
                                                 double duration_seconds, const ProgressFn& progress,
                                                 const KeepGoingFn& keep_going);

using WindowActivity = std::vector<std::array<float, 3>>;  // 589 frames x 3 local speakers

struct PerSignalTimelineInput {
  std::size_t window_count = 0;
  std::uint64_t step_samples = 0;
  double stride = 1.0;
  double min_duration_off = 0.0;
  const std::vector<WindowActivity>* activity = nullptr;
  const ClusteringResult* clustering = nullptr;
  std::span<const float> samples;
  double duration_seconds = 0.0;
};

// The per-signal path's turns, sorted by start.
std::vector<SpeakerSegment> build_per_signal_timeline(const PerSignalTimelineInput& in);

}  // namespace diarize
