// A conversation through a real sound server, in real time: the live path
// in channel mode (real Silero model, real echo canceller) records a
// private PulseAudio's virtual microphone and speaker while the two sides
// take turns promptly and the far end is heard again in the microphone.
//   1. a near-end question, the far end answering 0.3 s after it ends;
//   2. a far-end question, the near end answering 0.3 s after it ends;
//   3. a far-end sentence with its echo in the microphone (30 %, 50 ms late).
// Each near-end utterance must have its transcript row, holding it whole;
// the echo none; each far-end utterance its system row.
#include <gtest/gtest.h>

#include "pulse_rig.hpp"

namespace cap = corvane::audio::capture;
using corvane::test::TempDir;
using corvane::test::write_wav;
using namespace corvane::test::capture;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRate = 16000;

// The rows of a track that start within a sound (or the 0.6 s before it,
// the detector's pre-roll), and their loud seconds.
std::pair<std::size_t, double> rows_in(const SessionOutput& out, const std::string& label, const Sound& s) {
  std::size_t rows = 0;
  double loud = 0;
  for (const auto& row : out.speech) {
    if (row.label != std::optional<std::string>(label) || row.timestamp < s.start - 0.6 || row.timestamp > s.end) continue;
    ++rows;
    for (const auto& r : sounds(row.samples)) loud += r.loud_s;
  }
  return {rows, loud};
}

}  // namespace

TEST(PulseConversation, PromptRepliesKeepBothSidesAndTheEchoIsDropped) {
  CORVANE_REQUIRE(access("/usr/bin/pulseaudio", X_OK) == 0, "pulseaudio");
  auto question = speak("Could you send me the figures for the third quarter before Friday?");
  auto answer = speak("Yes, I will send them this afternoon.");
  auto far_question = speak("Did the supplier confirm the new delivery dates?");
  auto near_answer = speak("They confirmed them this morning.");
  auto far = speak("The budget review is on the agenda today.");
  CORVANE_NEED_SPEECH(question && answer && far_question && near_answer && far);
  TempDir dir;
  PrivatePulse server(dir / "pulse");
  ASSERT_TRUE(server.ok()) << "the private PulseAudio did not start: " << server.log();

  // Both sides on one time line: the microphone's feed and the speaker's.
  std::vector<float> near_feed, far_feed;
  auto at = [](std::vector<float>& v, std::size_t from, const std::vector<float>& x, float gain = 1.0f) {
    if (v.size() < from + x.size()) v.resize(from + x.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) v[from + i] += gain * x[i];
  };
  const std::size_t reply_gap = kRate * 3 / 10, pause = 2 * kRate;
  std::size_t t = kRate / 2;
  at(near_feed, t, *question);
  t += question->size() + reply_gap;
  at(far_feed, t, *answer);
  t += answer->size() + pause;
  at(far_feed, t, *far_question);
  t += far_question->size() + reply_gap;
  at(near_feed, t, *near_answer);
  t += near_answer->size() + pause;
  at(far_feed, t, *far);
  at(near_feed, t + kRate / 20, *far, 0.3f);  // its echo
  t += far->size() + pause;
  near_feed.resize(t, 0.0f);
  far_feed.resize(t, 0.0f);
  write_wav(dir / "near.wav", near_feed);
  write_wav(dir / "far.wav", far_feed);

  auto pulse = connect(server, "corvane-conversation-test");
  ASSERT_TRUE(pulse);
  LiveSession session(dir.path(), {pulse, PrivatePulse::kMicName}, {pulse, PrivatePulse::kSpeakerName});
  ASSERT_TRUE(session.ok()) << session.error();
  std::this_thread::sleep_for(500ms);
  auto near_play = play(server.client({}), "mic_feed", dir / "near.wav");
  auto far_play = play(server.client({}), "speaker", dir / "far.wav");
  EXPECT_EQ(near_play.get(), 0);
  EXPECT_EQ(far_play.get(), 0);
  std::this_thread::sleep_for(500ms);
  const SessionOutput out = session.finish();

  // The microphone's track: the question, the answer, the echo.
  const auto heard = sounds(out.mic);
  ASSERT_EQ(heard.size(), 3u) << describe(heard);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the near end's question, answered 0.3 s after it" : "the near end's answer, 0.3 s after the question");
    const auto [rows, loud] = rows_in(out, "mic", heard[i]);
    EXPECT_GE(rows, 1u) << "a transcript row";
    EXPECT_NEAR(loud, heard[i].loud_s, 0.25) << "holding the whole utterance";
  }
  EXPECT_EQ(rows_in(out, "mic", heard[2]).first, 0u) << "no row for the echo of the far end";
  // The speaker's track: the answer, the question, the sentence.
  const auto played = sounds(out.system);
  ASSERT_EQ(played.size(), 3u) << describe(played);
  for (const auto& s : played) EXPECT_GE(rows_in(out, "system", s).first, 1u) << "a system row at " << s.start;
}
