// Channel and rate conversion: the mixdown, the settings table, the one-shot
// and stream resamplers against each other and against a pure tone, and the
// streamed conversion of a file to the pipeline's rate (normalising, the
// source's duration, bad input).
#include "audio/capture/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

namespace cap = corvane::audio::capture;
using cap::SincInterpolation;

namespace {

std::vector<float> sine(std::uint32_t rate, double freq, std::size_t n, float amp = 0.5f, std::uint16_t channels = 1) {
  std::vector<float> v(n * channels);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      v[i * channels + c] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
  return v;
}

// Least-squares fit of a tone of `freq` over the middle of `x` (edges left
// out): its amplitude and the RMS of what the tone does not explain.
struct ToneFit {
  double amplitude = 0;
  double residual_rms = 0;
};
ToneFit fit_tone(const std::vector<float>& x, std::uint32_t rate, double freq) {
  const std::size_t lo = x.size() / 8, hi = x.size() - x.size() / 8;
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * i / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double res = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * i / rate;
    const double e = x[i] - (a * std::sin(w) + b * std::cos(w));
    res += e * e;
  }
  return {std::hypot(a, b), std::sqrt(res / static_cast<double>(hi - lo))};
}

std::size_t expected_len(std::size_t n, std::uint32_t rate) {
  return static_cast<std::size_t>(std::llround(static_cast<double>(n) * 16000.0 / rate));
}

}  // namespace

TEST(Mono, MixdownTable) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {{1, 3, 5, 7, 9}, 2, {2, 6, 4.5f}},  // trailing partial frame: its sum over the full count
      {{0.25f, -0.5f, 1}, 1, {0.25f, -0.5f, 1}},
      {{3, 6, 9, 1, 1, 1}, 3, {6, 1}},
      {{}, 2, {}},
  };
  std::vector<float> out{42.0f};  // replaced, not appended to
  for (const auto& c : cases) {
    cap::mix_to_mono(c.in, c.channels, out);
    EXPECT_EQ(out, c.out) << "channels=" << c.channels;
  }
}

TEST(SincSettings, ChosenByRatio) {
  struct Case {
    std::uint32_t from, to, len;
    SincInterpolation interp;
  };
  const std::vector<Case> cases = {
      {48000, 16000, 512, SincInterpolation::Cubic},   // 0.33
      {32000, 16000, 512, SincInterpolation::Cubic},   // exactly 0.5
      {22050, 16000, 384, SincInterpolation::Linear},  // 0.73
      {16000, 16000, 384, SincInterpolation::Linear},  // exactly 1
      {44100, 48000, 256, SincInterpolation::Linear},  // 1.09
      {16000, 24000, 384, SincInterpolation::Cubic},   // exactly 1.5
      {16000, 32000, 512, SincInterpolation::Cubic},   // exactly 2
      {16000, 48000, 512, SincInterpolation::Cubic},   // 3
  };
  for (const auto& c : cases) {
    auto s = cap::choose_sinc_settings(c.from, c.to);
    EXPECT_EQ(s.sinc_len, c.len) << c.from << "->" << c.to;
    EXPECT_EQ(s.oversampling_factor, c.len);
    EXPECT_EQ(s.interpolation, c.interp) << c.from << "->" << c.to;
    EXPECT_FLOAT_EQ(s.cutoff, 0.95f);
  }
}

// A 440 Hz tone comes out at 16 kHz with its amplitude, clean, and with the
// length the rate ratio gives, from every common device rate.
TEST(OneShot, ToneSurvivesEveryRate) {
  for (std::uint32_t rate : {8000u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
    const auto in = sine(rate, 440.0, rate);  // one second
    auto out = cap::resample_audio(in, rate, 16000);
    ASSERT_TRUE(out.ok()) << rate;
    EXPECT_NEAR(static_cast<double>(out->size()), static_cast<double>(expected_len(in.size(), rate)), 1.0) << rate;
    auto fit = fit_tone(*out, 16000, 440.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.01) << rate;
    EXPECT_LT(fit.residual_rms, 0.005) << rate;  // better than -40 dB against the tone
  }
}

TEST(OneShot, EdgeLengthsAndBadRates) {
  EXPECT_TRUE(cap::resample_audio({}, 48000, 16000)->empty());
  for (std::size_t n : {1u, 2u, 3u, 47u}) {
    auto r = cap::resample_audio(std::vector<float>(n, 0.1f), 48000, 16000);
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_LE(r->size(), n / 3 + 1) << n;
  }
  const std::vector<float> x{0.1f, 0.2f};
  EXPECT_EQ(*cap::resample_audio(x, 16000, 16000), x);
  EXPECT_FALSE(cap::resample_audio(x, 0, 16000).ok());
  EXPECT_FALSE(cap::resample_audio(x, 48000, 0).ok());
}

// Block by block (512 frames, as a track feeds it) the stream resampler
// gives what one pass over the whole signal gives: no seams at the blocks.
TEST(StreamResampler, BlocksMatchOnePass) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    const auto in = sine(rate, 997.0, rate * 3);
    auto stream = cap::make_stream_resampler(rate, 16000, 512);
    ASSERT_TRUE(stream.ok());
    std::vector<float> blocks;
    for (std::size_t pos = 0; pos < in.size(); pos += 512) {
      const std::size_t len = std::min<std::size_t>(512, in.size() - pos);
      ASSERT_TRUE((*stream)->process(std::span<const float>(in).subspan(pos, len), blocks).ok());
    }
    ASSERT_TRUE((*stream)->flush(blocks).ok());
    auto whole = cap::resample_audio(in, rate, 16000);
    ASSERT_TRUE(whole.ok());
    ASSERT_NEAR(static_cast<double>(blocks.size()), static_cast<double>(whole->size()), 2.0) << rate;
    double worst = 0;
    for (std::size_t i = 0; i < std::min(blocks.size(), whole->size()); ++i)
      worst = std::max(worst, static_cast<double>(std::fabs(blocks[i] - (*whole)[i])));
    EXPECT_LT(worst, 1e-4) << rate;
  }
}

// One pass of the streamed conversion over `in`, pushed in blocks of
// `block` frames: what reached the sink, and the stream for its figures.
struct StreamPass {
  std::vector<float> out;
  std::unique_ptr<cap::PipelineRateStream> stream;
};
StreamPass stream_pass(const std::vector<float>& in, std::uint32_t rate, std::uint16_t channels,
                       std::optional<float> peak = std::nullopt, std::size_t block = 4096) {
  StreamPass p;
  auto made = cap::PipelineRateStream::create(rate, channels, peak, [&p](std::span<const float> b) {
    p.out.insert(p.out.end(), b.begin(), b.end());
    return corvane::ok_status();
  });
  EXPECT_TRUE(made) << made.error().message;
  if (!made) return p;
  p.stream = std::move(*made);
  for (std::size_t at = 0; at < in.size(); at += block * channels) {
    const std::size_t n = std::min(block * channels, in.size() - at);
    EXPECT_TRUE(p.stream->push(std::span<const float>(in).subspan(at, n)));
  }
  EXPECT_TRUE(p.stream->finish());
  return p;
}

TEST(PipelineRateStream, NormalisingTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint16_t channels;
    std::optional<float> peak;  // given by a second pass
    std::vector<float> out;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"16 kHz stereo is only mixed down", {0.2f, 0.4f, -0.2f, -0.4f}, 2, std::nullopt, {0.3f, -0.3f}, true},
      {"a peak of exactly 1.0 is left alone", {1.0f, -0.5f, 0.25f}, 1, std::nullopt, {1.0f, -0.5f, 0.25f}, true},
      {"a peak of 2.0, not yet known: clamped, and a second pass is due", {2.0f, -1.0f, 0.5f}, 1, std::nullopt,
       {1.0f, -1.0f, 0.5f}, false},
      {"a peak of 2.0, known: every sample halved", {2.0f, -1.0f, 0.5f}, 1, 2.0f, {1.0f, -0.5f, 0.25f}, true},
      {"non-finite samples are silence and no peak", {nan, 0.5f, inf, -inf, -0.25f}, 1, std::nullopt,
       {0, 0.5f, 0, 0, -0.25f}, true},
      {"nothing in, nothing out", {}, 2, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    auto p = stream_pass(c.in, 16000, c.channels, c.peak, 2);
    ASSERT_TRUE(p.stream) << c.what;
    EXPECT_EQ(p.stream->exact(), c.exact) << c.what;
    ASSERT_EQ(p.out.size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_FLOAT_EQ(p.out[i], c.out[i]) << c.what << " #" << i;
  }
}

// Resampled in blocks, a file keeps its tone, stays within full scale and
// is held to the source's duration; the blocks' seams do not show against
// one pass over the whole file.
TEST(PipelineRateStream, ResampledToTheSourceDuration) {
  const auto in = sine(44100, 440.0, 44100 * 2, 0.9f, 2);
  auto p = stream_pass(in, 44100, 2);
  ASSERT_TRUE(p.stream);
  EXPECT_EQ(p.out.size(), 32000u);
  EXPECT_EQ(p.stream->output_samples(), 32000u);
  EXPECT_NEAR(fit_tone(p.out, 16000, 440.0).amplitude, 0.9, 0.02);
  for (float s : p.out) ASSERT_LE(std::fabs(s), 1.0f);

  const auto mono = sine(48000, 440.0, 48000 * 7, 0.5f);
  auto blocks = stream_pass(mono, 48000, 1, std::nullopt, 65536 + 17);
  auto whole = cap::resample_audio(mono, 48000, 16000);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(blocks.out.size(), expected_len(mono.size(), 48000));
  double worst = 0;
  for (std::size_t i = 0; i < blocks.out.size() && i < whole->size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(blocks.out[i] - (*whole)[i])));
  EXPECT_LT(worst, 1e-4);
}

// A rate or channel count of 0 cannot be converted: an error, not a crash
// and not audio at a guessed rate.
TEST(PipelineRateStream, ZeroRateOrChannelsIsAnError) {
  for (auto [rate, channels] : {std::pair{0u, std::uint16_t{1}}, std::pair{48000u, std::uint16_t{0}}}) {
    auto r = cap::PipelineRateStream::create(rate, channels, std::nullopt, [](std::span<const float>) {
      return corvane::ok_status();
    });
    EXPECT_FALSE(r.ok()) << rate << "/" << channels;
  }
}
