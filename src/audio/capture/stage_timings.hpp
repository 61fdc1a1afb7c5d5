#pragma once
// Bookkeeping around the pipeline loop: where its thread spends its time
// (seven stages, a "[PIPE_STAGES]" line every 30 s), the per-chunk metrics
// it sends to the audio batch processor and their batch summary, and the
// recording's pool of sample buffers.
// Log target "app_lib::audio::pipeline_stages".
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::audio::capture {

class PipelineStageTimings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{30};

  explicit PipelineStageTimings(Clock::time_point now = Clock::now()) : window_start_(now) {}

  std::chrono::nanoseconds wait{0};
  std::chrono::nanoseconds aec{0}, vad{0}, mix{0}, save{0}, tx{0}, diar{0}, other{0};
  std::uint64_t chunks = 0;

  // Logs the summary when 30 s or more have passed since the window began.
  void maybe_report(Clock::time_point now = Clock::now());
  void report_now(Clock::time_point now = Clock::now());
  // The "[PIPE_STAGES] ..." text; starts a new window.
  std::string take_summary(Clock::time_point now);

 private:
  Clock::time_point window_start_;
};

// One incoming chunk as the audio batch processor sees it.
struct ChunkMetric {
  std::chrono::steady_clock::time_point captured_at;
  std::uint64_t chunk_id = 0;
  std::uint64_t samples = 0;
  double duration_ms = 0.0;
  float mean_abs = 0.0f;  // NaN for an empty chunk
};

struct BatchMetrics {
  std::chrono::nanoseconds span{0};
  std::uint64_t count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunks_per_second = 0.0;
  float avg_level = 0.0f;
};
BatchMetrics compute_batch_metrics(std::vector<ChunkMetric> metrics);

// Reusable one-second sample buffers of a recording. Nothing draws from it
// yet; the recording state clears it when it releases its capture resources.
class BufferPool {
 public:
  BufferPool(std::size_t max_buffers, std::size_t buffer_size);
  void clear();
  std::size_t size() const;
  std::size_t max_buffers() const { return max_buffers_; }
  std::size_t buffer_size() const { return buffer_size_; }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::vector<std::vector<float>>> buffers_;  // guarded by *mu_
  std::size_t max_buffers_;
  std::size_t buffer_size_;
};

}  // namespace corvane::audio::capture
