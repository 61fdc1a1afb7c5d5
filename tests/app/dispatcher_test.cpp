/*
 * Checks how the dispatcher finds a command, reads its arguments, runs it and delivers the
 * outcome. Each test registers small commands on a fresh context and then calls them either with
 * invoke, which returns the outcome, or with dispatch, which hands it to a callback. Bodies read
 * arguments and managed state through the Request, and a failed read becomes the command's failed
 * outcome. The error texts are compared whole, so they are part of the contract.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

// The context is built from the members above it, so it stays last. The concurrency test relies on
// the runtime having two threads.
struct Fixture : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::TempDir dir;
  app::AppContext ctx{dir.path(), sink, rt};
};

// Stand-alone state for state_command; the non-zero default shows that the body reached the
// managed object.
struct Dummy {
  int value = 7;
};

TEST_F(Fixture, MatchesExactNamesAndExtractsArguments) {
  ctx.add_command({"sample_command", app::Mode::Async, [](app::Request& r) {
                     // When this read fails the body goes no further: the outcome is the error
                     // text, and the success below is not reached.
                     auto port = r.arg<std::uint16_t>("port");
                     // A missing key and a null both give no value, so both rows answer "-". A
                     // value of the wrong type is still an error.
                     auto name = r.opt_arg<std::string>("meetingName");
                     return app::Outcome::success(json{{"port", port}, {"name", name.value_or("-")}});
                   }});
  ctx.add_command({"state_command", app::Mode::Sync, [](app::Request& r) {
                     // "state" only names the field in the error text; the object is looked up by
                     // its type.
                     return app::Outcome::success(r.state<Dummy>("state")->value);
                   }});
  ctx.add_command({"stop_sample_command", app::Mode::Async, [](app::Request& r) {
                     return app::Outcome::success(r.arg<app::RecordingArgs>("args").save_path);
                   }});
  ctx.add_command({"typed_arguments", app::Mode::Sync, [](app::Request& r) {
                     auto flag = r.arg<bool>("flag");
                     auto ids = r.arg<std::vector<std::string>>("ids");
                     auto ms = r.opt_arg<std::uint64_t>("timeoutMs");
                     return app::Outcome::success(json{{"flag", flag}, {"ids", ids}, {"ms", ms.value_or(0)}});
                   }});
  ctx.add_command({"failing_command", app::Mode::Async,
                   [](app::Request&) { return app::Outcome::failure("Recording already in progress"); }});
  auto& d = ctx.dispatcher();

  // The common beginnings of the argument errors; each row adds only the reason.
  const std::string prefix_port = "invalid args `port` for command `sample_command`: ";
  const std::string prefix_args = "invalid args `args` for command `stop_sample_command`: ";
  struct Case {
    std::string name;
    json payload;
    bool ok;
    json value;
  };
  // In these braces a list of pairs that start with a string becomes an object, and other lists
  // become arrays: {{"port", 80}} is an object, {"a", "b"} an array of two. Port errors tell a
  // wrong type (1.5, "80", null) from a right type out of range: 70000 is above 65535, and -1 is
  // below 0. The state_command row depends on Dummy not being managed yet.
  const std::vector<Case> cases = {
      // matching: exact bytes only
      {"sample_command", {{"port", 80}}, true, {{"port", 80}, {"name", "-"}}},
      {"sample_command", {{"port", 80}, {"meetingName", nullptr}, {"extra", 1}}, true, {{"port", 80}, {"name", "-"}}},
      {"sample_command", {{"port", 0}, {"meetingName", "Weekly"}}, true, {{"port", 0}, {"name", "Weekly"}}},
      {"Sample_command", {{"port", 80}}, false, "Command Sample_command not found"},
      {"sample_command ", {{"port", 80}}, false, "Command sample_command  not found"},
      {"sampleCommand", {{"port", 80}}, false, "Command sampleCommand not found"},
      {"", json::object(), false, "Command  not found"},
      // argument errors
      {"sample_command", json::object(), false,
       prefix_port + "command sample_command missing required key port"},
      {"sample_command", json::array(), false, prefix_port + "command sample_command missing required key port"},
      {"sample_command", {{"port", nullptr}}, false, prefix_port + "invalid type: null, expected u16"},
      {"sample_command", {{"port", 70000}}, false, prefix_port + "invalid value: integer `70000`, expected u16"},
      {"sample_command", {{"port", -1}}, false, prefix_port + "invalid value: integer `-1`, expected u16"},
      {"sample_command", {{"port", 1.5}}, false, prefix_port + "invalid type: floating point `1.5`, expected u16"},
      {"sample_command", {{"port", "80"}}, false, prefix_port + "invalid type: string \"80\", expected u16"},
      {"sample_command", {{"port", 80}, {"meetingName", 5}}, false,
       "invalid args `meetingName` for command `sample_command`: invalid type: integer `5`, expected a string"},
      {"typed_arguments", {{"flag", true}, {"ids", {"a", "b"}}}, true, {{"flag", true}, {"ids", {"a", "b"}}, {"ms", 0}}},
      {"typed_arguments", {{"flag", "yes"}, {"ids", {"a"}}}, false,
       "invalid args `flag` for command `typed_arguments`: invalid type: string \"yes\", expected a boolean"},
      {"typed_arguments", {{"flag", true}, {"ids", {"a", 2}}}, false,
       "invalid args `ids` for command `typed_arguments`: invalid type: integer `2`, expected a string"},
      {"typed_arguments", {{"flag", true}, {"ids", "a"}}, false,
       "invalid args `ids` for command `typed_arguments`: invalid type: string \"a\", expected a sequence"},
      // RecordingArgs: object or one-element array
      {"stop_sample_command", {{"args", {{"save_path", "/tmp/x"}, {"other", 1}}}}, true, "/tmp/x"},
      {"stop_sample_command", {{"args", {"/tmp/x"}}}, true, "/tmp/x"},
      {"stop_sample_command", {{"args", json::object()}}, false, prefix_args + "missing field `save_path`"},
      {"stop_sample_command", {{"args", json::array()}}, false,
       prefix_args + "invalid length 0, expected struct RecordingArgs with 1 element"},
      {"stop_sample_command", {{"args", {"a", "b"}}}, false,
       prefix_args + "invalid length 2, expected fewer elements in array"},
      {"stop_sample_command", {{"args", {{"save_path", 3}}}}, false,
       prefix_args + "invalid type: integer `3`, expected a string"},
      {"stop_sample_command", {{"args", "x"}}, false,
       prefix_args + "invalid type: string \"x\", expected struct RecordingArgs"},
      // managed state
      {"state_command", json::object(), false,
       "state not managed for field `state` on command `state_command`. You must call `.manage()` before using this "
       "command"},
      // the body's own failure passes unchanged
      {"failing_command", json::object(), false, "Recording already in progress"},
  };
  for (const auto& c : cases) {
    // Both the flag and the value are compared, because a failure carries its text in the same
    // value field as a success.
    auto o = d.invoke(c.name, c.payload);
    EXPECT_EQ(o.ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(o.value, c.value) << c.name << " " << c.payload;
  }
  // Managed only after the table, whose state_command row needs it to be absent. The same
  // registered command now succeeds, so state is looked up at each call and not at registration.
  ctx.states().manage(std::make_shared<Dummy>());
  auto o = d.invoke("state_command");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.value, 7);
}

TEST_F(Fixture, BytesPayloadFailsOnlyCommandsThatReadThePayload) {
  ctx.add_command({"sample_command", app::Mode::Sync,
                   [](app::Request& r) { return app::Outcome::success(r.arg<std::uint16_t>("port")); }});
  // Never touches the payload, so the kind of payload cannot make it fail.
  ctx.add_command({"no_argument_command", app::Mode::Sync, [](app::Request&) { return app::Outcome::success(1); }});
  std::vector<app::Outcome> got;
  // Stores the outcomes in the order of the answers: index 0 is the failing command, index 1 the
  // one without arguments.
  auto keep = [&](app::Outcome o) { got.push_back(std::move(o)); };
  // The same kind of JSON array without the flag would report a missing key; with the flag the
  // error names the bytes payload instead.
  ASSERT_TRUE(ctx.dispatcher().dispatch("sample_command", json::array({1, 2}), keep, /*bytes_payload=*/true));
  ASSERT_TRUE(ctx.dispatcher().dispatch("no_argument_command", json::array({1, 2}), keep, /*bytes_payload=*/true));
  ASSERT_EQ(got.size(), 2u);  // synchronous: answered before dispatch returned
  EXPECT_EQ(got[0].value,
            "invalid args `port` for command `sample_command`: command sample_command expected a value for key port "
            "but the IPC call used a bytes payload");
  EXPECT_TRUE(got[1].ok);
  // The return value tells whether a command matched. On false the callback is not called, so the
  // caller has to answer an unknown name itself.
  EXPECT_FALSE(ctx.dispatcher().dispatch("unknown_command_x", json::object(), keep));
  EXPECT_EQ(got.size(), 2u);  // an unmatched name is not answered by the dispatcher
}

TEST_F(Fixture, AsyncCommandsRunConcurrentlyAndAnswerLater) {
  std::promise<void> release;
  // Shared, because two running bodies wait on the same release.
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  // The body uses locals of this test by reference, so both answers must have arrived before the
  // test ends.
  ctx.add_command({"blocking_command", app::Mode::Async, [&](app::Request&) {
                     ++started;
                     released.wait();
                     return app::Outcome::success(nullptr);
                   }});
  // One promise per call: a second answer to the same call would throw instead of passing
  // unnoticed.
  std::promise<app::Outcome> a, b;
  // The body blocks until the release further down, so this returns at all only because an
  // asynchronous command runs on another thread.
  ASSERT_TRUE(ctx.dispatcher().dispatch("blocking_command", json::object(), [&](app::Outcome o) { a.set_value(o); }));
  ASSERT_TRUE(ctx.dispatcher().dispatch("blocking_command", json::object(), [&](app::Outcome o) { b.set_value(o); }));
  // Both are running at the same time (two runtime threads), neither has answered.
  for (int i = 0; i < 500 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives the second body up to 500 times 10 ms, about 5 s, to start. If the commands ran
  // one after the other, the count would stay at 1, because the first cannot end before the
  // release.
  EXPECT_EQ(started.load(), 2);
  // Comes after the count is read; released earlier, the two could run in turn and still reach 2.
  release.set_value();
  EXPECT_TRUE(a.get_future().get().ok);
  EXPECT_TRUE(b.get_future().get().ok);
}

TEST_F(Fixture, RegisteringANameTwiceIsRefused) {
  ctx.add_command({"sample_command", app::Mode::Sync, [](app::Request&) { return app::Outcome::success(); }});
  // A repeated name throws at registration; it neither replaces the first command nor is silently
  // ignored.
  EXPECT_THROW(
      ctx.add_command({"sample_command", app::Mode::Sync, [](app::Request&) { return app::Outcome::success(); }}),
      std::logic_error);
}

}  // namespace
