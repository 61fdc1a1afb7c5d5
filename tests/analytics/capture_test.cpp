// The capture road against a loopback capture server: consent, the bodies
// that leave the machine, the rate limits and the hourly report, the
// background wait and the meeting-end report's outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "analytics/client.hpp"
#include "fixture.hpp"

using namespace corvane;
using namespace corvane::analytics;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Capture = test::AnalyticsFixture;

// Well inside the 50 checks 20 ms apart that a background event waits.
constexpr auto kBackgroundLead = test::kTestCheckInterval * 10;

const std::regex kSessionIdForm("session_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST_F(Capture, NothingLeavesWithoutConsentOrAfterItIsWithdrawn) {
  // Never switched on: identification and every kind of capture stay local.
  analytics->identify_user("user-1", std::nullopt);
  analytics->track_event("feature_used", std::nullopt);
  EXPECT_FALSE(analytics->capture_reported("feature_used", {}));
  EXPECT_FALSE(analytics->track_daily_active_user());
  EXPECT_FALSE(analytics->is_enabled());

  // Switched on but not identified: still nothing.
  analytics->init();
  EXPECT_TRUE(analytics->is_enabled());
  analytics->track_event("feature_used", std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  analytics->identify_user("user-1", std::nullopt);
  analytics->track_event("feature_used", std::nullopt);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"$identify", "feature_used"}));

  // Withdrawn: the client is gone and background events are refused at once.
  analytics->disable();
  EXPECT_FALSE(analytics->is_enabled());
  analytics->track_event("feature_used", std::nullopt);
  analytics->track_event_background("feature_used", {});
  analytics->identify_user("user-1", std::nullopt);
  EXPECT_FALSE(analytics->start_session("user-1"));
  // Switched on again: a fresh client knows no user until it is told again.
  analytics->init();
  analytics->track_event("feature_used", std::nullopt);
  settle_background();
  EXPECT_EQ(server.requests().size(), 2u);
}

// Withdrawing consent waits for the sends already under way and lets no new
// one begin: once it returns, the service has answered every event it will
// ever get from this client.
TEST_F(Capture, WithdrawingConsentEndsOnlyOnceNoSendIsUnderWay) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> answered;
  answer = [&](const json&) {
    std::this_thread::sleep_for(100ms);  // every send is under way for a while
    std::lock_guard lk(mu);
    answered.push_back(std::chrono::steady_clock::now());
    return test::Reply{.body = "{}"};
  };
  analytics->init();
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] {
      while (!stop) analytics->identify_user("user-1", std::nullopt);
    });
  ASSERT_TRUE(server.wait_for(8, 10s));
  analytics->disable();
  const auto withdrawn = std::chrono::steady_clock::now();
  stop = true;
  for (auto& t : senders) t.join();
  std::lock_guard lk(mu);
  ASSERT_FALSE(answered.empty());
  for (auto t : answered) EXPECT_LE(t, withdrawn) << "an event was still under way after consent was withdrawn";
  EXPECT_EQ(answered.size(), server.requests().size());
}

TEST_F(Capture, EventBodiesCarryTheVersionTheSessionAndNoDenyListedKey) {
  analytics->init();
  auto session = analytics->start_session("user-1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->size(), 44u);
  EXPECT_TRUE(std::regex_match(*session, kSessionIdForm)) << *session;
  analytics->identify_user("user-1", Properties{{"email", "a@b.c"}, {"Device_ID", "d1"}, {"plan", "pro"}});
  analytics->track_event("feature_used", Properties{{"feature_name", "export"},
                                                    {"E-Mail", "a@b.c"},
                                                    {"meeting title", "Board"},
                                                    {"user_email", "kept"},
                                                    {"app_version", "0.0.1"},
                                                    {"session_id", "callers"},
                                                    {"broken", "\xff\xfe"}});  // not UTF-8: left out
  analytics->end_session();
  analytics->track_event("feature_used", Properties{{"session_id", "callers"}});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/capture/");

  // "$identify": the user's harmless properties and the version; no session.
  auto b = bodies();
  EXPECT_EQ(b[0], (json{{"api_key", test::kTestProjectKey},
                         {"event", "$identify"},
                         {"distinct_id", "user-1"},
                         {"properties", {{"app_version", "1.11.2"}, {"plan", "pro"}}}}));
  EXPECT_EQ(b[1]["distinct_id"], "user-1");
  EXPECT_EQ(b[1]["properties"], (json{{"feature_name", "export"},
                                      {"user_email", "kept"},
                                      {"app_version", "1.11.2"},
                                      {"session_id", *session},
                                      {"session_duration", "0"}}));
  // Without an open session the caller's own session_id stays.
  EXPECT_EQ(b[2]["properties"], (json{{"app_version", "1.11.2"}, {"session_id", "callers"}}));
}

TEST_F(Capture, ErrorEventsAreLimitedUnderTheirErrorTypeAndCarryItWhole) {
  consent();
  const std::string common(64, 't');
  const std::string type_a = common + std::string(36, 'a');
  const std::string type_b = common + std::string(36, 'b');
  for (int i = 0; i < 16; ++i) {
    analytics->track_event("error", Properties{{"error_type", type_a}});
    analytics->track_event("error", Properties{{"error_type", type_b}});
  }
  analytics->track_event("error", std::nullopt);  // its own key: "error"
  analytics->track_event("sync", Properties{{"error_type", type_a}});  // its own key: "sync"

  const auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 31);  // 30 under one key, 1 under "error"
  EXPECT_EQ(std::count(names.begin(), names.end(), "sync"), 1);
  EXPECT_EQ(last("sync")["properties"]["error_type"], type_a);
  // The "error" key is deny-listed as a property, not as an event.
  EXPECT_EQ(bodies()[1]["properties"]["error_type"], type_a);
}

TEST_F(Capture, TheHourlyReportGoesFirstAndComesBackWhenItWasNotDelivered) {
  test::AnalyticsLogs logs;
  int report_answers = 0;
  answer = [&report_answers](const json& body) {
    Reply r{.body = "{}"};
    if (body.value("event", "") == "analytics_events_clipped" && report_answers++ == 0) r.status = 500;
    return r;
  };
  consent();
  for (int i = 0; i < 31; ++i) analytics->track_event("spam", std::nullopt);
  ASSERT_EQ(server.requests().size(), 31u);  // "$identify" and 30 of 31

  clock.advance(3600s);
  analytics->track_event("next", std::nullopt);  // the report fails; "next" still goes
  clock.advance(3600s);
  analytics->track_event("later", std::nullopt);  // the counts come again

  auto names = event_names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"analytics_events_clipped", "next", "analytics_events_clipped", "later"}));
  EXPECT_EQ(last("analytics_events_clipped")["properties"], (json{{"window_minutes", "60"},
                                                                  {"clipped_total", "1"},
                                                                  {"clipped_names", "1"},
                                                                  {"clipped_by_global", "0"},
                                                                  {"top_event", "spam"},
                                                                  {"app_version", "1.11.2"}}));
  // The failed send was logged once and not tried again (the log writes
  // "analytics" as "metrics").
  const std::string failed = "Failed to capture event 'metrics_events_clipped'";
  EXPECT_TRUE(logs.wait_for(failed));
  EXPECT_EQ(logs.count(failed), 1u);
  EXPECT_EQ(report_answers, 2);
}

TEST_F(Capture, ABuildWithoutAProjectKeyNeverSends) {
  for (std::string key : {"", "PLACEHOLDER_NOT_SET", " \tPLACEHOLDER_NOT_SET\n", "\u00A0"}) {
    EXPECT_FALSE(AnalyticsConfig::make(key, "http://h").enabled) << key;
    analytics = make(key);
    analytics->init();
    EXPECT_FALSE(analytics->is_enabled());
    analytics->identify_user("user-1", std::nullopt);
    EXPECT_TRUE(analytics->start_session("user-1"));  // sessions need no key
    EXPECT_FALSE(analytics->capture_reported("feature_used", {}));
    analytics->track_event_background("feature_used", {});
  }
  auto trimmed = AnalyticsConfig::make(" \u3000phc_abc\n", "http://h");
  EXPECT_TRUE(trimmed.enabled);
  EXPECT_EQ(trimmed.api_key, "phc_abc");
  settle_background();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Capture, BackgroundEventsWaitABoundedTimeForAClientAndAnIdentifiedUser) {
  // Raised shortly before consent: held, then sent.
  analytics->track_event_background("early", {{"n", "1"}});
  std::this_thread::sleep_for(kBackgroundLead);
  consent();
  ASSERT_TRUE(server.wait_for(2));
  EXPECT_EQ(last("early")["properties"]["n"], "1");

  // Raised long before consent: dropped after its 50 checks.
  analytics = make();
  auto raised = std::chrono::steady_clock::now();
  analytics->track_event_background("too_early", {});
  settle_background();
  EXPECT_GE(std::chrono::steady_clock::now() - raised, test::kTestCheckInterval * 49);
  consent();

  // Raised while unidentified and then switched off: ends at its next check
  // even when analytics is switched on again soon after. Checks 200 ms apart,
  // so the 45 checks it would still wait (9 s) stand far from one.
  constexpr auto kSlowCheck = std::chrono::milliseconds(200);
  analytics = make(test::kTestProjectKey, kSlowCheck);
  analytics->init();
  analytics->track_event_background("withdrawn", {});
  std::this_thread::sleep_for(kSlowCheck * 5);
  analytics->disable();
  raised = std::chrono::steady_clock::now();
  settle_background();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, kSlowCheck * 25);
  consent();

  // Events have no order among themselves: "early" may overtake "$identify".
  auto names = event_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"$identify", "$identify", "$identify", "early"}));
}

// The stop flow logs whether its meeting-end report went out: the report
// answers the failure of its send, and success when there is nothing to send.
TEST_F(Capture, TheMeetingEndReportAnswersWhetherItsSendFailed) {
  std::atomic<int> status{200};
  answer = [&](const json&) { return Reply{.status = status.load(), .body = "{}"}; };
  MeetingEndReport report;
  report.had_fatal_error = true;
  EXPECT_TRUE(analytics->track_meeting_ended(report)) << "analytics off: nothing to send";

  consent();
  status = 503;
  const auto refused = analytics->track_meeting_ended(report);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the service answered HTTP 503");
  status = 200;
  EXPECT_TRUE(analytics->track_meeting_ended(report));
  EXPECT_EQ(last("meeting_ended")["properties"]["had_fatal_error"], "true");
}

TEST_F(Capture, TheLogNamesEventsButNeverTheUser) {
  test::AnalyticsLogs logs;
  ASSERT_TRUE(logs.ok());
  answer = [](const json& body) { return Reply{.status = body.value("event", "") == "broken" ? 503 : 200, .body = "{}"}; };
  consent("user-4711-zeta");
  analytics->track_event("fine", std::nullopt);
  analytics->track_event("broken", std::nullopt);
  EXPECT_TRUE(logs.wait_for("Successfully tracked event 'fine'"));
  EXPECT_TRUE(logs.wait_for("Failed to capture event 'broken'"));
  EXPECT_EQ(logs.text().find("4711"), std::string::npos);
}
