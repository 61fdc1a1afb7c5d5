// Alignment heads by model name, words from timed tokens, reconciliation
// with the cleaned text, and the early-timestamp logits rule.
#include <gtest/gtest.h>

#include <cmath>

#include "whisper_engine/dtw_preset.hpp"

namespace corvane::whisper_engine {
namespace {

TEST(Dtw, ModeByModelName) {
  struct Case {
    std::string name;
    std::optional<DtwMode> mode;
  };
  const DtwMode turbo = large_v3_turbo_heads();
  for (const auto& c : std::vector<Case>{
           {"ggml-large-v3-turbo-q5_0", turbo},
           {"large-v3-turbo", turbo},
           {"ggml-distil-large-v3", std::nullopt},
           {"ggml-large-v3-q5_0", DtwPreset::LargeV3},
           {"ggml-medium.en", DtwPreset::MediumEn},
           {"Tiny.EN", DtwPreset::TinyEn},
           {"my-large-model", DtwPreset::LargeV2},
           {"large-v1", DtwPreset::LargeV1},
           {"custom:ggml-tiny-test.bin", DtwPreset::Tiny},
           {"base-q5_1", DtwPreset::Base},
           {"something-turbo", std::nullopt},
           {"whatever", std::nullopt},
       })
    EXPECT_EQ(dtw_mode_for_model(c.name), c.mode) << c.name;
  EXPECT_EQ(large_v3_turbo_heads().size(), 6u);
  EXPECT_EQ(debug_text(turbo).substr(0, 20), "CustomHeads([(2, 4),");
}

TEST(Dtw, HeadsMustLieInsideTheModelsDecoder) {
  struct Case {
    DtwMode mode;
    TextDecoderShape shape;
    bool fits;
  };
  for (const auto& c : std::vector<Case>{
           {DtwPreset::Tiny, {4, 6}, true},
           {DtwPreset::TinyEn, {4, 8}, true},
           {DtwPreset::Tiny, {4, 5}, false},
           {DtwPreset::Tiny, {3, 6}, false},
           {DtwPreset::Small, {4, 8}, false},
           {DtwPreset::LargeV3, {32, 20}, true},
           {DtwPreset::LargeV2, {32, 19}, false},
           {large_v3_turbo_heads(), {4, 15}, true},
           {large_v3_turbo_heads(), {4, 14}, false},
           {large_v3_turbo_heads(), {3, 20}, false},
           {std::vector<AlignmentHead>{{-1, 0}}, {4, 8}, false},
       })
    EXPECT_EQ(!dtw_mode_misfit(c.mode, c.shape).has_value(), c.fits)
        << debug_text(c.mode) << " on " << c.shape.layers << "x" << c.shape.heads;
}

TEST(Dtw, WordsFromTokens) {
  const std::int32_t eot = 50257;
  // " Hel" + "lo" form one word; " world" starts the next.
  auto words = build_word_timings({{10, 0, 100}, {11, 0, 120}, {12, 0, 150}}, {" Hel", "lo", " world"}, eot);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (WordTiming{"Hello", 1.0, 1.2, std::nullopt}));
  EXPECT_EQ(words[1], (WordTiming{"world", 1.5, 1.5, std::nullopt}));

  // Specials, timestamps and "<|...|>" texts are skipped; a token without a
  // DTW time falls back to t0 (negative t0 reads as 0); lists cut to the shorter.
  words = build_word_timings({{eot + 1, 0, 0}, {5, 250, -1}, {6, -3, -1}, {7, 0, 400}, {8, 0, 500}},
                             {"<|en|>", " Hi", " there", "<|0.00|>"}, eot);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (WordTiming{"Hi", 2.5, 2.5, std::nullopt}));
  EXPECT_EQ(words[1], (WordTiming{"there", 0.0, 0.0, std::nullopt}));
  EXPECT_TRUE(build_word_timings({}, {}, eot).empty());
}

TEST(Dtw, ReconcileWithCleanedText) {
  const std::vector<WordTiming> three = {{"a", 0.0, 0.5, 0.9f}, {"b", 0.5, 1.0, {}}, {"c", 1.0, 1.5, {}}};
  // Equal counts: unchanged.
  EXPECT_EQ(reconcile_word_timings(three, "x y z"), three);
  // No words left: all dropped.
  EXPECT_TRUE(reconcile_word_timings(three, "   ").empty());
  // More words: renamed, then zero-length placeholders at the last end.
  auto padded = reconcile_word_timings(three, "one two three four five");
  ASSERT_EQ(padded.size(), 5u);
  EXPECT_EQ(padded[0], (WordTiming{"one", 0.0, 0.5, 0.9f}));
  EXPECT_EQ(padded[4], (WordTiming{"five", 1.5, 1.5, std::nullopt}));
  // Fewer words: the first entries keep their own texts.
  auto trimmed = reconcile_word_timings(three, "p q");
  ASSERT_EQ(trimmed.size(), 2u);
  EXPECT_EQ(trimmed[1].word, "b");
  EXPECT_TRUE(reconcile_word_timings({}, "anything").empty());
}

TEST(Dtw, EarlyTimestampsBlocked) {
  std::vector<float> logits(20, 1.0f);
  suppress_early_timestamp_logits(logits.data(), 15, 10);
  for (int i = 0; i < 20; ++i) {
    const bool blocked = i >= 11 && i < 15;  // b+1 .. b+7, below the vocabulary size
    EXPECT_EQ(std::isinf(logits[i]), blocked) << i;
  }
  suppress_early_timestamp_logits(nullptr, 15, 10);  // nothing to do, no crash
  std::vector<float> untouched(5, 1.0f);
  suppress_early_timestamp_logits(untouched.data(), 5, -1);
  EXPECT_EQ(untouched, std::vector<float>(5, 1.0f));
}

}  // namespace
}  // namespace corvane::whisper_engine
