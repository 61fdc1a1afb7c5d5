// Coarse transcription windows and the pipeline's batch statistics.
#include <gtest/gtest.h>

#include <thread>

#include "audio/transcription/batch_processor.hpp"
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

TEST(BatchMetrics, Summaries) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(compute_batch_metrics({}).chunk_count, 0u);
  auto one = compute_batch_metrics({{t0, 160, 10.0, 0.25f}});
  EXPECT_EQ(one.span.count(), 0);
  EXPECT_EQ(one.chunks_per_second, 0.0);
  EXPECT_EQ(one.mean_amplitude, 0.25f);
  auto reversed = compute_batch_metrics({{t0 + std::chrono::seconds(2), 1, 1, 0}, {t0 + std::chrono::seconds(9), 1, 1, 0},
                                         {t0, 1, 1, 0}});
  EXPECT_EQ(reversed.span.count(), 0);
  EXPECT_EQ(reversed.chunks_per_second, 0.0);
  std::vector<ChunkMetrics> even;
  for (int i = 0; i < 50; ++i) even.push_back({t0 + std::chrono::milliseconds(100 * i), 1600, 100.0, 0.5f});
  auto s = compute_batch_metrics(even);
  EXPECT_EQ(s.total_samples, 80000u);
  EXPECT_EQ(s.total_duration_ms, 5000.0);
  EXPECT_NEAR(s.chunks_per_second, 50 / 4.9, 1e-9);
}

TEST(BatchMetrics, ProcessorFlushesFullBatchesQuietBatchesAndTheRest) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    AudioBatchProcessor p(std::chrono::milliseconds(200));
    for (int i = 0; i < 49; ++i) p.submit({t0, 1, 1, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // quiet: the partial batch is summarised
    auto r = p.results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].chunk_count, 49u);
  }
  AudioBatchProcessor p(std::chrono::seconds(60));
  for (int i = 0; i < 120; ++i) p.submit({t0, 1, 1, 0});
  p.stop();
  std::vector<std::uint64_t> counts;
  for (const auto& b : p.results()) counts.push_back(b.chunk_count);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{50, 50, 20}));
  AudioBatchProcessor idle(std::chrono::seconds(60));
  idle.stop();
  EXPECT_TRUE(idle.results().empty());  // an empty batch at the end appends nothing
}

}  // namespace
}  // namespace corvane::audio::transcription
