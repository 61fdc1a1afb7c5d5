// The event hub: ordered payloads keep their member order for subscribers that ask for it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"

namespace corvane {
namespace {

TEST(EventHub, OrderedPayloadsReachOrderedSubscribersAsWritten) {
  EventHub hub;
  std::vector<std::string> plain, ordered;
  hub.subscribe([&](std::string_view n, const nlohmann::json& p) { plain.push_back(std::string(n) + p.dump()); });
  const int id = hub.subscribe_ordered(
      [&](std::string_view n, const nlohmann::ordered_json& p) { ordered.push_back(std::string(n) + p.dump()); });
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["z"] = 1;
  payload["a"] = 2;
  hub.emit_ordered("e", payload);
  hub.emit("f", nlohmann::json{{"z", 1}, {"a", 2}});
  EXPECT_EQ(plain, (std::vector<std::string>{R"(e{"a":2,"z":1})", R"(f{"a":2,"z":1})"}));
  EXPECT_EQ(ordered, (std::vector<std::string>{R"(e{"z":1,"a":2})", R"(f{"a":2,"z":1})"}));
  hub.unsubscribe(id);
  hub.emit_ordered("g", payload);
  EXPECT_EQ(ordered.size(), 2u);
}

// A listener that throws: the others still get the event, emit stays silent,
// deliver names the failure.
TEST(EventHub, AThrowingListenerIsSkippedAndReportedByDeliver) {
  EventHub hub;
  std::vector<std::string> seen;
  hub.subscribe([](std::string_view, const nlohmann::json&) { throw std::runtime_error("window gone"); });
  hub.subscribe_ordered([&](std::string_view n, const nlohmann::ordered_json&) { seen.emplace_back(n); });
  hub.emit("a", nlohmann::json::object());
  auto plain = hub.deliver("b", nlohmann::json::object());
  auto ordered = hub.deliver_ordered("c", nlohmann::ordered_json::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "window gone");
  EXPECT_FALSE(ordered);
}

}  // namespace
}  // namespace corvane
