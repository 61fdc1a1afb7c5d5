// The event hub: payloads reach every subscriber with their members in the order they were written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"

namespace corvane {
namespace {

TEST(EventHub, PayloadsReachSubscribersAsWritten) {
  EventHub hub;
  std::vector<std::string> first, second;
  hub.subscribe([&](std::string_view n, const nlohmann::ordered_json& p) { first.push_back(std::string(n) + p.dump()); });
  const int id = hub.subscribe(
      [&](std::string_view n, const nlohmann::ordered_json& p) { second.push_back(std::string(n) + p.dump()); });
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["z"] = 1;
  payload["a"] = 2;
  hub.emit("e", payload);
  EXPECT_EQ(first, (std::vector<std::string>{R"(e{"z":1,"a":2})"}));
  EXPECT_EQ(second, first);
  hub.unsubscribe(id);
  hub.emit("g", payload);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
}

// A listener that throws: the others still get the event, emit stays silent,
// deliver names the failure.
TEST(EventHub, AThrowingListenerIsSkippedAndReportedByDeliver) {
  EventHub hub;
  std::vector<std::string> seen;
  hub.subscribe([](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("window gone"); });
  hub.subscribe([&](std::string_view n, const nlohmann::ordered_json&) { seen.emplace_back(n); });
  hub.emit("a", nlohmann::ordered_json::object());
  auto delivered = hub.deliver("b", nlohmann::ordered_json::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().message, "window gone");
}

}  // namespace
}  // namespace corvane
