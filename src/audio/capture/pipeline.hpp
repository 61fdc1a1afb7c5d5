#pragma once
// A recording's audio pipeline and its manager.
//
// The pipeline receives both capture tracks as 16 kHz mono `PipelineChunk`s
// (from the tracks' live branches, through the input sender the manager
// hands to the recording state) and produces: a copy of each track for the
// per-track savers, the mixed audio of the recording for the mixed saver and
// live diarization staging, the microphone after echo cancellation for its
// saver, speech segments for live transcription, and one metrics record per
// input chunk for its own batch processor (throughput and level statistics).
//
// Two attribution modes. Channel mode (speaker identification on): the
// microphone is echo-cancelled against the system track (on the sample
// clock both are taken from the mixer ring, which places every stall and
// drift on the meeting's timeline once; on the legacy clock the AEC joiner
// lines them up by their capture instants) and each side has its own
// speech detector, so segments are labelled "mic" or "system", after an
// echo gate drops the far end heard again in the microphone. RMS mode: one
// detector on the mixed audio, every segment labelled "mic".
//
// Input chunks carry their capture instant in `timestamp`: seconds, on a
// clock both tracks share, of the instant after the chunk's last sample.
// A chunk at a rate other than 16 kHz is resampled on arrival.
//
// The manager runs the pipeline on its own thread, "corvane-pipeline".
// The stop flow sends a flush marker (`flush`), waits for the flush-done
// signal, and then lets every input sender go; the loop ends when the
// channel closes, flushing again only when audio came after the last flush.
// Nothing here blocks the capture threads: every channel is unbounded, and
// a closed receiver costs one failed send, counted and logged.
// Log target "app_lib::audio::pipeline".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/aec/processor.hpp"
#include "audio/capture/chunk.hpp"
#include "audio/capture/vad/channel.hpp"
#include "audio/capture/vad/smoothed.hpp"
#include "audio/devices/device_types.hpp"
#include "audio/devices/recording_notices.hpp"
#include "config/records.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture {

// Where the pipeline's results go; unset senders are simply not used.
struct PipelineOutputs {
  Sender<PipelineChunk> transcription;  // speech segments, chunk ids consecutive from 0
  Sender<PipelineChunk> mixed;          // the recording's mixed audio
  // Each track on the meeting's timeline: the mixer's windows of that track,
  // padded where the track was absent or behind exactly as the mix is.
  Sender<PipelineChunk> mic;
  Sender<PipelineChunk> system;
  Sender<PipelineChunk> mic_post_aec;   // the microphone after echo cancellation
  // Hands a mixed window to live diarization staging; must not block.
  std::function<void(PipelineChunk)> live_precompute;
};

struct TrackDevice {
  std::string display_name;  // logged as its pseudonym
  devices::ConnectionType kind = devices::ConnectionType::Unknown;
};

struct PipelineStart {
  PipelineOutputs outputs;
  TrackDevice mic;
  TrackDevice system;
  // Chooses channel mode when present and enabled.
  std::optional<config::SpeakerIdentificationConfig> speaker_config;
  bool mixer_sample_clock = true;  // the recording's copy of the feature flag
  std::uint32_t sample_rate = 16000;
};

// (sample rate, use smoothed, smoothing config, redemption ms) -> the single
// detector, or the error text.
using VadFactory = std::function<Result<std::unique_ptr<vad::SpeechDetector>>(
    std::uint32_t, bool, const vad::SmoothedVadConfig&, std::uint32_t)>;
using ChannelVadFactory = std::function<Result<std::unique_ptr<vad::ChannelVadProcessor>>(
    std::uint32_t, std::uint32_t, const vad::SmoothedVadConfig&)>;
using EchoCancellerFactory = std::function<Result<std::unique_ptr<aec::EchoCanceller>>(std::uint32_t)>;

// The smoothed detector when `use_smoothed` (falling back to the continuous
// one with 0.5/0.35/250 ms when it cannot start), else the continuous one.
[[nodiscard]] Result<std::unique_ptr<vad::SpeechDetector>> create_vad_processor(std::uint32_t sample_rate,
                                                                                bool use_smoothed,
                                                                                const vad::SmoothedVadConfig& config,
                                                                                std::uint32_t redemption_ms);

struct PipelineFactories {
  VadFactory vad = create_vad_processor;
  ChannelVadFactory channel_vad = vad::ChannelVadProcessor::create;
  EchoCancellerFactory echo_canceller;  // unset: the AEC3 processor
};

// What the manager needs of the recording state and the reliability metrics.
struct PipelineHooks {
  // Stores the input sender through which the live branches send.
  std::function<void(Sender<PipelineChunk>)> set_pipeline_sender;
  // Receives the "live_transcription_off" notice.
  std::function<void(const devices::RecordingNotice&)> notice_sink;
  // Resets the saver queue gauges (reliability metrics) at the start time.
  std::function<void(std::uint64_t now_ms)> arm_queue_gauges;
};

// The notice given when a recording runs without live transcription.
devices::RecordingNotice live_transcription_off_notice(std::string detail);

class AudioPipelineManager {
 public:
  explicit AudioPipelineManager(PipelineHooks hooks = {}, PipelineFactories factories = {});
  // Lets the input go and waits (bounded) for the thread.
  ~AudioPipelineManager();
  AudioPipelineManager(const AudioPipelineManager&) = delete;
  AudioPipelineManager& operator=(const AudioPipelineManager&) = delete;

  // Builds the pipeline and starts "corvane-pipeline". A second start ends
  // the first pipeline (its input is let go and its thread joined) before
  // the new one replaces it. Fails with "pipeline thread could not start: {}".
  [[nodiscard]] Status start(PipelineStart start);

  // Sends a flush marker and waits up to `limit` for the flush-done signal;
  // true when the pipeline answered.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // The input sender (tests, and the stop flow's flush marker).
  Sender<PipelineChunk> input_sender() const;

  // Lets the manager's input sender go and waits up to `limit` for the
  // thread (it ends once every input sender is gone). The pipeline's
  // outcome, or nothing when it did not end in time (the thread is then
  // left to end by itself).
  std::optional<Status> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Why live transcription is off for the running pipeline, if it is.
  std::optional<std::string> live_off_reason() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture
