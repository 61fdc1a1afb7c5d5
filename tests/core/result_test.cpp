/*
 * Checks that a Result holds either a value or an error, and that the two early-return macros pass
 * the first error up unchanged. In the table test sum_two and check_both run parse_digit over the
 * same two characters, one using the values and the other only the outcome.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvane {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error::invalid(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(const char* s) {
  CORVANE_TRY(a, parse_digit(s[0]));
  // Reached only when the first character parsed, so "x4" reports x and "3y" reports y.
  CORVANE_TRY(b, parse_digit(s[1]));
  return a + b;
}

Status check_both(const char* s) {
  CORVANE_CHECK(parse_digit(s[0]));
  CORVANE_CHECK(parse_digit(s[1]));
  return {};
}

TEST(Result, EarlyReturnsCarryTheFirstErrorThrough) {
  struct Case { const char* input; bool ok; int sum; std::string message; };
  for (const auto& c : {Case{"34", true, 7, ""}, Case{"x4", false, 0, "not a digit: x"},
                        Case{"3y", false, 0, "not a digit: y"}}) {
    auto r = sum_two(c.input);
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(check_both(c.input).ok(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*r, c.sum);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Result, HoldsMoveOnlyValuesAndCustomErrors) {
  struct DbError { int code; };
  Result<std::unique_ptr<int>, DbError> good = std::make_unique<int>(5);
  ASSERT_TRUE(good);
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  auto owned = std::move(good).value();
  EXPECT_EQ(*owned, 5);
  Result<std::unique_ptr<int>, DbError> bad = DbError{19};
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 19);
  EXPECT_EQ(Result<int>(Error::io("x")).value_or(3), 3);
}

}  // namespace
}  // namespace corvane
