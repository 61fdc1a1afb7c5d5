#pragma once
// An analytics of the test's own, sending to a loopback capture server, with
// a fake clock for the rate limiter and a short background wait (50 checks
// 20 ms apart).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "analytics/client.hpp"
#include "analytics/service.hpp"
#include "fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace corvane::test {

inline constexpr const char* kTestProjectKey = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzABC";
inline constexpr std::chrono::milliseconds kTestCheckInterval{20};

// The log of the scope in the debug mode, the only one that writes analytics
// lines (with "analytics" written "metrics").
struct AnalyticsLogs {
  ScopedEnv debug{"CORVANE_DEBUG_LOG", "1"};
  LogCapture log;

  bool ok() const { return log.ok(); }
  std::string text() const { return log.text(); }
  std::size_t count(const std::string& needle) const { return log.count(needle); }
  bool wait_for(const std::string& needle, std::size_t times = 1) const { return log.wait_for(needle, times, 5000); }
};

class AnalyticsFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Reply = test::Reply;

  // How the capture server answers an event (by its JSON body); set before sending.
  std::function<Reply(const json& body)> answer;
  HttpServer server{[this](const SeenRequest& r) {
    return answer ? answer(json::parse(r.body, nullptr, false)) : Reply{.body = "{}"};
  }};
  FakeClock clock;
  std::shared_ptr<analytics::Analytics> analytics = make();

  std::shared_ptr<analytics::Analytics> make(std::string key = kTestProjectKey,
                                              std::chrono::milliseconds check_interval = kTestCheckInterval) {
    analytics::AnalyticsOptions o;
    o.project_key = std::move(key);
    o.host = server.base();
    o.monotonic_clock = clock.fn();
    o.background_check_interval = check_interval;
    return std::make_shared<analytics::Analytics>(std::move(o));
  }
  // Switches analytics on and identifies the user.
  void consent(const std::string& user = "user-1") {
    analytics->init();
    analytics->identify_user(user, std::nullopt);
  }
  // The bodies the capture server received, in order.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : server.requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& b : bodies()) out.push_back(b.value("event", "?"));
    return out;
  }
  // The last body of that event (null when none came).
  json last(const std::string& event) const {
    json found;
    for (const auto& b : bodies())
      if (b.value("event", "") == event) found = b;
    return found;
  }
  // Waits until every background event was captured or dropped.
  void settle_background() const {
    for (int waited = 0; analytics->background_in_flight() > 0 && waited < 10000; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(analytics->background_in_flight(), 0u);
  }
};

}  // namespace corvane::test
