#include "audio/capture/stage_timings.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline_stages";

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

void PipelineStageTimings::maybe_report(Clock::time_point now) {
  if (now - window_start_ >= kWindow) CV_INFO(kTarget, "{}", take_summary(now));
}

void PipelineStageTimings::report_now(Clock::time_point now) { CV_INFO(kTarget, "{}", take_summary(now)); }

std::string PipelineStageTimings::take_summary(Clock::time_point now) {
  const auto busy = aec + vad + mix + save + tx + diar + other;
  const double window_s = std::chrono::duration<double>(now - window_start_).count();
  auto text = fmt::format(
      "[PIPE_STAGES] window_s={:.1f} chunks={} busy_ms={} wait_ms={} aec_ms={} vad_ms={} mix_ms={} save_ms={} tx_ms={} "
      "diar_ms={}",
      window_s, chunks, whole_ms(busy), whole_ms(wait), whole_ms(aec), whole_ms(vad), whole_ms(mix), whole_ms(save),
      whole_ms(tx), whole_ms(diar));
  wait = aec = vad = mix = save = tx = diar = other = std::chrono::nanoseconds(0);
  chunks = 0;
  window_start_ = now;
  return text;
}

BatchMetrics compute_batch_metrics(std::vector<ChunkMetric> metrics) {
  BatchMetrics m;
  if (metrics.empty()) return m;
  double level = 0.0;
  for (const auto& c : metrics) {
    m.total_samples += c.samples;
    m.total_duration_ms += c.duration_ms;
    level += c.mean_abs;
  }
  m.count = metrics.size();
  if (metrics.back().captured_at > metrics.front().captured_at) m.span = metrics.back().captured_at - metrics.front().captured_at;
  const double span_s = std::chrono::duration<double>(m.span).count();
  m.chunks_per_second = span_s > 0 ? static_cast<double>(m.count) / span_s : 0.0;
  m.avg_level = static_cast<float>(level / static_cast<double>(m.count));
  return m;
}

BufferPool::BufferPool(std::size_t max_buffers, std::size_t buffer_size)
    : mu_(std::make_shared<std::mutex>()),
      buffers_(std::make_shared<std::vector<std::vector<float>>>()),
      max_buffers_(max_buffers),
      buffer_size_(buffer_size) {
  buffers_->reserve(max_buffers);
}

void BufferPool::clear() {
  std::lock_guard lk(*mu_);
  buffers_->clear();
}

std::size_t BufferPool::size() const {
  std::lock_guard lk(*mu_);
  return buffers_->size();
}

}  // namespace corvane::audio::capture
