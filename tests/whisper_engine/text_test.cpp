// The engine's text rules: clean-up, prompt, rolling accumulator, CJK share,
// custom words.
#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "whisper_engine/text.hpp"

namespace corvane::whisper_engine {
namespace {

TEST(CleanRepetitiveText, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string eight = "abcdefgh";
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"Well, Thanks For Watching!", ""},
           {"we had applause today", ""},
           {"aaaaaaaaaaa", ""},                         // 11 bytes, one distinct character
           {"aaaaaaaaaa", "aaaaaaaaaa"},                // 10 bytes: unchanged
           {"ab ab ab ab", ""},                         // 11 bytes, three distinct characters
           {"the the the cat sat", "the cat sat"},      // runs of one word
           {"we will we will we will rock", "we will we will rock"},
           {eight + " " + eight, eight},                // a short text that is one half said twice
           {"abcd abcd", "abcd abcd"},                  // too short for the half rule
           {"  hello  ", "  hello  "},                  // under 3 words and 7 characters: as given
           {"one two one two one two one two one two", "one two one two one two"},
           {"a b c d", "a b c d"},
           {"go go go go go stop", "go stop"},
           {"yes Yes YES yes Yes", ""},                 // repeated words (case folded) over 70 %
       })
    EXPECT_EQ(clean_repetitive_text(c.in), c.out) << c.in;
}

TEST(Prompt, BaseAndTail) {
  EXPECT_EQ(build_initial_prompt(std::nullopt, kBasePrompt), std::string(kBasePrompt));
  EXPECT_EQ(build_initial_prompt(std::nullopt, ""), "");
  const std::string ctx(1000, 'x');
  EXPECT_EQ(build_initial_prompt(ctx, kBasePrompt), std::string(kBasePrompt) + " " + std::string(800, 'x'));
  EXPECT_EQ(build_initial_prompt("short", ""), "short");
  // The cut never splits a character: it moves back to the character's first byte.
  std::string multi = std::string(199, 'a') + "\xE2\x82\xAC" + std::string(798, 'b');  // "€" at the cut
  const std::string tail = build_initial_prompt(multi, "");
  EXPECT_EQ(tail.size(), 801u);
  EXPECT_EQ(tail.substr(0, 3), "\xE2\x82\xAC");
}

TEST(Prompt, Accumulator) {
  std::optional<std::string> acc;
  append_prompt_text(acc, "");
  EXPECT_FALSE(acc);
  append_prompt_text(acc, "first");
  append_prompt_text(acc, "second");
  EXPECT_EQ(*acc, "first second");

  // Exactly 2000 bytes stays whole; 2001 is cut to the last 1600.
  acc = std::string(1000, 'a');
  append_prompt_text(acc, std::string(999, 'b'));
  EXPECT_EQ(acc->size(), 2000u);
  append_prompt_text(acc, "");
  EXPECT_EQ(acc->size(), 2000u);
  acc = std::string(1000, 'a');
  append_prompt_text(acc, std::string(1000, 'b'));
  EXPECT_EQ(acc->size(), 1600u);

  // A first text longer than 2000 bytes is kept whole until the next append.
  acc.reset();
  append_prompt_text(acc, std::string(3000, 'c'));
  EXPECT_EQ(acc->size(), 3000u);
  append_prompt_text(acc, "d");
  EXPECT_EQ(acc->size(), 1600u);

  // The tail begins at a character boundary (1601 to 1603 bytes then).
  acc = std::string(500, 'a');
  append_prompt_text(acc, std::string(1600, 'x') + "\xF0\x9F\x98\x80" + std::string(1598, 'y'));
  EXPECT_EQ(acc->size(), 1602u);
  EXPECT_EQ(acc->substr(0, 4), "\xF0\x9F\x98\x80");
}

TEST(CjkMajority, Share) {
  EXPECT_FALSE(is_cjk_majority(""));
  EXPECT_FALSE(is_cjk_majority("日本abcde"));   // 2 of 7
  EXPECT_TRUE(is_cjk_majority("日本語abcde"));  // 3 of 8
  EXPECT_TRUE(is_cjk_majority("안녕하세요"));
  EXPECT_TRUE(is_cjk_majority("カタカナ abc"));
  EXPECT_FALSE(is_cjk_majority("hello world"));
}

TEST(CustomWords, ElementByElement) {
  auto w = parse_whisper_custom_words(
      R"({"words":["plain",{"word":"Corvane","category":"product","threshold":0.3},{"word":7},{"category":"x"}],
          "matching_threshold":1,"enabled":"yes"})");
  ASSERT_EQ(w.words.size(), 1u);
  EXPECT_EQ(w.words[0], (config::CustomWordData{"Corvane", "product", 0.3f}));
  EXPECT_FLOAT_EQ(w.matching_threshold, 1.0f);
  EXPECT_TRUE(w.enabled);  // not a boolean: the default

  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto defaults = parse_whisper_custom_words("{not json");
  EXPECT_TRUE(defaults.words.empty());
  EXPECT_FLOAT_EQ(defaults.matching_threshold, 0.2f);
  // The warning gives the parser's reason and where it found it.
  EXPECT_EQ(log.count("Failed to parse custom words config: syntax error while parsing object key"), 1u);
  EXPECT_EQ(log.count("expected string literal at line 1 column 3"), 1u) << log.text();

  test::TempDir dir;
  EXPECT_TRUE(load_whisper_custom_words(std::nullopt).words.empty());
  EXPECT_TRUE(load_whisper_custom_words(dir / "missing.json").enabled);
  std::ofstream(dir / "custom_words.json") << R"({"words":[{"word":"Brannock"}],"enabled":false})";
  auto read = load_whisper_custom_words(dir / "custom_words.json");
  ASSERT_EQ(read.words.size(), 1u);
  EXPECT_FALSE(read.enabled);
}

}  // namespace
}  // namespace corvane::whisper_engine
