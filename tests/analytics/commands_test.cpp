// The analytics UI commands through the real dispatcher, sending to the
// loopback capture server.
#include <gtest/gtest.h>

#include "analytics/commands.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "fixture.hpp"

using namespace corvane;
using nlohmann::json;

namespace corvane::app {
// Declared by hand instead of through a header, so the namespace and signature must match the
// definition exactly; a mismatch shows up only when linking.
void register_analytics(AppContext& ctx);
}

namespace {

// Joins the base fixture's own analytics and capture server to a real AppContext. A test calls a
// command by name through the dispatcher, then reads what reached the server, so argument parsing,
// the command and the outgoing event are checked together.
class Commands : public test::AnalyticsFixture {
 protected:
  // The order of these members matters: ctx is built from dir and runtime, so both must be
  // declared before it. Destruction runs the other way round, so ctx goes while the directory
  // object still exists.
  test::TempDir dir;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), runtime};
  void SetUp() override { analytics::add_analytics_commands(ctx, analytics); }

  // Folds the dispatcher's two outcomes into one JSON object with a single key, "ok" or "error",
  // so that a test can compare success and value in one step. A refused call therefore never
  // equals ok(...), whatever its text.
  json call(const std::string& name, json payload = json::object()) {
    auto out = ctx.dispatcher().invoke(name, std::move(payload));
    return out.ok ? json{{"ok", out.value}} : json{{"error", out.value}};
  }
  // The properties the last event of that name carried, less the version stamp.
  json sent(const std::string& event) {
    // When no such event came, last() gives null, and indexing a null json yields null again. The
    // is_object() check is needed because erasing a key from null throws; the caller then sees
    // null and its comparison fails normally.
    json p = last(event)["properties"];
    if (p.is_object()) p.erase("app_version");
    return p;
  }
  // The default null is what commands without a result answer, so ok() stands for "succeeded,
  // nothing to return" and ok(false) for a real false.
  static json ok(json v = nullptr) { return {{"ok", std::move(v)}}; }
};

// nlohmann::json keeps object keys sorted, so the names come out in alphabetical order whatever
// order they were added in. Expected lists must be written in that order.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// Analytics is never initialised in this test. Bad arguments must still produce an error, which
// shows that they are checked before the disabled state can answer quietly.
TEST_F(Commands, ArgumentsAreCheckedFirstAndAnalyticsOffAnswersQuietly) {
  struct Case {
    const char* command;
    json payload;
    const char* error;  // the start of the error text
  };
  // The first row spells out the full message, the later ones stop after the argument's name. In
  // the track_meeting_ended row many arguments are absent, yet the error names transcriptionModel.
  // The last row is well formed: starting a session has no quiet answer without a client, so it
  // reports an error.
  const Case refused[] = {
      {"track_custom_prompt_used", json::object(), "invalid args `promptLength` for command `track_custom_prompt_used`"},
      {"track_custom_prompt_used", {{"promptLength", -1}}, "invalid args `promptLength`"},
      {"track_custom_prompt_used", {{"promptLength", 12.5}}, "invalid args `promptLength`"},
      {"track_event", {{"eventName", "x"}, {"properties", {{"n", 5}}}}, "invalid args `properties`"},
      {"track_summary_generation_completed",
       {{"modelProvider", "p"}, {"modelName", "m"}, {"success", true}, {"errorCode", 7}},
       "invalid args `errorCode`"},
      {"track_recording_stopped", {{"meetingId", "m"}, {"durationSeconds", 12.5}}, "invalid args `durationSeconds`"},
      {"track_meeting_ended", {{"transcriptionProvider", "p"}}, "invalid args `transcriptionModel`"},
      {"start_analytics_session", {{"userId", "u"}}, "Analytics client not initialized"},
  };
  for (const auto& c : refused) {
    auto r = call(c.command, c.payload);
    ASSERT_TRUE(r.contains("error")) << c.command << " " << c.payload;
    // Searching backwards from position 0 can match only at index 0, so this is a "starts with"
    // test; any other text gives npos.
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << r;
  }
  // Well-formed calls with analytics off: null or false, nothing sent.
  for (const char* name : {"track_daily_active_user", "track_user_first_launch", "is_analytics_enabled",
                           "is_analytics_session_active"})
    EXPECT_EQ(call(name), ok(false)) << name;
  EXPECT_EQ(call("track_feature_used", {{"featureName", "x"}}), ok());
  EXPECT_EQ(call("end_analytics_session"), ok());
  EXPECT_EQ(call("identify_user", {{"userId", "u"}}), ok());
  // Covers the whole test so far: neither the refused calls nor the quiet ones may have produced a
  // request.
  EXPECT_TRUE(server.requests().empty());
  // Adding or removing a command changes this number, so it has to be updated along with the
  // registration.
  EXPECT_EQ(ctx.dispatcher().names().size(), 26u);
}

// The steps build on each other: init, identify, session, events, then a second init and finally
// disabling. Moving a call changes the expected answers, as the daily event shows by failing
// before identify_user and succeeding after it.
TEST_F(Commands, ConsentIdentityAndSessionsThroughTheCommands) {
  EXPECT_EQ(call("init_analytics"), ok());
  EXPECT_EQ(call("is_analytics_enabled"), ok(true));
  EXPECT_EQ(call("track_daily_active_user"), ok(false));  // not identified yet
  EXPECT_EQ(call("identify_user", {{"userId", "user-1"}, {"properties", {{"plan", "pro"}, {"Email", "a@b.c"}}}}), ok());
  // The returned value is the session id; it is kept to be compared with the session_id that the
  // "opened" event carries.
  auto session = call("start_analytics_session", {{"userId", "user-1"}});
  ASSERT_TRUE(session["ok"].is_string());
  EXPECT_EQ(call("is_analytics_session_active"), ok(true));
  EXPECT_EQ(call("track_event", {{"eventName", "opened"}, {"properties", {{"from", "tray"}}}}), ok());
  EXPECT_EQ(call("track_daily_active_user"), ok(true));
  EXPECT_EQ(call("track_user_first_launch"), ok(true));
  EXPECT_EQ(call("track_user_first_launch"), ok(true));  // no memory of earlier launches
  // The command answers true even though the second version has a leading "v". Only the property
  // suffers: 1.10.0 is sent as it is, while v1.11.2 is replaced by "invalid".
  EXPECT_EQ(call("track_app_updated", {{"fromVersion", "1.10.0"}, {"toVersion", "v1.11.2"}}), ok(true));

  // Comparing the whole object proves that the "Email" property given to identify_user was left
  // out; a check of "plan" alone would not notice it.
  EXPECT_EQ(sent("$identify"), (json{{"plan", "pro"}}));
  EXPECT_EQ(sent("opened")["from"], "tray");
  EXPECT_EQ(sent("opened")["session_id"], session["ok"]);
  // Only the key names are compared, because the date, duration and timestamp differ from run to
  // run.
  EXPECT_EQ(keys(sent("daily_active_user")), (std::vector<std::string>{"date", "session_duration", "session_id", "timestamp"}));
  EXPECT_EQ(sent("app_updated")["from_version"], "1.10.0");
  EXPECT_EQ(sent("app_updated")["to_version"], "invalid");
  // A snapshot taken before the second init. Its size also serves as the baseline for the last
  // check of the test.
  const auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "user_first_launch"), 2);

  // A second init starts over: no session, no user.
  EXPECT_EQ(call("init_analytics"), ok());
  EXPECT_EQ(call("is_analytics_session_active"), ok(false));
  EXPECT_EQ(call("track_app_updated", {{"fromVersion", "1"}, {"toVersion", "2"}}), ok(false));
  EXPECT_EQ(call("disable_analytics"), ok());
  EXPECT_EQ(call("is_analytics_enabled"), ok(false));
  EXPECT_EQ(call("track_event", {{"eventName", "after"}}), ok());
  // Nothing was sent since the snapshot: not by the second init, the app update without a user,
  // disabling, or the "after" event, although that last call answered ok.
  EXPECT_EQ(server.requests().size(), names.size());
}

// Runs each command once with analytics on and compares the complete property set, in which
// numbers and booleans have become strings.
TEST_F(Commands, UsageEventsCarryTheirArgumentsAsTexts) {
  consent();
  // The largest 64-bit unsigned value, 2^64 - 1. It would reveal a detour through double, which
  // cannot hold it and would round it up to 18446744073709551616.
  const std::string max_u64 = "18446744073709551615";
  struct Case {
    const char* command;
    json payload;
    const char* event;
    json properties;  // less "timestamp" and "app_version"
  };
  // The rows separate three kinds of "nothing": a null optional is left out of the event, while 0
  // is sent as "0" and an empty string as "". The model change is reported although old and new
  // are equal, and the settings row expects the setting's type but not its new value.
  const Case cases[] = {
      {"track_analytics_transparency_viewed", json::object(), "analytics_transparency_viewed", json::object()},
      {"track_analytics_enabled", json::object(), "analytics_enabled", json::object()},
      {"track_analytics_disabled", json::object(), "analytics_disabled", json::object()},
      {"track_custom_prompt_used", {{"promptLength", 18446744073709551615ULL}}, "custom_prompt_used",
       {{"prompt_length", max_u64}}},
      {"track_model_changed", {{"oldProvider", "a"}, {"oldModel", "b"}, {"newProvider", "a"}, {"newModel", "b"}},
       "model_changed", {{"old_provider", "a"}, {"old_model", "b"}, {"new_provider", "a"}, {"new_model", "b"}}},
      {"track_summary_regenerated", {{"modelProvider", "ollama"}, {"modelName", ""}}, "summary_regenerated",
       {{"model_provider", "ollama"}, {"model_name", ""}}},
      {"track_summary_generation_started", {{"modelProvider", "p"}, {"modelName", "m"}, {"transcriptLength", 0}},
       "summary_generation_started", {{"model_provider", "p"}, {"model_name", "m"}, {"transcript_length", "0"}}},
      {"track_summary_generation_completed",
       {{"modelProvider", "p"}, {"modelName", "m"}, {"success", false}, {"durationSeconds", nullptr}},
       "summary_generation_completed", {{"model_provider", "p"}, {"model_name", "m"}, {"success", "false"}}},
      {"track_feature_used", {{"featureName", "export"}}, "feature_used", {{"feature_name", "export"}}},
      {"track_settings_changed", {{"settingType", "openai_api_key"}, {"newValue", "sk-live-123"}},
       "settings_changed", {{"setting_type", "openai_api_key"}}},
      {"track_meeting_started", {{"meetingId", ""}}, "meeting_started", {{"meeting_id", ""}}},
      {"track_recording_started", {{"meetingId", "m1"}}, "recording_started", {{"meeting_id", "m1"}}},
      {"track_meeting_deleted", {{"meetingId", "m1"}}, "meeting_deleted", {{"meeting_id", "m1"}}},
      {"track_recording_stopped", {{"meetingId", "m1"}, {"durationSeconds", nullptr}}, "recording_stopped",
       {{"meeting_id", "m1"}}},
      {"track_meeting_ended",
       {{"transcriptionProvider", "parakeet"}, {"transcriptionModel", "v3"}, {"summaryProvider", "ollama"},
        {"summaryModel", "llama"}, {"totalDurationSeconds", nullptr}, {"activeDurationSeconds", 12.25},
        {"pauseDurationSeconds", 0}, {"microphoneDeviceType", "Wired"}, {"systemAudioDeviceType", "Unknown"},
        {"chunksProcessed", 0}, {"transcriptSegmentsCount", 7}, {"hadFatalError", false}},
       "meeting_ended",
       {{"transcription_provider", "parakeet"}, {"transcription_model", "v3"}, {"summary_provider", "ollama"},
        {"summary_model", "llama"}, {"active_duration_seconds", "12.25"}, {"pause_duration_seconds", "0"},
        {"microphone_device_type", "Wired"}, {"system_audio_device_type", "Unknown"}, {"chunks_processed", "0"},
        {"transcript_segments_count", "7"}, {"had_fatal_error", "false"}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call(c.command, c.payload), ok()) << c.command;
    // Each event name occurs in one row only, so the last event of that name is the one this row
    // has just sent. Two rows sharing a name could hide a missing event.
    json p = sent(c.event);
    ASSERT_TRUE(p.is_object()) << c.event;
    EXPECT_TRUE(p.contains("timestamp")) << c.event;
    // The timestamp cannot be predicted, so its presence is checked first and it is then removed
    // to allow an exact comparison.
    p.erase("timestamp");
    EXPECT_EQ(p, c.properties) << c.event;
  }
  // The counterpart of the null duration in the table: a real zero must arrive as "0". This is now
  // the newest recording_stopped event, so sent() picks it over the one for m1.
  ASSERT_EQ(call("track_recording_stopped", {{"meetingId", "m2"}, {"durationSeconds", 0}}), ok());
  EXPECT_EQ(sent("recording_stopped")["duration_seconds"], "0");
}

// Uses the app's own registration instead of the fixture, and so also covers the process-wide
// instance: present after register_analytics, gone after the exit steps.
TEST(AnalyticsRegistration, ABuildWithoutAKeySaysSoOnceAndStaysOff) {
  test::TempDir dir;
  test::LogCapture logs;  // the normal log, where analytics lines are silent
  ASSERT_TRUE(logs.ok());
  app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(2)};
  app::register_analytics(ctx);
  EXPECT_NE(analytics::installed_analytics(), nullptr);
  EXPECT_TRUE(ctx.dispatcher().invoke("init_analytics").ok);
  // Whether a project key is built in is not known to the test, so it asks at run time.
  // init_analytics answers ok in both cases; only this query tells them apart.
  if (ctx.dispatcher().invoke("is_analytics_enabled").value == true) {
    // A build that carries a project key: analytics run, and the keyless notice never shows.
    EXPECT_EQ(logs.count("Usage analytics are off"), 0u);
    return;
  }
  EXPECT_TRUE(logs.wait_for("Usage analytics are off in this build"));
  EXPECT_TRUE(ctx.run_exit_steps());
  EXPECT_EQ(analytics::installed_analytics(), nullptr);
  // Counted after the exit steps, so a repeat of the notice from registration, init or shutdown
  // would be caught.
  EXPECT_EQ(logs.count("Usage analytics are off"), 1u);
}
