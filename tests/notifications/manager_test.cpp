// The notification manager's gate and settings, its start-up, the desktop
// notices that reach a stand-in notification server (python3-dbusmock on a
// private session bus), the button of the meeting offer's fallback notice,
// and the notices other areas show about recordings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "core/atomic_file.hpp"
#include "core/runtime.hpp"
#include "notifications/center.hpp"
#include "notifications/desktop_notices.hpp"
#include "notifications/handlers.hpp"
#include "notifications/manager.hpp"
#include "notifications/notices.hpp"
#include "notifications/system.hpp"
#include "support/fake_notify_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
void register_notifications(AppContext& ctx);
}

namespace {

using namespace corvane;
using namespace corvane::notifications;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

NotificationSettings consenting() {
  NotificationSettings s;
  s.consent_given = true;
  s.system_permission_granted = true;
  return s;
}

std::shared_ptr<NotificationServices> quick_services(std::shared_ptr<EventSink> events) {
  auto s = std::make_shared<NotificationServices>();
  s->events = std::move(events);
  // A start nobody answers stays pending for as long as a test runs.
  s->timings.start_watch = 60s;
  s->timings.start_watch_poll = 20ms;
  s->phase_word = [] { return std::uint64_t{0}; };
  return s;
}

// Which notices the gate lets through, by settings and kind.
TEST(NotificationGate, ConsentPermissionDoNotDisturbAndKindSwitches) {
  test::TempDir dir;
  auto store = std::make_shared<NotificationSettingsStore>(dir / "notifications.json");
  auto desktop = std::make_shared<DesktopNotices>();
  auto system = std::make_shared<SystemNotifier>(nullptr, desktop);

  auto detected = [] {
    return Notification::make("x", NotificationType::with_text(NotificationKind::MeetingDetected, "Zoom"));
  };
  auto with_priority = [](Notification n, NotificationPriority p) {
    n.priority = p;
    return n;
  };
  struct Case {
    std::string name;
    std::function<void(NotificationSettings&)> settings;
    Notification notice;
    bool shown;
  };
  auto none = [](NotificationSettings&) {};
  const std::vector<Case> cases = {
      {"no consent, even a test notice", [](NotificationSettings& s) { s.consent_given = false; }, test_notice(), false},
      {"no permission", [](NotificationSettings& s) { s.system_permission_granted = false; }, test_notice(), false},
      {"recording started off by default", none, recording_started_notice(std::nullopt), false},
      {"recording started on",
       [](NotificationSettings& s) { s.notification_preferences.show_recording_started = true; },
       recording_started_notice(std::nullopt), true},
      {"recording stopped off by default", none, recording_stopped_notice(), false},
      {"do-not-disturb holds a normal notice", [](NotificationSettings& s) { s.manual_dnd_mode = true; }, test_notice(),
       false},
      {"do-not-disturb lets a critical one through", [](NotificationSettings& s) { s.manual_dnd_mode = true; },
       system_error_notice("x"), true},
      {"respecting the system's do-not-disturb alone holds nothing",
       [](NotificationSettings& s) { s.respect_do_not_disturb = true; }, test_notice(), true},
      {"meeting offers follow the reminders switch",
       [](NotificationSettings& s) { s.notification_preferences.show_meeting_reminders = false; }, detected(), false},
      {"meeting offers shown", none, detected(), true},
      {"auto-start failures follow the reminders switch",
       [](NotificationSettings& s) { s.notification_preferences.show_meeting_reminders = false; },
       auto_start_failure_notice("Zoom"), false},
      {"system errors switch", [](NotificationSettings& s) { s.notification_preferences.show_system_errors = false; },
       system_error_notice("x"), false},
      {"paused shown by default", none,
       Notification::make("p", NotificationType::of(NotificationKind::RecordingPaused)), true},
      {"critical priority alone does not pass a switch",
       [](NotificationSettings& s) {
         s.manual_dnd_mode = true;
         s.notification_preferences.show_recording_paused = false;
       },
       with_priority(Notification::make("p", NotificationType::of(NotificationKind::RecordingPaused)),
                     NotificationPriority::Critical),
       false},
  };
  for (const auto& c : cases) {
    auto s = consenting();
    c.settings(s);
    ASSERT_TRUE(store->save(s));
    NotificationManager manager(system, store);
    EXPECT_EQ(manager.should_show_notification(c.notice), c.shown) << c.name;
  }
}

TEST(NotificationManagerSettings, ChangesGoToTheFileFirst) {
  test::TempDir dir;
  auto store = std::make_shared<NotificationSettingsStore>(dir / "notifications.json");
  auto system = std::make_shared<SystemNotifier>(nullptr, std::make_shared<DesktopNotices>());
  NotificationManager manager(system, store);

  // Creation writes the missing file; initialising records the permission there.
  ASSERT_TRUE(fs::exists(store->path()));
  ASSERT_TRUE(manager.initialize());
  EXPECT_TRUE(store->has_system_permission());
  EXPECT_TRUE(manager.initialize());

  auto s = manager.get_settings();
  s.notification_preferences.meeting_reminder_minutes = {15, 1441};
  auto refused = manager.update_settings(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Meeting reminder cannot be more than 24 hours (1440 minutes)");
  EXPECT_EQ(store->load()->notification_preferences.meeting_reminder_minutes, (std::vector<std::uint64_t>{15, 5}));
  s.notification_preferences.meeting_reminder_minutes = {1440};
  ASSERT_TRUE(manager.update_settings(s));
  EXPECT_EQ(store->load()->notification_preferences.meeting_reminder_minutes, std::vector<std::uint64_t>{1440});

  // A file that cannot be written: the change fails and memory keeps the old value.
  ASSERT_EQ(::chmod(store->path().c_str(), 0444), 0);
  EXPECT_FALSE(manager.set_consent(true));
  EXPECT_FALSE(manager.get_notification_status().consent_given);
  ASSERT_EQ(::chmod(store->path().c_str(), 0600), 0);
  ASSERT_TRUE(manager.set_consent(true));
  ASSERT_TRUE(manager.set_manual_dnd(true));
  auto status = manager.get_notification_status();
  EXPECT_TRUE(status.consent_given);
  EXPECT_TRUE(status.manual_dnd_active);
  EXPECT_FALSE(status.system_dnd_active);
  EXPECT_FALSE(status.recording_notifications_enabled);
  EXPECT_TRUE(status.meeting_reminders_enabled);
  EXPECT_TRUE(manager.is_do_not_disturb_active());
}

// At start-up the manager records the system's permission but leaves the
// user's consent as stored: a "no" stays a "no".
TEST(NotificationStartup, ConsentIsReadNeverForcedOn) {
  for (bool stored_consent : {false, true}) {
    test::IsolatedHome home;
    auto store = NotificationSettingsStore::create();
    ASSERT_TRUE(store);
    NotificationSettings s;
    s.consent_given = stored_consent;
    ASSERT_TRUE(store->save(s));
    NotificationCenter center(quick_services(std::make_shared<test::CapturingSink>()));
    center.start();
    ASSERT_TRUE(test::eventually([&] { return center.managers().get() != nullptr; }, 10s));
    auto status = center.managers().get()->get_notification_status();
    EXPECT_EQ(status.consent_given, stored_consent);
    EXPECT_TRUE(status.system_permission_granted);
    EXPECT_EQ(store->load()->consent_given, stored_consent);
  }
}

// The start-up's outcome in the log: the stored manager at Debug, a
// permission that cannot be recorded at Error (the manager is stored anyway).
TEST(NotificationStartup, LogsItsOutcome) {
  // The line of the log that carries `text`, or nothing.
  auto line_of = [](const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return std::string();
    const auto begin = log.rfind('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin == std::string::npos ? 0 : begin + 1));
  };
  for (bool writable : {true, false}) {
    test::IsolatedHome home;
    test::ScopedEnv debug_log("CORVANE_DEBUG_LOG", "1");  // the lines at Debug
    test::LogCapture log;
    ASSERT_TRUE(log.ok());
    auto store = NotificationSettingsStore::create();
    ASSERT_TRUE(store);
    NotificationSettings s;
    s.system_permission_granted = true;  // initialising writes nothing; the start-up's own request does
    ASSERT_TRUE(store->save(s));
    if (!writable) ASSERT_EQ(::chmod(store->path().c_str(), 0444), 0);
    NotificationCenter center(quick_services(std::make_shared<test::CapturingSink>()));
    center.start();
    ASSERT_TRUE(log.wait_for("Notification system initialized with default permissions")) << log.text();
    EXPECT_NE(line_of(log.text(), "Notification system initialized with default permissions").find("[DEBUG][app_lib]"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(center.managers().get());
    const auto failed = line_of(log.text(), "Failed to request initial permission: ");
    if (writable) {
      EXPECT_TRUE(failed.empty()) << log.text();
    } else {
      EXPECT_NE(failed.find("[ERROR][app_lib]"), std::string::npos) << log.text();
    }
    center.stop();
  }
}

// Notices reach the desktop's notification server with their texts; the
// switches and do-not-disturb hold them back; the meeting offer's fallback
// notice starts a recording only through its "Start Recording" button.
TEST(DesktopNoticesOnTheBus, TextsSwitchesDoNotDisturbAndTheStartButton) {
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  test::IsolatedHome home;
  test::FakeNotifyServer server;
  ASSERT_TRUE(server.ok()) << "python3-dbusmock's notification daemon did not start";
  auto events = std::make_shared<test::CapturingSink>();
  NotificationCenter center(quick_services(events));
  auto settings = consenting();
  settings.notification_preferences.show_recording_stopped = true;
  ASSERT_TRUE(NotificationSettingsStore::create()->save(settings));
  ASSERT_TRUE(center.initialize_notification_manager_manual());
  auto manager = center.managers().get();
  ASSERT_TRUE(manager);

  // 1: the recording-stopped notice with its text and duration.
  ASSERT_TRUE(manager->show_recording_stopped_notification());
  ASSERT_TRUE(server.wait_for_notify(1)) << server.log();
  auto first = server.notify_calls().at(0);
  EXPECT_NE(first.find("\"Corvane Pro\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"Corvane\" \"Recording has been stopped and saved\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"desktop-entry\": \"corvanepro\""), std::string::npos) << first;
  EXPECT_NE(first.find(" 3000"), std::string::npos) << first;

  // The per-kind switch and do-not-disturb hold notices back (a success
  // that shows nothing); a critical error passes do-not-disturb; the test
  // notice passes every gate.
  ASSERT_TRUE(manager->show_recording_started_notification(std::string("Weekly")));  // switch off
  ASSERT_TRUE(manager->set_manual_dnd(true));
  ASSERT_TRUE(manager->show_recording_stopped_notification());  // held by do-not-disturb
  ASSERT_TRUE(manager->show_system_error_notification("Disk full"));
  ASSERT_TRUE(manager->show_test_notification());
  ASSERT_TRUE(server.wait_for_notify(3));
  std::this_thread::sleep_for(300ms);
  auto calls = server.notify_calls();
  ASSERT_EQ(calls.size(), 3u) << server.log();
  EXPECT_NE(calls[1].find("\"Corvane Error\" \"Disk full\""), std::string::npos) << calls[1];
  EXPECT_NE(calls[1].find("\"urgency\": 2"), std::string::npos) << calls[1];
  EXPECT_NE(calls[2].find("This is a test notification to verify the system is working correctly"), std::string::npos);
  ASSERT_TRUE(manager->set_manual_dnd(false));

  // 4: a meeting offer with no window to show it becomes a desktop notice
  // with a real button; a click on its body starts nothing, its button does.
  auto offer = Notification::make("Start recording this meeting?",
                                  NotificationType::with_text(NotificationKind::MeetingDetected, "Zoom"));
  offer.title = "Zoom - Meeting Detected";
  ASSERT_TRUE(manager->show_notification(offer));
  ASSERT_TRUE(server.wait_for_notify(4));
  auto fallback = server.notify_calls().at(3);
  EXPECT_NE(fallback.find("[\"start_recording\", \"Start Recording\"]"), std::string::npos) << fallback;
  ASSERT_TRUE(test::eventually([&] { return center.desktop().pending_action(4).has_value(); }));
  ASSERT_TRUE(server.invoke_action(4, "default"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(events->named("tray-start-recording").empty()) << "a click on the notice's body started a recording";
  ASSERT_TRUE(server.invoke_action(4, "start_recording"));
  ASSERT_TRUE(events->wait_for("tray-start-recording"));
  EXPECT_EQ(events->named("tray-start-recording")[0].payload, json(true));
  EXPECT_TRUE(center.handlers().start_in_progress());
  // A second press of the same button does nothing more.
  ASSERT_TRUE(server.invoke_action(4, "start_recording"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->named("tray-start-recording").size(), 1u);
}

// A stop before the notification manager is ready shows the short notice
// straight away, when the settings file switches it on, and leaves the
// manager's initialisation to the start-up.
TEST(DesktopNoticesOnTheBus, AStopBeforeTheManagerIsReadyShowsTheShortNotice) {
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  test::IsolatedHome home;
  test::FakeNotifyServer server;
  ASSERT_TRUE(server.ok()) << "python3-dbusmock's notification daemon did not start";
  NotificationCenter center(quick_services(std::make_shared<test::CapturingSink>()));

  // No settings file: the notice is off by default, and nothing is shown.
  ASSERT_TRUE(center.show_recording_stopped_notification());
  auto settings = consenting();
  settings.notification_preferences.show_recording_stopped = true;
  ASSERT_TRUE(NotificationSettingsStore::create()->save(settings));
  ASSERT_TRUE(center.show_recording_stopped_notification());
  ASSERT_TRUE(server.wait_for_notify(1)) << server.log();
  const auto calls = server.notify_calls();
  ASSERT_EQ(calls.size(), 1u) << server.log();
  EXPECT_NE(calls[0].find("\"Corvane\" \"Recording has stopped\""), std::string::npos) << calls[0];
  EXPECT_FALSE(center.managers().get()) << "the stop started a manager of its own";
}

TEST(DesktopNoticesOnTheBus, NoButtonWhereTheServerHasNoActions) {
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  test::IsolatedHome home;
  test::FakeNotifyServer server("body");
  ASSERT_TRUE(server.ok());
  DesktopNotices notices;
  auto offer = Notification::make("Start recording this meeting?",
                                  NotificationType::with_text(NotificationKind::MeetingDetected, "Zoom"));
  ASSERT_TRUE(notices.show(offer, "id-1", std::string("start_recording"), std::string("Start Recording")));
  ASSERT_TRUE(server.wait_for_notify(1)) << server.log();
  EXPECT_NE(server.notify_calls().at(0).find(" [] "), std::string::npos) << server.log();
}

// The notices of the recording flows are queued and answered at once, also
// when nothing can show them: a recording start or stop never waits for or
// fails on a notice.
TEST(RecordingNotices, NeverFailOrDelayTheRecording) {
  test::IsolatedHome home;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  ASSERT_TRUE(NotificationSettingsStore::create()->save([] {
    auto s = consenting();
    s.notification_preferences.show_recording_started = true;
    s.notification_preferences.show_recording_stopped = true;
    return s;
  }()));
  auto runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx(home.app_data(), std::make_shared<test::CapturingSink>(), runtime);
  app::register_notifications(ctx);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(show_recording_started_notification(ctx, std::string("Weekly")));
  EXPECT_TRUE(show_recording_stopped_notification(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // a D-Bus call waits up to 25 s for its reply
  auto center = ctx.states().get<NotificationCenter>();
  center->stop();  // the queued notices end (they fail to reach a server) before the context goes
}

}  // namespace
