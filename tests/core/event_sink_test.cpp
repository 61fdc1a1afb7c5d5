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

}  // namespace
}  // namespace corvane
