// Meeting offers end to end under the test services, in one desktop host:
// a recording client named "zoom" on the virtual microphone raises the
// meeting-detected offer in the notification window (kept above, not in the
// taskbar, undecorated, centred at the top of the screen); the client
// stopping withdraws it; with a short countdown the page itself starts the
// recording once; the tracked client stopping then offers the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/notification_window_wiring.hpp"
#include "config/config_files.hpp"
#include "core/event_sink.hpp"
#include "core/process_flags.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"
#include "notifications/center.hpp"
#include "notifications/custom_window.hpp"
#include "notifications/settings.hpp"
#include "notifications/tasks.hpp"
#include "platform/desktop/desktop_host.hpp"
#include "support/background_process.hpp"
#include "support/fake_notify_server.hpp"
#include "recording_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The X window of the notification window: this program's window that is
// 440 pixels wide.
std::string notification_xid() {
  // The match is on the name that the test below hands to the host as argv[0], so the two must
  // change together.
  auto ids = test::run_process({"xdotool", "search", "--onlyvisible", "--classname", "test_detection"});
  std::size_t pos = 0;
  while (pos < ids.out.size()) {
    auto end = ids.out.find('\n', pos);
    // The last line may lack its newline. For "12\n34" the second find fails, end becomes 5 and
    // pos becomes 6, which ends the loop after "34" has been tried.
    if (end == std::string::npos) end = ids.out.size();
    std::string id = ids.out.substr(pos, end - pos);
    pos = end + 1;
    if (id.empty()) continue;
    auto info = test::run_process({"xwininfo", "-id", id});
    if (info.out.find("Width: 440") != std::string::npos) return id;
  }
  // Empty means that no match is visible yet, so the caller polls until it gets an id.
  return {};
}

// The host's loop runs on the test's own thread while a second thread plays the scenario, so the
// state they share is atomic or guarded by a mutex. Callbacks are set up first, then the host's
// setup starts the scenario, whose end quits the host.
TEST(OfferWindow, AppearsAboveWithdrawsStartsOnceAndOffersTheStop) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  CORVANE_REQUIRE(access("/usr/bin/xdotool", X_OK) == 0, "xdotool");
  test::IsolatedHome home;
  test::TempDir dir;
  // The fixture folder comes first, so its .desktop entries win over those installed under
  // /usr/share.
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", test::fixture("detection/share").string() + ":/usr/share");
  test::FakeNotifyServer server;  // a private session bus, with a notification server on it
  ASSERT_TRUE(server.ok());

  notifications::NotificationSettings consent;
  consent.consent_given = true;
  consent.system_permission_granted = true;
  ASSERT_TRUE(notifications::NotificationSettingsStore::create()->save(consent));
  config::MeetingDetectionConfig cfg;
  cfg.check_interval_seconds = 1;
  cfg.auto_record_start_enabled = true;
  // Far longer than the waits of steps 1 and 2 (20 + 30 + 30 seconds, plus up to 5 for the client
  // to stop), so this countdown cannot run out and start a recording there.
  cfg.auto_record_start_delay_seconds = 300;
  ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), cfg, nullptr));

  // The back end: notices, detection, and a stand-in recording session.
  auto hub = std::make_shared<EventHub>();
  auto events = std::make_shared<test::CapturingSink>();
  hub->subscribe([events](std::string_view name, const nlohmann::ordered_json& payload) {
    events->emit(name, payload);
  });
  // Zero stands for no recording. The front end's subscriber sets it, stop_recording clears it,
  // and both services read it through their phase_word.
  std::atomic<std::uint64_t> phase{0};
  std::atomic<int> stops{0};
  auto nsvc = std::make_shared<notifications::NotificationServices>();
  nsvc->events = hub;
  nsvc->app_data_dir = home.app_data();
  nsvc->phase_word = [&] { return phase.load(); };
  nsvc->stop_recording = [&]() -> Result<std::string> {
    ++stops;
    phase = 0;
    return std::string("/tmp/meeting");
  };
  auto center = std::make_shared<notifications::NotificationCenter>(nsvc);
  auto dsvc = std::make_shared<detection::DetectionServices>();
  dsvc->events = hub;
  dsvc->app_data_dir = home.app_data();
  dsvc->notifications = center;
  dsvc->phase_word = [&] { return phase.load(); };
  auto state = std::make_shared<detection::DetectionState>();
  // Detection gets the same state object that the callbacks below and the scenario's checks read.
  auto detection = std::make_shared<detection::Detection>(dsvc, state, std::make_shared<notifications::TaskGroup>());
  std::optional<std::string> bound;
  std::mutex bound_mu;
  // The return value is copied while the lock is still held, so a caller never sees a half-written
  // string.
  nsvc->bound_app = [&] {
    std::lock_guard lk(bound_mu);
    return bound;
  };
  nsvc->detection.start_tracking_after_start = [detection](std::optional<std::string> c) {
    detection->start_tracking_after_start(std::move(c));
  };
  nsvc->detection.stop_tracking = [state] { state->stop_tracking(); };
  nsvc->detection.tracked_app = [state]() -> std::optional<notifications::DetectedApp> {
    auto t = state->tracked_app();
    if (!t) return std::nullopt;
    return notifications::DetectedApp{t->bundle_id, t->name};
  };
  nsvc->detection.probe_mic_usage = [detection]() -> Result<std::vector<notifications::DetectedApp>> {
    CORVANE_TRY(apps, detection->probe_mic_usage());
    std::vector<notifications::DetectedApp> out;
    // Only the id and the name are carried over; the notification side's type is built from these
    // two.
    for (auto& a : apps) out.push_back({a.bundle_id, a.name});
    return out;
  };
  ASSERT_TRUE(center->initialize_notification_manager_manual());

  std::mutex pages_mu;
  std::vector<std::string> page_events;
  // The list is never cleared, so counts are cumulative: the first offer's page makes 1, the
  // second offer's 2 and the stop offer's 3.
  auto page_count = [&](const std::string& name) {
    std::lock_guard lk(pages_mu);
    return static_cast<int>(std::count(page_events.begin(), page_events.end(), name));
  };

  // The stand-in front end starts "the recording" when asked.
  hub->subscribe([&](std::string_view name, const json& payload) {
    if (name != "tray-start-recording") return;
    std::optional<std::uint64_t> generation;
    // Any other payload leaves the generation empty, and the state is then asked for a binding
    // without one.
    if (payload.is_number_unsigned()) generation = payload.get<std::uint64_t>();
    {
      std::lock_guard lk(bound_mu);
      // Bound before the phase changes, so whoever sees the recording phase can already read which
      // app it belongs to.
      bound = state->binding_for_start(generation);
    }
    phase = static_cast<std::uint64_t>(SessionPhase::Recording) | kSessionRecordingFlag;
  });

  // A failed ASSERT returns from this lambda only, so the driver thread still stops the services
  // and quits the host.
  auto scenario = [&](desktop::DesktopHost& h) {
    ASSERT_TRUE(detection->start_detection_from_config());

    // 1. The offer appears as the notification window.
    auto client = std::make_unique<test::RecordingClient>(dir.path(), "zoom");
    ASSERT_GT(client->pid(), 0);
    ASSERT_TRUE(test::eventually([&] { return page_count("notification-window-ready") == 1; }, 20s))
        << "the offer's page never reported ready";
    auto active = center->window().active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->kind, notifications::kKindDetected);
    std::string xid;
    // The id is assigned inside the condition, so xid keeps the result of the last, successful
    // poll.
    ASSERT_TRUE(test::eventually([&] { return !(xid = notification_xid()).empty(); }, 30s));
    auto props = test::run_process({"xprop", "-id", xid}).out;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
    // The first word marks the decorations field as set, and the zero in that field asks for no
    // frame.
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
    auto geometry = test::run_process({"xwininfo", "-id", xid}).out;
    // With a width of 440, centring gives 420 only on a display 1280 pixels wide: (1280 - 440) / 2
    // = 420.
    EXPECT_NE(geometry.find("Absolute upper-left X:  420"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Absolute upper-left Y:  10"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 204"), std::string::npos) << geometry;
    auto mic = events->named("mic-detection");
    ASSERT_FALSE(mic.empty());
    EXPECT_EQ(mic.back().payload["app"]["name"], "Zoom Meetings");

    // 2. The client stops: the offer (its countdown on) is withdrawn.
    client->stop();
    ASSERT_TRUE(test::eventually([&] { return !h.window_exists(notifications::kWindowLabel); }, 30s));
    EXPECT_FALSE(center->window().active());

    // 3. A short countdown: the page starts the recording by itself, once.
    cfg.auto_record_start_delay_seconds = 3;
    cfg.auto_record_end_enabled = true;
    ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), cfg, detection.get()));
    // The earlier client must have exited by now: the constructor copies pacat over the same file,
    // and Linux refuses to write to a program that is still running.
    client = std::make_unique<test::RecordingClient>(dir.path(), "zoom");
    ASSERT_TRUE(events->wait_for("tray-start-recording", 1, 60000)) << "the countdown did not start the recording";
    EXPECT_TRUE(events->named("tray-start-recording")[0].payload.is_number_unsigned());
    EXPECT_TRUE(test::eventually([&] { return !h.window_exists(notifications::kWindowLabel); }, 5s));
    EXPECT_TRUE(state->is_tracking.load());
    // Polled because the capturing sink and the front end are separate subscribers: the event can
    // be on record before the binding is set.
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lk(bound_mu);
      return bound == std::optional<std::string>("zoom");
    }, 5s)) << "the recording is not bound to the offered app";
    // Waits one more full countdown of 3 seconds, long enough for a duplicate started alongside
    // the first to show up.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(events->named("tray-start-recording").size(), 1u) << "a second recording was asked for";

    // 4. The tracked client stops while recording: the stop is offered.
    client->stop();
    ASSERT_TRUE(test::eventually([&] { return page_count("notification-window-ready") == 3; }, 60s));
    active = center->window().active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->kind, notifications::kKindEnded);
    // Its Stop answer stops the recording.
    center->on_page_event(notifications::kWindowLabel, "notification-window-action",
                          {{"notificationId", active->id}, {"deepLink", "stop_recording"}});
    EXPECT_TRUE(test::eventually([&] { return stops.load() == 1; }, 30s));
    EXPECT_FALSE(state->is_tracking.load());
  };

  desktop::DesktopHost::Callbacks cb;
  cb.start = [](desktop::DesktopHost&) { return true; };
  cb.page_event = [&](const std::string& label, const std::string& name, const json& payload) {
    {
      // The lock covers only the list and is released before the centre handles the event, so
      // page_count never waits for that work.
      std::lock_guard lk(pages_mu);
      page_events.push_back(name);
    }
    center->on_page_event(label, name, payload);
  };
  desktop::DesktopHost* running = nullptr;
  std::thread driver;
  cb.setup = [&](desktop::DesktopHost& h) {
    // Set before the thread starts, since the scenario reads it from there.
    running = &h;
    app::wire_notification_window(*nsvc, h);
    // Setup has to return for the host to go on running, so the scenario gets its own thread.
    // Detection stops before the centre it reports to, and quitting comes last because it lets run
    // return.
    driver = std::thread([&] {
      scenario(*running);
      detection->stop_detection();
      center->stop();
      running->quit();
    });
  };
  {
    desktop::DesktopHost host(*hub, std::move(cb));
    char arg0[] = "test_detection";
    char* argv[] = {arg0, nullptr};
    host.run(1, argv);
    // Joined while the host still exists, because the driver uses it. If setup never ran there is
    // no thread to join.
    if (driver.joinable()) driver.join();
  }
}

}  // namespace
