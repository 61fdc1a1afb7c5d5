// The post-filter of live transcript lines.
#include <gtest/gtest.h>

#include "audio/transcription/filter.hpp"

namespace corvane::audio::transcription {
namespace {

// One verdict per line; "" means accepted (the accepted text is the trimmed line).
struct Case {
  std::string_view text;
  std::optional<float> confidence;
  std::string_view reason;
};

std::string verdict(SegmentFilter& f, const Case& c) {
  auto r = f.check(c.text, c.confidence);
  if (!r) return r.error().reason;
  EXPECT_EQ(*r, std::string(c.text).substr(c.text.find_first_not_of(' '),
                                            c.text.find_last_not_of(' ') - c.text.find_first_not_of(' ') + 1));
  return "";
}

TEST(SegmentFilter, DropsEmptyLowConfidenceAndHallucinatedLines) {
  const std::vector<Case> cases = {
      {"   ", std::nullopt, "empty text"},
      {"real words", 0.29f, "low confidence: 0.29 < 0.30"},
      {"real words", 0.3f, ""},                               // the minimum itself passes
      {"Thanks for watching!", std::nullopt, "hallucination pattern"},
      {"THE END.", 0.9f, "hallucination pattern"},
      {"Thank you.", std::nullopt, "hallucination pattern"},
      {"!!", std::nullopt, "hallucination pattern"},           // only stripped marks: like "..."
      {"?", std::nullopt, "hallucination pattern"},
      {"ご視聴ありがとうございました。", std::nullopt, "hallucination pattern"},
      {"you know", std::nullopt, ""},
      {"thank you !", std::nullopt, ""},                      // the blank before the mark stays
      {"\u2026", std::nullopt, ""},                           // the ellipsis character is not stripped
  };
  for (const auto& c : cases) {
    SegmentFilter f;  // fresh: no duplicates across cases
    EXPECT_EQ(verdict(f, c), c.reason) << c.text;
  }
}

TEST(SegmentFilter, RemembersTheLastFiveAcceptedLinesWithTheirPunctuation) {
  SegmentFilter f;
  const std::vector<Case> sequence = {
      {"Hello.", std::nullopt, ""},
      {"  hello.  ", std::nullopt, "duplicate of recent emission"},  // case and blanks do not matter
      {"Hello", std::nullopt, ""},                                  // the full stop does
      {"one", std::nullopt, ""},
      {"two", std::nullopt, ""},
      {"three", std::nullopt, ""},
      {"Hello.", std::nullopt, "duplicate of recent emission"},  // still among the last five
      {"four", std::nullopt, ""},                                // pushes "Hello." out
      {"hello.", std::nullopt, ""},
      {"low", 0.1f, "low confidence: 0.10 < 0.30"},              // rejected lines are not remembered
      {"low", std::nullopt, ""},
  };
  for (const auto& c : sequence) EXPECT_EQ(verdict(f, c), c.reason) << c.text;
}

TEST(TrimEndText, StripsTrailingMarksRepeatedlyAndLowerCases) {
  EXPECT_EQ(trim_end_text("  Hello World?!. "), "hello world");
  EXPECT_EQ(trim_end_text("ÇA VA？、。"), "ça va");
  EXPECT_EQ(trim_end_text("..."), "");
  EXPECT_EQ(trim_end_text("a !"), "a ");
}

}  // namespace
}  // namespace corvane::audio::transcription
