/*
 * Filters low frequencies out of a stream of float samples and evens out its loudness. Both
 * classes keep their state between calls, so a stream must pass through one object in order, and
 * how it is cut into blocks does not change the result. The normaliser measures raw input in fixed
 * blocks, turns the reading into a gain and sends the amplified samples through a ring buffer that
 * limits peaks.
 */
#include "audio/capture/audio_processing.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {
constexpr const char* kTarget = "app_lib::audio::audio_processing";
constexpr std::size_t kAnalysisBlock = 512;
}  // namespace

HighPassFilter::HighPassFilter(float cutoff_hz, float sample_rate) {
  CV_INFO(kTarget, "Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_hz, sample_rate);
  const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_hz);
  const float dt = 1.0f / sample_rate;
  // At 80 Hz and 48000 Hz, rc is about 0.001989 and dt about 0.0000208, so alpha is about 0.9896:
  // the response to a constant input shrinks by that factor each sample.
  alpha_ = rc / (rc + dt);
}

std::vector<float> HighPassFilter::process(std::span<const float> in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float y = alpha_ * (prev_output_ + in[i] - prev_input_);
    prev_input_ = in[i];
    prev_output_ = y;
    out[i] = y;
  }
  return out;
}

struct LoudnessNormalizer::Impl {
  ebur128_state* meter = nullptr;
  std::vector<float> analysis;
  float gain = 1.0f;
  std::size_t lookahead = 1;
  std::vector<float> delay;
  std::vector<float> reduction;
  std::size_t pos = 0;
  ~Impl() {
    if (meter) ebur128_destroy(&meter);
  }
};

LoudnessNormalizer::LoudnessNormalizer() : impl_(std::make_unique<Impl>()) {}
LoudnessNormalizer::~LoudnessNormalizer() = default;

Result<std::unique_ptr<LoudnessNormalizer>> LoudnessNormalizer::create(std::uint32_t channels,
                                                                       std::uint32_t sample_rate) {
  // The histogram mode keeps the meter's memory and the cost of a global
  // reading constant however long the recording runs.
  ebur128_state* meter = channels && sample_rate
                             ? ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM)
                             : nullptr;
  if (!meter) return Error::failed("Failed to create EBU R128 normalizer: the loudness meter could not be created");
  std::unique_ptr<LoudnessNormalizer> n(new LoudnessNormalizer());
  n->impl_->meter = meter;
  n->impl_->analysis.reserve(kAnalysisBlock);
  // 480 samples at 48000 Hz. Rates under 100 would divide to 0, and process takes pos modulo this
  // value, hence the minimum of 1.
  n->impl_->lookahead = std::max<std::size_t>(1, sample_rate / 100);
  n->impl_->delay.assign(n->impl_->lookahead, 0.0f);
  n->impl_->reduction.assign(n->impl_->lookahead, 1.0f);
  return n;
}

float LoudnessNormalizer::gain() const { return impl_->gain; }
std::size_t LoudnessNormalizer::lookahead() const { return impl_->lookahead; }

std::vector<float> LoudnessNormalizer::process(std::span<const float> in) {
  Impl& s = *impl_;
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float x = in[i];
    // Measured before the gain is applied, so the gain does not feed back into its own reading.
    s.analysis.push_back(x);
    if (s.analysis.size() == kAnalysisBlock) {
      if (int err = ebur128_add_frames_float(s.meter, s.analysis.data(), s.analysis.size()); err != EBUR128_SUCCESS) {
        CV_WARN(kTarget, "Failed to add frames to EBU R128: error {}", err);
      } else {
        double loudness = 0.0;
        // Silence can read as minus infinity; such a reading, or one of 0 and above, leaves the
        // previous gain in force.
        if (ebur128_loudness_global(s.meter, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness) && loudness < 0) {
          const auto db = static_cast<float>(static_cast<double>(kTargetLufs) - loudness);
          // A reading of -33 LUFS asks for 10 dB, a factor of about 3.16; -53 asks for 30 dB,
          // about 31.6, and is cut to 10.
          s.gain = std::min(std::pow(10.0f, db / 20.0f), kMaxGain);
        }
      }
      s.analysis.clear();
    }
    // Out goes the sample stored `lookahead` samples ago, limited by its own
    // factor; in goes this one (so the first `lookahead` outputs are 0).
    const float y = x * s.gain;
    out[i] = s.delay[s.pos] * s.reduction[s.pos];
    s.delay[s.pos] = y;
    // An amplified sample of 2.0 stores about 0.4456 here and leaves later at about 0.8913.
    s.reduction[s.pos] = std::fabs(y) > kPeakCeiling ? kPeakCeiling / std::fabs(y) : 1.0f;
    s.pos = (s.pos + 1) % s.lookahead;
  }
  return out;
}

}  // namespace corvane::audio::capture
