// A stalled sound server mid-recording, through the real live path in
// channel mode (live branches, the pipeline with the real Silero model and
// echo canceller), fed from memory: the far end with its echo, a near-end
// phrase, then a 0.5 s stall of one track or both (its audio lost, or
// delivered late in one burst), then a second near-end phrase. Wherever
// the recording puts the stall, the near end's transcript rows and the
// saved tracks (mix, microphone, echo-cancelled microphone) must agree
// with it: the stall takes nothing from the meeting's timeline (audio lost
// on both tracks is silence in its place), so against the same meeting
// without the stall neither phrase moves, within 50 ms.
#include <gtest/gtest.h>

#include "live_rig.hpp"
#include "pipeline_support.hpp"

namespace cap = corvane::audio::capture;
using corvane::test::capture::LiveOutput;
using corvane::test::capture::noise;
using corvane::test::capture::run_live_pipeline;
using corvane::test::capture::speak;
using corvane::test::capture::Stall;
using corvane::test::capture::utterance_starts;

namespace {

constexpr std::size_t kRate = 16000;
constexpr double kStallS = 0.5;

struct Meeting {
  std::vector<float> mic, system;
  double stall_at = 0;
};

std::optional<Meeting> meeting() {
  auto far = speak("The budget review is on the agenda today.");
  auto near1 = speak("Good morning everyone, let's get started.");
  auto near2 = speak("Please send me the slides after the meeting.");
  if (!far || !near1 || !near2) return std::nullopt;
  Meeting m;
  std::size_t at = kRate;
  const std::size_t pause = kRate * 3 / 2;
  const std::size_t near1_at = at + far->size() + pause;
  const std::size_t stall_at = near1_at + near1->size() + kRate / 2;
  const std::size_t near2_at = stall_at + static_cast<std::size_t>(kStallS * kRate) + kRate;
  const std::size_t n = near2_at + near2->size() + pause;
  m.mic = noise(n, 0.0003f, 5);  // the room
  m.system.assign(n, 0.0f);
  for (std::size_t i = 0; i < far->size(); ++i) {
    m.system[at + i] = (*far)[i];
    m.mic[at + 800 + i] += 0.3f * (*far)[i];  // its echo, 50 ms late
  }
  for (std::size_t i = 0; i < near1->size(); ++i) m.mic[near1_at + i] += (*near1)[i];
  for (std::size_t i = 0; i < near2->size(); ++i) m.mic[near2_at + i] += (*near2)[i];
  m.stall_at = static_cast<double>(stall_at) / kRate;
  return m;
}

// The starts of the near end's transcript rows, in order.
std::vector<double> near_rows(const LiveOutput& out) {
  std::vector<double> starts;
  for (const auto& c : out.speech)
    if (c.label == std::optional<std::string>("mic")) starts.push_back(c.timestamp);
  return starts;
}

// The last two utterances of a saved track: the two near-end phrases.
std::vector<double> last_two(const std::vector<float>& track) {
  auto starts = utterance_starts(track);
  if (starts.size() > 2) starts.erase(starts.begin(), starts.end() - 2);
  return starts;
}

}  // namespace

TEST(StalledSoundServer, TheNearEndStaysWhereTheRecordingPutsIt) {
  auto m = meeting();
  CORVANE_NEED_SPEECH(m);
  const LiveOutput reference = run_live_pipeline(m->mic, m->system, true);
  const auto ref_rows = near_rows(reference);
  ASSERT_EQ(ref_rows.size(), 2u);
  struct Saved {
    const char* name;
    std::vector<float> LiveOutput::*track;
  };
  const Saved saved[] = {{"mixed", &LiveOutput::mixed}, {"microphone", &LiveOutput::mic},
                         {"echo-cancelled microphone", &LiveOutput::post_aec}};
  for (const auto& s : saved) ASSERT_EQ(last_two(reference.*s.track).size(), 2u) << s.name;

  struct Case {
    const char* what;
    Stall::Side side;
    bool lost;
  };
  for (const Case& c : std::vector<Case>{{"both tracks lost", Stall::Side::Both, true},
                                         {"microphone lost", Stall::Side::Mic, true},
                                         {"system lost", Stall::Side::System, true},
                                         {"microphone late", Stall::Side::Mic, false},
                                         {"system late", Stall::Side::System, false}}) {
    SCOPED_TRACE(c.what);
    const LiveOutput out = run_live_pipeline(m->mic, m->system, true, Stall{m->stall_at, kStallS, c.side, c.lost});
    const auto rows = near_rows(out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NEAR(rows[0], ref_rows[0], 0.05) << "first phrase, transcript row";
    EXPECT_NEAR(rows[1], ref_rows[1], 0.05) << "second phrase, transcript row";
    for (const auto& s : saved) {
      const auto at = last_two(out.*s.track), ref = last_two(reference.*s.track);
      ASSERT_EQ(at.size(), 2u) << s.name;
      EXPECT_NEAR(at[0], ref[0], 0.05) << "first phrase, saved " << s.name;
      EXPECT_NEAR(at[1], ref[1], 0.05) << "second phrase, saved " << s.name;
    }
  }
}
