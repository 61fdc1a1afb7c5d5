/*
 * Runs one worker thread per started branch, which pops chunks from the live queue, conditions
 * microphone audio and passes the result to the pipeline hook. live_branch_start builds the
 * filters first and moves them, with the hooks, into the thread, so the loop uses them without a
 * lock. The queue is shared with the returned object, whose stop closes it to end the loop. A
 * future fulfilled as the thread's last step lets stop bound its wait before joining.
 */
#include "audio/capture/live_branch.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "audio/capture/audio_processing.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::live_branch";
constexpr std::uint32_t kRate = 16000;
constexpr auto kPopWait = std::chrono::milliseconds(50);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr std::uint64_t kLevelLogEvery = 200;

struct LiveProcessing {
  bool enhance = false;
  std::unique_ptr<HighPassFilter> high_pass;
  std::unique_ptr<LoudnessNormalizer> normalizer;
  std::uint64_t normalized_chunks = 0;
};

void live_branch_feed(LiveQueue& queue, const LiveBranchHooks& hooks, LiveProcessing& proc, TrackKind kind) {
  std::uint64_t chunk_count = 0;
  for (;;) {
    auto chunk = queue.pop_wait(kPopWait);
    if (!chunk) {
      // The loop ends only when the queue is both closed and empty, so chunks queued before the
      // close are still sent; an empty pop on an open queue is just a quiet spell.
      if (queue.closed() && queue.queued_samples() == 0) return;
      continue;
    }
    std::vector<float> samples = std::move(chunk->samples);
    if (proc.enhance) {
      // The high-pass runs before the normaliser, so that low rumble does not count towards the
      // loudness it measures.
      if (proc.high_pass) samples = proc.high_pass->process(samples);
      if (proc.normalizer) {
        samples = proc.normalizer->process(samples);
        // Logs the first normalised chunk and then each 200th (0, 200, 400). The empty check keeps
        // the mean below from dividing by zero.
        if (proc.normalized_chunks % kLevelLogEvery == 0 && !samples.empty()) {
          double sum = 0.0;
          float peak = 0.0f;
          for (float x : samples) {
            sum += static_cast<double>(x) * x;
            peak = std::max(peak, std::fabs(x));
          }
          CV_DEBUG(kTarget, " After normalization chunk {}: RMS={:.4f}, Peak={:.4f}", proc.normalized_chunks,
                   std::sqrt(sum / static_cast<double>(samples.size())), peak);
        }
        ++proc.normalized_chunks;
      }
    }
    PipelineChunk out;
    // The pipeline takes the capture instant after a chunk's last sample.
    out.timestamp = chunk->capture_time > 0.0 ? chunk->capture_time + static_cast<double>(samples.size()) / kRate : 0.0;
    // The timestamp above needs samples.size(), so the move comes after it. A chunk of 800 samples
    // captured at 12.0 s is stamped 12.05; a capture time of 0 or less gives 0.
    out.samples = std::move(samples);
    out.chunk_id = chunk_count;
    out.sample_rate = kRate;
    out.source = kind;
    out.handed_over = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::size_t n = out.samples.size();
    auto sent = hooks.send_to_pipeline ? hooks.send_to_pipeline(std::move(out))
                                       : Status(Error::unavailable("Audio pipeline not ready"));
    // A pipeline that is not ready costs only this chunk. Other errors are also reported through
    // pipeline_lost, and the loop goes on draining the queue either way.
    if (sent) {
      CV_TRACE(kTarget, "Sent audio chunk {} ({} samples)", chunk_count, n);
    } else if (sent.error().message.find("Audio pipeline not ready") != std::string::npos) {
      CV_DEBUG(kTarget, "Audio pipeline not ready yet, skipping chunk {}", chunk_count);
    } else {
      CV_WARN(kTarget, "Failed to send audio chunk: {}", sent.error().message);
      if (hooks.pipeline_lost) hooks.pipeline_lost(pipeline_send_error_kind(sent.error().message));
    }
    ++chunk_count;
  }
}

class LiveBranchThread final : public LiveBranch {
 public:
  LiveBranchThread(std::shared_ptr<LiveQueue> queue, std::thread thread, std::future<void> done)
      : queue_(std::move(queue)), thread_(std::move(thread)), done_(std::move(done)) {}
  ~LiveBranchThread() override { stop(); }

  // May run twice, since the destructor calls it too: after a join or detach the thread is no
  // longer joinable and the call returns early. The close must come before the wait, as it is what
  // ends the loop.
  void stop() override {
    if (queue_) queue_->close();
    if (!thread_.joinable()) return;
    if (done_.valid() && done_.wait_for(kStopWait) == std::future_status::ready) {
      thread_.join();
    } else {
      CV_WARN(kTarget, "Live thread did not drain within {}; letting it go", "5s");
      // The thread's lambda owns the hooks and filters and shares the queue, so these outlive this
      // object when the thread is let go.
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<LiveQueue> queue_;
  std::thread thread_;
  std::future<void> done_;
};

}  // namespace

AudioError pipeline_send_error_kind(std::string_view text) {
  if (text.find("channel closed") != std::string_view::npos) return AudioError::ChannelClosed;
  if (text.find("full") != std::string_view::npos) return AudioError::BufferOverflow;
  return AudioError::ProcessingFailed;
}

std::unique_ptr<LiveBranch> live_branch_start(std::shared_ptr<LiveQueue> queue, const std::string& device_name,
                                              TrackKind kind, LiveBranchHooks hooks) {
  const std::string pseudonym = pseudonymize_device_name(device_name);
  auto proc = std::make_unique<LiveProcessing>();
  if (kind == TrackKind::System) {
    CV_INFO(kTarget, " System audio '{}' captured raw (no enhancement)", pseudonym);
  } else {
    proc->enhance = true;
    CV_INFO(kTarget, " RNNoise noise suppression DISABLED for microphone '{}' ({})", pseudonym,
            fmt::format("pipeline rate is {} Hz, RNNoise requires 48 kHz", kRate));
    proc->high_pass = std::make_unique<HighPassFilter>(kMicHighPassHz, static_cast<float>(kRate));
    CV_INFO(kTarget, " High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", pseudonym);
    auto normalizer = LoudnessNormalizer::create(1, kRate);
    if (!normalizer) {
      // The branch still runs without a normaliser: the loop tests the pointer and applies just
      // the high-pass.
      CV_WARN(kTarget, " Failed to create normalizer for microphone: {}, normalization disabled",
              normalizer.error().message);
    } else {
      proc->normalizer = std::move(*normalizer);
      CV_INFO(kTarget, " EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", pseudonym);
    }
  }
  std::promise<void> done;
  auto done_future = done.get_future();
  std::thread thread;
  try {
    thread = std::thread([queue, hooks = std::move(hooks), proc = std::move(proc), kind,
                          done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), "corvane-live");
      live_branch_feed(*queue, hooks, *proc, kind);
      done.set_value();
    });
  } catch (const std::system_error& e) {
    CV_WARN(kTarget, "Live thread could not start: {}", e.what());
    // A branch without a thread is still returned, so the caller can stop it as usual; stop then
    // just closes the queue.
    return std::make_unique<LiveBranchThread>(std::move(queue), std::thread(), std::future<void>());
  }
  return std::make_unique<LiveBranchThread>(std::move(queue), std::move(thread), std::move(done_future));
}

LiveBranchStarter live_branch_starter(LiveBranchHooks hooks) {
  return [hooks = std::move(hooks)](std::shared_ptr<LiveQueue> queue, const std::string& device_name, TrackKind kind) {
    // Copies the hooks on each call, so one starter can serve several tracks.
    return live_branch_start(std::move(queue), device_name, kind, hooks);
  };
}

}  // namespace corvane::audio::capture
