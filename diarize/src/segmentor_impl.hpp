#pragma once
// What a loaded Segmentor holds (shared by the engine's sources and tests).
#include <memory>
#include <optional>
#include <vector>

#include "diarize/segmentor.hpp"
#include "diarize/timeline.hpp"
#include "ort.hpp"

namespace diarize {

struct Segmentor::Impl {
  SegmentorParams params;
  WorkerPlan plan;
  std::vector<std::unique_ptr<Ort::Session>> seg_sessions;
  std::vector<std::unique_ptr<Ort::Session>> backbone_sessions;
  std::unique_ptr<Ort::Session> embed_session;
  std::optional<std::vector<float>> fc_weight;
  std::optional<std::vector<float>> fc_bias;
};

namespace detail {

// Per-signal window starts (samples) for a signal of `count` samples.
std::vector<std::uint64_t> per_signal_grid(std::uint64_t count, std::uint64_t step);
// Outer 30 s chunk starts for a signal of `count` samples.
std::vector<std::uint64_t> outer_chunk_starts(std::uint64_t count);
// stride seconds -> samples, saturating (0 for negative or NaN).
std::uint64_t stride_step_samples(double stride);

struct PerSignalPassOutput {
  std::vector<WindowActivity> chunk_segmentations;
  std::vector<std::vector<float>> embeddings;
  std::vector<EmbeddingKey> embedding_keys;
  std::uint64_t rejected_count = 0;
};

PerSignalPassOutput run_per_signal_pass(const Segmentor::Impl& impl, const std::vector<std::uint64_t>& grid,
                                        std::span<const float> samples, std::uint64_t step,
                                        const std::vector<std::uint32_t>& sample_to_frame,
                                        const ProgressFn& progress, const KeepGoingFn& keep_going);

std::vector<SpeakerWindowEmbedding> run_chunk30_pass(const Segmentor::Impl& impl,
                                                     const std::vector<std::uint64_t>& chunk_starts,
                                                     const SampleSource& source, const ProgressFn& progress,
                                                     const KeepGoingFn& keep_going);

// The timeline of the 30 s path working on `records` in place: non-finite
// records are removed and the rest sorted even when a later step fails.
Result<DiarizationOutput> build_speaker_timeline_in_place(const SegmentorParams& params,
                                                          std::vector<SpeakerWindowEmbedding>& records,
                                                          double duration_seconds, const ProgressFn& progress,
                                                          const KeepGoingFn& keep_going);

}  // namespace detail
}  // namespace diarize
