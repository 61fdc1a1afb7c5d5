// Coarse transcription windows.
#include <gtest/gtest.h>


#include "audio/transcription/coarse_window.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::transcription {
namespace {

using W = std::vector<CoarseWindow>;

// The spans of one case are planned with the default config and compared as a whole list, so the
// order and number of windows count as much as their bounds.
TEST(CoarseWindows, Plans) {
  const CoarseWindowConfig cfg;
  struct Case {
    std::vector<SpeakerSpan> spans;
    double total;
    W windows;
  };
  // A 1.5 s gap (10 to 11.5) is bridged and a 2.5 s gap (10 to 12.5) starts a new window. Windows
  // here stay within 30 s: 0 to 28 closes because taking the next span would stretch it to 41,
  // while a single long span is cut at 30 and 60.
  const std::vector<Case> cases = {
      {{}, 100, {}},
      {{{std::nullopt, 120, 130}, {std::nullopt, -5, -1}}, 100, {}},  // outside [0, total]
      {{{std::nullopt, 0, 10}, {std::nullopt, 11.5, 20}}, 100, {{0, 20}}},
      {{{std::nullopt, 12.5, 20}, {std::nullopt, 0, 10}}, 100, {{0, 10}, {12.5, 20}}},  // sorted first
      {{{"A", 0, 75}}, 100, {{0, 30}, {30, 60}, {60, 75}}},
      {{{std::nullopt, 0, 31}}, 100, {{0, 30}, {30, 31}}},
      {{{std::nullopt, 0, 12}, {std::nullopt, 12, 25}, {std::nullopt, 25, 28}, {std::nullopt, 28, 41},
        {std::nullopt, 41, 55}, {std::nullopt, 55, 70}, {std::nullopt, 70, 75}},
       100,
       {{0, 28}, {28, 55}, {55, 75}}},
      {{{std::nullopt, 90, 130}}, 100, {{90, 100}}},  // cut at the total duration
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(plan_coarse_windows(cases[i].spans, cases[i].total, cfg), cases[i].windows) << "case " << i;
}

TEST(CoarseWindows, CutsSamplesPerWindow) {
  // A window's samples on the recording's grid, clamped to what the recording holds.
  const std::size_t forty_s = 16000 * 40;
  EXPECT_EQ(window_sample_range({0, 30}, forty_s), (SampleRange{0, 480000}));
  EXPECT_EQ(window_sample_range({30, 35}, forty_s), (SampleRange{480000, 560000}));
  // 39.5 s is sample 632000; the end at 45 s would be 720000 and is cut to the 640000 held.
  EXPECT_EQ(window_sample_range({39.5, 45}, forty_s), (SampleRange{632000, 640000}));
  EXPECT_FALSE(window_sample_range({41, 42}, forty_s));                     // beyond the samples: nothing
  EXPECT_FALSE(window_sample_range({-1, 0}, forty_s));

  struct Env {
    std::optional<std::string> value;
    bool on;
  };
  // Blanks and capitals around "false" are ignored, but "off" leaves the windows on, as does an
  // unset variable.
  for (const auto& e : std::vector<Env>{{std::nullopt, true}, {" FALSE ", false}, {"0", false}, {"no", false},
                                        {"off", true}, {"1", true}}) {
    test::ScopedEnv env("CORVANE_MT3_COARSE_WINDOWING", e.value);
    EXPECT_EQ(coarse_windowing_enabled(), e.on) << e.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvane::audio::transcription
