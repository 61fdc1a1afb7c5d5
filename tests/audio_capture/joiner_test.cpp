// The AEC joiner's pairing, trimming, fallback accounting and latch, its
// alignment of the system track by capture instants, and its drain at stop.
#include "audio/capture/aec/joiner.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/capture/channel_flags.hpp"
#include "support/log_capture.hpp"

namespace cap = corvane::audio::capture;
namespace aec = corvane::audio::capture::aec;
using Clock = aec::AecJoiner::Clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kT = 1920;

std::vector<float> ramp(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

}  // namespace

TEST(AecJoiner, PopTable) {
  struct Case {
    std::size_t mic, spk;
    std::optional<aec::JoinFill> fill;
  };
  for (const auto& c : std::vector<Case>{{1919, 5760, aec::JoinFill::MicFilled},
                                         {1919, 5759, std::nullopt},
                                         {1920, 1920, aec::JoinFill::Paired},
                                         {5760, 0, aec::JoinFill::SpkFilled},
                                         {5760, 1919, aec::JoinFill::SpkFilled},
                                         {100, 100, std::nullopt}}) {
    aec::AecJoiner j(120, 16000);
    j.push_mic(ramp(c.mic));
    j.push_speaker(ramp(c.spk, 100000.0f));
    EXPECT_EQ(j.ready(), c.fill.has_value()) << c.mic << "/" << c.spk;
    auto p = j.pop(Clock::now());
    ASSERT_EQ(p.has_value(), c.fill.has_value()) << c.mic << "/" << c.spk;
    if (!p) continue;
    EXPECT_EQ(p->fill, *c.fill);
    ASSERT_EQ(p->mic.size(), kT);
    ASSERT_EQ(p->spk.size(), kT);
    EXPECT_EQ(p->mic[0], c.fill == aec::JoinFill::MicFilled ? 0.0f : 1.0f);
    EXPECT_EQ(p->spk[0], c.fill == aec::JoinFill::SpkFilled ? 0.0f : 100000.0f);
  }
}

TEST(AecJoiner, TrimsEachAccumulatorToFiveFrames) {
  for (std::size_t n : {9600u, 9601u, 12000u}) {
    aec::AecJoiner j(120, 16000);
    j.push_mic(ramp(n));
    j.push_speaker(ramp(n));
    j.trim_overflow();
    EXPECT_EQ(j.mic_trimmed(), n - 9600) << n;
    EXPECT_EQ(j.spk_trimmed(), n - 9600) << n;
    EXPECT_EQ(j.mic_len(), 9600u);
  }
}

// The first fallback in a window warns without counting; later ones within
// 60 s are counted; the first one 60 s after the warning reports and resets.
TEST(AecJoiner, FallbackFiresAreThrottledPerWindow) {
  const auto t0 = Clock::now();
  aec::AecJoiner j(120, 16000, t0);
  auto fire = [&](Clock::time_point at) {
    j.push_mic(ramp(3 * kT));
    ASSERT_EQ(j.pop(at)->fill, aec::JoinFill::SpkFilled);
    j.trim_overflow();
  };
  fire(t0);
  EXPECT_EQ(j.spk_fires(), 0u);
  fire(t0 + 1s);
  fire(t0 + 2s);
  EXPECT_EQ(j.spk_fires(), 2u);
  fire(t0 + 61s);
  EXPECT_EQ(j.spk_fires(), 0u);  // reported with the summary
  EXPECT_EQ(j.spk_silence_filled(), 4 * kT);
}

TEST(AecJoiner, ChronicStarvationLatchesTheSideDegradedOnce) {
  struct Case {
    const char* name;
    bool speaker_ever_produced;
    int fires;
    bool latched;
  };
  for (const auto& c : std::vector<Case>{{"249 counted fires", true, 249, false},
                                         {"250 counted fires", true, 250, true},
                                         {"a side that never produced is idle, not dead", false, 400, false}}) {
    cap::reset_channel_flags();
    const auto t0 = Clock::now() - 300s;  // past the start-up grace
    aec::AecJoiner j(120, 16000, t0);
    if (c.speaker_ever_produced) j.push_speaker(ramp(10));  // produced, but starving (< 240)
    for (int i = 0; i < c.fires; ++i) {
      j.push_mic(ramp(3 * kT));
      j.trim_overflow();
      ASSERT_TRUE(j.pop(t0 + 200s + std::chrono::milliseconds(i)).has_value());
    }
    EXPECT_EQ(cap::system_channel_degraded.load(), c.latched) << c.name;
    EXPECT_FALSE(cap::mic_channel_degraded.load()) << c.name;
  }
  cap::reset_channel_flags();
}

// Capture instants line the tracks up: a system track whose oldest sample is
// newer than the microphone's gets silence before it, an older one loses its
// surplus; within 30 ms nothing moves.
TEST(AecJoiner, AlignsTheSystemTrackByCaptureInstants) {
  struct Case {
    double spk_end_s;
    std::size_t zeros_before;  // silence put before the system samples
    std::size_t dropped;       // oldest system samples dropped
  };
  for (const auto& c : std::vector<Case>{{10.100, 1600, 0}, {9.900, 0, 1600}, {10.020, 0, 0}, {9.980, 0, 0}}) {
    aec::AecJoiner j(120, 16000);
    j.push_mic(ramp(2 * kT), 10.0);
    j.push_speaker(ramp(2 * kT, 100000.0f), c.spk_end_s);
    auto p = j.pop(Clock::now());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->fill, aec::JoinFill::Paired);
    EXPECT_EQ(j.spk_silence_filled(), c.zeros_before) << c.spk_end_s;
    EXPECT_EQ(j.spk_trimmed(), c.dropped) << c.spk_end_s;
    EXPECT_EQ(p->mic[0], 1.0f);
    if (c.zeros_before) {
      EXPECT_EQ(p->spk[c.zeros_before - 1], 0.0f);
      EXPECT_EQ(p->spk[c.zeros_before], 100000.0f);
    } else {
      EXPECT_EQ(p->spk[0], 100000.0f + static_cast<float>(c.dropped));
    }
    ASSERT_TRUE(j.last_lag_ms().has_value());
    EXPECT_NEAR(*j.last_lag_ms(), (c.spk_end_s - 10.0) * 1000.0, 0.01);
  }
  // The log names the lag in plain milliseconds ("412.5 ms", never "4e+02 ms").
  corvane::test::LogCapture logs;
  aec::AecJoiner j(120, 16000);
  j.push_mic(ramp(2 * kT), 10.0);
  j.push_speaker(ramp(2 * kT, 100000.0f), 10.4125);
  ASSERT_TRUE(j.pop(Clock::now()).has_value());
  EXPECT_TRUE(logs.wait_for("[AEC_JOINER] system track 412.5 ms behind the microphone", 1, 1000));
}

// At stop everything buffered comes out in pairs: the microphone's real
// samples all reach the pairs, in order, and none is trimmed.
TEST(AecJoiner, DrainPadsToWholePairsWithoutTrimmingRealAudio) {
  aec::AecJoiner j(120, 16000);
  const auto mic = ramp(3 * kT - 1);
  j.push_mic(mic);
  j.push_speaker(ramp(100, 100000.0f));
  ASSERT_FALSE(j.ready());
  j.pad_for_drain();
  std::vector<float> drained;
  while (j.ready()) {
    auto p = j.pop(Clock::now());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->fill, aec::JoinFill::Paired);
    drained.insert(drained.end(), p->mic.begin(), p->mic.end());
  }
  ASSERT_EQ(drained.size(), 3 * kT);
  EXPECT_TRUE(std::equal(mic.begin(), mic.end(), drained.begin()));
  EXPECT_EQ(j.mic_trimmed(), 0u);
  EXPECT_EQ(j.mic_len(), 0u);
  EXPECT_EQ(j.spk_len(), 0u);
}
