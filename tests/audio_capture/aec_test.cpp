// The AEC3 processor: output length and clamping on odd spans, and echo
// removal measured as ERLE on a synthetic echo (the far end, attenuated and
// 50 ms late, in the microphone), with the system track reaching the
// canceller through the joiner both aligned by capture instants and 600 ms
// off in its start.
#include "audio/capture/aec/processor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/capture/aec/joiner.hpp"
#include "pipeline_support.hpp"

namespace aec = corvane::audio::capture::aec;
using corvane::test::capture::noise;
using corvane::test::rms_of;

TEST(AecProcessor, ReturnsExactlyTheMicrophoneSpanClampedAndFinite) {
  auto p = aec::AecProcessor::create(16000);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ((*p)->frame_size(), 160u);
  struct Case {
    std::size_t mic, sys;
    float sys_value;
  };
  for (const auto& c : std::vector<Case>{{320, 320, 0.0f}, {100, 500, 0.3f}, {170, 0, 0.0f}, {0, 100, 0.3f}}) {
    auto out = (*p)->process(std::vector<float>(c.mic, 0.2f), std::vector<float>(c.sys, c.sys_value));
    EXPECT_EQ(out.size(), c.mic) << c.mic << "/" << c.sys;
  }
  std::vector<float> wild(320, 1.7f);
  wild[5] = std::nanf("");
  for (float x : (*p)->process(wild, {})) {
    ASSERT_TRUE(std::isfinite(x));
    ASSERT_LE(std::fabs(x), 1.0f);
  }
}

namespace {

// Far end: noise bursts (speech-like on and off); microphone: its echo at
// -6 dB, 50 ms late, plus a little room noise. The system track starts
// `system_early_s` before the microphone (its first sample is that much
// older). Returns the ERLE in dB over the last 4 s.
double erle_through_joiner(double system_early_s, bool timestamps) {
  constexpr std::size_t kRate = 16000, kSeconds = 12, kChunk = 320;
  const std::size_t n = kRate * kSeconds;
  const auto early = static_cast<std::size_t>(system_early_s * kRate);
  std::vector<float> far = noise(n + early, 0.1f, 3);
  for (std::size_t i = 0; i < far.size(); ++i)
    if ((i / (kRate / 2)) % 3 == 2) far[i] = 0.0f;  // 0.5 s pauses
  std::vector<float> mic(n);
  const std::size_t delay = kRate / 20;  // 50 ms
  const auto room = noise(n, 0.0005f, 9);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t src = i + early;  // far sample played at the mic's instant i
    mic[i] = (src >= delay ? 0.5f * far[src - delay] : 0.0f) + room[i];
  }
  auto canceller = aec::AecProcessor::create(kRate);
  EXPECT_TRUE(canceller.ok());
  aec::AecJoiner joiner(120, kRate);
  const double t0 = 100.0;  // the microphone's first sample
  std::vector<float> in, out;
  for (std::size_t at = 0; at + kChunk <= n; at += kChunk) {
    const double mic_end = t0 + static_cast<double>(at + kChunk) / kRate;
    joiner.push_mic({mic.data() + at, kChunk}, timestamps ? mic_end : 0.0);
    // The system track delivers the same instants' worth; its stream began
    // `early` samples before the microphone's.
    const std::size_t s_at = at + (at == 0 ? 0 : early);
    const std::size_t s_len = at == 0 ? kChunk + early : kChunk;
    joiner.push_speaker({far.data() + s_at, s_len}, timestamps ? mic_end : 0.0);
    joiner.trim_overflow();
    while (joiner.ready()) {
      auto pair = joiner.pop(aec::AecJoiner::Clock::now());
      if (!pair) continue;
      auto clean = (*canceller)->process(pair->mic, pair->spk);
      in.insert(in.end(), pair->mic.begin(), pair->mic.end());
      out.insert(out.end(), clean.begin(), clean.end());
    }
  }
  const std::size_t tail = 4 * kRate;
  EXPECT_GT(in.size(), tail);
  const double e_in = rms_of({in.data() + in.size() - tail, tail});
  const double e_out = rms_of({out.data() + out.size() - tail, tail});
  return 20.0 * std::log10(e_in / std::max(e_out, 1e-9));
}

}  // namespace

TEST(AecProcessor, RemovesTheEchoWhenTheJoinerAlignsTheSystemTrack) {
  const double aligned = erle_through_joiner(0.6, true);
  const double by_count = erle_through_joiner(0.6, false);
  RecordProperty("erle_aligned_db", std::to_string(aligned));
  RecordProperty("erle_by_count_db", std::to_string(by_count));
  EXPECT_GT(aligned, 10.0);
  EXPECT_GT(aligned, by_count + 6.0);
}

// The far end talks (its echo in the microphone), then falls silent: its
// track is exact zeros while the near end speaks. The near end must come
// through whole, not be taken for the echo of the far end's last frames.
TEST(AecProcessor, TheNearEndPassesOnceTheFarEndFallsSilent) {
  constexpr std::size_t kRate = 16000, kChunk = 1920;
  auto canceller = aec::AecProcessor::create(kRate);
  ASSERT_TRUE(canceller.ok());
  const auto far = noise(kRate * 5, 0.2f, 7);
  std::vector<float> mic(kRate * 7, 0.0f), sys(kRate * 7, 0.0f);
  for (std::size_t i = 0; i < far.size(); ++i) {
    sys[i] = far[i];
    mic[i + 800] = 0.3f * far[i];
  }
  for (std::size_t i = 0; i < kRate / 2; ++i)
    mic[kRate * 6 + i] += 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / kRate));
  std::vector<float> out;
  for (std::size_t at = 0; at < mic.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, mic.size() - at);  // the last chunk is shorter
    auto clean = (*canceller)->process({mic.data() + at, n}, {sys.data() + at, n});
    out.insert(out.end(), clean.begin(), clean.end());
  }
  const std::size_t near_at = kRate * 6, near_len = kRate / 2;
  const double in = rms_of({mic.data() + near_at, near_len}), kept = rms_of({out.data() + near_at, near_len});
  EXPECT_GT(kept, in * 0.7) << "near end " << in << " in, " << kept << " out";
}
