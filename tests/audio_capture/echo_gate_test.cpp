// The echo gate against a table of batches: the share of a microphone
// segment's sound under far-end speech (a system segment's loud part and
// the echo's tail after it, the batch's own included, or the system speech
// still going on), segments of no sound or no length, pruning of the
// history and the order of what is kept; and, under the far end, what the
// canceller's trace shows of the microphone (kept or emptied, following
// the far end's loudness or not, missing).
#include "audio/capture/echo_gate.hpp"

#include <gtest/gtest.h>

#include <random>

namespace cap = corvane::audio::capture;
using cap::TrackKind;

namespace {

// A segment of even sound at 16 kHz (four samples when it has no length).
cap::vad::ChannelSegment seg(TrackKind source, double start, double end) {
  const std::size_t n = end > start ? static_cast<std::size_t>((end - start) * 16) : 4;
  return {{std::vector<float>(n, 0.1f), start, end, 0.9f}, source};
}
cap::vad::ChannelSegment mic(double s, double e) { return seg(TrackKind::Microphone, s, e); }
cap::vad::ChannelSegment sys(double s, double e) { return seg(TrackKind::System, s, e); }

// A segment at 16 kHz from `start` made of stretches of (ms, amplitude).
cap::vad::ChannelSegment shaped(TrackKind source, double start, std::vector<std::pair<double, float>> stretches) {
  cap::vad::SpeechSegment s;
  s.start_ms = start;
  for (auto [ms, amplitude] : stretches) s.samples.insert(s.samples.end(), static_cast<std::size_t>(ms * 16), amplitude);
  s.end_ms = start + static_cast<double>(s.samples.size()) / 16.0;
  return {s, source};
}

}  // namespace

TEST(EchoGate, DropsMicrophoneSegmentsWhoseSoundLiesUnderFarEndSpeech) {
  struct Case {
    const char* name;
    std::vector<cap::vad::ChannelSegment> history;  // an earlier batch
    std::vector<cap::vad::ChannelSegment> batch;
    std::optional<double> open_system_start;
    std::vector<double> kept_starts;
  };
  // A sentence of 1.2 s with the detector's quiet pre-roll (420 ms) and
  // hangover (900 ms) around it, and the far end's the same way.
  auto sentence = [](TrackKind k, double start) {
    return shaped(k, start, {{420, 0.001f}, {1200, 0.3f}, {900, 0.001f}});
  };
  for (const auto& c : std::vector<Case>{
           {"system segments always pass", {}, {sys(0, 1000), sys(2000, 3000)}, std::nullopt, {0, 2000}},
           {"a sentence ending as the far end starts to answer: kept", {}, {sentence(TrackKind::Microphone, 0)}, 1740,
            {0}},
           {"a sentence under the far end's speech still going on: dropped", {}, {sentence(TrackKind::Microphone, 1000)},
            500, {}},
           {"the far end answered 0.3 s after the sentence: kept", {},
            {sentence(TrackKind::Microphone, 0), sentence(TrackKind::System, 1500)}, std::nullopt, {0, 1500}},
           {"the sentence answers the far end 0.3 s after it: kept", {sentence(TrackKind::System, 0)},
            {sentence(TrackKind::Microphone, 1500)}, std::nullopt, {1500}},
           {"an echo under a far-end sentence of the same batch: dropped", {},
            {sentence(TrackKind::Microphone, 50), sentence(TrackKind::System, 0)}, std::nullopt, {0}},
           {"an echo's tail just after the far end went quiet: dropped", {sentence(TrackKind::System, 0)},
            {shaped(TrackKind::Microphone, 1600, {{150, 0.05f}, {600, 0.001f}})}, std::nullopt, {}},
           {"sound of even level, half under the far end: dropped", {sys(1500, 2500)}, {mic(1000, 2000)}, std::nullopt,
            {}},
           {"sound of even level, 0.49 under the far end: kept", {sys(1510, 2500)}, {mic(1000, 2000)}, std::nullopt,
            {1000}},
           {"no sound: weighed by length, half under the far end", {sys(1500, 2500)},
            {shaped(TrackKind::Microphone, 1000, {{1000, 0.0f}})}, std::nullopt, {}},
           {"zero or negative length: measured as 1 ms, no overlap", {sys(990, 1010)}, {mic(1000, 1000), mic(1002, 995)},
            std::nullopt, {1000, 1002}},
       }) {
    cap::EchoGateHistory h;
    auto earlier = c.history;
    cap::echo_gate_filter_segments(h, earlier, std::nullopt);
    auto batch = c.batch;
    const auto dropped = cap::echo_gate_filter_segments(h, batch, c.open_system_start);
    std::vector<double> starts;
    for (const auto& s : batch) starts.push_back(s.segment.start_ms);
    EXPECT_EQ(starts, c.kept_starts) << c.name;
    EXPECT_EQ(dropped, c.batch.size() - batch.size()) << c.name;
  }
}

TEST(EchoGate, ABatchWithoutMicSegmentsPrunesFromTheLastSystemEnd) {
  cap::EchoGateHistory h;
  std::vector<cap::vad::ChannelSegment> first{sys(0, 1000), sys(5000, 6000)};
  cap::echo_gate_filter_segments(h, first, std::nullopt);
  std::vector<cap::vad::ChannelSegment> later{sys(30000, 31000)};
  cap::echo_gate_filter_segments(h, later, std::nullopt);
  // Horizon 6000 - 10000 < 0 at the second batch: nothing pruned yet.
  EXPECT_EQ(h.system_spans.size(), 3u);
  std::vector<cap::vad::ChannelSegment> again{sys(40000, 41000)};
  cap::echo_gate_filter_segments(h, again, std::nullopt);
  // Horizon 31000 - 10000: the two first spans go.
  EXPECT_EQ(h.system_spans.size(), 2u);
  EXPECT_EQ(*h.last_system_end_ms, 41000.0);
  // A microphone segment prunes relative to its own start.
  std::vector<cap::vad::ChannelSegment> far{mic(60000, 60500)};
  cap::echo_gate_filter_segments(h, far, std::nullopt);
  EXPECT_TRUE(h.system_spans.empty());
  EXPECT_EQ(far.size(), 1u);
}

namespace {

// A loudness envelope of 10 ms frames: 150 ms syllables, loud or quiet at
// random (each seed its own talker).
std::vector<float> syllables(std::size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<float> amplitude(frames);
  float a = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    if (f % 15 == 0) a = gen() % 2 ? 0.2f : 0.005f;
    amplitude[f] = a;
  }
  return amplitude;
}

// Samples of even level per 10 ms frame (signs alternating).
std::vector<float> samples_of(const std::vector<float>& amplitude) {
  std::vector<float> v;
  for (float a : amplitude)
    for (std::size_t i = 0; i < 160; ++i) v.push_back(i % 2 ? a : -a);
  return v;
}

}  // namespace

TEST(EchoGate, UnderTheFarEndTheCancellersTraceTellsTheUsersVoiceFromTheEcho) {
  constexpr std::size_t kFrames = 400;  // 4 s, recorded in 120 ms pieces and a tail
  const auto far = syllables(kFrames, 1), voice = syllables(kFrames, 2);
  std::vector<float> echo(kFrames, 0.0f);  // the far end at 30 %, 50 ms late
  for (std::size_t f = 5; f < kFrames; ++f) echo[f] = 0.3f * far[f - 5];
  auto mix = [&](const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> m(kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) m[f] = std::sqrt(a[f] * a[f] + b[f] * b[f]);
    return m;
  };
  auto scaled = [&](const std::vector<float>& a, float g) {
    std::vector<float> m(a);
    for (auto& x : m) x *= g;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<float> in, out;  // the canceller's input and output, per frame
    bool recorded;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"a headset: the voice alone, let through whole", voice, voice, true, true},
           {"the speakers: the voice over the echo, the echo taken out", mix(voice, echo), voice, true, true},
           {"the echo alone, emptied by the canceller", echo, scaled(echo, 0.01f), true, false},
           {"the echo alone, half let through (the echo path changed)", echo, scaled(echo, 0.7f), true, false},
           {"a sound unlike the far end's that the canceller emptied", voice, scaled(voice, 0.01f), true, false},
           {"no trace of the canceller: the place decides", voice, voice, false, false},
       }) {
    cap::EchoGateHistory h;
    if (c.recorded) {
      const auto in = samples_of(c.in), out = samples_of(c.out), far_samples = samples_of(far);
      for (std::size_t at = 0; at < in.size(); at += 1920) {
        const std::size_t n = std::min<std::size_t>(1920, in.size() - at);
        h.canceller.record({in.data() + at, n}, {out.data() + at, n}, {far_samples.data() + at, n});
      }
    }
    // The microphone's segment lies wholly under the far end's.
    std::vector<cap::vad::ChannelSegment> batch{sys(0, 4000), mic(500, 3500)};
    const auto dropped = cap::echo_gate_filter_segments(h, batch, std::nullopt);
    EXPECT_EQ(dropped, c.kept ? 0u : 1u) << c.name;
  }
}
