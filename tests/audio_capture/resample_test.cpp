// Channel and rate conversion: the mixdown, the settings table, the one-shot
// and stream resamplers against each other and against a pure tone, and the
// batch conversion of decoded files (normalising, chunked path, aborts, bad
// input).
#include "audio/capture/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace cap = corvane::audio::capture;
using cap::AbortReason;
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
  for (const auto& c : cases) {
    auto r = cap::to_mono(c.in, c.channels);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.out) << "channels=" << c.channels;
  }
}

TEST(Mono, ZeroChannelsIsAnError) {
  auto r = cap::to_mono(std::vector<float>{1, 2, 3}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().abort.has_value());
}

TEST(Mono, AbortBeforeTheFirstBlock) {
  struct Case {
    bool pause, cancel;
    AbortReason expected;
  };
  for (auto c : {Case{true, false, AbortReason::Paused}, Case{false, true, AbortReason::Cancelled},
                 Case{true, true, AbortReason::Cancelled}}) {
    cap::AbortSignal sig;
    sig.pause_requested->store(c.pause);
    sig.cancel_requested->store(c.cancel);
    auto r = cap::to_mono(std::vector<float>(10, 1.0f), 2, &sig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().abort, c.expected);
  }
  cap::AbortSignal idle;
  EXPECT_TRUE(cap::to_mono(std::vector<float>(10, 1.0f), 2, &idle).ok());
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

TEST(ResampleAndNormalize, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"16 kHz stereo is only mixed down", {0.2f, 0.4f, -0.2f, -0.4f}, 16000, 2, {0.3f, -0.3f}},
      {"a peak of exactly 1.0 is left alone", {1.0f, -0.5f, 0.25f}, 16000, 1, {1.0f, -0.5f, 0.25f}},
      {"a peak of 2.0 halves every sample", {2.0f, -1.0f, 0.5f}, 16000, 1, {1.0f, -0.5f, 0.25f}},
      {"non-finite samples are silence and no peak", {nan, 0.5f, inf, -inf, -0.25f}, 16000, 1, {0, 0.5f, 0, 0, -0.25f}},
      {"empty input at any rate", {}, 48000, 2, {}},
  };
  for (const auto& c : cases) {
    cap::DecodedAudio d{c.in, 0.0, c.rate, c.channels};
    auto r = cap::resample_and_normalize(d);
    ASSERT_TRUE(r.ok()) << c.what;
    ASSERT_EQ(r->size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_FLOAT_EQ((*r)[i], c.out[i]) << c.what << " #" << i;
  }
}

TEST(ResampleAndNormalize, ResampledToTheSourceDuration) {
  const auto in = sine(44100, 440.0, 44100 * 2, 0.9f, 2);
  auto r = cap::resample_and_normalize({in, 2.0, 44100, 2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 32000u);
  EXPECT_NEAR(fit_tone(*r, 16000, 440.0).amplitude, 0.9, 0.02);
  for (float s : *r) ASSERT_LE(std::fabs(s), 1.0f);
}

// A rate or channel count of 0 cannot be converted: an error, not a crash
// and not audio at a guessed rate.
TEST(ResampleAndNormalize, ZeroRateOrChannelsIsAnError) {
  for (auto [rate, channels] : {std::pair{0u, std::uint16_t{1}}, std::pair{48000u, std::uint16_t{0}}}) {
    auto r = cap::resample_and_normalize({std::vector<float>(480, 0.1f), 0.01, rate, channels});
    ASSERT_FALSE(r.ok()) << rate << "/" << channels;
    EXPECT_FALSE(r.error().abort.has_value());
  }
}

// Above five minutes at 48 kHz the conversion goes through one stateful
// resampler in 5 s chunks: progress per chunk, and output that matches one
// pass over the whole file (the chunk seams do not show).
TEST(ResampleAndNormalize, LongInputInFiveSecondChunks) {
  const std::size_t n = cap::kSinglePassLimit + 1;
  auto in = sine(48000, 440.0, n, 0.5f);
  std::vector<std::uint32_t> percents;
  std::vector<std::string> messages;
  auto r = cap::resample_and_normalize({in, 0.0, 48000, 1}, [&](std::uint32_t p, const std::string& m) {
    percents.push_back(p);
    messages.push_back(m);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), expected_len(n, 48000));
  // 240,000-sample chunks: 60 full ones, then the tail and "complete".
  ASSERT_EQ(percents.size(), 61u);
  EXPECT_EQ(messages.front(), "Resampling chunk 1 of 61 (2%)...");
  EXPECT_EQ(messages[59], "Resampling chunk 60 of 61 (100%)...");
  EXPECT_EQ(messages.back(), "Resampling complete");
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  auto whole = cap::resample_audio(in, 48000, 16000);
  ASSERT_TRUE(whole.ok());
  double worst = 0;
  for (std::size_t i = 0; i < r->size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs((*r)[i] - (*whole)[i])));
  EXPECT_LT(worst, 1e-4);

  // One sample less takes the single pass: no progress at all.
  in.pop_back();
  percents.clear();
  ASSERT_TRUE(cap::resample_and_normalize({in, 0.0, 48000, 1}, [&](std::uint32_t p, const std::string&) {
                percents.push_back(p);
              }).ok());
  EXPECT_TRUE(percents.empty());
}

TEST(ResampleAndNormalize, AbortAtAChunkBoundary) {
  const auto in = std::vector<float>(cap::kSinglePassLimit + 1, 0.1f);
  for (bool with_cancel : {false, true}) {
    cap::AbortSignal sig;
    int calls = 0;
    auto r = cap::resample_and_normalize({in, 0.0, 48000, 1},
                                         [&](std::uint32_t, const std::string&) {
                                           if (++calls == 2) {
                                             sig.pause_requested->store(true);
                                             if (with_cancel) sig.cancel_requested->store(true);
                                           }
                                         },
                                         &sig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().abort, with_cancel ? AbortReason::Cancelled : AbortReason::Paused);
    EXPECT_EQ(calls, 2);
  }
}
