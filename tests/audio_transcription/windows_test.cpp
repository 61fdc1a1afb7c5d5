// Coarse transcription windows.
#include <gtest/gtest.h>


#include "audio/transcription/coarse_window.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::transcription {
namespace {

using W = std::vector<CoarseWindow>;

TEST(CoarseWindows, Plans) {
  const CoarseWindowConfig cfg;
  struct Case {
    std::vector<SpeakerSpan> spans;
    double total;
    W windows;
  };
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
  std::vector<float> samples(16000 * 40);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  auto chunks = build_coarse_windows(samples, {{"A", 0, 35}, {std::nullopt, 39.5, 45}}, 45, {});
  ASSERT_EQ(chunks.size(), 3u);  // [0,30], [30,35], [39.5,45] - the last clamped to the samples
  EXPECT_EQ(chunks[0].samples.size(), 480000u);
  EXPECT_EQ(chunks[1].samples.front(), 480000.0f);
  EXPECT_EQ(chunks[2].samples.size(), 8000u);
  EXPECT_EQ(chunks[2].start_ms, 39500.0);
  EXPECT_EQ(chunks[2].end_ms, 45000.0);
  EXPECT_EQ(chunks[2].weight, 1.0f);
  EXPECT_FALSE(cut_window_samples(samples, {41, 42}));  // beyond the samples: nothing

  struct Env {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& e : std::vector<Env>{{std::nullopt, true}, {" FALSE ", false}, {"0", false}, {"no", false},
                                        {"off", true}, {"1", true}}) {
    test::ScopedEnv env("CORVANE_MT3_COARSE_WINDOWING", e.value);
    EXPECT_EQ(coarse_windowing_enabled(), e.on) << e.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvane::audio::transcription
