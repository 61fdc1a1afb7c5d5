#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "core/runtime.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

struct Fixture : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::TempDir dir;
  app::AppContext ctx{dir.path(), sink, rt};
};

struct Dummy {
  int value = 7;
};

TEST_F(Fixture, MatchesExactNamesAndExtractsArguments) {
  ctx.add_command({"sample_command", app::Mode::Async, [](app::Request& r) {
                     auto port = r.arg<std::uint16_t>("port");
                     auto name = r.opt_arg<std::string>("meetingName");
                     return app::Outcome::success(json{{"port", port}, {"name", name.value_or("-")}});
                   }});
  ctx.add_command({"state_command", app::Mode::Sync, [](app::Request& r) {
                     return app::Outcome::success(r.state<Dummy>("state")->value);
                   }});
  auto& d = ctx.dispatcher();

  struct Case {
    std::string name;
    json payload;
    bool ok;
    json value;
  };
  const std::vector<Case> cases = {
      {"sample_command", {{"port", 80}}, true, {{"port", 80}, {"name", "-"}}},
      {"sample_command", {{"port", 80}, {"meetingName", nullptr}, {"extra", 1}}, true, {{"port", 80}, {"name", "-"}}},
      {"Sample_command", {{"port", 80}}, false, "Command Sample_command not found"},
      {"sample_command ", {{"port", 80}}, false, "Command sample_command  not found"},
      {"sample_command", json::object(), false,
       "invalid args `port` for command `sample_command`: command sample_command missing required key port"},
      {"sample_command", {{"port", nullptr}}, false,
       "invalid args `port` for command `sample_command`: invalid type: null, expected u16"},
      {"sample_command", {{"port", 70000}}, false,
       "invalid args `port` for command `sample_command`: invalid value: integer `70000`, expected u16"},
      {"sample_command", {{"port", "80"}}, false,
       "invalid args `port` for command `sample_command`: invalid type: string \"80\", expected u16"},
      {"state_command", json::object(), false,
       "state not managed for field `state` on command `state_command`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& c : cases) {
    auto o = d.invoke(c.name, c.payload);
    EXPECT_EQ(o.ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(o.value, c.value) << c.name << " " << c.payload;
  }
  ctx.states().manage(std::make_shared<Dummy>());
  auto o = d.invoke("state_command");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.value, 7);
}

}  // namespace
