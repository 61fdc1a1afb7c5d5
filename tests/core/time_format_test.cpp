// RFC 3339 time stamps against the C library's calendar.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/time_format.hpp"

namespace corvane {
namespace {

using namespace std::chrono;

// What gmtime_r and printf make of the same time.
std::string c_library_form(UtcNanos t) {
  const auto secs = floor<seconds>(t);
  const std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST(TimeFormat, CalendarEdgesAndFractions) {
  struct Case {
    long long seconds, nanos;
    const char* text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {0, 0, "1970-01-01T00:00:00Z"},
           {-1, 500'000'000, "1969-12-31T23:59:59.500Z"},
           {951'782'400, 0, "2000-02-29T00:00:00Z"},    // a century that is a leap year
           {4'107'542'400, 0, "2100-03-01T00:00:00Z"},  // and one that is not
           {1'709'251'199, 999'999'999, "2024-02-29T23:59:59.999999999Z"},
           {-5'364'662'400, 1'000, "1800-01-01T00:00:00.000001Z"},
           {9'214'646'399, 0, "2261-12-31T23:59:59Z"},
       })
    EXPECT_EQ(format_rfc3339_utc(UtcNanos{seconds(c.seconds) + nanoseconds(c.nanos)}), c.text) << c.seconds;
  EXPECT_EQ(format_rfc3339_utc(UtcNanos{seconds(0)}, "+00:00"), "1970-01-01T00:00:00+00:00");

  // Every 9 h 13 min 7 s from 1700 to 2261: the date and time the C library gives.
  for (long long s = -8'520'336'000; s < 9'183'110'400; s += 33'187) {
    const UtcNanos t{seconds(s)};
    EXPECT_EQ(format_rfc3339_utc(t, ""), c_library_form(t)) << s;
  }
}

}  // namespace
}  // namespace corvane
