// Real speech through the real pipeline, fed from memory faster than real
// time: spoken phrases (espeak-ng) go through each track's live branch into
// the pipeline with the real Silero model and the real echo canceller. The
// segments must start within 0.5 s of the utterances (from the audio's own
// silence map); silence and -50 dBFS noise give none; in channel mode the
// far end and its echo in the microphone come out as "system" only, and the
// near end alone as "mic".
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fstream>
#include <thread>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/live_branch.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/vad/config.hpp"
#include "live_rig.hpp"
#include "pipeline_support.hpp"

namespace cap = corvane::audio::capture;
using cap::PipelineChunk;
using cap::TrackKind;
using corvane::test::TempDir;
using corvane::test::capture::noise;
using corvane::test::capture::speak;
using corvane::test::capture::utterance_starts;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRate = 16000;

// Phrases with 1.5 s of silence between them and 1 s before the first.
std::optional<std::vector<float>> conversation() {
  std::vector<float> out(kRate, 0.0f);
  for (const char* text : {"Good morning everyone, let's get started.", "The budget review is on the agenda today.",
                           "Please send me the slides after the meeting."}) {
    auto s = speak(text);
    if (!s) return std::nullopt;
    out.insert(out.end(), s->begin(), s->end());
    out.insert(out.end(), kRate * 3 / 2, 0.0f);
  }
  return out;
}

std::vector<PipelineChunk> run_pipeline(const std::vector<float>& mic, const std::vector<float>& system,
                                        bool channel_mode) {
  return corvane::test::capture::run_live_pipeline(mic, system, channel_mode).speech;
}

void expect_starts_near(const std::vector<PipelineChunk>& speech, const std::vector<double>& utterances) {
  ASSERT_EQ(speech.size(), utterances.size());
  for (std::size_t i = 0; i < speech.size(); ++i)
    EXPECT_NEAR(speech[i].timestamp, utterances[i], 0.5) << "segment " << i;
}

}  // namespace

// The speech fixture: a missing espeak-ng skips its tests, one that fails to
// make a phrase fails them instead of hiding behind a skip.
TEST(SpeechFixture, OnlyAMissingToolSkipsAFailingToolFails) {
  TempDir bin;
  corvane::test::ScopedEnv path("PATH", bin.path().string());
  EXPECT_FALSE(speak("no tool"));  // nothing to run: the caller skips, nothing failed
  {
    std::ofstream script(bin / "espeak-ng");
    script << "#!/bin/sh\necho 'voice data not found' >&2\nexit 1\n";
  }
  std::filesystem::permissions(bin / "espeak-ng", std::filesystem::perms::owner_all);
  EXPECT_NONFATAL_FAILURE(speak("a broken tool"), "espeak-ng could not make the test phrase");
  {
    std::ofstream script(bin / "espeak-ng", std::ios::trunc);
    script << "#!/bin/sh\nexit 0\n";  // succeeds without writing the phrase
  }
  EXPECT_NONFATAL_FAILURE(speak("a silent tool"), "espeak-ng wrote no readable phrase");
}

TEST(SpeechThroughPipeline, SegmentsStartAtTheUtterancesAndQuietGivesNone) {
  auto talk = conversation();
  CORVANE_NEED_SPEECH(talk);
  const auto starts = utterance_starts(*talk);
  ASSERT_EQ(starts.size(), 3u);
  auto speech = run_pipeline(*talk, std::vector<float>(talk->size(), 0.0f), false);
  expect_starts_near(speech, starts);
  for (const auto& s : speech) EXPECT_EQ(s.label, std::optional<std::string>("mic"));

  const std::vector<float> silence(kRate * 8, 0.0f);
  EXPECT_TRUE(run_pipeline(silence, silence, false).empty());
  EXPECT_TRUE(run_pipeline(noise(kRate * 8, 0.00316f), silence, false).empty());  // -50 dBFS
}

TEST(SpeechThroughPipeline, ChannelModeTellsTheFarEndAndItsEchoFromTheNearEnd) {
  auto talk = conversation();
  CORVANE_NEED_SPEECH(talk);
  const auto starts = utterance_starts(*talk);
  const std::vector<float> silence(talk->size(), 0.0f);

  // Far end on the speakers; the microphone hears it attenuated and 50 ms late.
  std::vector<float> echo(talk->size(), 0.0f);
  const auto room = noise(talk->size(), 0.0003f, 5);
  for (std::size_t i = 0; i < echo.size(); ++i) echo[i] = (i >= 800 ? 0.3f * (*talk)[i - 800] : 0.0f) + room[i];
  auto far = run_pipeline(echo, *talk, true);
  expect_starts_near(far, starts);
  for (const auto& s : far) EXPECT_EQ(s.label, std::optional<std::string>("system"));

  auto near = run_pipeline(*talk, silence, true);
  expect_starts_near(near, starts);
  for (const auto& s : near) EXPECT_EQ(s.label, std::optional<std::string>("mic"));
}
