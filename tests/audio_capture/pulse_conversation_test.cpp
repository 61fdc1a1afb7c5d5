// A conversation through a real sound server, in real time: the live path
// in channel mode (real Silero model, real echo canceller) records a
// private PulseAudio's virtual microphone and speaker while the two sides
// take turns promptly and the far end is heard again in the microphone.
//   1. a near-end question, the far end answering 0.3 s after it ends;
//   2. a far-end question, the near end answering 0.3 s after it ends;
//   3. a far-end sentence with its echo in the microphone (30 %, 50 ms late).
// Each near-end utterance must have its transcript row, holding it whole;
// the echo none; each far-end utterance its system row.
// And both sides talking at once, at the recording's start and later in it:
// the near end speaks over a far-end sentence with a headset (no echo in the
// microphone) and over the speakers (the far end's echo in the microphone,
// 30 %, 50 ms late); each near-end sentence must have its row, while the far
// end's echo alone, also where the echo path changes under the canceller,
// gets none.
#include <gtest/gtest.h>

#include "pulse_rig.hpp"

namespace cap = corvane::audio::capture;
using corvane::test::TempDir;
using corvane::test::write_wav;
using namespace corvane::test::capture;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRate = 16000;

// Adds `x` times `gain` into `v` from sample `from`, growing `v` as needed.
void add_at(std::vector<float>& v, std::size_t from, const std::vector<float>& x, float gain = 1.0f) {
  if (v.size() < from + x.size()) v.resize(from + x.size(), 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) v[from + i] += gain * x[i];
}

// The far end's echo in the microphone: 30 % of it, 50 ms late.
constexpr float kEchoGain = 0.3f;
constexpr std::size_t kEchoDelay = kRate / 20;

// Plays the two feeds into the private server's virtual microphone and
// speaker while a live session records them, and answers what it sent on.
SessionOutput record_conversation(const PrivatePulse& server, const TempDir& dir, std::vector<float> near_feed,
                                  std::vector<float> far_feed) {
  const std::size_t n = std::max(near_feed.size(), far_feed.size());
  near_feed.resize(n, 0.0f);
  far_feed.resize(n, 0.0f);
  write_wav(dir / "near.wav", near_feed);
  write_wav(dir / "far.wav", far_feed);
  auto pulse = connect(server, "corvane-conversation-test");
  if (!pulse) return {};
  LiveSession session(dir.path(), {pulse, PrivatePulse::kMicName}, {pulse, PrivatePulse::kSpeakerName});
  EXPECT_TRUE(session.ok()) << session.error();
  std::this_thread::sleep_for(500ms);
  auto near_play = play(server.client({}), "mic_feed", dir / "near.wav");
  auto far_play = play(server.client({}), "speaker", dir / "far.wav");
  EXPECT_EQ(near_play.get(), 0);
  EXPECT_EQ(far_play.get(), 0);
  std::this_thread::sleep_for(500ms);
  return session.finish();
}

// A track's rows whose span [start, end) `take` accepts, and their loud
// seconds.
template <class Take>
std::pair<std::size_t, double> rows_where(const SessionOutput& out, const std::string& label, Take take) {
  std::size_t rows = 0;
  double loud = 0;
  for (const auto& row : out.speech) {
    const double end = row.timestamp + static_cast<double>(row.samples.size()) / kRate;
    if (row.label != std::optional<std::string>(label) || !take(row.timestamp, end)) continue;
    ++rows;
    for (const auto& r : sounds(row.samples)) loud += r.loud_s;
  }
  return {rows, loud};
}

// The rows of a track that start within a sound (or the 0.6 s before it,
// the detector's pre-roll).
std::pair<std::size_t, double> rows_in(const SessionOutput& out, const std::string& label, const Sound& s) {
  return rows_where(out, label, [&](double start, double) { return start >= s.start - 0.6 && start <= s.end; });
}

// The rows of a track that overlap a sound.
std::pair<std::size_t, double> rows_over(const SessionOutput& out, const std::string& label, const Sound& s) {
  return rows_where(out, label, [&](double start, double end) { return end > s.start && start < s.end; });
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
  const std::size_t reply_gap = kRate * 3 / 10, pause = 2 * kRate;
  std::size_t t = kRate / 2;
  add_at(near_feed, t, *question);
  t += question->size() + reply_gap;
  add_at(far_feed, t, *answer);
  t += answer->size() + pause;
  add_at(far_feed, t, *far_question);
  t += far_question->size() + reply_gap;
  add_at(near_feed, t, *near_answer);
  t += near_answer->size() + pause;
  add_at(far_feed, t, *far);
  add_at(near_feed, t + kEchoDelay, *far, kEchoGain);  // its echo
  t += far->size() + pause;
  near_feed.resize(t, 0.0f);
  const SessionOutput out = record_conversation(server, dir, std::move(near_feed), std::move(far_feed));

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

// The near end speaks over a far-end sentence 1 s after it began, at the
// recording's start (the canceller has heard nothing of the far end yet)
// and again later. Over the speakers the recording ends with a far-end
// sentence whose echo alone comes back, 50 ms late and, from half-way,
// 250 ms late (the echo path changed: the canceller lets some of it
// through). Each near-end sentence must have its row, holding what the
// speech detector finds of it in the echo-cancelled track; the echo alone
// none.
void expect_double_talk_kept(bool speakers) {
  CORVANE_REQUIRE(access("/usr/bin/pulseaudio", X_OK) == 0, "pulseaudio");
  auto far_first = speak("The budget review is on the agenda today, and we will go through the figures for the third quarter.");
  auto near_first = speak("Could you send me the slides before Friday?");
  auto far_second = speak("The supplier has confirmed the new delivery dates, and the first trucks arrive on Monday morning.");
  auto near_second = speak("That is good news for the warehouse team.");
  auto far_alone = speak("We will meet again next week to look at the results of the survey.");
  CORVANE_NEED_SPEECH(far_first && near_first && far_second && near_second && far_alone);
  TempDir dir;
  PrivatePulse server(dir / "pulse");
  ASSERT_TRUE(server.ok()) << "the private PulseAudio did not start: " << server.log();
  const std::size_t over = kRate, pause = 2 * kRate;
  const std::vector<std::pair<const std::vector<float>*, const std::vector<float>*>> scenes{
      {&*far_first, &*near_first}, {&*far_second, &*near_second}};
  std::vector<float> near_feed, far_feed;
  std::size_t t = kRate / 4;
  for (auto [far, near] : scenes) {
    add_at(far_feed, t, *far);
    if (speakers) add_at(near_feed, t + kEchoDelay, *far, kEchoGain);
    add_at(near_feed, t + over, *near);
    t += std::max(far->size(), over + near->size()) + pause;
  }
  if (speakers) {
    add_at(far_feed, t, *far_alone);
    const std::size_t half = far_alone->size() / 2, later = 5 * kEchoDelay;
    add_at(near_feed, t + kEchoDelay, std::vector<float>(far_alone->begin(), far_alone->begin() + half), kEchoGain);
    add_at(near_feed, t + later + half, std::vector<float>(far_alone->begin() + half, far_alone->end()), kEchoGain);
    t += far_alone->size() + later + pause;
  }
  near_feed.resize(t, 0.0f);
  const SessionOutput out = record_conversation(server, dir, std::move(near_feed), std::move(far_feed));

  // The speaker's track places each scene on the recording's time line.
  const auto played = sounds(out.system);
  const auto detected = detected_speech(out.post_aec);
  ASSERT_EQ(played.size(), speakers ? 3u : 2u) << describe(played);
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "at the recording's start" : "later in the recording");
    // Where the near end spoke (with 0.3 s either side for the phrases'
    // quiet edges), and what the echo-cancelled track holds there.
    const double from = played[i].start + 1.0 - 0.3;
    const double to = played[i].start + 1.0 + static_cast<double>(scenes[i].second->size()) / kRate + 0.3;
    const auto at = [&](double s) { return std::min(out.post_aec.size(), static_cast<std::size_t>(s * kRate)); };
    double kept = 0;
    for (const auto& s : sounds(std::span<const float>(out.post_aec).subspan(at(from), at(to) - at(from))))
      kept += s.loud_s;
    // At the recording's start the canceller has heard nothing of the far
    // end, and over a headset it finds no echo to learn: while the far end
    // talks it holds back a large part of the near end, how much moving with
    // where its frames fall on the two tracks (between about a quarter and
    // a half of the near end's loud audio, 0.53 to 1.04 s of 1.9, in the
    // runs measured). It must not take the near end away; later it keeps
    // most of it.
    const double least = speakers || i > 0 ? 0.5 : 0.25;
    ASSERT_GT(kept, least) << "the echo-cancelled track holds the near end";
    const auto [rows, loud] = rows_over(out, "mic", {from, to, kept});
    EXPECT_GE(rows, 1u) << "a transcript row for the near end";
    // Where the detector confirms the near end talking over the far end
    // moves by tenths of a second with where its frames fall: the rows must
    // hold all it finds of the near end there (the echo gate keeps it).
    double found = 0;
    for (const auto& d : detected) {
      const double end = d.start + static_cast<double>(d.samples.size()) / kRate;
      if (end <= from || d.start >= to) continue;
      for (const auto& s : sounds(d.samples)) found += s.loud_s;
    }
    EXPECT_GE(loud, found - 0.25) << "holding what the detector finds of it in the echo-cancelled track (" << kept
                                  << " s loud there)";
    EXPECT_GE(rows_in(out, "system", played[i]).first, 1u) << "a system row";
  }
  if (speakers) {
    const Sound echo{played[2].start, played[2].end + 0.5, 0};  // the later echo outlasts the far end
    EXPECT_EQ(rows_over(out, "mic", echo).first, 0u) << "no row for the far end's echo alone";
  }
}

TEST(PulseConversation, TheNearEndSpeakingOverTheFarEndWithAHeadsetIsKept) { expect_double_talk_kept(false); }

TEST(PulseConversation, TheNearEndSpeakingOverTheFarEndsEchoIsKeptAndTheEchoAloneIsNot) {
  expect_double_talk_kept(true);
}
