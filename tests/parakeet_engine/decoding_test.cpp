// The greedy TDT loop on scripted logits: durations, the cap of ten symbols
// per frame, the state carried across blanks, the targets, the abort check.
#include <gtest/gtest.h>

#include <string>

#include "parakeet_engine/decoding.hpp"

namespace corvane::parakeet_engine {
namespace {

constexpr int V = 4;      // ids 0..3
constexpr int kBlk = 3;

struct Step {
  int token;     // -1: blank
  int duration;  // bin index; ignored without bins
};

// A network stand-in: returns the scripted logits in order and records what
// each run was given.
struct Fake {
  std::vector<Step> script;
  int bins = 6;
  std::size_t next = 0;
  int state = 0;         // id of the current state
  int produced = 0;      // id of the state the last run produced
  std::vector<std::uint64_t> frames;
  std::vector<int> targets;
  std::vector<int> states;

  TdtStep<std::string> step() {
    TdtStep<std::string> s;
    s.run = [this](std::uint64_t t, const std::vector<EmittedToken>& tokens) -> Result<std::vector<float>, std::string> {
      if (next >= script.size()) return std::string("script ran out");
      frames.push_back(t);
      targets.push_back(tokens.empty() ? kBlk : tokens.back().id);
      states.push_back(state);
      const Step st = script[next++];
      std::vector<float> logits(V + bins, 0.0f);
      logits[st.token < 0 ? kBlk : st.token] = 1.0f;
      if (bins > 0) logits[V + st.duration] = 1.0f;
      produced = static_cast<int>(next);
      return logits;
    };
    s.accept_state = [this] { state = produced; };
    s.drop_state = [] {};
    return s;
  }
};

TEST(ParakeetDecoding, ArgmaxLaterWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    std::optional<std::size_t> best;
  };
  for (const auto& c : std::vector<Case>{{{}, std::nullopt},
                                         {{0, 2, 0, 0, 0, 0, 0, 2}, 7},  // equal scores: the later id
                                         {{5, 1, 1}, 0},
                                         {{1, nan, 0.5f}, 2},             // NaN takes the best place, then loses
                                         {{1, 3, nan}, 2}}) {
    EXPECT_EQ(argmax_later_wins(c.v), c.best);
  }
}

TEST(ParakeetDecoding, LoopTable) {
  struct Case {
    const char* name;
    std::uint64_t frames;
    int bins;
    std::vector<Step> script;
    std::vector<std::uint64_t> visited;
    std::vector<EmittedToken> tokens;
  };
  std::vector<Step> ten_then_blank(10, Step{2, 0});
  ten_then_blank.push_back({-1, 0});
  std::vector<EmittedToken> ten_tokens(10, EmittedToken{2, 0});
  const std::vector<Case> cases{
      {"token with bin 2 at frame 5 moves to frame 7", 10, 6, {{-1, 5}, {1, 2}, {-1, 3}}, {0, 5, 7}, {{1, 5}}},
      {"ten tokens on one frame force the move", 2, 5, ten_then_blank, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ten_tokens},
      {"blank bin 0 moves one, bin 3 moves three", 5, 5, {{-1, 0}, {-1, 3}, {-1, 0}}, {0, 1, 4}, {}},
      {"no duration bins: a plain transducer", 2, 0, ten_then_blank, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ten_tokens},
      {"one duration bin: the step is always 0", 2, 1, ten_then_blank, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ten_tokens},
      {"a large step ends the loop", 3, 5, {{0, 4}}, {0}, {{0, 0}}},
      {"all blank", 3, 5, {{-1, 1}, {-1, 1}, {-1, 1}}, {0, 1, 2}, {}},
      {"no frames: no run", 0, 5, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Fake fake{c.script, c.bins};
    int aborts_asked = 0;
    auto r = run_tdt_loop<std::string>(c.frames, V, kBlk, [&] { return ++aborts_asked, false; }, fake.step());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(fake.frames, c.visited) << c.name;
    ASSERT_EQ(r->tokens.size(), c.tokens.size()) << c.name;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(r->tokens[i].id, c.tokens[i].id) << c.name;
      EXPECT_EQ(r->tokens[i].frame, c.tokens[i].frame) << c.name;
    }
    EXPECT_EQ(aborts_asked, static_cast<int>(c.visited.size())) << c.name << ": one abort check per run";
  }
}

TEST(ParakeetDecoding, BlankKeepsStateAndTarget) {
  Fake fake{{{0, 0}, {-1, 0}, {1, 1}}, 5};
  auto r = run_tdt_loop<std::string>(2, V, kBlk, nullptr, fake.step());
  ASSERT_TRUE(r);
  // Run 1 starts from the zero state with the blank as target; its state is kept (token).
  // Run 2 gets that state and target 0; it emits blank, so its state is dropped.
  // Run 3 still gets run 1's state and target 0.
  EXPECT_EQ(fake.targets, (std::vector<int>{kBlk, 0, 0}));
  EXPECT_EQ(fake.states, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(fake.frames, (std::vector<std::uint64_t>{0, 0, 1}));
}

TEST(ParakeetDecoding, AbortIsCheckedBeforeEveryRun) {
  for (int allow : {0, 2}) {
    Fake fake{{{-1, 1}, {-1, 1}, {-1, 1}}, 5};
    int runs_allowed = allow;
    auto r = run_tdt_loop<std::string>(3, V, kBlk, [&] { return runs_allowed-- <= 0; }, fake.step());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(fake.frames.size(), static_cast<std::size_t>(allow));
  }
}

TEST(ParakeetDecoding, StepErrorEndsTheLoop) {
  Fake fake{{{0, 0}}, 5};  // the second run finds no script
  auto r = run_tdt_loop<std::string>(1, V, kBlk, nullptr, fake.step());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "script ran out");
}

}  // namespace
}  // namespace corvane::parakeet_engine
