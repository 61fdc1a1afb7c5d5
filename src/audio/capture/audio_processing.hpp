#pragma once
// The microphone conditioning of a track's live branch: a first-order 80 Hz
// high-pass filter and an EBU R128 loudness normaliser (target -23 LUFS)
// with a 10 ms look-ahead peak limiter at -1 dBFS. Each object belongs to
// one live thread. Log target "app_lib::audio::audio_processing".
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture {

// The cut-off of the microphone's high-pass filter.
inline constexpr float kMicHighPassHz = 80.0f;

class HighPassFilter {
 public:
  HighPassFilter(float cutoff_hz, float sample_rate);
  // y[n] = alpha (y[n-1] + x[n] - x[n-1]); the state carries across calls.
  std::vector<float> process(std::span<const float> in);
  float alpha() const { return alpha_; }

 private:
  float alpha_;
  float prev_input_ = 0.0f;
  float prev_output_ = 0.0f;
};

class LoudnessNormalizer {
 public:
  static constexpr float kTargetLufs = -23.0f;
  static constexpr float kPeakCeiling = 0.8912509f;  // -1 dBFS
  // The most the normaliser amplifies (+20 dB): a very quiet or silent
  // microphone must not have its noise floor raised without bound.
  static constexpr float kMaxGain = 10.0f;

  // "Failed to create EBU R128 normalizer: {}" when the meter cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<LoudnessNormalizer>> create(std::uint32_t channels,
                                                                         std::uint32_t sample_rate);
  ~LoudnessNormalizer();

  // Same length out as in. The gain follows the integrated loudness of all
  // audio measured so far, in steps of 512 samples; the output lags the
  // input by the 10 ms look-ahead.
  std::vector<float> process(std::span<const float> in);
  float gain() const;
  // The look-ahead in samples: how far the output lags the input.
  std::size_t lookahead() const;

 private:
  LoudnessNormalizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture
