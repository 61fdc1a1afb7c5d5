// The Silero session's hysteresis against scripted probabilities (chunking,
// thresholds, confirmation, redemption, padding and cuts), its memory over a
// long silence or a long speech whose audio it does not keep, clamped cuts
// with a short redemption, reruns after an inference error, and the real
// model on speech and silence.
#include "audio/capture/vad/silero.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <numeric>
#include <tuple>

#include "pipeline_support.hpp"

namespace vad = corvane::audio::capture::vad;
using corvane::test::capture::ScriptedModel;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 480;

// Probabilities: `lead` quiet chunks, `speech` loud ones, then quiet.
std::vector<float> script(std::size_t lead, std::size_t speech, std::size_t tail) {
  std::vector<float> p(lead, 0.05f);
  p.insert(p.end(), speech, 0.9f);
  p.insert(p.end(), tail, 0.05f);
  return p;
}

struct Run {
  std::unique_ptr<vad::SileroVadSession> session;
  ScriptedModel* model = nullptr;
};
Run make(std::vector<float> p, vad::SileroVadConfig cfg = {}) {
  auto m = std::make_unique<ScriptedModel>(std::move(p));
  auto* raw = m.get();
  auto s = vad::SileroVadSession::create(cfg, std::move(m));
  EXPECT_TRUE(s.ok());
  return {std::move(*s), raw};
}

// Stream sample i has the value i (so a cut shows where it came from).
std::vector<float> ramp(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

// Feeds `chunks` chunks one at a time; the transitions with their chunk index.
std::vector<std::pair<std::size_t, vad::SileroTransition>> feed(vad::SileroVadSession& s, std::size_t chunks) {
  std::vector<std::pair<std::size_t, vad::SileroTransition>> out;
  for (std::size_t k = 0; k < chunks; ++k) {
    auto r = s.process(ramp(k * kChunk, kChunk));
    EXPECT_TRUE(r.ok());
    for (auto& t : *r) out.emplace_back(k, std::move(t));
  }
  return out;
}

}  // namespace

TEST(SileroSession, RunsWholeChunksAndKeepsTheRestWaiting) {
  auto run = make({});
  ASSERT_TRUE(run.session->process(std::vector<float>(1000)).ok());
  EXPECT_EQ(run.model->calls, 2u);
  ASSERT_TRUE(run.session->process(std::vector<float>(440)).ok());
  EXPECT_EQ(run.model->calls, 3u);
  EXPECT_EQ(run.session->processed_samples(), 3 * kChunk);
}

TEST(SileroSession, RefusesRatesOtherThan8And16kHz) {
  vad::SileroVadConfig cfg;
  cfg.sample_rate = 44100;
  auto s = vad::SileroVadSession::create(cfg, std::make_unique<ScriptedModel>(std::vector<float>{}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Unsupported sample rate, use 8000 or 16000!");
}

// Speech from chunk 10 (300 ms) to chunk 29: confirmed on the candidate's
// 10th chunk, ended on the 17th silent chunk; padded 300 ms before and
// 400 ms after, and the cut is exactly that span of the stream.
TEST(SileroSession, ConfirmsEndsAndCutsThePaddedSpeech) {
  auto run = make(script(10, 20, 40));
  auto t = feed(*run.session, 70);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].first, 19u);
  EXPECT_EQ(std::get<vad::SpeechStart>(t[0].second).timestamp_ms, 0u);
  EXPECT_EQ(t[1].first, 46u);
  const auto& end = std::get<vad::SpeechEnd>(t[1].second);
  EXPECT_EQ(end.start_ms, 0u);
  EXPECT_EQ(end.end_ms, 900u + 400u);
  ASSERT_EQ(end.samples.size(), 1300u * 16);
  EXPECT_EQ(end.samples.front(), 0.0f);
  EXPECT_EQ(end.samples.back(), 1300.0f * 16 - 1);
}

TEST(SileroSession, ThresholdEdgesAndUnconfirmedCandidates) {
  struct Case {
    const char* name;
    std::vector<float> p;
    float pos, neg;
    std::chrono::milliseconds redemption;
    std::size_t transitions;
  };
  std::vector<float> exact_pos(30, 0.5f);
  std::vector<float> brief = script(2, 5, 1);  // 5 loud chunks, then one quiet: never confirmed
  std::vector<float> at_neg = script(2, 15, 0);
  at_neg.insert(at_neg.end(), 30, 0.35f);  // equal to the silence threshold: not silent
  std::vector<float> exact_redemption = script(2, 15, 16);  // 16 x 30 ms = 480 ms, not more
  for (const auto& c : std::vector<Case>{
           {"probability equal to the start threshold opens nothing", exact_pos, 0.5f, 0.35f, 500ms, 0},
           {"unconfirmed candidate dropped by one quiet chunk", brief, 0.5f, 0.35f, 500ms, 0},
           {"probability equal to the silence threshold is not silence", at_neg, 0.5f, 0.35f, 500ms, 1},
           {"silence of exactly the redemption does not end the speech", exact_redemption, 0.5f, 0.35f, 480ms, 1},
       }) {
    vad::SileroVadConfig cfg;
    cfg.positive_threshold = c.pos;
    cfg.negative_threshold = c.neg;
    cfg.redemption = c.redemption;
    auto run = make(c.p, cfg);
    EXPECT_EQ(feed(*run.session, c.p.size()).size(), c.transitions) << c.name;
  }
}

// A redemption shorter than one chunk ends the speech in the chunk that
// confirms it, and shorter than the post-pad it asks for audio not yet
// received: the cut ends with the newest sample and its times agree.
TEST(SileroSession, ShortRedemptionEndsInTheConfirmingChunkWithAClampedCut) {
  vad::SileroVadConfig cfg;
  cfg.redemption = 10ms;
  auto run = make(script(20, 9, 5), cfg);
  auto t = feed(*run.session, 34);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].first, 29u);
  const auto& end = std::get<vad::SpeechEnd>(t[0].second);
  const std::uint64_t received_ms = 30 * 30;
  EXPECT_LE(end.end_ms, received_ms);
  EXPECT_EQ(end.samples.size(), (end.end_ms - end.start_ms) * 16);
  EXPECT_EQ(end.samples.front(), static_cast<float>(end.start_ms * 16));
}

TEST(SileroSession, AFailedChunkRunsAgainOnTheNextCall) {
  auto run = make(script(10, 20, 40));
  run.model->fail_at = 5;
  ASSERT_TRUE(run.session->process(ramp(0, 5 * kChunk)).ok());
  auto failed = run.session->process(ramp(5 * kChunk, kChunk));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(run.session->processed_samples(), 5 * kChunk);
  ASSERT_TRUE(run.session->process({}).ok());
  EXPECT_EQ(run.session->processed_samples(), 6 * kChunk);
}

// Ten minutes of silence (and a speech now and then) keep the session's
// audio to the pre-pad and a second, not the whole stream; so does a
// ten-minute speech when the session keeps no speech audio.
TEST(SileroSession, KeptAudioStaysFlatThroughLongSilenceOrUnkeptSpeech) {
  struct Case {
    const char* name;
    std::vector<float> p;
    bool keep_speech_audio;
    std::size_t speeches;
  };
  std::vector<float> minutes;
  for (int minute = 0; minute < 10; ++minute) {
    auto one = script(1800, 40, 160);  // 2000 chunks = 60 s
    minutes.insert(minutes.end(), one.begin(), one.end());
  }
  const Case cases[] = {{"silence", minutes, true, 10}, {"one long speech", script(100, 19800, 100), false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vad::SileroVadConfig cfg;
    cfg.keep_speech_audio = c.keep_speech_audio;
    auto run = make(c.p, cfg);
    std::size_t most = 0, speeches = 0;
    std::vector<float> block(kChunk * 100, 0.0f);
    for (std::size_t k = 0; k < c.p.size(); k += 100) {
      auto r = run.session->process(block);
      ASSERT_TRUE(r.ok());
      for (auto& t : *r) speeches += std::holds_alternative<vad::SpeechEnd>(t);
      most = std::max(most, run.session->kept_samples());
    }
    EXPECT_EQ(speeches, c.speeches);
    // Pre-pad (4,800) + a second of slack + one call + the longest kept speech (1.2 s + pads).
    EXPECT_LT(most, 4800u + 16000u + block.size() + 40000u);
  }
}

TEST(SileroSession, RealModelFindsSpeechAndStaysQuietOnSilence) {
  auto speech = corvane::test::capture::speak("The quarterly numbers look better than expected.");
  CORVANE_NEED_SPEECH(speech);
  auto s = vad::SileroVadSession::with_embedded_model({});
  ASSERT_TRUE(s.ok()) << s.error().message;
  std::vector<float> stream(16000, 0.0f);
  stream.insert(stream.end(), speech->begin(), speech->end());
  stream.insert(stream.end(), 32000, 0.0f);
  auto t = (*s)->process(stream);
  ASSERT_TRUE(t.ok()) << t.error().message;
  ASSERT_EQ(t->size(), 2u);
  const auto& end = std::get<vad::SpeechEnd>(t->back());
  const double onset_ms = corvane::test::capture::utterance_starts(stream).at(0) * 1000.0;
  // The padded start lies before the onset, within the half second the
  // transcript timing allows.
  EXPECT_LE(static_cast<double>(end.start_ms), onset_ms);
  EXPECT_GE(static_cast<double>(end.start_ms), onset_ms - 500.0);
  EXPECT_EQ(end.samples.size(), (end.end_ms - end.start_ms) * 16);

  auto quiet = vad::SileroVadSession::with_embedded_model({});
  ASSERT_TRUE(quiet.ok());
  auto none = (*quiet)->process(corvane::test::capture::noise(16000 * 5, 0.00316f));  // -50 dBFS
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The quiet gate skips the model on what is far below speech and changes no
// segment: with and without it, the real model gives the same transitions
// on spoken phrases between digital silence and a -70 dBFS noise floor.
TEST(SileroSession, TheQuietGateChangesNoSegmentOfRealSpeech) {
  std::vector<std::vector<float>> phrases;
  for (const char* text : {"Good morning everyone, let's get started.", "The budget review is on the agenda today.",
                           "Please send me the slides after the meeting."}) {
    auto p = corvane::test::capture::speak(text);
    CORVANE_NEED_SPEECH(p);
    phrases.push_back(std::move(*p));
  }
  std::vector<float> stream(16000, 0.0f);
  const auto floor_noise = corvane::test::capture::noise(16000 * 3 / 2, 0.000316f, 7);  // -70 dBFS
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    stream.insert(stream.end(), phrases[i].begin(), phrases[i].end());
    if (i == 1) stream.insert(stream.end(), floor_noise.begin(), floor_noise.end());
    else stream.insert(stream.end(), 16000 * 2, 0.0f);
    stream.insert(stream.end(), 240, 0.0f);  // a pause of 15 ms, shorter than the gate's settling
  }
  auto run = [&](float floor) {
    vad::SileroVadConfig cfg;
    cfg.quiet_floor = floor;
    auto s = vad::SileroVadSession::with_embedded_model(cfg);
    EXPECT_TRUE(s.ok());
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t, std::size_t>> out;  // kind, start, end, samples
    for (std::size_t at = 0; at < stream.size(); at += 320) {
      auto t = (*s)->process(std::span<const float>(stream).subspan(at, std::min<std::size_t>(320, stream.size() - at)));
      EXPECT_TRUE(t.ok());
      for (const auto& x : *t) {
        if (const auto* b = std::get_if<vad::SpeechStart>(&x)) out.emplace_back(0, b->timestamp_ms, 0, 0);
        if (const auto* e = std::get_if<vad::SpeechEnd>(&x)) out.emplace_back(1, e->start_ms, e->end_ms, e->samples.size());
      }
    }
    return std::pair{out, (*s)->gated_chunks()};
  };
  const auto [plain, none] = run(0.0f);
  const auto [gated, skipped] = run(vad::kQuietFloorRms);
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_EQ(gated, plain);
  EXPECT_EQ(none, 0u);
  EXPECT_GT(skipped, 100u) << "most of the 7 s of quiet runs no model";
}

// The model's graph fixed to one rate and 30 ms chunks gives what the model
// as shipped gives, bit for bit: every probability of two detectors run in
// turn (they share one inference session, each with its own state) on
// speech, a noise floor and silence, at both rates, and so every transition
// and cut of a session.
TEST(SileroSession, TheFixedGraphGivesTheShippedModelsOutputBitForBit) {
  std::vector<float> talk(8000, 0.0f), other;
  for (const char* text : {"Good morning everyone, let's get started.", "Please send me the slides."}) {
    auto p = corvane::test::capture::speak(text);
    CORVANE_NEED_SPEECH(p);
    talk.insert(talk.end(), p->begin(), p->end());
    talk.insert(talk.end(), 12000, 0.0f);
  }
  const auto hiss = corvane::test::capture::noise(talk.size(), 0.003f, 11);
  other = corvane::test::capture::noise(talk.size(), 0.02f, 5);
  for (std::size_t i = 0; i < talk.size(); ++i) talk[i] += hiss[i];

  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  for (const std::size_t rate : {16000u, 8000u}) {
    SCOPED_TRACE(rate);
    // At 8 kHz the same audio every other sample: only what the model hears matters.
    auto at_rate = [&](const std::vector<float>& x) {
      if (rate == 16000) return x;
      std::vector<float> y;
      for (std::size_t i = 0; i < x.size(); i += 2) y.push_back(x[i]);
      return y;
    };
    const auto a = at_rate(talk), b = at_rate(other);
    auto fixed_a = vad::make_silero_model(rate), fixed_b = vad::make_silero_model(rate);
    auto shipped_a = vad::make_silero_model_as_shipped(rate), shipped_b = vad::make_silero_model_as_shipped(rate);
    ASSERT_TRUE(fixed_a.ok() && fixed_b.ok() && shipped_a.ok() && shipped_b.ok());
    const std::size_t chunk = rate * 30 / 1000;
    std::size_t chunks = 0, differing = 0, speech = 0;
    for (std::size_t at = 0; at + chunk <= a.size(); at += chunk, ++chunks) {
      const std::span<const float> ca(a.data() + at, chunk), cb(b.data() + at, chunk);
      auto fa = (*fixed_a)->speech_probability(ca), fb = (*fixed_b)->speech_probability(cb);
      auto sa = (*shipped_a)->speech_probability(ca), sb = (*shipped_b)->speech_probability(cb);
      ASSERT_TRUE(fa.ok() && fb.ok() && sa.ok() && sb.ok());
      if (bits(*fa) != bits(*sa) || bits(*fb) != bits(*sb)) {
        if (differing++ == 0) ADD_FAILURE() << "first difference at chunk " << chunks << ": " << *fa << " vs " << *sa;
      }
      if (*sa > 0.5f) ++speech;
    }
    EXPECT_EQ(differing, 0u) << "of " << chunks << " chunks";
    EXPECT_GT(speech, 20u) << "the speech is heard";
  }

  // A session's transitions and cuts, one 20 ms block at a time.
  auto cut = [&](std::unique_ptr<vad::SpeechModel> model) {
    auto s = vad::SileroVadSession::create({}, std::move(model));
    EXPECT_TRUE(s.ok());
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t, std::vector<float>>> out;
    for (std::size_t at = 0; at < talk.size(); at += 320) {
      auto t = (*s)->process(std::span<const float>(talk).subspan(at, std::min<std::size_t>(320, talk.size() - at)));
      EXPECT_TRUE(t.ok());
      for (auto& x : *t) {
        if (auto* st = std::get_if<vad::SpeechStart>(&x)) out.emplace_back(0, st->timestamp_ms, 0, std::vector<float>{});
        if (auto* e = std::get_if<vad::SpeechEnd>(&x)) out.emplace_back(1, e->start_ms, e->end_ms, std::move(e->samples));
      }
    }
    return out;
  };
  auto fixed = vad::make_silero_model(16000);
  auto shipped = vad::make_silero_model_as_shipped(16000);
  ASSERT_TRUE(fixed.ok() && shipped.ok());
  const auto from_fixed = cut(std::move(*fixed)), from_shipped = cut(std::move(*shipped));
  EXPECT_EQ(from_shipped.size(), 4u);
  EXPECT_TRUE(from_fixed == from_shipped);

  // The fixed graph is the one that ran: it takes 30 ms chunks only.
  auto fixed_again = vad::make_silero_model(16000);
  auto shipped_again = vad::make_silero_model_as_shipped(16000);
  ASSERT_TRUE(fixed_again.ok() && shipped_again.ok());
  const std::vector<float> twenty_ms(320, 0.0f);
  EXPECT_FALSE((*fixed_again)->speech_probability(twenty_ms).ok());
  EXPECT_TRUE((*shipped_again)->speech_probability(twenty_ms).ok());
}
