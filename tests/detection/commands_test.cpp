// The meeting detection commands through the real dispatcher (with a
// scripted platform detector), the configuration save reaching a running
// detector, the one-off checks leaving the live switches alone, and the
// start at launch, which waits for the library and the user's consent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "config/config_files.hpp"
#include "core/runtime.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"
#include "notifications/center.hpp"
#include "notifications/settings.hpp"
#include "scripted_platform.hpp"
#include "support/background_process.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
void register_notifications(AppContext& ctx);
void register_detection(AppContext& ctx);
}

namespace {

using namespace corvane;
using namespace corvane::detection;
using namespace std::chrono_literals;
using nlohmann::json;

class DetectionCommands : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx{home.app_data(), std::make_shared<test::CapturingSink>(), runtime};
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();

  void SetUp() override {
    app::register_notifications(ctx);
    app::register_detection(ctx);
    auto services = ctx.states().get<DetectionServices>();
    services->make_platform = [this] { return platform; };
    services->detector_timings.interval_unit = 20ms;
  }
  void TearDown() override {
    ctx.states().get<Detection>()->stop_detection();
    ctx.states().get<notifications::NotificationCenter>()->stop();
  }
  json call(const std::string& name) {
    auto out = ctx.dispatcher().invoke(name);
    return out.ok ? json{{"ok", out.value}} : json{{"error", out.value}};
  }
  static json ok(json v = nullptr) { return {{"ok", std::move(v)}}; }
  void save(const config::MeetingDetectionConfig& c) {
    ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), c,
                                                      ctx.states().get<config::MeetingDetectionApplier>().get()));
  }
};

TEST_F(DetectionCommands, StartStopHealthAndChecks) {
  EXPECT_EQ(call("get_meeting_detection_health"), ok({{"degraded", false}, {"consecutive_failures", 0}}));
  EXPECT_EQ(call("is_meeting_detection_active"), ok(false));
  EXPECT_EQ(call("stop_meeting_detection"), ok());

  platform->push({std::vector<DetectedAppInfo>{{"zoom", "Zoom", std::nullopt}, {"slack", "Slack", "data:image/png;base64,AA"}}});
  EXPECT_EQ(call("check_mic_usage_now"),
            ok(json::array({{{"bundle_id", "zoom"}, {"name", "Zoom"}, {"icon_path", nullptr}},
                            {{"bundle_id", "slack"}, {"name", "Slack"}, {"icon_path", "data:image/png;base64,AA"}}})));
  EXPECT_EQ(call("is_meeting_detection_active"), ok(false));
  EXPECT_EQ(call("test_meeting_detection"), ok("Meeting detection test successful. Platform detector initialized for: Scripted"));

  EXPECT_EQ(call("start_meeting_detection"), ok());
  EXPECT_EQ(call("start_meeting_detection"), ok());
  EXPECT_EQ(call("is_meeting_detection_active"), ok(true));
  auto state = ctx.states().get<DetectionState>();
  auto detector = state->detector();
  ASSERT_TRUE(detector);
  EXPECT_TRUE(detector->running());

  // A saved configuration reaches the running detector and the switches.
  config::MeetingDetectionConfig c;
  c.check_interval_seconds = 0;
  c.auto_record_end_enabled = true;
  c.auto_record_end_delay_seconds = 45;
  c.show_notifications = false;
  save(c);
  EXPECT_EQ(detector->check_interval(), 1u);
  EXPECT_EQ(state->auto_end_delay_secs.load(), 45u);
  EXPECT_FALSE(state->show_notifications.load());
  EXPECT_EQ(state->detector(), detector) << "saving never starts or replaces detection";

  EXPECT_EQ(call("stop_meeting_detection"), ok());
  EXPECT_EQ(call("is_meeting_detection_active"), ok(false));
  EXPECT_EQ(call("get_meeting_detection_health"), ok({{"degraded", false}, {"consecutive_failures", 0}}));

  c.enabled = false;
  save(c);
  EXPECT_EQ(call("start_meeting_detection"), json({{"error", "Meeting detection is disabled in settings"}}));
  EXPECT_EQ(call("is_meeting_detection_active"), ok(false));

  // Without a stand-in the platform is the sound server's.
  ctx.states().get<DetectionServices>()->make_platform = nullptr;
  EXPECT_EQ(call("test_meeting_detection"),
            ok("Meeting detection test successful. Platform detector initialized for: Linux (PulseAudio)"));
}

// A microphone check and a test of detection build a detector of their
// own; the switches the offers read are those of the last detection started
// (or saved while it runs), whatever the file says meanwhile.
TEST_F(DetectionCommands, OneOffChecksLeaveTheLiveSwitchesAlone) {
  config::MeetingDetectionConfig c;
  c.auto_record_start_enabled = true;
  c.auto_record_start_delay_seconds = 30;
  c.auto_record_end_enabled = true;
  c.auto_record_end_delay_seconds = 45;
  save(c);
  EXPECT_EQ(call("start_meeting_detection"), ok());
  EXPECT_EQ(call("stop_meeting_detection"), ok());

  config::MeetingDetectionConfig off;  // both automatic actions off, no offers shown
  off.show_notifications = false;
  save(off);
  platform->push({std::vector<DetectedAppInfo>{{"zoom", "Zoom", std::nullopt}}});
  EXPECT_TRUE(call("check_mic_usage_now").contains("ok"));
  EXPECT_TRUE(call("test_meeting_detection").contains("ok"));
  auto state = ctx.states().get<DetectionState>();
  EXPECT_EQ(state->auto_start_delay_secs.load(), 30u);
  EXPECT_EQ(state->auto_end_delay_secs.load(), 45u);
  EXPECT_TRUE(state->show_notifications.load());
}

// Detection starts by itself at launch only when the configuration enables
// it, the library is open (a first launch opens it in onboarding, where
// allowing notifications starts it) and the user consented to the notices
// it raises.
TEST_F(DetectionCommands, StartAtLaunchWaitsForTheLibraryAndConsent) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto detection = ctx.states().get<Detection>();
  notifications::NotificationSettings s;
  s.consent_given = true;
  ASSERT_TRUE(notifications::NotificationSettingsStore::create()->save(s));
  detection->auto_start_at_launch();
  EXPECT_TRUE(log.wait_for("Meeting detection auto-start skipped: AppState not yet managed (first launch deferred to "
                           "onboarding). Detection will activate once notifications are allowed in onboarding."));
  EXPECT_EQ(call("is_meeting_detection_active"), ok(false));

  ASSERT_TRUE(app::manage_app_state(ctx, std::make_shared<app::AppState>(nullptr)));
  s.consent_given = false;
  ASSERT_TRUE(notifications::NotificationSettingsStore::create()->save(s));
  detection->auto_start_at_launch();
  EXPECT_TRUE(log.wait_for("Meeting detection waits for the user's consent"));
  EXPECT_EQ(call("is_meeting_detection_active"), ok(false));

  s.consent_given = true;
  ASSERT_TRUE(notifications::NotificationSettingsStore::create()->save(s));
  detection->auto_start_at_launch();
  EXPECT_TRUE(test::eventually([&] { return call("is_meeting_detection_active") == ok(true); }, 5s));
  EXPECT_TRUE(log.wait_for("Meeting detection started successfully on app startup."));
}

// Allowing notifications is the one step: watching starts with it when the
// configuration enables detection, and not otherwise.
TEST_F(DetectionCommands, AllowingNotificationsStartsWatching) {
  ASSERT_TRUE(app::manage_app_state(ctx, std::make_shared<app::AppState>(nullptr)));
  ASSERT_EQ(call("initialize_notification_manager_manual"), ok());
  ASSERT_EQ(call("request_notification_permission"), ok(true));
  for (const bool enabled : {false, true}) {
    ASSERT_EQ(ctx.dispatcher().invoke("set_notification_consent", {{"consent", false}}).ok, true);
    EXPECT_EQ(call("stop_meeting_detection"), ok());
    config::MeetingDetectionConfig c;
    c.enabled = enabled;
    save(c);
    ASSERT_EQ(ctx.dispatcher().invoke("set_notification_consent", {{"consent", true}}).ok, true);
    EXPECT_EQ(call("is_meeting_detection_active"), ok(enabled)) << "enabled: " << enabled;
  }
  // Allowed again while it watches: nothing changes.
  ASSERT_EQ(ctx.dispatcher().invoke("set_notification_consent", {{"consent", true}}).ok, true);
  EXPECT_EQ(call("is_meeting_detection_active"), ok(true));
}

// A Start from an offer asks the front end for the recording; when the front
// end does not take the request, the log says which request it was, and
// the tracking armed for it stays armed.
TEST(DetectionTracking, ARequestTheFrontEndRefusesIsLogged) {
  test::IsolatedHome home;
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto runtime = std::make_shared<Runtime>(2);
  auto window = std::make_shared<test::CapturingSink>();
  window->refuse("tray-start-recording");
  app::AppContext ctx{home.app_data(), window, runtime};
  app::register_notifications(ctx);
  app::register_detection(ctx);
  ctx.states().get<DetectionServices>()->tracking_timings.current_app_retry = 10ms;
  auto detection = ctx.states().get<Detection>();
  auto state = ctx.states().get<DetectionState>();

  detection->start_tracking_after_start(std::nullopt);
  EXPECT_TRUE(log.wait_for("Failed to emit tray-start-recording (no current_app): the window is gone")) << log.text();

  state->set_current_app(DetectedAppInfo{"zoom", "Zoom", std::nullopt});
  detection->start_tracking_after_start(std::nullopt);
  EXPECT_TRUE(log.wait_for("Failed to emit tray-start-recording (arm generation 1): the window is gone")) << log.text();
  EXPECT_TRUE(state->is_tracking.load());
  ctx.states().get<notifications::NotificationCenter>()->stop();
}

}  // namespace
