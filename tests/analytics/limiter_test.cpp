// The rate limiter's buckets, key cap and hourly report on a fake clock.
#include <gtest/gtest.h>

#include "analytics/limiter.hpp"
#include "fake_clock.hpp"
#include "fixture.hpp"

using namespace corvane;
using namespace corvane::analytics;
using namespace std::chrono_literals;

namespace {

// The clock must be declared before the limiter, which is initialised from it. fn() shares the
// time value, so advancing this clock moves the limiter's time too.
struct Limiter : ::testing::Test {
  test::FakeClock clock;
  RateLimiter limiter{clock.fn()};

  // Makes all the calls even after a refusal, so the refused ones are recorded for the report as
  // well.
  int admitted(std::string_view key, int times) {
    int n = 0;
    for (int i = 0; i < times; ++i) n += limiter.admit(key) ? 1 : 0;
    return n;
  }
  // Taking the report also begins a new window, so a second call covers only what happened in
  // between.
  ClippedReport report_after_an_hour() {
    clock.advance(3600s);
    auto r = limiter.take_clipped_report();
    EXPECT_TRUE(r.has_value());
    return r.value_or(ClippedReport{});
  }
};

}  // namespace

// After 29.9 s the bucket holds just under one token and refuses; the last 0.1 s completes it.
// That token is spent at once, so the next call fails.
TEST_F(Limiter, AnOrdinaryKeyHasThirtyTokensAndGetsOneBackEveryThirtySeconds) {
  EXPECT_EQ(admitted("feature_used", 31), 30);
  clock.advance(29.9s);
  EXPECT_FALSE(limiter.admit("feature_used"));
  clock.advance(0.1s);
  EXPECT_TRUE(limiter.admit("feature_used"));
  EXPECT_FALSE(limiter.admit("feature_used"));
}

TEST_F(Limiter, TheGlobalBucketCapsOrdinaryKeysTogetherButNotLifecycleKeys) {
  // Four keys with 30 tokens each use up 120, which empties the global bucket.
  for (auto name : {"a", "b", "c", "d"}) EXPECT_EQ(admitted(name, 30), 30) << name;
  EXPECT_FALSE(limiter.admit("e"));  // its own bucket is full: the global one refused it
  EXPECT_EQ(admitted("app_started", 11), 10);  // lifecycle names ignore the empty global bucket
  // Ten seconds give the global bucket one token back: "e" takes it and "f" finds none.
  clock.advance(10s);
  EXPECT_TRUE(limiter.admit("e"));
  EXPECT_FALSE(limiter.admit("f"));

  auto report = report_after_an_hour();
  EXPECT_EQ(report.global_clips, 2u);  // "e" and "f"; the refused "app_started" is not one
  EXPECT_EQ(report.counts, (std::map<std::string, std::uint32_t>{{"app_started", 1}, {"e", 1}, {"f", 1}}));
}

// If a refusal moved the refill time forward but dropped the half token, the second 15 s would
// again reach only 0.5 and the last call would fail.
TEST_F(Limiter, ARefusalKeepsTheRefillItComputed) {
  EXPECT_EQ(admitted("x", 30), 30);
  clock.advance(15s);  // 0.5 token
  EXPECT_FALSE(limiter.admit("x"));
  clock.advance(15s);  // 0.5 + 0.5
  EXPECT_TRUE(limiter.admit("x"));
}

// The 500 admissions take nothing from the global bucket, or "y" could not get its 30, and they
// leave no entry in the report.
TEST_F(Limiter, TheReportEventIsAlwaysAdmittedAndTouchesNothing) {
  EXPECT_EQ(admitted(kClippedReportEvent, 500), 500);
  EXPECT_EQ(admitted("y", 31), 30);
  clock.advance(3600s);
  auto report = limiter.take_clipped_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint32_t>{{"y", 1}}));
}

TEST_F(Limiter, BeyondOneHundredTwentyEightKeysNewNamesShareOtherButOldNamesKeepTheirBucket) {
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(limiter.admit("k" + std::to_string(i)));
    clock.advance(10s);  // the global bucket's refill
  }
  clock.advance(1000s);  // every bucket full again
  // The two names make 40 calls on one bucket of 30, so 10 are refused, and the report lists them
  // under the shared name.
  EXPECT_EQ(admitted("new-1", 20) + admitted("new-2", 20), 30);  // one shared "__other__" bucket
  EXPECT_EQ(admitted("k7", 30), 30);                               // its own bucket still

  auto report = report_after_an_hour();
  EXPECT_EQ(report.counts, (std::map<std::string, std::uint32_t>{{"__other__", 10}}));
}

TEST_F(Limiter, TheReportComesOnceTheWindowIsAnHourOldAndFailedReportsAreMergedBack) {
  EXPECT_EQ(admitted("a", 33), 30);
  EXPECT_EQ(admitted("b", 33), 30);
  EXPECT_EQ(admitted("c", 31), 30);
  clock.advance(3599.9s);
  EXPECT_FALSE(limiter.take_clipped_report());
  clock.advance(0.1s);
  auto report = limiter.take_clipped_report();
  ASSERT_TRUE(report);
  // Set by hand: the 90 admissions above stay below the global limit of 120, so the report would
  // otherwise show no global refusals. The total of 7 is 3 + 3 + 1, and "a" wins the tie with "b".
  report->global_clips = 2;
  EXPECT_EQ(clipped_report_properties(*report), (Properties{{"window_minutes", "60"},
                                                            {"clipped_total", "7"},
                                                            {"clipped_names", "3"},
                                                            {"clipped_by_global", "2"},
                                                            {"top_event", "a"}}));
  EXPECT_FALSE(limiter.take_clipped_report());  // a new window began

  limiter.restore_clipped_report(*report);  // the report could not be delivered
  EXPECT_EQ(admitted("c", 31), 30);         // one more refusal in the new window
  // The restored counts are added to the new window's: "c" has 1 + 1 = 2, the others keep their 3.
  auto next = report_after_an_hour();
  EXPECT_EQ(next.counts, (std::map<std::string, std::uint32_t>{{"a", 3}, {"b", 3}, {"c", 2}}));
  EXPECT_EQ(next.global_clips, 2u);
}

TEST(LimiterReport, TopEventPrefersTheFirstKeyByBytesAndIsCutToSixtyFourCharacters) {
  // 6 + 70 = 76 characters, enough to be cut at 64.
  const std::string long_key = "error:" + std::string(70, 'e');
  ClippedReport r{{{"b", 4}, {"ab", 4}, {"a", 4}, {long_key, 1}}, 0};
  EXPECT_EQ(clipped_report_properties(r)["top_event"], "a");
  ClippedReport only_long{{{long_key, 1}}, 0};
  EXPECT_EQ(clipped_report_properties(only_long)["top_event"], long_key.substr(0, 64));
  // The sum of 8,000,000,000 does not fit in 32 bits; the total stops at the maximum instead of
  // wrapping round.
  ClippedReport saturated{{{"a", 4'000'000'000u}, {"b", 4'000'000'000u}}, 0};
  EXPECT_EQ(clipped_report_properties(saturated)["clipped_total"], "4294967295");
}

TEST_F(Limiter, AKeyIsLoggedOnItsFirstRefusalInEachWindow) {
  test::AnalyticsLogs logs;
  ASSERT_TRUE(logs.ok());
  const std::string line = "rate limit: clipping 'z'";
  EXPECT_EQ(admitted("z", 40), 30);
  EXPECT_TRUE(logs.wait_for(line, 1));
  // Needed for both effects: the hour refills the bucket, and taking the report opens the new
  // window in which "z" may be logged again.
  report_after_an_hour();
  EXPECT_EQ(admitted("z", 35), 30);  // refused again, in a new window
  EXPECT_TRUE(logs.wait_for(line, 2));
  // There were 10 refusals and then 5, but only one line for each window.
  EXPECT_EQ(logs.count(line), 2u);
}
