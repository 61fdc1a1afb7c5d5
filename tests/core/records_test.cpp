// The generic JSON walks every answer and request goes through: the sorted
// copy, the sorted text, and the bounded reading of text from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "core/records.hpp"

namespace {

using namespace corvane;
using ojson = nlohmann::ordered_json;

// What the library itself writes for the value with its keys sorted (its
// own map type keeps them in byte order).
std::string library_text(const ojson& v, int indent) {
  return ojson(nlohmann::json(v)).dump(indent, ' ', false, ojson::error_handler_t::replace);
}

TEST(SortedJson, TextAndCopyAreTheLibrarysWrittenForm) {
  ojson invalid_utf8 = std::string("caf\xc3 \xff");
  const std::vector<ojson> values = {
      nullptr,
      true,
      ojson::object(),
      ojson::array(),
      -12,
      18446744073709551615ull,
      2.0,
      1e-07,
      0.1,
      std::numeric_limits<double>::infinity(),
      "tab\there \"q\" \\ \x01 \x7f é",
      invalid_utf8,
      ojson::parse(R"({"b":[1,{},[],{"z":null,"a":[true,false]}],"a":{"y":"\u001b","x":{}},"":"empty","B":0,"é":1})"),
      ojson::parse(R"([[[]],{"k":[{"c":3,"b":2,"a":1}]}])"),
  };
  for (const auto& v : values) {
    for (int indent : {-1, 2}) {
      EXPECT_EQ(sorted_json_text(v, indent), library_text(v, indent)) << library_text(v, -1) << " " << indent;
      EXPECT_EQ(with_sorted_keys(v).dump(indent, ' ', false, ojson::error_handler_t::replace), library_text(v, indent));
    }
  }
  // Written in pieces, the text is the same.
  ojson big = ojson::array();
  for (int i = 0; i < 20000; ++i) big.push_back({{"n", i}, {"id", "meeting-" + std::to_string(i)}});
  std::string pieces;
  std::size_t count = 0;
  write_sorted_json(big, -1, [&](std::string_view p) {
    pieces += p;
    ++count;
  });
  EXPECT_EQ(pieces, library_text(big, -1));
  EXPECT_GT(count, 1u);
}

TEST(SortedJson, AValueOfAnyDepthIsCopiedAndWrittenWithoutRecursion) {
  // Deep enough that one stack frame per level would overflow the stack.
  constexpr std::size_t kDepth = 500'000;
  ojson deep = ojson::array();
  ojson* at = &deep;
  for (std::size_t i = 1; i < kDepth; ++i) {
    at->push_back(i % 2 ? ojson::object() : ojson::array());
    at = &at->back();
    if (at->is_object()) {
      (*at)["k"] = ojson::array();
      at = &(*at)["k"];
    }
  }
  const std::string text = sorted_json_text(deep);
  EXPECT_EQ(text.substr(0, 8), "[{\"k\":[[");
  EXPECT_EQ(text.size(), sorted_json_text(with_sorted_keys(deep)).size());
  EXPECT_GT(json_nesting_depth(text), kDepth);
}

TEST(BoundedJson, NestingPastTheLimitIsRefusedBeforeItIsBuilt) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::size_t depth;
  };
  for (const auto& c : std::vector<Case>{{"1", 0},
                                         {R"({"a":[{}]})", 3},
                                         {R"(["[[[", "\"[{"])", 1},
                                         {R"({"a\\":"]]]]"})", 1},
                                         {nested(kMaxJsonDepth), kMaxJsonDepth}})
    EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;

  EXPECT_TRUE(parse_json_bounded(nested(kMaxJsonDepth)));
  auto refused = parse_json_bounded(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nested deeper than 128 levels");
  EXPECT_FALSE(parse_json_bounded(nested(3), 2));
  // A fault of the text itself is the parser's description.
  auto broken = parse_json_bounded("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("parse error"), std::string::npos) << broken.error().message;
  EXPECT_EQ(*parse_json_bounded(" {\"b\":1,\"a\":2} "), ojson::parse(R"({"b":1,"a":2})"));
}

}  // namespace
