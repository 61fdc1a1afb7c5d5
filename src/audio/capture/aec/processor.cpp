/*
 * Removes the speaker echo from microphone audio with WebRTC's AEC3. create builds and configures
 * the module and sizes the buffers to one frame; process cuts its input into such frames, feeds
 * each system frame and then the matching microphone frame to the module, and joins the results.
 * The module adapts from call to call, so one processor belongs to one continuous stream, passed
 * in order.
 */
#include "audio/capture/aec/processor.hpp"

#include <modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

#include "core/log.hpp"

namespace corvane::audio::capture::aec {

namespace {
constexpr const char* kTarget = "app_lib::audio::aec";
}

// The three buffers hold one frame each and are reused, so process need not allocate them per
// frame.
struct AecProcessor::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  std::vector<float> capture, render, output;
  std::uint32_t sample_rate = 0;
  std::uint32_t frame_size = 0;
};

AecProcessor::AecProcessor() : impl_(std::make_unique<Impl>()) {}
AecProcessor::~AecProcessor() = default;

Result<std::unique_ptr<AecProcessor>> AecProcessor::create(std::uint32_t sample_rate) {
  CV_INFO(kTarget, "[AEC] Creating WebRTC AEC3 processor at {}Hz", sample_rate);
  // A rate of 0 has to be refused here, as the log line below divides by it.
  if (sample_rate == 0) return Error::invalid("Failed to create AEC3: sample rate 0");
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessingBuilder().Create());
  if (!apm) return Error::failed("Failed to create AEC3: the audio processing module could not be built");
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  // An analysis-only metric of the module; nothing here reads it.
  config.residual_echo_detector.enabled = false;
  apm->ApplyConfig(config);
  std::unique_ptr<AecProcessor> p(new AecProcessor());
  p->impl_->apm = std::move(apm);
  p->impl_->sample_rate = sample_rate;
  // A WebRTC frame is 10 ms, so 16 kHz gives 160 samples. A rate under 100 Hz would give 0, which
  // process could not divide by, hence the check.
  p->impl_->frame_size =
      static_cast<std::uint32_t>(webrtc::StreamConfig(static_cast<int>(sample_rate), 1).num_frames());
  if (p->impl_->frame_size == 0) return Error::invalid("Failed to create AEC3: no frame size for this rate");
  CV_INFO(kTarget, "[AEC] Frame size: {} samples ({}ms)", p->impl_->frame_size,
          p->impl_->frame_size * 1000 / sample_rate);
  p->impl_->capture.assign(p->impl_->frame_size, 0.0f);
  p->impl_->render.assign(p->impl_->frame_size, 0.0f);
  p->impl_->output.assign(p->impl_->frame_size, 0.0f);
  return p;
}

std::uint32_t AecProcessor::frame_size() const { return impl_->frame_size; }

std::vector<float> AecProcessor::process(std::span<const float> mic, std::span<const float> system) {
  Impl& s = *impl_;
  std::vector<float> out;
  if (mic.empty()) return out;
  out.reserve(mic.size());
  // The render path runs on every frame, with silence while the far end is
  // silent: a canceller given no render frames keeps reusing its last ones
  // and suppresses the near end as if it were their echo.
  const std::size_t fs = s.frame_size;
  // Rounded up, so a short tail gets its own frame, padded with zeros: 1920 samples make 12 frames
  // of 160, 1930 make 13.
  const std::size_t frames = (mic.size() + fs - 1) / fs;
  const webrtc::StreamConfig stream(static_cast<int>(s.sample_rate), 1);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t o = k * fs;
    std::fill(s.capture.begin(), s.capture.end(), 0.0f);
    std::copy(mic.begin() + o, mic.begin() + std::min(mic.size(), o + fs), s.capture.begin());
    bool ok = true;
    std::fill(s.render.begin(), s.render.end(), 0.0f);
    if (o < system.size())
      std::copy(system.begin() + o, system.begin() + std::min(system.size(), o + fs), s.render.begin());
    const float* rsrc = s.render.data();
    float* rdst = s.render.data();
    // The system frame goes in before the microphone frame that may hold its echo. An error here
    // skips the second call, and this frame's microphone audio is used without echo removal.
    if (int err = s.apm->ProcessReverseStream(&rsrc, stream, stream, &rdst); err != 0) {
      CV_WARN(kTarget, "[AEC] Frame processing error: {}, passing mic through", err);
      ok = false;
    }
    std::fill(s.output.begin(), s.output.end(), 0.0f);
    if (ok) {
      const float* csrc = s.capture.data();
      float* cdst = s.output.data();
      if (int err = s.apm->ProcessStream(&csrc, stream, stream, &cdst); err != 0) {
        CV_WARN(kTarget, "[AEC] Frame processing error: {}, passing mic through", err);
        ok = false;
      }
    }
    const std::vector<float>& taken = ok ? s.output : s.capture;
    // Leaves out the padding of the last frame, so the output is as long as the microphone input.
    const std::size_t n = std::min<std::size_t>(fs, mic.size() - out.size());
    for (std::size_t i = 0; i < n; ++i) {
      float v = taken[i];
      // NaN needs its own test because std::clamp would let it through; infinities end up at -1 or
      // 1.
      out.push_back(std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f));
    }
  }
  return out;
}

}  // namespace corvane::audio::capture::aec
