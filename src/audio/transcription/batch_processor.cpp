/*
 * Gathers per-chunk metrics on a worker thread and keeps a bounded queue of batch summaries.
 * `submit` sends a record into a channel, `run` alone owns the batch being filled, and `flush`
 * summarises it and stores the result under `mu`, where `results` copies it out. Releasing the
 * sender is what ends the worker, so `stop` does that before it joins.
 */
#include "audio/transcription/batch_processor.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <thread>

#include "core/channel.hpp"

namespace corvane::audio::transcription {

BatchStats compute_batch_metrics(std::vector<ChunkMetrics> batch) {
  BatchStats s;
  if (batch.empty()) return s;
  s.chunk_count = batch.size();
  float level_sum = 0;
  for (const auto& m : batch) {
    s.total_samples += m.samples;
    s.total_duration_ms += m.duration_ms;
    level_sum += m.mean_abs_amplitude;
  }
  // Each chunk counts equally here, whatever its number of samples.
  s.mean_amplitude = level_sum / static_cast<float>(s.chunk_count);
  // Relies on arrival order, comparing just the first and last record. A single chunk, or a last
  // one not later than the first, leaves span and rate at 0; 50 chunks over 5 s give 10 per
  // second.
  if (batch.back().captured_at > batch.front().captured_at) s.span = batch.back().captured_at - batch.front().captured_at;
  const double seconds = std::chrono::duration<double>(s.span).count();
  if (seconds > 0) s.chunks_per_second = static_cast<double>(s.chunk_count) / seconds;
  return s;
}

struct AudioBatchProcessor::Impl {
  std::chrono::milliseconds flush_interval;
  Sender<ChunkMetrics> sender;
  mutable std::mutex mu;
  std::deque<BatchStats> results;  // guarded by mu
  std::thread thread;
  std::mutex stop_mu;  // serialises stop() against the destructor

  void flush(std::vector<ChunkMetrics>& batch) {
    // The exchange leaves `batch` empty, ready to be refilled after the reserve. Summarising
    // happens before `mu` is taken, so readers wait only for the push.
    auto stats = compute_batch_metrics(std::exchange(batch, {}));
    batch.reserve(kBatchSize);
    std::lock_guard lk(mu);
    results.push_back(stats);
    while (results.size() > kMaxResults) results.pop_front();
  }

  void run(Receiver<ChunkMetrics> rx) {
    pthread_setname_np(pthread_self(), "corvane-batch");
    std::vector<ChunkMetrics> batch;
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
        // Going straight back to waiting means steady records hold off the quiet flush: at one per
        // second, a batch is summarised after 50 records, not after 5 s.
        continue;
      }
      // An empty receive means either a timeout or the end of the channel; only the end may leave
      // the loop.
      if (rx.finished()) break;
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
  auto [tx, rx] = make_channel<ChunkMetrics>();
  impl_->sender = std::move(tx);
  // The thread uses a raw pointer to Impl, which stays valid because the destructor joins before
  // `impl_` is released.
  impl_->thread = std::thread([impl = impl_.get(), rx = std::move(rx)]() mutable { impl->run(std::move(rx)); });
}

AudioBatchProcessor::~AudioBatchProcessor() { stop(); }

void AudioBatchProcessor::stop() {
  std::lock_guard lk(impl_->stop_mu);
  // Must come before the join, which would otherwise wait on a worker still expecting records. A
  // second `stop` finds nothing left to join.
  impl_->sender.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Called by the pipeline thread only, like stop(): the sender is not shared.
void AudioBatchProcessor::submit(ChunkMetrics metrics) { impl_->sender.send(metrics); }

std::vector<BatchStats> AudioBatchProcessor::results() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->results.begin(), impl_->results.end()};
}

}  // namespace corvane::audio::transcription
