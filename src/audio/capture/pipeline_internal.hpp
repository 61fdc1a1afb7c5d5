#pragma once
// Inside the pipeline: the `AudioPipeline` object that the manager builds and
// moves into the "corvane-pipeline" thread, its loop, its stop flush and the
// speech segment dispatch. Included by the pipeline's own sources and tests.
#include <condition_variable>
#include <mutex>

#include "audio/capture/aec/joiner.hpp"
#include "audio/capture/batch_processor.hpp"
#include "audio/capture/echo_gate.hpp"
#include "audio/capture/mixer.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/stage_timings.hpp"

namespace corvane::audio::capture {

// Raised by the loop after each flush; the stop flow waits on it.
class FlushSignal {
 public:
  std::uint64_t count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  void raise() {
    {
      std::lock_guard lk(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // True once the count has passed `seen` within `limit`.
  bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;  // guarded by mu_
};

// Positions in seconds that project a channel segment onto the recording's
// (mixed) timeline: segment start + (mixed - its channel's clock).
struct ProjectionClocks {
  double mixed = 0.0;
  double mic = 0.0;
  double system = 0.0;
};

// A channel segment's start on the recording's timeline, clamped to it:
// not below 0 (zero clamp), and not ending after the mixed clock (end clamp).
struct ProjectedStart {
  double start = 0.0;
  bool zero_clamped = false;
  bool end_clamped = false;
};
ProjectedStart project_segment_start(double start_ms, std::size_t samples, double mixed_clock, double channel_clock);

struct PipelineCounters {
  std::uint64_t candidates = 0, echo_dropped = 0, too_short = 0, sent = 0, send_failed = 0, zero_clamps = 0,
                end_clamps = 0;
};

// Overwrites each 30 ms window whose RMS is below 0.005 with a fixed,
// index-derived dither in [-0.001, 0.001).
void fill_silent_windows(std::vector<float>& samples, std::uint32_t sample_rate);

class AudioPipeline {
 public:
  static constexpr std::size_t kMinSegmentSamples = 800;  // 50 ms at 16 kHz

  AudioPipeline(Receiver<PipelineChunk> input, std::shared_ptr<FlushSignal> flush_done, const PipelineStart& start,
                const PipelineFactories& factories);

  // The loop; ends when the input channel closes.
  [[nodiscard]] Status run();
  void flush_on_stop();

  const std::optional<std::string>& live_off_reason() const { return live_off_reason_; }
  bool channel_mode() const { return channel_mode_; }
  bool has_channel_vad() const { return channel_vad_ != nullptr; }
  bool has_single_vad() const { return vad_ != nullptr; }
  bool has_echo_canceller() const { return aec_ != nullptr; }
  bool has_joiner() const { return joiner_ != nullptr; }
  const PipelineCounters& counters() const { return counters_; }
  // The batch summaries of the chunks so far (all of them once run() returned).
  std::vector<BatchMetrics> batch_metrics() const { return batches_.results(); }

 private:
  void handle_chunk(PipelineChunk chunk);
  // Channel mode: runs the joiner's pairs through the canceller and the
  // channel detectors; on the sample clock it first hands the joiner what
  // the mixer ring holds of both tracks that it has not had yet.
  void drain_joiner_and_ring(double timestamp);
  void drain_joiner(double timestamp);
  void drain_windows(double timestamp);
  ProjectionClocks projection_clocks(bool include_backlog) const;
  // `open_system_start_ms`: where the system speech still going on began.
  void send_speech_segment(std::vector<vad::ChannelSegment> batch, std::optional<double> open_system_start_ms,
                           const ProjectionClocks& clocks,
                           std::string_view context, bool log_at_info);
  void send_single_vad_segments(std::vector<vad::SpeechSegment> segments, bool final);
  void send_mixed_recording_chunk(const std::vector<float>& mixed, double timestamp);
  // Each track's part of a mixer window to its own saver: the track padded
  // to the meeting's timeline exactly as the mix is.
  void send_track_windows(std::vector<float> mic, std::vector<float> system, double timestamp);
  void stage_mixed(const std::vector<float>& mixed, double timestamp);
  void send_post_aec(std::vector<float> clean, double timestamp);
  void log_accounting() const;

  Receiver<PipelineChunk> input_;
  std::shared_ptr<FlushSignal> flush_done_;
  PipelineOutputs out_;
  MixerRing mixer_;
  EchoGateHistory echo_gate_;
  std::unique_ptr<vad::ChannelVadProcessor> channel_vad_;
  std::unique_ptr<vad::SpeechDetector> vad_;
  std::unique_ptr<aec::EchoCanceller> aec_;
  std::unique_ptr<aec::AecJoiner> joiner_;
  std::optional<std::string> live_off_reason_;
  PipelineCounters counters_;
  PipelineStageTimings timings_;
  AudioBatchProcessor batches_;  // one metrics record per input chunk
  std::uint64_t next_chunk_id_ = 0;
  std::uint64_t processed_chunks_ = 0;
  std::uint64_t mixed_samples_sent_ = 0;
  std::uint32_t sample_rate_;
  bool channel_mode_ = false;
  bool sample_clock_ = true;
  bool flushed_ = false;
  std::uint32_t warned_rate_ = 0;  // the last unexpected rate logged
  std::vector<float> aligned_mic_, aligned_sys_;  // reused by drain_joiner_and_ring
  std::uint64_t post_aec_skipped_ = 0;  // of the mixer's aligned_ahead()
};

}  // namespace corvane::audio::capture
