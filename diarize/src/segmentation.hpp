#pragma once
// Per-window and per-chunk work: segmentation of 10 s windows and 30 s
// chunks, shared-backbone embedding of a chunk, per-signal masked signals,
// and the worker loop bodies of the parallel passes.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "channel.hpp"
#include "diarize/fbank.hpp"
#include "diarize/output.hpp"
#include "diarize/segmentor.hpp"
#include "diarize/timeline.hpp"
#include "ort.hpp"

namespace diarize::detail {

inline constexpr std::size_t kPowersetClasses = 7;
inline constexpr std::size_t kChunkGridFrames = 1767;

struct WindowSegmentation {
  std::vector<std::array<float, 3>> speaker_probs;  // 589
  std::vector<std::uint8_t> powerset_class;         // 589
};

struct ChunkSegmentation {
  std::vector<std::vector<std::array<float, 3>>> activity;  // per window: 589 x 3 (0/1)
  std::vector<WindowSegmentation> windows;
  std::vector<std::array<float, 3>> active_frames;
  std::vector<std::vector<float>> overlap;  // per window: 589
};

struct ChunkWork {
  ChunkSegmentation segmentation;
  std::uint64_t chunk_index = 0;
  std::vector<float> samples;  // 480,000
  std::uint64_t valid_samples = 0;
};

struct SignalFeatures {
  std::vector<FbankRow> rows;
  EmbeddingKey key;
};

struct ChunkSignals {
  std::uint64_t chunk_index = 0;
  std::vector<std::array<float, 3>> activity;  // speaker_probs, 589
  std::vector<SignalFeatures> signals;
};

std::array<float, 3> powerset_to_speakers(const float* logits7);
std::uint8_t powerset_argmax(const float* logits7);

WindowSegmentation segment_window(Ort::Session& session, std::span<const float> samples, std::uint64_t window_start,
                                  std::uint64_t valid_end);
ChunkSegmentation segment_chunk(Ort::Session& session, std::span<const float> samples, std::uint64_t chunk_start,
                                std::uint64_t valid_end);
// The same, the windows shared out among the sessions (one thread each).
// With `share_now`, the calling thread works alone with the first session
// until it answers true (asked after each window), then the others join.
ChunkSegmentation segment_chunk_on(const std::vector<std::unique_ptr<Ort::Session>>& sessions,
                                   std::span<const float> samples, std::uint64_t chunk_start, std::uint64_t valid_end,
                                   const std::function<bool()>& share_now = {});

// Window i of a chunk starts at this frame of the chunk's 1,767-frame grid.
std::size_t chunk_grid_offset(std::size_t window);

std::vector<SpeakerWindowEmbedding> embed_30s_chunk(Ort::Session& backbone, const std::vector<float>& fc_weight,
                                                    const std::vector<float>& fc_bias,
                                                    std::span<const float> chunk_samples,
                                                    const ChunkSegmentation& seg, std::uint64_t chunk_index,
                                                    std::uint64_t hop, std::uint64_t valid_samples);

struct MaskedSignals {
  std::vector<std::vector<float>> signals;
  std::vector<EmbeddingKey> keys;
};
MaskedSignals prepare_window_signals(std::span<const float> signal, const std::vector<std::array<float, 3>>& probs,
                                     std::uint64_t chunk_index, std::uint64_t step, std::uint64_t signal_end,
                                     std::size_t min_samples, std::size_t min_frames,
                                     const std::vector<std::uint32_t>& sample_to_frame);
std::optional<SignalFeatures> extract_signal_features(const std::vector<float>& masked, EmbeddingKey key);

std::vector<std::uint32_t> build_sample_to_frame();

// Worker loop bodies. They throw (EngineFailure / EngineCancelled) on error.
struct Chunk30Shared {
  const SampleSource* source = nullptr;
  const std::vector<std::uint64_t>* chunk_starts = nullptr;
  std::atomic<std::uint64_t> next_chunk{0};
  std::atomic<std::uint32_t> chunks_done{0};
  const KeepGoingFn* keep_going = nullptr;
  const std::vector<float>* fc_weight = nullptr;
  const std::vector<float>* fc_bias = nullptr;
};

void run_chunk_segmentation_worker(Chunk30Shared& shared, Ort::Session& session, Channel<ChunkWork>& work);
void run_chunk_embedding_worker(Chunk30Shared& shared, Ort::Session& session, std::size_t worker_number,
                                Channel<ChunkWork>& work, Channel<std::vector<SpeakerWindowEmbedding>>& results);
void run_window_segmentation_worker(Ort::Session& session, std::span<const float> samples,
                                    const std::vector<std::uint64_t>& grid, std::uint64_t step,
                                    const std::vector<std::uint32_t>& sample_to_frame, const KeepGoingFn& keep_going,
                                    Channel<ChunkSignals>& out);

}  // namespace diarize::detail
