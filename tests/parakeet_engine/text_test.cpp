// Transcript text and word timings: spacing, token times, words from pieces,
// and the realignment of word timings to a text of another word count.
#include <gtest/gtest.h>

#include "parakeet_engine/transcript.hpp"

namespace corvane::parakeet_engine {
namespace {

constexpr double F = 0.07999999821186066;  // the float frame length widened, as word times use it

TEST(ParakeetText, SpacingCleanUp) {
  struct Case {
    std::string raw, text;
  };
  for (const auto& c : std::vector<Case>{
           {" Hello world,", "Hello world,"},
           {" a  b .", "a b."},             // leading space, first of two, before punctuation
           {" a\tb", "a b"},                // a tab before a word becomes a plain space
           {"  two", " two"},               // only the very first character goes as leading
           {" x ", "x"},                    // trailing space
           {" caf\xC3\xA9 na\xC3\xAFve", "caf\xC3\xA9 na\xC3\xAFve"},  // word boundaries are Unicode-aware
           {" \xE2\x80\x83word", " word"},  // the leading space goes; the em space before the word becomes " "
           {"", ""},
           {"nospace", "nospace"},
           {" it 's", "it's"},              // before punctuation, a space goes
           {" say \"hi\"", "say\"hi\""},
           {" a\xC2\xA0" "b", "a b"},        // a no-break space before a word becomes a plain one
           {" cost 5", "cost 5"},           // digits are word characters
           {" 5 %", "5%"},
           {" x _y", "x _y"},               // so is the underscore
       }) {
    EXPECT_EQ(clean_spacing(c.raw), c.text) << c.raw;
  }
}

TEST(ParakeetText, AssemblesTextTimesAndWords) {
  const std::vector<std::string> vocab{" Hel", "lo", " world", ",", "<blk>"};
  const auto t = assemble_transcript({{0, 3}, {1, 4}, {2, 7}, {3, 9}}, vocab);
  EXPECT_EQ(t.text, "Hello world,");
  EXPECT_EQ(t.tokens, (std::vector<std::string>{" Hel", "lo", " world", ","}));
  EXPECT_EQ(t.timestamps, (std::vector<float>{3 * 0.08f, 4 * 0.08f, 7 * 0.08f, 9 * 0.08f}));
  ASSERT_EQ(t.words.size(), 2u);
  EXPECT_EQ(t.words[0].word, "Hello");
  EXPECT_DOUBLE_EQ(t.words[0].startSec, 3 * F);
  EXPECT_DOUBLE_EQ(t.words[0].endSec, 5 * F);
  EXPECT_EQ(t.words[1].word, "world,");
  EXPECT_DOUBLE_EQ(t.words[1].startSec, 7 * F);
  EXPECT_DOUBLE_EQ(t.words[1].endSec, 10 * F);
  EXPECT_FALSE(t.words[0].confidence.has_value());
  // 0.08 as a double would give 0.24 here; the float constant gives 0.23999999463558197.
  EXPECT_NE(t.words[0].startSec, 0.24);
}

TEST(ParakeetText, WhiteSpacePieceSplitsTextButNotWords) {
  const std::vector<std::string> vocab{" Hel", " ", "lo"};
  const auto t = assemble_transcript({{0, 1}, {1, 2}, {2, 3}}, vocab);
  EXPECT_EQ(t.text, "Hel lo");
  ASSERT_EQ(t.words.size(), 2u);  // "Hello" realigned to the two text words
  for (const auto& w : t.words) {
    EXPECT_DOUBLE_EQ(w.startSec, 1 * F);
    EXPECT_DOUBLE_EQ(w.endSec, 4 * F);
  }
  EXPECT_EQ(t.words[0].word, "Hel");
  EXPECT_EQ(t.words[1].word, "lo");
}

TEST(ParakeetText, NoTokensAndUnknownIds) {
  const std::vector<std::string> vocab{" a"};
  auto empty = assemble_transcript({}, vocab);
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.words.empty() && empty.tokens.empty() && empty.timestamps.empty());
  auto unknown = assemble_transcript({{5, 0}, {0, 1}}, vocab);
  EXPECT_EQ(unknown.text, "a");
  EXPECT_EQ(unknown.tokens.size(), 1u);
}

WordTiming w(const char* word, double s, double e) { return WordTiming{word, s, e, std::nullopt}; }

TEST(ParakeetText, ReconcileTable) {
  struct Case {
    const char* name;
    std::vector<WordTiming> in;
    std::string text;
    std::vector<WordTiming> out;
  };
  const std::vector<Case> cases{
      {"equal counts keep their own words", {w("x", 0, 1), w("y", 1, 2)}, "a  b ", {w("x", 0, 1), w("y", 1, 2)}},
      {"three timings, two words", {w("a", 0, 1), w("b", 1, 2), w("c", 2, 3)}, "p q", {w("p", 0, 1), w("q", 1, 3)}},
      {"two timings, three words", {w("a", 0, 1), w("b", 1, 2)}, "p q r", {w("p", 0, 1), w("q", 0, 1), w("r", 1, 2)}},
      {"no timings", {}, "p q", {w("p", 0, 0), w("q", 0, 0)}},
      {"empty text", {w("a", 0, 1)}, " \t ", {}},
      {"end before start", {w("a", 2, 1), w("b", 3, 4)}, "p q r", {w("p", 2, 2), w("q", 2, 2), w("r", 3, 4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_words_to_text(c.in, c.text), c.out) << c.name;
}

}  // namespace
}  // namespace corvane::parakeet_engine
