// The pipeline's construction, its loop and the speech segment dispatch.
#include <algorithm>
#include <cmath>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/pipeline_internal.hpp"
#include "audio/capture/queue_gauge.hpp"
#include "audio/capture/resample.hpp"
#include "audio/capture/vad/config.hpp"
#include "audio/capture/vad/continuous.hpp"
#include "core/log.hpp"
#include "core/process_clock.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::pipeline";
// At kChannelRate one such frame is 0.120 * 16000 = 1920 samples per track.
constexpr std::uint32_t kJoinerFrameMs = 120;
// Frames of both tracks handed from the mixer ring to the joiner at a time:
// with less than a frame left over, well inside what the joiner holds.
constexpr std::size_t kJoinerFeedFrames = 3;
constexpr std::uint32_t kChannelRate = 16000;
// Upper bound on an idle wait. When no chunk arrives, run() still wakes after this time to refresh
// the input gauge and the stage report.
constexpr auto kReceiveWait = std::chrono::milliseconds(50);
// The comparison in fill_silent_windows is "at or above", so a window at exactly this level counts
// as sound and keeps its samples.
constexpr double kSilentRms = 0.005;
constexpr std::uint32_t kGoldenRatio32 = 0x9E3779B1u;
// Continuous fallback of the live pipeline.
constexpr float kFallbackSpeechThreshold = 0.5f;
constexpr float kFallbackSilenceThreshold = 0.35f;
constexpr std::uint64_t kFallbackMinSpeechMs = 250;

using Clock = std::chrono::steady_clock;

std::string_view buffer_pair(devices::ConnectionType k) {
  switch (k) {
    case devices::ConnectionType::Wired: return "(20ms, 50ms)";
    case devices::ConnectionType::Bluetooth: return "(80ms, 200ms)";
    case devices::ConnectionType::Unknown: break;
  }
  return "(80ms, 180ms)";
}

// Sums in double so that long spans of small squares keep their precision. An empty span answers
// 0.0 instead of dividing by zero.
double rms(std::span<const float> v) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// The device lines of the pipeline's set-up; answers the pipeline's rate.
std::uint32_t log_devices(const PipelineStart& start) {
  CV_INFO(kTarget, " AudioPipeline initializing with device characteristics:");
  CV_INFO(kTarget, " Mic: '{}' ({}) - Buffer: {}", pseudonymize_device_name(start.mic.display_name),
          devices::to_string(start.mic.kind), buffer_pair(start.mic.kind));
  CV_INFO(kTarget, " System: '{}' ({}) - Buffer: {}", pseudonymize_device_name(start.system.display_name),
          devices::to_string(start.system.kind), buffer_pair(start.system.kind));
  // Answering the rate lets the constructor make this call inside the mixer's initialiser, so the
  // device lines are logged before the mixer is built.
  return start.sample_rate;
}

PipelineChunk make_chunk(std::vector<float> samples, std::optional<std::string> label, double timestamp,
                         std::uint64_t id, std::uint32_t rate, TrackKind source) {
  PipelineChunk c;
  c.samples = std::move(samples);
  c.label = std::move(label);
  c.timestamp = timestamp;
  c.chunk_id = id;
  c.sample_rate = rate;
  c.source = source;
  return c;
}

// Adds the time since `mark` to `stage` and moves the mark.
void lap(std::chrono::nanoseconds& stage, Clock::time_point& mark) {
  // A single clock reading both closes one stage and opens the next, so no time falls between
  // them: with the mark at 10 ms and now at 14 ms, the stage gains 4 ms and the mark becomes 14
  // ms.
  const auto now = Clock::now();
  stage += now - mark;
  mark = now;
}

}  // namespace

devices::RecordingNotice live_transcription_off_notice(std::string detail) {
  devices::RecordingNotice n;
  n.code = "live_transcription_off";
  n.severity = devices::NoticeSeverity::Warn;
  n.track = devices::NoticeTrack::None;
  n.reason = "The speech detector could not start. Recording continues.";
  n.detail = std::move(detail);
  return n;
}

// A smoothed detector that cannot start is only logged. The caller sees an error solely when the
// continuous detector fails too, and then it is the continuous detector's error.
Result<std::unique_ptr<vad::SpeechDetector>> create_vad_processor(std::uint32_t sample_rate, bool use_smoothed,
                                                                  const vad::SmoothedVadConfig& config,
                                                                  std::uint32_t redemption_ms) {
  if (use_smoothed) {
    auto smoothed = vad::SmoothedVadProcessor::create(sample_rate, redemption_ms, config);
    if (smoothed) {
      CV_INFO(kTarget, " Using SmoothedVAD (two-layer) processor for improved accuracy");
      return std::unique_ptr<vad::SpeechDetector>(std::move(*smoothed));
    }
    CV_ERROR(kTarget, "Failed to create SmoothedVAD processor: {}, falling back to ContinuousVAD",
             smoothed.error().message);
  }
  auto continuous = vad::ContinuousVadProcessor::create(sample_rate, redemption_ms, kFallbackSpeechThreshold,
                                                        kFallbackSilenceThreshold, kFallbackMinSpeechMs);
  if (continuous) {
    CV_INFO(kTarget, " Using ContinuousVAD processor");
    return std::unique_ptr<vad::SpeechDetector>(std::move(*continuous));
  }
  CV_ERROR(kTarget, " Failed to create VAD processor: {}", continuous.error().message);
  return continuous.error();
}

// Rewrites quiet stretches in place with very faint noise, judging 30 ms at a time: at 16000 Hz a
// window is 480 samples, so 1000 samples are judged as 480, 480 and 40. The short last window is
// measured over its own length. Windows at or above kSilentRms are left untouched.
void fill_silent_windows(std::vector<float>& x, std::uint32_t sample_rate) {
  const auto window = static_cast<std::size_t>(std::floor(sample_rate * 0.03));
  // Rates below 34 Hz round down to a window of 0 samples, and the loop below would then never
  // advance.
  if (window == 0) return;
  for (std::size_t at = 0; at < x.size(); at += window) {
    const std::size_t n = std::min(window, x.size() - at);
    if (rms({x.data() + at, n}) >= kSilentRms) continue;
    for (std::size_t k = at; k < at + n; ++k) {
      // The noise depends on the sample's index alone, so the same input gives the same output on
      // each run and no generator state is kept. The unsigned product wraps modulo 2^32 by design,
      // and the shifts then mix high and low bits. The result is scaled to about -0.001 to 0.001,
      // well under kSilentRms; index 0 hashes to 0 and becomes -0.001.
      std::uint32_t h = static_cast<std::uint32_t>(k) * kGoldenRatio32;
      h ^= h >> 16;
      h ^= h << 5;
      h ^= h >> 13;
      x[k] = static_cast<float>(h) / 4294967296.0f * 0.002f - 0.001f;
    }
  }
}

// A detector or canceller that cannot be made does not fail the construction. Each failure is
// logged and leaves its pointer empty, and the later stages test those pointers, so the recording
// outputs keep working with whatever could be built.
AudioPipeline::AudioPipeline(Receiver<PipelineChunk> input, std::shared_ptr<FlushSignal> flush_done,
                             const PipelineStart& start, const PipelineFactories& factories)
    : input_(std::move(input)),
      flush_done_(std::move(flush_done)),
      out_(start.outputs),
      mixer_(log_devices(start), start.mixer_sample_clock),
      sample_rate_(start.sample_rate),
      sample_clock_(start.mixer_sample_clock) {
  const vad::LiveVadSettings settings = vad::read_live_vad_settings();
  // An empty factory is turned into an ordinary error, because calling an empty std::function
  // would throw. The echo canceller is treated differently below: without a factory it falls back
  // to the AEC3 processor.
  auto made = factories.vad ? factories.vad(sample_rate_, settings.use_smoothed, settings.smoothed, settings.redemption_ms)
                            : Result<std::unique_ptr<vad::SpeechDetector>>(Error::unavailable("no VAD factory"));
  if (made) {
    vad_ = std::move(*made);
  } else {
    CV_ERROR(kTarget, "Live transcription is off for this recording: {}", made.error().message);
    live_off_reason_ = "VAD processor creation failed: " + made.error().message;
  }
  CV_INFO(kTarget, "[MIXER] clock={}", sample_clock_ ? "sample" : "legacy");

  const auto& speaker = start.speaker_config;
  if (speaker && speaker->enabled && speaker->detection_method != "channel")
    CV_WARN(kTarget,
            "Speaker ID detection_method '{}' is deprecated — using channel mode. Update config or delete "
            "speaker_identification.json to silence this warning.",
            speaker->detection_method);
  // This records that channel mode was asked for and the single detector exists, not that the
  // channel detectors work. It stays true when they fail to start below, and drain_windows uses
  // exactly that combination to mark both channels as degraded and fall back to the single
  // detector.
  channel_mode_ = speaker && speaker->enabled && made.ok();
  if (!channel_mode_) {
    CV_INFO(kTarget, "[RMS_MODE] Using RMS-based speaker detection (legacy)");
    return;
  }
  CV_INFO(kTarget, "[CHANNEL_MODE] Initializing dual-channel VAD + AEC3");
  auto channel = factories.channel_vad
                     ? factories.channel_vad(kChannelRate, settings.redemption_ms, settings.smoothed)
                     : Result<std::unique_ptr<vad::ChannelVadProcessor>>(Error::unavailable("no channel VAD factory"));
  if (channel)
    channel_vad_ = std::move(*channel);
  else
    CV_ERROR(kTarget,
             "[CHANNEL_MODE] Failed to create ChannelVadProcessor: {} — channel-mode speaker identification disabled. "
             "All transcription segments will be tagged as microphone. Check Silero VAD model installation and ORT "
             "runtime.",
             channel.error().message);
  auto canceller = factories.echo_canceller
                       ? factories.echo_canceller(kChannelRate)
                       : [] {
                           auto p = aec::AecProcessor::create(kChannelRate);
                           if (!p) return Result<std::unique_ptr<aec::EchoCanceller>>(p.error());
                           return Result<std::unique_ptr<aec::EchoCanceller>>(std::move(*p));
                         }();
  // The canceller is optional. Without it drain_joiner hands the microphone frames on unchanged
  // and records nothing for the echo gate.
  if (canceller)
    aec_ = std::move(*canceller);
  else
    CV_WARN(kTarget, "[CHANNEL_MODE] Failed to create AEC3 processor: {}, continuing without AEC",
            canceller.error().message);
  // Leaving here keeps the rule that a channel detector implies a joiner. drain_joiner_and_ring
  // and drain_joiner use joiner_ without testing it and are reached from handle_chunk only when
  // channel_vad_ is set.
  if (!channel_vad_) {
    CV_WARN(kTarget,
            "[CHANNEL_MODE] Channel-mode speaker ID disabled (VAD init failed) — all segments will be tagged as "
            "microphone");
    return;
  }
  joiner_ = std::make_unique<aec::AecJoiner>(kJoinerFrameMs, kChannelRate);
  CV_INFO(kTarget, "[CHANNEL_MODE] Dual-channel VAD + AEC3 initialized successfully");
}

// The loop ends only when the input is finished. A flush marker does not end it, so chunks may
// still follow one. Chunks and flushes are handled one after the other on the calling thread.
Status AudioPipeline::run() {
  CV_INFO(kTarget, "VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  auto& gauge = queue_gauges().pipe_in;
  auto mark = Clock::now();
  timings_ = PipelineStageTimings(mark);
  flushed_ = false;
  for (;;) {
    lap(timings_.other, mark);
    auto message = input_.recv_for(kReceiveWait);
    lap(timings_.wait, mark);
    timings_.maybe_report(mark);
    // Every pass, time-outs included: a gauge that stops moving means a stuck loop.
    gauge.observe(input_.depth(), process_clock_ms());
    if (!message) {
      // A time-out and a closed channel both arrive as an empty message; finished() tells them
      // apart.
      if (!input_.finished()) continue;
      CV_INFO(kTarget, "Audio pipeline: sender closed after processing {} chunks", processed_chunks_);
      timings_.report_now();
      // handle_chunk clears flushed_, so marker then close flushes once, while marker, chunk,
      // close flushes twice. If no marker came at all, this is the only flush.
      if (!flushed_) flush_on_stop();
      batches_.stop();  // every chunk's record summarised
      CV_INFO(kTarget, "VAD-driven audio pipeline ended");
      return ok_status();
    }
    if (message->is_marker()) {
      // Marker ids count down from kFlushMarkerId, so an id two below it is logged as signal #2.
      CV_INFO(kTarget, " Received FLUSH signal #{} - flushing VAD processor",
              PipelineChunk::kFlushMarkerId - message->chunk_id);
      // The signal is raised last, so whoever waits on it resumes only after flush_on_stop has
      // returned and the totals are logged.
      flush_on_stop();
      flushed_ = true;
      log_accounting();
      flush_done_->raise();
      mark = Clock::now();
      continue;
    }
    handle_chunk(std::move(*message));
    // handle_chunk charges its own time to the stages with a mark of its own. Without a fresh mark
    // here, the next lap would count that time a second time under "other".
    mark = Clock::now();
  }
}

void AudioPipeline::log_accounting() const {
  const auto& c = counters_;
  CV_INFO(kTarget,
          "channel-vad accounting: candidates={} echo_dropped={} too_short={} sent={} send_failed={} zero_clamps={} "
          "end_clamps={} dropped_mic_samples={} dropped_system_samples={}",
          c.candidates, c.echo_dropped, c.too_short, c.sent, c.send_failed, c.zero_clamps, c.end_clamps,
          mixer_.dropped(TrackKind::Microphone), mixer_.dropped(TrackKind::System));
}

// Takes one chunk through the whole pipeline: measure it, bring it to the pipeline's rate, give it
// to the mixer (and on the legacy clock to the joiner), then drain whatever became ready. The
// metrics describe the chunk as it arrived, before resampling, so a chunk lost to a failed
// conversion is still counted.
void AudioPipeline::handle_chunk(PipelineChunk c) {
  auto& gauge = queue_gauges().pipe_in;
  auto mark = Clock::now();
  flushed_ = false;
  gauge.producer_mask.fetch_or(source_bit(c.source));
  gauge.add_chunk(c.samples.size(), c.sample_rate);
  ++processed_chunks_;
  ++timings_.chunks;
  {
    ChunkMetric m;
    m.captured_at = mark;
    m.chunk_id = c.chunk_id;
    m.samples = c.samples.size();
    // 320 samples at 16000 Hz give 20 ms. A rate of 0 gives 0 instead of a division by zero; such
    // a chunk also skips the resampling below.
    m.duration_ms = c.sample_rate ? static_cast<double>(c.samples.size()) / c.sample_rate * 1000.0 : 0.0;
    double sum = 0.0;
    for (float x : c.samples) sum += std::fabs(x);
    // NaN marks a chunk without samples, which keeps it apart from a silent chunk, whose mean is
    // 0.
    m.mean_abs = c.samples.empty() ? std::nanf("") : static_cast<float>(sum / static_cast<double>(c.samples.size()));
    batches_.submit(m);
  }
  // Every path below works at the pipeline's rate: a chunk at any other rate
  // is resampled here rather than dropped or mixed at the wrong speed.
  if (c.sample_rate != sample_rate_ && c.sample_rate != 0) {
    // Only the last differing rate is remembered: a steady 48000 Hz input warns once, and a later
    // change to 44100 Hz warns again.
    if (warned_rate_ != c.sample_rate) {
      warned_rate_ = c.sample_rate;
      CV_WARN(kTarget, "Audio pipeline received a {}Hz {} chunk; resampling to {}Hz", c.sample_rate,
              track_display(c.source), sample_rate_);
    }
    auto converted = resample_audio(c.samples, c.sample_rate, sample_rate_);
    if (!converted) {
      // Never passed on at the wrong rate: the chunk is lost, and said so.
      CV_WARN(kTarget, "Audio pipeline could not resample a {}Hz {} chunk ({}): {} samples lost", c.sample_rate,
              track_display(c.source), converted.error().message, c.samples.size());
      return;
    }
    c.samples = std::move(*converted);
    c.sample_rate = sample_rate_;
  }
  lap(timings_.other, mark);

  // The per-track savers get their audio from the mixer's windows
  // (drain_windows), padded to the meeting's timeline like the mix.
  const double arrived = c.handed_over > 0.0 ? c.handed_over
                                             : std::chrono::duration<double>(mark.time_since_epoch()).count();
  mixer_.push_samples(c.source, c.samples, c.timestamp, arrived);
  lap(timings_.mix, mark);
  // On the sample clock the joiner is fed from the mixer's ring in drain_joiner_and_ring; pushing
  // here as well would give it the same audio twice.
  if (joiner_ && !sample_clock_) {
    if (c.source == TrackKind::Microphone)
      joiner_->push_mic(c.samples, c.timestamp);
    else
      joiner_->push_speaker(c.samples, c.timestamp);
    joiner_->trim_overflow();
  }
  lap(timings_.aec, mark);
  // This runs before drain_windows, while the new audio may still be pending in the mixer.
  // drain_joiner therefore asks projection_clocks to include the backlog.
  if (channel_vad_) drain_joiner_and_ring(c.timestamp);
  drain_windows(c.timestamp);
}

void AudioPipeline::drain_joiner_and_ring(double timestamp) {
  if (!sample_clock_) {
    drain_joiner(timestamp);
    return;
  }
  // The ring places each stall and drift on the meeting's timeline once; the
  // canceller and the channel detectors take both tracks as they lie there,
  // a few frames at a time (after a stall the ring hands out seconds at once,
  // more than the joiner holds).
  for (;;) {
    // Both buffers are reused between passes and must start empty, so that the joiner gets just
    // the samples of this take.
    aligned_mic_.clear();
    aligned_sys_.clear();
    if (mixer_.take_aligned(aligned_mic_, aligned_sys_, kJoinerFeedFrames * joiner_->target()) == 0) return;
    joiner_->push_mic(aligned_mic_);
    joiner_->push_speaker(aligned_sys_);
    // Draining after each take makes room in the joiner before the next one.
    drain_joiner(timestamp);
  }
}

// Gives the positions, in seconds, of the mixed timeline and of each detector's input;
// send_speech_segment uses their difference to move segment times onto the mixed timeline. With
// 160000 samples sent and 1600 pending at 16000 Hz, the mixed clock is 10.1 s. If the ring is 800
// samples ahead, both channel clocks read 10.15 s, and segments move 0.05 s earlier.
ProjectionClocks AudioPipeline::projection_clocks(bool include_backlog) const {
  ProjectionClocks p;
  const std::uint64_t backlog =
      include_backlog ? std::max(mixer_.pending(TrackKind::Microphone), mixer_.pending(TrackKind::System)) : 0;
  p.mixed = sample_rate_ ? static_cast<double>(backlog + mixed_samples_sent_) / sample_rate_ : 0.0;
  if (sample_clock_) {
    // The channel detectors read the ring's timeline (drain_joiner_and_ring),
    // ahead of it only by what the ring took back after handing it out.
    const double rate = std::max<std::uint32_t>(1, sample_rate_);
    p.mic = p.system = p.mixed + static_cast<double>(mixer_.aligned_ahead()) / rate;
  } else if (channel_vad_) {
    p.mic = static_cast<double>(channel_vad_->mic().input_samples_seen()) / kChannelRate;
    p.system = static_cast<double>(channel_vad_->system().input_samples_seen()) / kChannelRate;
  }
  return p;
}

// The frame is taken by value because the trimming below must affect the saved track only;
// drain_joiner still passes its whole frame to the echo gate and the detectors.
void AudioPipeline::send_post_aec(std::vector<float> clean, double timestamp) {
  if (sample_clock_) {
    // What runs the canceller's stream ahead of the timeline stays out of
    // the saved track, so the track stays on the meeting's timeline.
    const std::uint64_t skip = std::min<std::uint64_t>(mixer_.aligned_ahead() - post_aec_skipped_, clean.size());
    // If the ring is 300 samples ahead and 100 were skipped earlier, 200 samples go from the front
    // of this frame. An excess longer than the frame removes all of it and the rest comes off
    // later frames. The subtraction is unsigned, so it relies on aligned_ahead() not falling below
    // post_aec_skipped_.
    clean.erase(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(skip));
    post_aec_skipped_ += skip;
  }
  if (!out_.mic_post_aec.valid() || clean.empty()) return;
  if (!out_.mic_post_aec.send(
          make_chunk(std::move(clean), std::nullopt, timestamp, next_chunk_id_, kChannelRate, TrackKind::Microphone)))
    CV_ERROR(kTarget, "Mic post-AEC recording sender failed (recording continues): {}", "receiver dropped");
}

void AudioPipeline::drain_joiner(double timestamp) {
  auto mark = Clock::now();
  while (joiner_->ready()) {
    auto pair = joiner_->pop(Clock::now());
    if (!pair) continue;
    CV_DEBUG(kTarget, "[JOINER_POP] mic_rms={:.6f} spk_rms={:.6f} mic_len={} spk_len={}", rms(pair->mic), rms(pair->spk),
             pair->mic.size(), pair->spk.size());
    std::vector<float> clean = aec_ ? aec_->process(pair->mic, pair->spk) : pair->mic;
    lap(timings_.aec, mark);
    // On the sample clock a pair marked MicFilled is left out of the saved track, yet it still
    // goes through the canceller and the detectors, so their streams have no hole.
    if (!(sample_clock_ && pair->fill == aec::JoinFill::MicFilled)) send_post_aec(clean, timestamp);
    lap(timings_.save, mark);
    // The echo gate weighs what the canceller took from the microphone.
    if (aec_) echo_gate_.canceller.record(pair->mic, clean, pair->spk);
    // The clocks are read before process() runs, so on the legacy clock they do not include
    // samples this frame adds to the detectors' counts.
    const ProjectionClocks clocks = projection_clocks(true);
    auto batch = channel_vad_->process(clean, pair->spk);
    lap(timings_.vad, mark);
    // A detector error costs only this frame's segments; the loop goes on with the next pair.
    if (!batch) {
      CV_WARN(kTarget, "[CHANNEL_MODE] ChannelVAD error: {}", batch.error().message);
    } else {
      send_speech_segment(std::move(*batch), channel_vad_->system().open_speech_start_ms(), clocks,
                          "channel VAD segment", false);
    }
    lap(timings_.tx, mark);
  }
}

void AudioPipeline::drain_windows(double timestamp) {
  auto mark = Clock::now();
  while (mixer_.window_ready()) {
    auto window = mixer_.take_window();
    if (!window) continue;
    auto mixed = mix_window(window->first, window->second);
    lap(timings_.mix, mark);
    if (!channel_vad_) {
      if (channel_mode_) {
        // A channel already marked degraded keeps its earlier cause. The cause is stored before
        // the flag, so a reader that sees the flag set can already find the reason.
        if (!mic_channel_degraded.load()) {
          mic_degraded_vad_unavailable = true;
          mic_channel_degraded = true;
        }
        if (!system_channel_degraded.load()) {
          system_degraded_vad_unavailable = true;
          system_channel_degraded = true;
        }
      }
      if (vad_) {
        auto segments = vad_->process_audio(mixed);
        lap(timings_.vad, mark);
        if (!segments)
          CV_WARN(kTarget, " VAD error: {}", segments.error().message);
        else
          send_single_vad_segments(std::move(*segments), false);
      }
      lap(timings_.tx, mark);
    }
    send_mixed_recording_chunk(mixed, timestamp);
    // The tracks are moved out here, so this has to stay after mix_window, which still needs both.
    send_track_windows(std::move(window->first), std::move(window->second), timestamp);
    lap(timings_.save, mark);
    stage_mixed(mixed, timestamp);
    lap(timings_.diar, mark);
  }
}

// These chunks carry next_chunk_id_ without advancing it; only a successful transcription send
// does that, which keeps the segment ids consecutive. The samples are moved only once the sender
// and size tests have passed.
void AudioPipeline::send_track_windows(std::vector<float> mic, std::vector<float> system, double timestamp) {
  if (out_.mic.valid() && !mic.empty() &&
      !out_.mic.send(make_chunk(std::move(mic), std::nullopt, timestamp, next_chunk_id_, sample_rate_,
                                TrackKind::Microphone)))
    CV_WARN(kTarget, "Mic channel recording sender failed (receiver dropped)");
  if (out_.system.valid() && !system.empty() &&
      !out_.system.send(
          make_chunk(std::move(system), std::nullopt, timestamp, next_chunk_id_, sample_rate_, TrackKind::System)))
    CV_WARN(kTarget, "System channel recording sender failed (receiver dropped)");
}

// The detector hears the mixed audio itself, so a segment's start is already on the mixed timeline
// and is only converted from milliseconds to seconds, with no projection.
void AudioPipeline::send_single_vad_segments(std::vector<vad::SpeechSegment> segments, bool final) {
  counters_.candidates += segments.size();
  for (auto& seg : segments) {
    const double duration_ms = seg.end_ms - seg.start_ms;
    if (seg.samples.size() < kMinSegmentSamples) {
      ++counters_.too_short;
      if (final)
        CV_INFO(kTarget, " Skipping short final segment: {:.1f}ms ({} samples < {})", duration_ms, seg.samples.size(),
                kMinSegmentSamples);
      continue;
    }
    if (final)
      CV_INFO(kTarget, " Sending final VAD segment to Whisper: {:.1f}ms duration, {} samples", duration_ms,
              seg.samples.size());
    fill_silent_windows(seg.samples, kChannelRate);
    if (out_.transcription.send(make_chunk(std::move(seg.samples), channel_label_for_source(TrackKind::Microphone),
                                           seg.start_ms / 1000.0, next_chunk_id_, kChannelRate,
                                           TrackKind::Microphone))) {
      ++counters_.sent;
      // The id advances only after a successful send, so a failed one leaves no gap in the
      // numbering.
      ++next_chunk_id_;
    } else {
      ++counters_.send_failed;
      if (final)
        CV_WARN(kTarget, "Failed to send final VAD segment: {}", "the transcription receiver is gone");
      else
        CV_WARN(kTarget, "Failed to send VAD segment: {}", "the transcription receiver is gone");
    }
  }
}

void AudioPipeline::send_speech_segment(std::vector<vad::ChannelSegment> batch,
                                        std::optional<double> open_system_start_ms, const ProjectionClocks& clocks,
                                        std::string_view context, bool log_at_info) {
  counters_.candidates += batch.size();
  // The gate removes echoes from the batch before any other work. Candidates were counted first,
  // so echo_dropped is a part of that total.
  counters_.echo_dropped += echo_gate_filter_segments(echo_gate_, batch, open_system_start_ms);
  struct Item {
    std::vector<float> samples;
    std::size_t index;
    double start;
    double duration_ms;
    TrackKind source;
    std::optional<std::string> label;
  };
  std::vector<Item> items;
  items.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& seg = batch[i].segment;
    const TrackKind source = batch[i].source;
    if (seg.samples.size() < kMinSegmentSamples) {
      ++counters_.too_short;
      continue;
    }
    auto label = channel_label_for_source(source);
    fill_silent_windows(seg.samples, kChannelRate);
    const double channel_clock = source == TrackKind::Microphone ? clocks.mic : clocks.system;
    const ProjectedStart p = project_segment_start(seg.start_ms, seg.samples.size(), clocks.mixed, channel_clock);
    const double start = p.start;
    const double duration = static_cast<double>(seg.samples.size()) / kChannelRate;
    // Each flag adds 0 or 1. One segment can set both, so the total counts clamps, not segments.
    counters_.zero_clamps += p.zero_clamped;
    counters_.end_clamps += p.end_clamped;
    if (p.zero_clamped || p.end_clamped) {
      const std::uint64_t total = counters_.zero_clamps + counters_.end_clamps;
      // Totals 1 to 5 are logged and after that only multiples of 100, so constant clamping does
      // not flood the log.
      if (total < 6 || total % 100 == 0)
        CV_WARN(kTarget,
                "channel projection clamp: context={} device={} start={:.3f}s duration={:.3f}s zero_clamps={} "
                "end_clamps={}",
                context, track_display(source), start, duration, counters_.zero_clamps, counters_.end_clamps);
    }
    items.push_back({std::move(seg.samples), i, start, seg.end_ms - seg.start_ms, source, std::move(label)});
  }
  // Ids are handed out in the loop below, so sorting first makes them rise with start time within
  // a batch, across both tracks. The stable sort keeps batch order for equal starts, such as two
  // segments clamped to 0.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.start < b.start; });
  for (auto& item : items) {
    if (log_at_info)
      CV_INFO(kTarget, " Sending {}: {:.1f}ms, {}", context, item.duration_ms, track_display(item.source));
    else
      CV_DEBUG(kTarget, "[CHANNEL] VAD segment: {:.1f}ms, {} samples, source: {}", item.duration_ms, item.samples.size(),
               track_display(item.source));
    if (out_.transcription.send(make_chunk(std::move(item.samples), std::move(item.label), item.start, next_chunk_id_,
                                           kChannelRate, item.source))) {
      ++counters_.sent;
      ++next_chunk_id_;
    } else {
      ++counters_.send_failed;
      CV_WARN(kTarget, "Failed to send {}: {}", context, "the transcription receiver is gone");
    }
  }
}

// Shifts a segment by the gap between the two clocks, then keeps it within the mixed timeline. A
// start of 4000 ms with clocks of 10.0 s mixed and 10.5 s channel becomes 3.5 s. With both clocks
// at 10.0 s, one second of audio starting at 9800 ms would end at 10.8 s, so it is moved back to
// 9.0 s and flagged.
ProjectedStart project_segment_start(double start_ms, std::size_t samples, double mixed_clock, double channel_clock) {
  ProjectedStart p;
  p.start = start_ms / 1000.0 + (mixed_clock - channel_clock);
  if (std::signbit(p.start)) {
    p.start = 0.0;
    p.zero_clamped = true;
  }
  const double duration = static_cast<double>(samples) / kChannelRate;
  if (duration > 0 && p.start + duration > mixed_clock) {
    // A segment longer than the mixed clock starts at 0 and still reaches past it: one second of
    // audio at a clock of 0.5 s gives start 0.0, not -0.5.
    p.start = std::max(mixed_clock - duration, 0.0);
    p.end_clamped = true;
  }
  return p;
}

void AudioPipeline::send_mixed_recording_chunk(const std::vector<float>& mixed, double timestamp) {
  // An unsigned sum smaller than its old value has wrapped; the counter then stays at its maximum.
  // It grows even when nobody receives the mixed audio, because projection_clocks takes the
  // timeline's position from it.
  mixed_samples_sent_ = mixed_samples_sent_ + mixed.size() < mixed_samples_sent_ ? UINT64_MAX
                                                                                  : mixed_samples_sent_ + mixed.size();
  if (!out_.mixed.valid()) return;
  if (!out_.mixed.send(make_chunk(mixed, std::nullopt, timestamp, next_chunk_id_, sample_rate_, TrackKind::Microphone)))
    CV_WARN(kTarget, "Mixed recording sender failed (recording continues): {}", "receiver dropped");
}

void AudioPipeline::stage_mixed(const std::vector<float>& mixed, double timestamp) {
  if (!out_.live_precompute) return;
  // The callback gets its own copy of the window and runs on the pipeline's thread, so its time
  // delays the next window and is charged to the diarization stage.
  out_.live_precompute(make_chunk(mixed, std::nullopt, timestamp, next_chunk_id_, sample_rate_, TrackKind::Microphone));
}

}  // namespace corvane::audio::capture
