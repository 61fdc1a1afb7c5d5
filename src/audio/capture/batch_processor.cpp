/*
 * Summarises per-chunk records on a worker thread, so that the submitting thread does no
 * arithmetic. Records travel through a channel to the worker, which collects them into a batch,
 * reduces each batch to one summary and appends it to a bounded list. Only that list is shared
 * with readers, under its own mutex; the batch being filled belongs to the worker. Shutdown closes
 * the sender first and then joins.
 */
#include "audio/capture/batch_processor.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <thread>

#include "core/channel.hpp"

namespace corvane::audio::capture {

BatchMetrics compute_batch_metrics(std::vector<ChunkMetric> metrics) {
  BatchMetrics m;
  // Past this point front() and back() are valid and the division by count has a non-zero divisor.
  if (metrics.empty()) return m;
  // The level is a single-precision figure, summed as one.
  float level = 0.0f;
  for (const auto& c : metrics) {
    m.total_samples += c.samples;
    m.total_duration_ms += c.duration_ms;
    level += c.mean_abs;
  }
  m.count = metrics.size();
  if (metrics.back().captured_at > metrics.front().captured_at)
    m.span = metrics.back().captured_at - metrics.front().captured_at;
  // 50 chunks whose first and last captures lie 4.9 s apart give about 10.2 per second.
  const double span_s = std::chrono::duration<double>(m.span).count();
  m.chunks_per_second = span_s > 0 ? static_cast<double>(m.count) / span_s : 0.0;
  m.avg_level = level / static_cast<float>(m.count);
  return m;
}

struct AudioBatchProcessor::Impl {
  std::chrono::milliseconds flush_interval;
  Sender<ChunkMetric> sender;
  mutable std::mutex mu;
  std::deque<BatchMetrics> results;  // guarded by mu
  std::thread thread;
  std::mutex stop_mu;  // serialises stop() against the destructor

  void flush(std::vector<ChunkMetric>& batch) {
    // The exchange hands the records over and leaves the batch empty for refilling; the sums are
    // done before mu is taken, so readers wait only for the append and trim.
    auto summary = compute_batch_metrics(std::exchange(batch, {}));
    batch.reserve(kBatchSize);
    std::lock_guard lk(mu);
    results.push_back(summary);
    while (results.size() > kMaxResults) results.pop_front();
  }

  void run(Receiver<ChunkMetric> rx) {
    pthread_setname_np(pthread_self(), "corvane-batch");
    std::vector<ChunkMetric> batch;
    batch.reserve(kBatchSize);
    auto last_flush = std::chrono::steady_clock::now();
    for (;;) {
      // A fresh quiet timer for every wait: each record restarts it.
      auto m = rx.recv_for(flush_interval);
      if (m) {
        batch.push_back(*m);
        if (batch.size() >= kBatchSize) {
          flush(batch);
          last_flush = std::chrono::steady_clock::now();
        }
        continue;
      }
      if (rx.finished()) break;
      // With records arriving steadily, 120 of them give two flushes of 50 here above, and the
      // last 20 go out after a quiet interval.
      if (!batch.empty() && std::chrono::steady_clock::now() - last_flush >= flush_interval) {
        flush(batch);
        last_flush = std::chrono::steady_clock::now();
      }
    }
    if (!batch.empty()) flush(batch);  // what arrived before the pipeline let go
  }
};

AudioBatchProcessor::AudioBatchProcessor(std::chrono::milliseconds flush_interval) : impl_(std::make_unique<Impl>()) {
  impl_->flush_interval = flush_interval;
  auto [tx, rx] = make_channel<ChunkMetric>();
  impl_->sender = std::move(tx);
  // The thread holds a raw pointer to Impl, so it must be joined before Impl is destroyed;
  // flush_interval is set beforehand because run reads it without a lock.
  impl_->thread = std::thread([impl = impl_.get(), rx = std::move(rx)]() mutable { impl->run(std::move(rx)); });
}

AudioBatchProcessor::~AudioBatchProcessor() { stop(); }

void AudioBatchProcessor::stop() {
  std::lock_guard lk(impl_->stop_mu);
  // Dropping the sender is what lets run see the channel finished; joining first would wait on a
  // loop that has no reason to end. A second call finds nothing to join.
  impl_->sender.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Called by the pipeline thread only, like stop(): the sender is not shared.
void AudioBatchProcessor::submit(const ChunkMetric& metric) { (void)impl_->sender.send(metric); }

std::vector<BatchMetrics> AudioBatchProcessor::results() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->results.begin(), impl_->results.end()};
}

}  // namespace corvane::audio::capture
