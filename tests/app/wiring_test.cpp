// The app's wiring hands one area's facilities to another; here, what the
// recording session reads of the settings and of the job manager, the tray
// following the session's phase events, a refused start ending the waits of
// whoever asked for it, the shell's error notices reaching the
// notification area, and the Whisper engine's usage event reaching analytics.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "app/wiring.hpp"
#include "analytics/service.hpp"
#include "audio/session/services.hpp"
#include "core/runtime.hpp"
#include "detection/state.hpp"
#include "database/db_fixture.hpp"
#include "notifications/center.hpp"
#include "notifications/handlers.hpp"
#include "notifications/services.hpp"
#include "notifications/settings.hpp"
#include "settings/api_keys.hpp"
#include "shell/host.hpp"
#include "shell/shell.hpp"
#include "shell/start_requests.hpp"
#include "support/background_process.hpp"
#include "support/fake_notify_server.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/usage_analytics.hpp"
#include "whisper_engine/model_file.hpp"

namespace corvane::app {
void register_audio_session(AppContext& ctx);
void register_notifications(AppContext& ctx);
void register_shell(AppContext& ctx);
void register_detection(AppContext& ctx);
void register_whisper_engine(AppContext& ctx);
}

namespace {

using namespace corvane;

class Wiring : public test::DbFixture {};

// The phase of the tray menu last shown.
class TrayMenus {
 public:
  explicit TrayMenus(shell::Shell& shell) {
    shell.host->set_tray_menu = [this](const shell::TrayMenu& menu) {
      std::lock_guard lk(mu_);
      shown_ = menu.phase;
      return ok_status();
    };
  }
  bool shows(shell::RecordingPhase phase) {
    return test::eventually(
        [&] {
          std::lock_guard lk(mu_);
          return shown_ == phase;
        },
        std::chrono::seconds(10));
  }

 private:
  std::mutex mu_;
  std::optional<shell::RecordingPhase> shown_;
};

TEST_F(Wiring, TheSessionReadsTheStoredSummaryModelAndWaitsForALateJobManager) {
  app::AppContext ctx(dir_.path() / "appdata", std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(1));
  app::register_audio_session(ctx);
  auto session = ctx.states().get<audio::session::SessionServices>();
  ASSERT_TRUE(session);

  // Without a database the read fails (reported as "unknown").
  app::wire_areas(ctx);
  // The job manager comes from a start-up step after the wiring: the start's
  // wait for the local engine is wired all the same, and without a manager
  // there is nothing to wait for.
  ASSERT_TRUE(session->wait_for_engine_idle);
  session->wait_for_engine_idle(std::chrono::milliseconds(1));
  ASSERT_TRUE(session->summary_model);
  EXPECT_FALSE(session->summary_model());

  app::manage_app_state(ctx, std::make_shared<app::AppState>(manager_));
  EXPECT_TRUE(session->summary_model().error().is(ErrorKind::NotFound)) << "nothing stored yet";
  settings::ProviderSettings stored(pool_, ctx.app_data_dir());
  ASSERT_TRUE(stored.save_model_config("ollama", "llama3.2:3b", "large-v3", std::nullopt, std::nullopt));
  auto read = session->summary_model();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (std::pair<std::string, std::string>{"ollama", "llama3.2:3b"}));
}

TEST_F(Wiring, TheTrayFollowsTheSessionsPhaseEvents) {
  auto hub = std::make_shared<EventHub>();
  app::AppContext ctx(dir_.path() / "appdata", hub, std::make_shared<Runtime>(2));
  app::register_audio_session(ctx);
  app::register_notifications(ctx);
  app::register_shell(ctx);
  auto shell = ctx.states().get<shell::Shell>();
  ASSERT_TRUE(shell);
  TrayMenus tray(*shell);
  app::wire_areas(ctx);
  auto shows = [&](shell::RecordingPhase phase) { return tray.shows(phase); };

  // A start from a notice shows its progress before the session says anything.
  auto notices = ctx.states().get<notifications::NotificationServices>();
  ASSERT_TRUE(notices && notices->set_tray_intermediate_state);
  notices->set_tray_intermediate_state(true);
  EXPECT_TRUE(shows(shell::RecordingPhase::Starting));

  // Progress while a start or a stop is under way; the live menu (nothing
  // records here) once it has ended, however it ended.
  using P = shell::RecordingPhase;
  struct Case {
    const char* event;
    P shown;
  };
  for (const Case& c : std::vector<Case>{{"recording-error", P::Stopped},
                                         {"recording-starting", P::Starting},
                                         {"recording-started", P::Stopped},
                                         {"recording-stop-initiated", P::Stopping},
                                         {"recording-stop-noop", P::Stopped},
                                         {"recording-stopping-started", P::Stopping},
                                         {"recording-stop-failed", P::Stopped},
                                         {"recording-stopping-started", P::Stopping},
                                         {"recording-stopped", P::Stopped}}) {
    hub->emit(c.event, true);
    EXPECT_TRUE(shows(c.shown)) << c.event;
  }
}

// A countdown's Start asks the front end for a recording (with the
// generation of the tracking it armed); the front end's start is refused
// (here: no start flow at all). The tray leaves "Starting...", the Start's
// watch ends with the refusal, and the meeting-end tracking is released, at
// once rather than after their waits' limits.
TEST_F(Wiring, ARefusedStartEndsTheWaitsOfWhoAskedForIt) {
  test::IsolatedHome home;
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto hub = std::make_shared<EventHub>();
  auto events = std::make_shared<test::CapturingSink>();
  hub->subscribe([events](std::string_view name, const nlohmann::ordered_json& p) { events->emit(name, p); });
  app::AppContext ctx(home.app_data(), hub, std::make_shared<Runtime>(2));
  app::register_audio_session(ctx);
  app::register_notifications(ctx);
  app::register_shell(ctx);
  app::register_detection(ctx);
  auto shell = ctx.states().get<shell::Shell>();
  ASSERT_TRUE(shell);
  TrayMenus tray(*shell);
  app::wire_areas(ctx);
  auto shows = [&](shell::RecordingPhase phase) { return tray.shows(phase); };

  auto state = ctx.states().get<detection::DetectionState>();
  const detection::DetectedAppInfo zoom{"zoom", "Zoom", std::nullopt};
  state->set_current_app(zoom);
  state->set_current_apps({zoom});
  auto center = ctx.states().get<notifications::NotificationCenter>();
  center->handlers().start_recording_from_notification(std::string("Zoom"), /*automatic=*/true);
  ASSERT_TRUE(events->wait_for("tray-start-recording", 1, 5000));
  const auto request = events->named("tray-start-recording")[0].payload;
  ASSERT_TRUE(request.is_number_unsigned()) << request.dump();
  EXPECT_TRUE(shows(shell::RecordingPhase::Starting));
  EXPECT_TRUE(state->is_tracking.load());

  // The main window's page takes the request kept for it, once. The event
  // reached this test's listener before the one that keeps the request.
  ASSERT_TRUE(test::eventually([&] { return shell->start_requests->waiting() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(ctx.dispatcher().invoke("take_start_request", nlohmann::ordered_json::object()).value, request);
  EXPECT_EQ(ctx.dispatcher().invoke("take_start_request", nlohmann::ordered_json::object()).value, nullptr);

  // The front end's start, as the main window makes it.
  auto refused = ctx.dispatcher().invoke("start_recording_with_devices_and_meeting",
                                         {{"micDeviceName", nullptr},
                                          {"systemDeviceName", nullptr},
                                          {"meetingName", nullptr},
                                          {"detectionGeneration", request},
                                          {"origin", "detection"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(shows(shell::RecordingPhase::Stopped));
  EXPECT_TRUE(test::eventually([&] { return !state->is_tracking.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(state->tracked_app());
  EXPECT_TRUE(log.wait_for("Start request was refused: " + refused.value.get<std::string>()));
  // A countdown's failure is told to the user (no notification manager in this run).
  EXPECT_TRUE(log.wait_for("automatic-start failure went unreported"));
  EXPECT_TRUE(test::eventually([&] { return !center->handlers().start_in_progress(); }, std::chrono::seconds(5)));
  EXPECT_EQ(events->named("tray-start-recording").size(), 1u);
  center->stop();
}

TEST_F(Wiring, TheShellsErrorNoticeIsTheNotificationAreasSystemError) {
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  test::IsolatedHome home;
  test::FakeNotifyServer server;
  ASSERT_TRUE(server.ok()) << "python3-dbusmock's notification daemon did not start";
  notifications::NotificationSettings settings;
  settings.consent_given = true;
  settings.system_permission_granted = true;
  settings.notification_preferences.show_system_errors = false;
  ASSERT_TRUE(notifications::NotificationSettingsStore::create()->save(settings));
  app::AppContext ctx(home.app_data(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(2));
  app::register_notifications(ctx);
  app::wire_areas(ctx);
  auto hooks = ctx.states().get<app::AppHooks>();
  ASSERT_TRUE(hooks && hooks->show_system_error_notice && hooks->show_system_error_through_manager);
  // The hotkey's road makes no manager of its own: before one is stored it has none to show through.
  EXPECT_FALSE(hooks->show_system_error_through_manager("Previous recording is still saving."));
  EXPECT_FALSE(ctx.states().get<notifications::NotificationCenter>()->managers().get());

  // The user's switch for system errors holds it back.
  EXPECT_TRUE(hooks->show_system_error_notice("Corvane Error", "Failed to start recording: held back"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server.notify_calls().empty()) << server.log();

  auto center = ctx.states().get<notifications::NotificationCenter>();
  auto manager = center->managers().get();
  ASSERT_TRUE(manager);
  settings.notification_preferences.show_system_errors = true;
  ASSERT_TRUE(manager->update_settings(settings));
  ASSERT_TRUE(manager->set_manual_dnd(true));  // an error notice passes do-not-disturb
  EXPECT_TRUE(hooks->show_system_error_notice("Corvane Error", "Failed to start recording: busy"));
  ASSERT_TRUE(server.wait_for_notify(1)) << server.log();
  const auto call = server.notify_calls().at(0);
  EXPECT_NE(call.find("\"Corvane Error\" \"Failed to start recording: busy\""), std::string::npos) << call;
  EXPECT_NE(call.find("\"urgency\": 2"), std::string::npos) << call;
  // With the manager stored, the hotkey's notice goes through it.
  const auto shown = hooks->show_system_error_through_manager("Previous recording is still saving.");
  ASSERT_TRUE(shown && *shown);
  ASSERT_TRUE(server.wait_for_notify(2)) << server.log();
  EXPECT_NE(server.notify_calls().at(1).find("\"Corvane Error\" \"Previous recording is still saving.\""),
            std::string::npos)
      << server.notify_calls().at(1);
  center->stop();
}

}  // namespace

namespace {

// A Whisper model load tells analytics which acceleration it ended with.
TEST_F(Wiring, AWhisperModelLoadReportsItsAccelerationToAnalytics) {
  test::IsolatedHome home;
  test::HttpServer capture([](const test::SeenRequest&) { return test::Reply{.body = "{}"}; });
  auto usage = test::install_consenting_analytics(capture.base());

  app::AppContext ctx(home.app_data(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(2));
  app::register_whisper_engine(ctx);
  app::wire_areas(ctx);
  ASSERT_TRUE(ctx.run_startup(false));
  std::filesystem::create_directories(home.app_data() / "models" / "custom");
  test::write_whisper_model(home.app_data() / "models" / "custom" / "ggml-tiny-test.bin", test::WhisperModelShape{});
  ASSERT_TRUE(ctx.dispatcher().invoke("whisper_init", nlohmann::ordered_json::object()).ok);
  ASSERT_TRUE(ctx.dispatcher().invoke("whisper_get_available_models", nlohmann::ordered_json::object()).ok);
  auto loaded = ctx.dispatcher().invoke("whisper_load_model", {{"modelName", "custom:ggml-tiny-test.bin"}});
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();

  auto resolved = [&] {
    for (const auto& r : capture.requests()) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("event", "") == "whisper_acceleration_resolved") return body;
    }
    return nlohmann::json();
  };
  ASSERT_TRUE(test::eventually([&] { return !resolved().is_null(); }, std::chrono::seconds(10)))
      << "no whisper_acceleration_resolved event reached analytics";
  const auto props = resolved()["properties"];
  EXPECT_EQ(props.value("feature_area", ""), "whisper_acceleration");
  EXPECT_EQ(props.value("status", ""), "cpu_only");
  EXPECT_EQ(props.value("backend", ""), "cpu");
  EXPECT_EQ(props.value("model", ""), "custom");
  analytics::install_analytics(nullptr);
}

}  // namespace
