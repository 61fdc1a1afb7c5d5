// The custom notification window's back end (its payload, URL, placement,
// readiness handshake, the active notice and the page's answers), the
// action handlers and the countdown answers, with a window stand-in that
// plays the page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config_files.hpp"
#include "core/process_flags.hpp"
#include "notifications/center.hpp"
#include "notifications/custom_window.hpp"
#include "notifications/handlers.hpp"
#include "notifications/system.hpp"
#include "notifications/tasks.hpp"
#include "support/background_process.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::notifications;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- pure parts ----

TEST(NotificationWindowParts, IconUrlAndPayload) {
  const std::string prefix = "data:image/png;base64,";
  struct IconCase {
    std::string icon;
    bool kept;
  };
  // The first two cases sit on either side of the limit. The prefix has 11 characters, so
  // kIconLimit - 11 more give exactly kIconLimit, which is kept, and kIconLimit - 10 give one too
  // many. The capitals in the first case show that the prefix is compared without regard to case.
  const std::vector<IconCase> icons = {
      {"DATA:Image/" + std::string(kIconLimit - 11, 'a'), true},
      {"data:image/" + std::string(kIconLimit - 10, 'a'), false},
      {"data:imag", false},
      {"data:text/html,<b>", false},
      {"", false},
  };
  // A refused icon comes back as an empty string, not as an error. The failure text is cut to 20
  // characters because two of the icons are as long as the limit.
  for (const auto& c : icons) EXPECT_EQ(!sanitize_notification_icon(c.icon).empty(), c.kept) << c.icon.substr(0, 20);
  EXPECT_EQ(sanitize_notification_icon(std::nullopt), "");

  auto url = build_notification_url(kKindDetected, "Zoom|Slack Huddle", "id-1");
  EXPECT_EQ(url.url, "notification?notifType=meeting_detected&apps=Zoom%7CSlack+Huddle&id=id-1");
  EXPECT_FALSE(url.apps_stripped);
  const std::string long_apps(3000, 'x');
  // Names too long for the address are left out whole, not shortened, and the flag reports it. The
  // payload still carries them in full, so the page can show them.
  auto stripped = build_notification_url(kKindDetected, long_apps, "id-2");
  EXPECT_TRUE(stripped.apps_stripped);
  EXPECT_EQ(stripped.url, "notification?notifType=meeting_detected&id=id-2");
  EXPECT_NE(window_payload_json(kKindDetected, long_apps, "id-2", "", std::nullopt, std::nullopt).find(long_apps),
            std::string::npos);

  // Text of other programs can neither end the script nor break its lines.
  const std::string hostile = "</script><script>alert(1)</script>\u2028\u2029\"'&\\ \xff";
  // The reason also contains tags, so the check below covers that field as well as the app names.
  const std::string payload = window_payload_json(kKindEnded, hostile, "i", "", 15, std::string("<b>wait</b>"));
  for (const char* bad : {"<", ">", "&", "\u2028", "\u2029", "\xff"})
    EXPECT_EQ(payload.find(bad), std::string::npos) << "unescaped " << bad << " in " << payload;
  // Parsing the payload gives the original text back, so the escaping loses nothing. The one
  // exception is the byte \xff, which is not valid UTF-8 and comes back as the replacement
  // character.
  auto parsed = json::parse(payload);
  EXPECT_EQ(parsed["apps"], "</script><script>alert(1)</script>\u2028\u2029\"'&\\ \xef\xbf\xbd");
  EXPECT_EQ(parsed["autoFireAfterSeconds"], 15);
  EXPECT_EQ(parsed["notReadyReason"], "<b>wait</b>");
  // The kind has to be the first key. An object with sorted keys would begin with "apps".
  EXPECT_EQ(payload.substr(0, 13), "{\"notifType\":");
  auto script = window_init_script(payload);
  EXPECT_NE(script.find("window.__CORVANE_NOTIF__ = {"), std::string::npos);
  EXPECT_NE(script.find("endsWith('/notification.html')"), std::string::npos);
}

TEST(NotificationWindowParts, PlacementOnTheMonitorUnderThePointer) {
  // A monitor here is its full area, its work area, its scale and whether it is the primary one.
  ScreenLayout two;
  two.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true}, {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1, false}};
  two.pointer = std::pair{2500.0, 300.0};
  // The pointer at x 2500 lies on the second monitor, which spans 1920 to 3840. The window is 440
  // wide and centred there: 1920 + (1920 - 440) / 2 = 2660, and it sits 10 below the top of the
  // work area.
  EXPECT_EQ(notification_window_position(two).value(), (std::pair{2660, 10}));
  two.pointer.reset();
  // With no pointer position the primary monitor is used: (1920 - 440) / 2 = 740.
  EXPECT_EQ(notification_window_position(two).value(), (std::pair{740, 10}));
  ScreenLayout scaled;
  scaled.monitors = {{{0, 0, 2880, 1800}, {0, 64, 2880, 1736}, 2, true}};
  scaled.pointer = std::pair{10.0, 10.0};
  // The result is in scaled units. The work area is 2880 / 2 = 1440 wide, so x is (1440 - 440) / 2
  // = 500, and its top is 64 / 2 = 32, so y is 32 + 10 = 42.
  EXPECT_EQ(notification_window_position(scaled).value(), (std::pair{500, 42}));
  ScreenLayout none;
  // The only monitor is not marked primary and there is no pointer, so the placement fails instead
  // of taking the first monitor in the list.
  none.monitors = {{{0, 0, 100, 100}, {0, 0, 100, 100}, 1, false}};
  auto r = notification_window_position(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No primary monitor found");
}

TEST(NotificationWindowParts, ReadyForANewRecording) {
  struct Case {
    std::string name;
    std::uint64_t word;
    bool storage, diarization, ready;
  };
  const auto stopping = static_cast<std::uint64_t>(SessionPhase::Stopping);
  // The settling word carries a time in microseconds. With a time 60 seconds ahead the app is not
  // ready; with 0, long past, it is. The last two cases keep the idle word, so the folder move and
  // the diarization each block a new recording on their own.
  const std::vector<Case> cases = {
      {"idle", 0, false, false, true},
      {"recording", static_cast<std::uint64_t>(SessionPhase::Recording) | kSessionRecordingFlag, false, false, false},
      {"start in flight", static_cast<std::uint64_t>(SessionPhase::Starting) | kSessionStartInFlightFlag, false, false,
       false},
      {"stopping", stopping, false, false, false},
      {"settling", make_settling_word(session_clock_now_us() + 60'000'000), false, false, false},
      {"settled", make_settling_word(0), false, false, true},
      {"folder move", 0, true, false, false},
      {"diarization", 0, false, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_ready_for_new_recording(c.word, c.storage, c.diarization), c.ready) << c.name;
}

// ---- the window with a stand-in for the desktop and its page ----

// Plays the desktop and the page: windows open and close, and each new
// window's page answers as told.
struct FakeDesktop {
  // Ready and Fails report back through the center. Silent opens the window and says nothing more,
  // so the caller's time limit has to end the wait.
  enum class Page { Ready, Fails, Silent };
  // Guards created, open and pages, which the test and the threads that show a window both use.
  // The page mode is atomic instead, because tests change it without the lock.
  std::mutex mu;
  std::vector<NotificationWindowSpec> created;
  bool open = false;
  std::atomic<Page> page{Page::Ready};
  // Set after the center has been built, because the center needs the services with these hooks
  // already in place.
  NotificationCenter* center = nullptr;
  std::vector<std::thread> pages;

  ~FakeDesktop() {
    // Destroying a std::thread that has not been joined ends the program, so the page threads are
    // joined here.
    for (auto& t : pages) t.join();
  }

  // The hooks keep a pointer to this object, so it must outlive the last call made through them.
  // They ignore the window's label, since one window at a time is modelled.
  void install(NotificationServices& s) {
    s.window.exists = [this](const std::string&) {
      std::lock_guard lk(mu);
      return open;
    };
    s.window.close = [this](const std::string&) {
      std::lock_guard lk(mu);
      open = false;
    };
    s.window.screen = []() -> Result<ScreenLayout> {
      ScreenLayout l;
      // One 1280 by 800 monitor at scale 1 puts the window at (1280 - 440) / 2 = 420, 10 from the
      // top, which the fixture's first test expects.
      l.monitors = {{{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, true}};
      return l;
    };
    s.window.create = [this](const NotificationWindowSpec& spec) -> Status {
      std::string id;
      {
        std::lock_guard lk(mu);
        created.push_back(spec);
        open = true;
        auto at = spec.page.find("&id=");
        // Skips the four characters of "&id=" and takes the rest of the address, which works
        // because the id is its last parameter.
        id = spec.page.substr(at + 4);
      }
      // The mode is read once per window, so a test that changes it later does not alter the
      // answer already under way.
      const Page how = page.load();
      if (how == Page::Silent) return {};
      // The lock taken above ended with its block. Taking it again while still held would
      // deadlock, because std::mutex cannot be locked twice by one thread.
      std::lock_guard lk(mu);
      // The answer comes from a thread of its own after a short delay, so create can return first,
      // as with a page that still has to load. The id and the mode are copied because the locals
      // are gone by then.
      pages.emplace_back([this, id, how] {
        std::this_thread::sleep_for(20ms);
        if (how == Page::Ready)
          center->on_page_event(kWindowLabel, "notification-window-ready", {{"notificationId", id}});
        else
          center->on_page_event(kWindowLabel, "notification-window-failed",
                                {{"notificationId", id}, {"reason", "missing-apps"}});
      });
      return {};
    };
  }
  bool is_open() {
    std::lock_guard lk(mu);
    return open;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return created.size();
  }
};

class WindowFixture : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  std::shared_ptr<test::CapturingSink> events = std::make_shared<test::CapturingSink>();
  std::shared_ptr<NotificationServices> services = std::make_shared<NotificationServices>();
  FakeDesktop desktop;
  std::atomic<std::uint64_t> phase{0};
  std::mutex stops_mu;
  int stops = 0;
  std::unique_ptr<NotificationCenter> center;

  void SetUp() override {
    services->events = events;
    services->app_data_dir = home.app_data();
    // The waits stay long, so that a page, a click or a check never has to
    // beat them; a test that means to pass one shortens it before it starts
    // the flow that reads it. A pending start is ended with `end_pending_start`.
    services->timings.readiness_timeout = 60s;
    services->timings.start_watch = 60s;
    services->timings.start_watch_poll = 10ms;
    services->timings.readiness_watch = 60s;
    services->timings.readiness_watch_poll = 20ms;
    // The tests play the recording session by storing into this word. 0 is idle, and the watches
    // see a change at their next poll.
    services->phase_word = [this] { return phase.load(); };
    services->stop_recording = [this]() -> Result<std::string> {
      std::this_thread::sleep_for(100ms);  // a stop takes a moment: a second click meets it
      std::lock_guard lk(stops_mu);
      ++stops;
      return std::string("/recordings/meeting");
    };
    desktop.install(*services);
    center = std::make_unique<NotificationCenter>(services);
    desktop.center = center.get();
  }
  // Runs before the fixture's members are destroyed, so the center is stopped while the objects
  // behind its hooks are still there.
  void TearDown() override { center->stop(); }
  // The front end's recording starts: the start's watch ends.
  void end_pending_start() {
    // The earlier word goes back only after the watch has ended. A shorter change could fall
    // between two polls, 10 ms apart, and leave the start pending for the rest of its 60 seconds.
    const auto before = phase.exchange(static_cast<std::uint64_t>(SessionPhase::Recording) | kSessionRecordingFlag);
    EXPECT_TRUE(test::eventually([&] { return !center->handlers().start_in_progress(); }));
    phase = before;
  }
  int stop_count() {
    std::lock_guard lk(stops_mu);
    return stops;
  }
  void save_detection_config(bool auto_start, bool auto_end) {
    config::MeetingDetectionConfig c;
    c.auto_record_start_enabled = auto_start;
    c.auto_record_end_enabled = auto_end;
    // Written to the folder that the services were given, so the checks made when a countdown
    // fires read these switches from the file.
    ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), c, nullptr));
  }
};

TEST_F(WindowFixture, ShowWaitsForThePageAndClosesAFailedOne) {
  auto& window = center->window();
  ASSERT_TRUE(window.show(kKindDetected, "Zoom|Slack", "n1", std::string("data:image/png;base64,AA"), std::nullopt,
                          std::nullopt));
  ASSERT_EQ(desktop.count(), 1u);
  // A copy and not a reference: the next window adds to the vector, which may move its elements.
  auto spec = desktop.created[0];
  EXPECT_EQ(spec.label, "notification");
  EXPECT_EQ(spec.width, 440);
  EXPECT_EQ(spec.height, 180);
  EXPECT_EQ(spec.x, 420);
  EXPECT_EQ(spec.y, 10);
  EXPECT_EQ(spec.page, "/notification.html?notifType=meeting_detected&apps=Zoom%7CSlack&id=n1");
  EXPECT_NE(spec.init_script.find("\"icon\":\"data:image/png;base64,AA\""), std::string::npos);
  // By the time show returns, the page has reported ready and the notice is the active one.
  EXPECT_TRUE(window.is_active("n1"));

  // A countdown of 0 still makes room for it.
  ASSERT_TRUE(window.show(kKindDetected, "Zoom", "n2", std::nullopt, 0, std::nullopt));
  // The height depends on whether a countdown was given, not on its value: 180 without one, 204
  // with one, even at 0.
  EXPECT_EQ(desktop.created.back().height, 204);
  // Showing n2 replaces n1 as the active notice, so a late answer to n1 no longer counts.
  EXPECT_FALSE(window.is_active("n1"));

  desktop.page = FakeDesktop::Page::Fails;
  auto failed = window.show(kKindEnded, "Zoom", "n3", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  // The page's own reason is carried into the error. The window is closed and the active notice
  // cleared, so a failed offer leaves nothing behind to answer.
  EXPECT_EQ(failed.error().message, "Notification window reported initialization failure: missing-apps");
  EXPECT_FALSE(desktop.is_open());
  EXPECT_FALSE(window.active());

  desktop.page = FakeDesktop::Page::Silent;
  // Shortened before show reads it. The same 400 ms then appear in the error text below.
  services->timings.readiness_timeout = 400ms;
  auto silent = window.show(kKindEnded, "Zoom", "n4", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "Notification window did not become ready within 400ms");
  EXPECT_FALSE(desktop.is_open());
}

TEST_F(WindowFixture, ANewerOfferSupersedesTheOneStillWaiting) {
  // The superseded offer waits out its readiness limit; the newer one must
  // come inside it.
  services->timings.readiness_timeout = 10s;
  desktop.page = FakeDesktop::Page::Silent;
  auto& window = center->window();
  // Starts out as a failure, so the check at the end passes only if show really ran and returned
  // success.
  Status first = Error::failed("not run");
  std::thread t([&] { first = window.show(kKindDetected, "Zoom", "old", std::nullopt, std::nullopt, std::nullopt); });
  // Makes sure that the old offer has opened its window before the new one arrives, which fixes
  // the order of the two.
  ASSERT_TRUE(test::eventually([&] { return desktop.count() == 1; }));
  desktop.page = FakeDesktop::Page::Ready;
  ASSERT_TRUE(window.show(kKindDetected, "Teams", "new", std::nullopt, std::nullopt, std::nullopt));
  t.join();
  EXPECT_TRUE(first) << "a superseded offer ends quietly, without a fallback notice";
  EXPECT_TRUE(window.is_active("new"));
  // When the superseded offer gives up, it must not close the window, because the newer offer is
  // the one showing now.
  EXPECT_TRUE(desktop.is_open());
}

// The offer's answers count only from its own window and for the notice it
// shows now.
TEST_F(WindowFixture, AnswersComeOnlyFromTheNotificationWindow) {
  auto& window = center->window();
  ASSERT_TRUE(window.show(kKindDetected, "Zoom", "n1", std::nullopt, 30, std::nullopt));
  const json start = {{"notificationId", "n1"}, {"deepLink", "start_recording:Zoom"}};
  for (const char* other : {"main", "recording-overlay", ""})
    EXPECT_FALSE(center->on_page_event(other, "notification-window-action", start)) << other;
  // An event that should not come cannot be waited for, so the test gives a wrongly started task
  // time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events->named("tray-start-recording").empty());
  EXPECT_TRUE(window.is_active("n1"));

  // An unseen countdown keeps the window and the active notice.
  EXPECT_TRUE(center->on_page_event(kWindowLabel, "notification-window-action",
                                    {{"notificationId", "n1"}, {"deepLink", "auto_start_unseen"}}));
  EXPECT_TRUE(window.is_active("n1"));
  EXPECT_TRUE(desktop.is_open());
  // A malformed answer is dropped.
  EXPECT_TRUE(center->on_page_event(kWindowLabel, "notification-window-action", {{"notificationId", 5}}));
  EXPECT_TRUE(window.is_active("n1"));

  // The window is closed and the active notice cleared before this call returns; the request to
  // start follows on its own and has to be waited for.
  EXPECT_TRUE(center->on_page_event(kWindowLabel, "notification-window-action", start));
  EXPECT_FALSE(desktop.is_open());
  EXPECT_FALSE(window.active());
  ASSERT_TRUE(events->wait_for("tray-start-recording"));
  // The same answer again is stale.
  EXPECT_TRUE(center->on_page_event(kWindowLabel, "notification-window-action", start));
  std::this_thread::sleep_for(100ms);
  // After the first answer no notice is active, so the repeated id n1 matches nothing and no
  // second start is asked for.
  EXPECT_EQ(events->named("tray-start-recording").size(), 1u);
}

// The page's answers have one handler for the program's life, registered
// with the center; an answer that does not read as the action record is
// logged under its record name and dropped.
TEST(NotificationWindowAnswers, TheHandlerIsRegisteredOnceAndUnreadableAnswersAreLogged) {
  // Capturing begins before the center is built, because the registration line is logged while it
  // is being constructed.
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  test::IsolatedHome home;
  auto services = std::make_shared<NotificationServices>();
  services->app_data_dir = home.app_data();
  NotificationCenter center(services);
  EXPECT_TRUE(log.wait_for("Windows notification window event handler registered"));

  struct Case {
    json payload;
    std::string logged;
  };
  // One payload for each way of not being the record: the wrong type, the array form with one
  // element instead of two, and an object that lacks a field.
  const std::vector<Case> cases = {
      {"start_recording", "invalid type: string \"start_recording\", expected struct NotificationActionPayload"},
      {json::array({"n1"}), "invalid length 1, expected struct NotificationActionPayload with 2 elements"},
      {{{"notificationId", "n1"}}, "missing field `deepLink`"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(center.on_page_event(kWindowLabel, "notification-window-action", c.payload));
    EXPECT_TRUE(log.wait_for("Failed to parse notification-window-action payload: " + c.logged)) << c.payload;
  }
  center.stop();
}

TEST_F(WindowFixture, DeepLinksAndDuplicateClicks) {
  auto& h = center->handlers();
  struct Case {
    std::string link;
    bool starts;
  };
  // The link must match exactly, including case and trailing characters. Only the part after the
  // colon is free, and it may be empty.
  const std::vector<Case> cases = {
      {"start_recording", true}, {"start_recording:", true}, {"Start_recording", false},
      {"start_recording ", false}, {"stop_recording\n", false}, {"open_settings", false},
  };
  for (const auto& c : cases) {
    events->clear();
    h.handle_notification_action("id", c.link);
    if (c.starts) {
      ASSERT_TRUE(events->wait_for("tray-start-recording")) << c.link;
      // A second click while the first start is pending is absorbed.
      h.handle_notification_action("id", c.link);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(events->named("tray-start-recording").size(), 1u) << c.link;
      // Without this the first start would stay pending for 60 seconds and absorb the next case's
      // click.
      end_pending_start();
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(events->named("tray-start-recording").empty()) << c.link;
    }
  }
  // Still true although the starts above have ended: a recent click is remembered apart from a
  // pending start.
  EXPECT_TRUE(h.start_clicked_recently());

  // Stop twice: one stop. Keep recording on the same notice logs no second answer.
  h.handle_notification_action("ended-1", "stop_recording");
  h.handle_notification_action("ended-1", "stop_recording");
  ASSERT_TRUE(test::eventually([&] { return !h.stop_in_progress() && stop_count() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stop_count(), 1);
  // The stop click already marked this notice as answered, and marking returns true only for the
  // first answer.
  EXPECT_FALSE(h.mark_notification_answered("ended-1"));
}

TEST_F(WindowFixture, AnsweredNoticesAreBounded) {
  auto& h = center->handlers();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(h.mark_notification_answered("n" + std::to_string(i)));
  // 1000 different ids were marked, yet the list holds just its fixed number, so it cannot grow
  // for as long as the program runs.
  EXPECT_EQ(h.answered().size(), kAnsweredNoticesKept);
  EXPECT_FALSE(h.mark_notification_answered("n999"));
  // The oldest id has been dropped to make room and counts as new again, while n999 above is still
  // known.
  EXPECT_TRUE(h.mark_notification_answered("n0"));
}

// A countdown that runs out checks everything again and starts at most one
// recording, however often it fires.
TEST_F(WindowFixture, CountdownStartRechecksAndStartsOnce) {
  save_detection_config(true, false);
  std::vector<DetectedApp> users = {{"zoom", "Zoom"}};
  std::mutex users_mu;
  services->detection.probe_mic_usage = [&]() -> Result<std::vector<DetectedApp>> {
    // The probe is called from another thread while the test changes the list, so both take this
    // lock.
    std::lock_guard lk(users_mu);
    return users;
  };
  // The stand-in front end starts the recording when asked.
  std::atomic<int> starts{0};
  events->clear();
  auto& h = center->handlers();
  h.handle_notification_action("n1", "auto_start_recording:Zoom");
  ASSERT_TRUE(events->wait_for("tray-start-recording"));
  // Plays the front end: the session now records, which also lets the first start's watch end.
  phase = static_cast<std::uint64_t>(SessionPhase::Recording) | kSessionRecordingFlag;
  ++starts;
  // Fired again (a second countdown, a repeated event): declined at fire time.
  h.handle_notification_action("n2", "auto_start_recording:Zoom");
  h.handle_notification_action("n3", "auto_start_recording");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->named("tray-start-recording").size(), 1u);
  // Waited for before the session goes back to idle. Otherwise the next start would meet this one
  // still pending and be absorbed.
  ASSERT_TRUE(test::eventually([&] { return !h.start_in_progress(); }));  // the first start's recording

  // Before the front end started it, a second fire meets the pending start.
  phase = 0;
  events->clear();
  // Both fire while the session is idle and Zoom uses the microphone, so nothing but the pending
  // start can hold the second one back.
  h.handle_notification_action("n4", "auto_start_recording:Zoom");
  h.handle_notification_action("n5", "auto_start_recording:Zoom");
  ASSERT_TRUE(events->wait_for("tray-start-recording"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->named("tray-start-recording").size(), 1u);
  end_pending_start();

  // Declines: the app left, the switch went off.
  events->clear();
  {
    std::lock_guard lk(users_mu);
    users = {{"slack", "Slack"}};
  }
  h.handle_notification_action("n6", "auto_start_recording:Zoom");
  save_detection_config(false, false);
  // Slack is using the microphone at this point, so the switch that was just turned off is what
  // declines this start.
  h.handle_notification_action("n7", "auto_start_recording:Slack");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events->named("tray-start-recording").empty());
}

TEST_F(WindowFixture, CountdownStopNeedsTheTrackedMeetingToHaveEnded) {
  save_detection_config(false, true);
  std::optional<DetectedApp> tracked = DetectedApp{"zoom", "Zoom"};
  std::vector<DetectedApp> users;
  std::optional<std::string> bound = "zoom";
  // The hooks read these locals by reference without a lock. The loop may change them only after
  // the previous answer has been fully handled, which its two waits see to.
  services->detection.tracked_app = [&] { return tracked; };
  services->detection.probe_mic_usage = [&]() -> Result<std::vector<DetectedApp>> { return users; };
  services->bound_app = [&] { return bound; };
  const std::uint64_t recording = static_cast<std::uint64_t>(SessionPhase::Recording) | kSessionRecordingFlag;
  struct Case {
    std::string name;
    std::vector<DetectedApp> users;
    std::optional<std::string> bound;
    std::uint64_t phase;
    bool stops;
  };
  // Each of the first three cases breaks one condition and keeps the others: the tracked app is
  // off the microphone, the recording is bound to it, and a recording is running. The last case
  // meets them all.
  const std::vector<Case> cases = {
      {"the meeting is back on the microphone", {{"zoom", "Zoom"}}, "zoom", recording, false},
      {"a recording started by hand", {}, std::nullopt, recording, false},
      {"the recording already ended", {}, "zoom", 0, false},
      {"all holds", {}, "zoom", recording, true},
  };
  int expected_stops = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    users = c.users;
    bound = c.bound;
    phase = c.phase;
    center->handlers().handle_notification_action("end-" + std::to_string(i), "auto_stop_recording");
    if (c.stops) ++expected_stops;
    // A declined stop sends no event, so the test waits for its id among the answered notices, and
    // then for a stop that may have begun.
    ASSERT_TRUE(test::eventually([&] { return center->handlers().answered().contains("end-" + std::to_string(i)); }))
        << c.name;
    ASSERT_TRUE(test::eventually([&] { return !center->handlers().stop_in_progress(); }));
    // A running total is compared, 0 after the first three cases and 1 after the last, so a stop
    // that came late from an earlier case would show too.
    EXPECT_EQ(stop_count(), expected_stops) << c.name;
  }
}

// A configuration that cannot be read fails the automatic start with a
// notice to the user ("Recording did not start").
TEST_F(WindowFixture, CountdownStartThatCannotCheckTellsTheUser) {
  // A folder in place of the configuration file makes the read fail, whereas a missing file could
  // simply mean the defaults.
  fs::create_directories(home.app_data() / config::kMeetingDetectionFile);
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> tracked;
  std::mutex mu;
  services->track_event = [&](const std::string& n, const std::map<std::string, std::string>& p) {
    std::lock_guard lk(mu);
    tracked.emplace_back(n, p);
  };
  auto notice = auto_start_failure_notice("Zoom|Slack");
  EXPECT_EQ(notice.title, "Recording did not start");
  // The body names just the first app of the list, while the notice's kind keeps the whole
  // "Zoom|Slack".
  EXPECT_EQ(notice.body, "Zoom was not recorded. Start it from within the app.");
  EXPECT_EQ(notice.notification_type.text, "Zoom|Slack");
  center->handlers().handle_notification_action("n1", "auto_start_recording");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(mu);
    return !tracked.empty();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(tracked[0].first, "auto_record_action_failed");
  // The reason tells a check that could not be made from a start that failed later. With the check
  // failing, the front end is not asked to start.
  EXPECT_EQ(tracked[0].second, (std::map<std::string, std::string>{{"kind", "start"}, {"reason", "revalidation_error"}}));
  EXPECT_TRUE(events->named("tray-start-recording").empty());
}

TEST_F(WindowFixture, ReadinessWatchEnablesStartOrWithdrawsTheOffer) {
  services->timings.readiness_watch = 300ms;  // this watch is meant to run out
  // A stopping session is not ready for a new recording, so the watch keeps polling until its 300
  // ms are over.
  phase = static_cast<std::uint64_t>(SessionPhase::Stopping);
  ASSERT_TRUE(center->window().show(kKindDetected, "Zoom", "n1", std::nullopt, std::nullopt,
                                    std::string("Finishing the last recording")));
  center->handlers().spawn_readiness_watch();
  ASSERT_TRUE(test::eventually([&] { return !desktop.is_open(); })) << "the stale offer is withdrawn";
  // An offer that is withdrawn must not first tell the page that Start is available.
  EXPECT_TRUE(events->named("notification-readiness").empty());

  services->timings.readiness_watch = 60s;  // the expired watch no longer reads it
  ASSERT_TRUE(center->window().show(kKindDetected, "Zoom", "n2", std::nullopt, std::nullopt,
                                    std::string("Finishing the last recording")));
  center->handlers().spawn_readiness_watch();
  // Set after the watch has begun, so the watch itself has to notice the change at one of its
  // polls, 20 ms apart.
  phase = 0;
  ASSERT_TRUE(events->wait_for("notification-readiness"));
  EXPECT_EQ(events->named("notification-readiness")[0].payload, json(true));
  // Becoming ready only enables the button; the offer stays open for the user to answer.
  EXPECT_TRUE(desktop.is_open());
}

// Without meeting detection in the run a Start from a notice still asks the
// front end for the recording, and a Stop still stops; an event the front
// end does not take is logged with what it was.
TEST(NotificationAnswers, WithoutDetectionAndAFrontEndThatRefusesEvents) {
  test::IsolatedHome home;
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // The detection hooks and the window hooks are left unset, so both answers below have to work
  // without an open window and without a tracked app.
  auto services = std::make_shared<NotificationServices>();
  auto window = std::make_shared<test::CapturingSink>();
  // This sink turns the two events down with the text "the window is gone", which the log lines
  // below must repeat at their end.
  window->refuse("tray-start-recording");
  window->refuse("notification-readiness");
  services->events = window;
  services->app_data_dir = home.app_data();
  services->timings.start_watch = 200ms;
  services->timings.start_watch_poll = 10ms;
  services->timings.readiness_watch_poll = 10ms;
  services->phase_word = [] { return std::uint64_t{0}; };
  std::atomic<int> stops{0};
  services->stop_recording = [&]() -> Result<std::string> {
    ++stops;
    return std::string("/recordings/meeting");
  };
  NotificationCenter center(services);
  auto& h = center.handlers();

  h.handle_notification_action("n1", "start_recording");
  EXPECT_TRUE(log.wait_for(
      "[R22-sweep] DetectionState not yet managed when notification-start spawn ran; skipping app tracking"));
  EXPECT_TRUE(log.wait_for("Failed to emit tray-start-recording (state not managed): the window is gone"));

  h.handle_notification_action("n2", "stop_recording");
  EXPECT_TRUE(
      log.wait_for("[R22-sweep] DetectionState not yet managed when notification-stop spawn ran; continuing "
                   "without tracking-state clear"));
  // The stop must still run although there was no tracking state to clear.
  EXPECT_TRUE(test::eventually([&] { return stops.load() == 1; }, 5s));

  // The session word is 0, so the watch finds the app ready at once and tries to send the event
  // that the sink refuses.
  h.spawn_readiness_watch();
  EXPECT_TRUE(log.wait_for("[detected-toast] failed to emit notification-readiness: the window is gone"));
  center.stop();
}

}  // namespace
