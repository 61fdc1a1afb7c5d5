#pragma once
// The audio pipeline's running throughput and level statistics: one small
// record per processed input chunk, gathered into batches of up to 50 (or
// whatever arrived within 5 s of quiet) and summarised per batch.
//
// Owned by the pipeline. `submit` is called from the pipeline thread and
// never waits for the summarising, which runs on the processor's own thread
// ("corvane-batch"). `stop` (or the destructor) summarises what is left and joins.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::audio::transcription {

struct ChunkMetrics {
  std::chrono::steady_clock::time_point captured_at;
  std::uint64_t samples = 0;
  double duration_ms = 0;  // samples / sample rate x 1000
  float mean_abs_amplitude = 0;
};

struct BatchStats {
  std::chrono::nanoseconds span{0};  // last captured_at - first (0 when not later)
  std::uint64_t chunk_count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0;
  double chunks_per_second = 0;  // 0 when the span is 0
  float mean_amplitude = 0;
};

// The summary of one batch, in arrival order; all zeros for an empty batch.
BatchStats compute_batch_metrics(std::vector<ChunkMetrics> batch);

class AudioBatchProcessor {
 public:
  static constexpr std::size_t kBatchSize = 50;
  static constexpr std::chrono::milliseconds kFlushInterval{5000};
  // Summaries kept (the oldest go first): an hour of quiet-interval flushes.
  static constexpr std::size_t kMaxResults = 720;

  explicit AudioBatchProcessor(std::chrono::milliseconds flush_interval = kFlushInterval);
  ~AudioBatchProcessor();
  AudioBatchProcessor(const AudioBatchProcessor&) = delete;
  AudioBatchProcessor& operator=(const AudioBatchProcessor&) = delete;

  // Ignored once stopped.
  void submit(ChunkMetrics metrics);
  // Ends intake, summarises what is left and joins the thread (the destructor does the same).
  void stop();
  // The kept summaries, oldest first.
  std::vector<BatchStats> results() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::transcription
