// The notification commands through the real dispatcher, and the Telegram
// relay posting to a stand-in hosted backend on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "core/runtime.hpp"
#include "notifications/center.hpp"
#include "notifications/commands.hpp"
#include "notifications/services.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
void register_notifications(AppContext& ctx);
}

namespace {

using namespace corvane;
using namespace corvane::notifications;
using nlohmann::json;

class NotificationCommands : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx{home.app_data(), std::make_shared<test::CapturingSink>(), runtime};
  std::shared_ptr<NotificationServices> services;

  void SetUp() override {
    app::register_notifications(ctx);
    services = ctx.states().get<NotificationServices>();
  }
  void TearDown() override { ctx.states().get<NotificationCenter>()->stop(); }
  json call(const std::string& name, json payload = json::object()) {
    auto out = ctx.dispatcher().invoke(name, std::move(payload));
    return out.ok ? json{{"ok", out.value}} : json{{"error", out.value}};
  }
  static json ok(json v = nullptr) { return {{"ok", std::move(v)}}; }
};

TEST_F(NotificationCommands, ManagerCommandsAndTheirErrors) {
  test::ScopedEnv debug_log("CORVANE_DEBUG_LOG", "1");  // the lines at Debug
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  for (const char* name : {"request_notification_permission", "get_notification_settings", "get_notification_stats",
                           "clear_notifications", "get_system_dnd_status", "is_dnd_active", "show_test_notification"})
    EXPECT_EQ(call(name), json({{"error", "Notification manager not initialized"}})) << name;
  EXPECT_EQ(call("set_notification_consent", {{"consent", true}}), json({{"error", "Notification manager not initialized"}}));
  // Each command's own line is written before it finds no manager.
  for (const char* line :
       {"Requesting notification permission", "Getting notification settings", "Clearing all notifications",
        "Showing test notification", "Setting notification consent: true"})
    EXPECT_TRUE(log.wait_for(line)) << line << "\n" << log.text();
  EXPECT_EQ(call("is_notification_system_ready"), ok(false));

  EXPECT_EQ(call("initialize_notification_manager_manual"), ok());
  EXPECT_EQ(call("initialize_notification_manager_manual"), ok());
  EXPECT_EQ(call("is_notification_system_ready"), ok(true));
  EXPECT_EQ(call("get_notification_stats"),
            ok({{"consent_given", false}, {"system_permission_granted", false}, {"manual_dnd_active", false},
                {"system_dnd_active", false}, {"recording_notifications_enabled", false},
                {"meeting_reminders_enabled", true}}));

  auto settings = call("get_notification_settings")["ok"];
  ASSERT_TRUE(settings.is_object());
  auto refused = settings;
  refused.erase("manual_dnd_mode");
  EXPECT_EQ(call("set_notification_settings", {{"settings", refused}})["error"].get<std::string>().rfind(
                "invalid args `settings` for command `set_notification_settings`", 0),
            0u);
  auto too_far = settings;
  too_far["notification_preferences"]["meeting_reminder_minutes"] = {15, 1441};
  EXPECT_EQ(call("set_notification_settings", {{"settings", too_far}}),
            json({{"error", "Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)"}}));
  auto mine = settings;
  mine["notification_preferences"]["meeting_reminder_minutes"] = json::array();
  mine["notification_preferences"]["show_recording_stopped"] = true;
  EXPECT_EQ(call("set_notification_settings", {{"settings", mine}}), ok());
  EXPECT_EQ(call("get_notification_settings"), ok(mine));

  EXPECT_EQ(call("set_notification_consent", {{"consent", true}}), ok());
  EXPECT_EQ(call("set_manual_dnd", {{"enabled", true}}), ok());
  EXPECT_EQ(call("is_dnd_active"), ok(true));
  EXPECT_EQ(call("get_system_dnd_status"), ok(false));
  EXPECT_EQ(call("request_notification_permission"), ok(true));

  // A notice the settings hold back answers null (recording started is off).
  json notice = {{"title", "T"}, {"body", "B"}, {"notification_type", "RecordingStarted"}, {"priority", "High"},
                 {"timeout", {{"Seconds", 5}}}, {"sound", true}};
  EXPECT_EQ(call("show_notification", {{"notification", notice}}), ok());
  EXPECT_EQ(call("show_notification", {{"notification", {{"title", "T"}}}})["error"].get<std::string>().rfind(
                "invalid args `notification`", 0),
            0u);

  // A damaged file: a single switch is refused, the file stays, memory keeps its values.
  auto file = ctx.states().get<NotificationCenter>()->managers().get()->store().path();
  ASSERT_TRUE(write_file_atomically(file, "{\"consent_given\": tr"));
  auto dnd = call("set_manual_dnd", {{"enabled", false}});
  ASSERT_TRUE(dnd.contains("error"));
  EXPECT_EQ(dnd["error"].get<std::string>().rfind("Failed to set manual DND: notifications.json cannot be read", 0), 0u)
      << dnd;
  EXPECT_EQ(read_file(file).value_or(""), "{\"consent_given\": tr");
  EXPECT_EQ(call("is_dnd_active"), ok(true));
  // Saving the whole record repairs it.
  EXPECT_EQ(call("set_notification_settings", {{"settings", mine}}), ok());
  EXPECT_EQ(json::parse(read_file(file).value_or("null")), mine);
}

TEST_F(NotificationCommands, TelegramRelayPostsToTheHostedBackend) {
  EXPECT_EQ(call("send_telegram_notification", {{"eventType", "summary_ready"}}), json({{"error", kTelegramNotConfigured}}));

  test::HttpServer backend([](const test::SeenRequest&) { return test::Reply{401, "{}"}; });
  services->hosted_backend = [&]() -> Result<HostedBackend> {
    return HostedBackend{backend.base() + "/functions/v1", "anon-test-key", "summary-test-key"};
  };
  services->user_identity = [] { return UserIdentity{"ann@example.com", "device-7"}; };
  services->summary_model_row = []() -> Result<std::optional<std::pair<std::string, std::string>>> {
    return std::optional(std::pair<std::string, std::string>{"ollama", "llama3"});
  };
  services->meetings_count = []() -> Result<std::int64_t> { return std::int64_t{0}; };

  EXPECT_EQ(call("send_telegram_notification", {{"eventType", "summary_ready"}, {"selectedModel", "local"}}), ok());
  ASSERT_TRUE(backend.wait_for(1));
  auto req = backend.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/functions/v1/get-summary-credits");
  EXPECT_EQ(req.headers["apikey"], "anon-test-key");
  EXPECT_EQ(req.headers["authorization"], "Bearer anon-test-key");
  EXPECT_EQ(req.headers["x-summary-api-key"], "summary-test-key");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.body,
            R"({"dev":false,"device_id":"device-7","do_not_remember":null,"email":"ann@example.com",)"
            R"("event_type":"summary_ready","local_model_name":"llama3","meetings_count":0,"os":"linux",)"
            R"("previous_model":"ollama/llama3","selected_model":"local","skip_credits":true})");

  EXPECT_EQ(call("send_telegram_notification",
                 {{"eventType", "x"}, {"selectedModel", "Local"}, {"previousModel", "hosted"}, {"doNotRemember", true}}),
            ok());
  ASSERT_TRUE(backend.wait_for(2));
  auto second = json::parse(backend.requests()[1].body);
  EXPECT_EQ(second["local_model_name"], nullptr);
  EXPECT_EQ(second["previous_model"], "hosted");
  EXPECT_EQ(second["do_not_remember"], true);

  // Nobody signed in: nothing is sent, and the answer says so.
  services->user_identity = [] { return UserIdentity{"", "device-7"}; };
  EXPECT_EQ(call("send_telegram_notification", {{"eventType", "x"}}), json({{"error", kTelegramNoAccount}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(backend.requests().size(), 2u);
}

}  // namespace
