// The speech detectors on top of the Silero session: the smoothed
// processor's state machine and the continuous processor's segments
// against scripted transitions, the channel detector's ordering, the 16 kHz
// input conversion, vad_config.json readings and the offline runner's pieces,
// progress and cancellation; the continuous processor's boundaries-only mode
// against its normal one on real speech.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/capture/vad/channel.hpp"
#include "audio/capture/vad/config.hpp"
#include "audio/capture/vad/continuous.hpp"
#include "audio/capture/vad/smoothed.hpp"
#include "pipeline_support.hpp"

namespace vad = corvane::audio::capture::vad;
using corvane::test::TempDir;
using corvane::test::capture::ScriptedDetector;
using corvane::test::capture::ScriptedSession;
using corvane::test::capture::segment;

namespace {

constexpr std::size_t kFrame = 480;

// Frame f holds the value f in every sample.
std::vector<float> frame(std::size_t f) { return std::vector<float>(kFrame, static_cast<float>(f)); }

struct SmoothedRun {
  std::vector<vad::SpeechSegment> segments;
  std::vector<vad::SmoothedVadState> states;  // after each frame
};

SmoothedRun run_smoothed(const std::string& script, std::size_t frames, vad::SmoothedVadConfig cfg = {},
                         bool flush = false) {
  auto session = std::make_unique<ScriptedSession>(script);
  vad::SmoothedVadProcessor p(16000, cfg, std::move(session));
  SmoothedRun run;
  for (std::size_t f = 0; f < frames; ++f) {
    auto r = p.process_audio(frame(f));
    EXPECT_TRUE(r.ok());
    for (auto& s : *r) run.segments.push_back(std::move(s));
    run.states.push_back(p.state());
  }
  if (flush) {
    auto r = p.flush();
    EXPECT_TRUE(r.ok());
    for (auto& s : *r) run.segments.push_back(std::move(s));
  }
  return run;
}

// The frames a segment is made of (first sample of each frame).
std::vector<std::size_t> frames_of(const vad::SpeechSegment& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.samples.size(); i += kFrame) out.push_back(static_cast<std::size_t>(s.samples[i]));
  return out;
}

std::vector<std::size_t> range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> v;
  for (std::size_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(SmoothedVad, StateMachineTable) {
  using S = vad::SmoothedVadState;
  struct Case {
    const char* name;
    std::string script;  // per frame: S start, E end
    std::size_t frames;
    vad::SmoothedVadConfig cfg;
    std::vector<std::vector<std::size_t>> segments;
    S final_state;
  };
  vad::SmoothedVadConfig no_prefill;
  no_prefill.prefill_frames = 0;
  vad::SmoothedVadConfig onset3;
  onset3.onset_frames = 3;
  for (const auto& c : std::vector<Case>{
           // Onset confirmed on the 2nd speech frame with the prefill ring
           // (frames 0-4); the 14th non-speech frame (37) ends it.
           {"defaults", "...S....................E", 45, {}, {range(0, 37)}, S::Idle},
           {"false alarm returns to idle", "...SE", 10, {}, {}, S::Idle},
           {"prefill 0 starts with the confirming frame", "...S....E", 30, no_prefill, {range(4, 21)}, S::Idle},
           {"speech before the hangover ends restarts it", "..S.....E.....S...E", 40, {}, {range(0, 31)}, S::Idle},
           {"13 non-speech frames keep the hangover", "..S.....E", 21, {}, {}, S::Hangover},
           {"onset 3 needs three speech frames", "..S", 10, onset3, {}, S::Speech},
       }) {
    auto run = run_smoothed(c.script, c.frames, c.cfg);
    ASSERT_EQ(run.segments.size(), c.segments.size()) << c.name;
    for (std::size_t i = 0; i < c.segments.size(); ++i) EXPECT_EQ(frames_of(run.segments[i]), c.segments[i]) << c.name;
    EXPECT_EQ(run.states.back(), c.final_state) << c.name;
  }
}

TEST(SmoothedVad, ContinuousSpeechIsCutAtTheCapAndNeedsAFreshOnset) {
  auto run = run_smoothed("..S", 1400);
  ASSERT_EQ(run.segments.size(), 2u);
  EXPECT_EQ(run.segments[0].samples.size(), vad::SmoothedVadProcessor::kMaxSegmentFrames * kFrame);
  EXPECT_EQ(run.segments[0].confidence, 0.9f);
  // The frame after the forced end is Idle -> OnsetDetection; the next
  // confirms with the prefill ring (14 frames) and the cap strikes again.
  EXPECT_EQ(frames_of(run.segments[0]).back(), 665u);
  EXPECT_EQ(frames_of(run.segments[1]).front(), 654u);
  EXPECT_EQ(frames_of(run.segments[1]).back(), 1319u);
}

TEST(SmoothedVad, FlushRunsThePaddedTailAndEndsOpenSpeech) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t frames;
    std::size_t segments;
  };
  for (const auto& c : std::vector<Case>{{"idle: nothing", "", 5, 0},
                                         {"onset: the prefill ring becomes a segment", "...S", 4, 1},
                                         {"speech: forced end", "..S", 10, 1}}) {
    auto run = run_smoothed(c.script, c.frames, {}, true);
    EXPECT_EQ(run.segments.size(), c.segments) << c.name;
  }
  auto session = std::make_unique<ScriptedSession>("");
  auto* raw = session.get();
  vad::SmoothedVadProcessor p(16000, {}, std::move(session));
  ASSERT_TRUE(p.process_audio(std::vector<float>(100, 0.5f)).ok());
  ASSERT_TRUE(p.flush().ok());
  ASSERT_EQ(raw->frames.size(), 1u);
  EXPECT_EQ(raw->frames[0][99], 0.5f);
  EXPECT_EQ(raw->frames[0][100], 0.0f);
  EXPECT_EQ(raw->frames[0].size(), kFrame);
}

// The start is that of the segment's first frame even when the confirming
// frame lies deep inside a large block (the pipeline passes 600 ms windows).
TEST(SmoothedVad, StartIsFrameExactWithinLargeBlocks) {
  std::string script(25, '.');
  script += 'S';
  auto session = std::make_unique<ScriptedSession>(script);
  vad::SmoothedVadProcessor p(16000, {}, std::move(session));
  for (int call = 0; call < 3; ++call) ASSERT_TRUE(p.process_audio(std::vector<float>(9600, 0.1f)).ok());
  auto r = p.flush();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  // Confirmed at frame 26 with 14 frames of prefill: frames 13 onwards.
  EXPECT_DOUBLE_EQ((*r)[0].start_ms, 13 * 30.0);
  EXPECT_DOUBLE_EQ((*r)[0].end_ms, 60 * 30.0);
}

TEST(SmoothedVad, TimesAreInInputSamplesAt48kHz) {
  auto session = std::make_unique<ScriptedSession>("..S");
  vad::SmoothedVadProcessor p(48000, {}, std::move(session));
  // 4800 samples at 48 kHz become 1600 at 16 kHz.
  EXPECT_EQ(vad::resample_to_16k(std::vector<float>(4800, 0.1f), 48000).size(), 1600u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.process_audio(std::vector<float>(1440, 0.1f)).ok());
  auto r = p.flush();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const auto& s = (*r)[0];
  EXPECT_NEAR((s.end_ms - s.start_ms) * 16.0, static_cast<double>(s.samples.size()), 1.0);
}

TEST(ResampleTo16k, SmoothsThenInterpolates) {
  const std::vector<float> same{0.1f, 0.2f};
  EXPECT_EQ(vad::resample_to_16k(same, 16000), same);
  // 32 kHz: every second smoothed sample; a step is smoothed over 5 samples.
  std::vector<float> step(10, 0.0f);
  for (std::size_t i = 5; i < 10; ++i) step[i] = 1.0f;
  auto out = vad::resample_to_16k(step, 32000);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[2], 0.4f);  // mean of samples 2..6
  EXPECT_FLOAT_EQ(out[4], 1.0f);
}

TEST(ContinuousVad, SegmentsFromSessionTransitions) {
  auto session = std::make_unique<ScriptedSession>("..S...E");
  session->start_ms = 40;
  session->end_start_ms = 40;
  session->end_ms = 300;
  session->end_samples = std::vector<float>(260 * 16, 0.25f);
  vad::ContinuousVadProcessor p(16000, std::move(session));
  // 512-sample calls: frames run as they fill, 32 samples wait.
  std::vector<vad::SpeechSegment> got;
  for (int i = 0; i < 8; ++i) {
    auto r = p.process_audio(std::vector<float>(512, 0.0f));
    ASSERT_TRUE(r.ok());
    for (auto& s : *r) got.push_back(std::move(s));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 260u * 16);
  EXPECT_EQ(got[0].start_ms, 40.0);
  EXPECT_EQ(got[0].end_ms, 300.0);
  EXPECT_EQ(got[0].confidence, 0.9f);
  EXPECT_EQ(p.input_samples_seen(), 8u * 512);
}

// A forced end at stop: the segment starts where its audio starts, whether
// the session still holds the padded speech or only the frames since the
// confirmation are there.
TEST(ContinuousVad, ForcedEndStartsWhereItsAudioStarts) {
  for (bool session_keeps_audio : {true, false}) {
    auto session = std::make_unique<ScriptedSession>("...S");
    session->start_ms = 10;
    if (session_keeps_audio)
      session->open = vad::VadSession::OpenSpeech{10, std::vector<float>(16 * (210 - 10), 0.5f)};
    vad::ContinuousVadProcessor p(16000, std::move(session));
    for (std::size_t f = 0; f < 6; ++f) ASSERT_TRUE(p.process_audio(frame(f)).ok());
    ASSERT_TRUE(p.process_audio(std::vector<float>(100, 9.0f)).ok());
    auto r = p.flush();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const auto& s = (*r)[0];
    EXPECT_EQ(s.confidence, 0.8f);
    EXPECT_EQ(s.end_ms, 7 * 30.0);
    EXPECT_NEAR((s.end_ms - s.start_ms) * 16.0, static_cast<double>(s.samples.size()), 0.5) << session_keeps_audio;
    if (!session_keeps_audio) EXPECT_EQ(s.start_ms, 3 * 30.0);
  }
}

// Boundaries only (the import's windowed path, which reads the audio from
// its own copy): the real model on spoken phrases gives the same segments
// as with the audio kept, in order, with the same times and confidence, and
// no samples. Phrases with short pauses make one long segment; the talk
// that runs to the end is force-ended by the flush. A short redemption
// (under the post-pad, so ends are clamped to the newest sample) cuts the
// same stream into many.
TEST(ContinuousVad, BoundariesOnlyGivesTheSameSegmentsWithoutAudio) {
  std::vector<std::vector<float>> phrases;
  for (const char* text : {"Good morning everyone, let's get started.", "The budget review is on the agenda today.",
                           "Please send me the slides after the meeting.", "We will meet again next Tuesday."}) {
    auto p = corvane::test::capture::speak(text);
    CORVANE_NEED_SPEECH(p);
    phrases.push_back(std::move(*p));
  }
  std::vector<float> stream(16000, 0.0f);
  const std::size_t pauses[] = {16000 * 6 / 10, 16000 * 9 / 10, 16000 * 3, 16000 / 2};  // after each phrase
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    stream.insert(stream.end(), phrases[i].begin(), phrases[i].end());
    if (i + 1 < phrases.size()) stream.insert(stream.end(), pauses[i], 0.0f);
  }
  stream.resize(stream.size() - phrases.back().size() / 2);  // the stream ends inside the last phrase

  using Bounds = std::tuple<double, double, float>;
  auto run = [&](std::uint32_t redemption_ms, bool keep) {
    auto p = vad::ContinuousVadProcessor::create(16000, redemption_ms, 0.3f, 0.2f, 250, keep);
    EXPECT_TRUE(p.ok()) << p.error().message;
    std::vector<vad::SpeechSegment> got;
    for (std::size_t at = 0; at < stream.size(); at += 1000) {  // blocks that split frames
      auto r = (*p)->process_audio(std::span<const float>(stream).subspan(at, std::min<std::size_t>(1000, stream.size() - at)));
      EXPECT_TRUE(r.ok());
      for (auto& x : *r) got.push_back(std::move(x));
    }
    auto r = (*p)->flush();
    EXPECT_TRUE(r.ok());
    for (auto& x : *r) got.push_back(std::move(x));
    std::vector<Bounds> bounds;
    std::size_t with_samples = 0;
    for (const auto& x : got) {
      bounds.emplace_back(x.start_ms, x.end_ms, x.confidence);
      with_samples += !x.samples.empty();
    }
    return std::pair{bounds, with_samples};
  };
  for (std::uint32_t redemption_ms : {2000u, 100u}) {
    SCOPED_TRACE(redemption_ms);
    const auto [kept, kept_with_samples] = run(redemption_ms, true);
    const auto [bare, bare_with_samples] = run(redemption_ms, false);
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept_with_samples, kept.size());
    EXPECT_EQ(bare_with_samples, 0u);
    EXPECT_EQ(bare, kept);
    EXPECT_EQ(std::get<2>(kept.back()), 0.8f) << "the last talk is force-ended";
    if (redemption_ms == 2000) {
      EXPECT_EQ(kept.size(), 2u) << "pauses under the redemption stay inside one segment";
      EXPECT_GT(std::get<1>(kept[0]) - std::get<0>(kept[0]), 6000.0);
    } else {
      EXPECT_GE(kept.size(), phrases.size());
    }
  }
}

TEST(ContinuousVad, SegmentsFinishedBeforeAnErrorAreNotLost) {
  auto session = std::make_unique<ScriptedSession>(".S.E");
  session->end_ms = 90;
  session->end_samples = std::vector<float>(90 * 16, 0.5f);
  session->fail_at = 4;
  vad::ContinuousVadProcessor p(16000, std::move(session));
  auto failed = p.process_audio(std::vector<float>(6 * kFrame, 0.0f));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("VAD processing failed"), std::string::npos);
  auto next = p.process_audio({});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->size(), 1u);
}

TEST(ChannelVad, OrdersByStartMicFirstOnTies) {
  auto mic = std::make_unique<ScriptedDetector>();
  auto sys = std::make_unique<ScriptedDetector>();
  mic->on_call[0] = {segment(500, 1000), segment(100, 1000)};
  sys->on_call[0] = {segment(100, 1000), segment(50, 1000)};
  auto* sys_raw = sys.get();
  vad::ChannelVadProcessor c(std::move(mic), std::move(sys));
  auto r = c.process(std::vector<float>(10), std::vector<float>(10));
  ASSERT_TRUE(r.ok());
  std::vector<std::pair<double, corvane::audio::capture::TrackKind>> order;
  for (auto& s : *r) order.emplace_back(s.segment.start_ms, s.source);
  using TK = corvane::audio::capture::TrackKind;
  EXPECT_EQ(order, (std::vector<std::pair<double, TK>>{
                       {50, TK::System}, {100, TK::Microphone}, {100, TK::System}, {500, TK::Microphone}}));
  // Empty spans are not run.
  ASSERT_TRUE(c.process({}, std::vector<float>(5)).ok());
  EXPECT_EQ(sys_raw->calls, 2u);
}

// A system-side error does not lose what the microphone side finished in the
// same call: it comes out with the next call.
TEST(ChannelVad, MicrophoneSegmentsSurviveASystemError) {
  auto mic = std::make_unique<ScriptedDetector>();
  auto sys = std::make_unique<ScriptedDetector>();
  mic->on_call[0] = {segment(100, 1000)};
  sys->fail_on_call = 0;
  vad::ChannelVadProcessor c(std::move(mic), std::move(sys));
  EXPECT_FALSE(c.process(std::vector<float>(10), std::vector<float>(10)).ok());
  auto next = c.process(std::vector<float>(10), std::vector<float>(10));
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].source, corvane::audio::capture::TrackKind::Microphone);
}

TEST(VadConfig, LiveSettingsAndBatchThresholdsFromTheFile) {
  TempDir dir;
  vad::set_vad_config_path(dir.path());
  auto write = [&](const std::string& text) { std::ofstream(dir / "vad_config.json") << text; };
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool use_smoothed;
    std::uint64_t prefill;
    std::uint32_t redemption;
    float pos, neg;
  };
  for (const auto& c : std::vector<Case>{
           {"missing file: defaults", std::nullopt, true, 14, 500, 0.3f, 0.2f},
           {"not JSON: defaults", std::string("{oops"), true, 14, 500, 0.3f, 0.2f},
           {"empty array: defaults key by key", std::string("[]"), true, 14, 500, 0.3f, 0.2f},
           {"enabled false selects the continuous detector", std::string(R"({"enabled":false})"), false, 14, 500, 0.3f,
            0.2f},
           {"a float or negative frame count takes the default; an integer threshold counts",
            std::string(R"({"prefill_frames":14.0,"speech_threshold":1,"redemption_time_ms":-3})"), true, 14, 500, 1.0f,
            0.2f},
           {"values taken", std::string(R"({"prefill_frames":3,"redemption_time_ms":2000,"speech_threshold":0.45,"silence_threshold":"x"})"),
            true, 3, 2000, 0.45f, 0.2f},
       }) {
    std::filesystem::remove(dir / "vad_config.json");
    if (c.file) write(*c.file);
    auto live = vad::read_live_vad_settings();
    EXPECT_EQ(live.use_smoothed, c.use_smoothed) << c.name;
    EXPECT_EQ(live.smoothed.prefill_frames, c.prefill) << c.name;
    EXPECT_EQ(live.redemption_ms, c.redemption) << c.name;
    auto t = vad::batch_vad_thresholds();
    EXPECT_FLOAT_EQ(t.positive, c.pos) << c.name;
    EXPECT_FLOAT_EQ(t.negative, c.neg) << c.name;
  }
}

