#pragma once
// The pipeline's running throughput and level statistics: one `ChunkMetric`
// per input chunk, gathered into batches of up to 50 (or whatever arrived
// before 5 s of quiet) and summarised per batch into a `BatchMetrics`.
//
// Owned by the pipeline, one per recording. `submit` is called from the
// pipeline thread and never waits for the summarising, which runs on the
// processor's own thread ("corvane-batch"). `stop` (or the destructor)
// summarises what is left and joins. Nothing else reads the summaries yet;
// `results` keeps the latest of them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::audio::capture {

// One incoming chunk as the pipeline saw it.
struct ChunkMetric {
  std::chrono::steady_clock::time_point captured_at;
  std::uint64_t chunk_id = 0;
  std::uint64_t samples = 0;
  double duration_ms = 0.0;  // samples / sample rate x 1000
  float mean_abs = 0.0f;     // NaN for an empty chunk
};

struct BatchMetrics {
  std::chrono::nanoseconds span{0};  // last captured_at - first (0 when not later)
  std::uint64_t count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunks_per_second = 0.0;  // 0 when the span is 0
  float avg_level = 0.0f;
};

// The summary of one batch, in arrival order; all zeros for an empty batch.
BatchMetrics compute_batch_metrics(std::vector<ChunkMetric> metrics);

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
  void submit(const ChunkMetric& metric);
  // Ends intake, summarises what is left and joins the thread (the destructor does the same).
  void stop();
  // The kept summaries, oldest first.
  std::vector<BatchMetrics> results() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture
