// Meeting detection end to end in the real program: CorvanePro under the
// test services, driven through WebDriver, its own front end answering the
// back end. A recording client named "zoom" on the virtual microphone raises
// the meeting-detected offer in the notification window (kept above, not in
// the taskbar, undecorated, centred at the top of the screen). Its Start,
// with no speech model yet, is refused in the main window and releases the
// meeting-end tracking it armed; with a transcription service the Start
// records (the main window hidden meanwhile), bound to the offered app, and
// the app's exit offers the stop; then a countdown starts the next recording
// and another one ends it. Stand-ins only outside the program: the
// notification server, the transcription service, the recording client.
// One program run for all of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "../shell/desktop_services.hpp"
#include "config/config_files.hpp"
#include "core/atomic_file.hpp"
#include "recording_client.hpp"
#include "support/background_process.hpp"
#include "support/fake_notify_server.hpp"
#include "support/http_server.hpp"
#include "support/program_under_test.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using test::eventually;

std::string run(const std::vector<std::string>& argv) { return test::run_process(argv, {}, 20000).out; }

bool viewable(const std::string& xid) {
  return run({"xwininfo", "-id", xid}).find("Map State: IsViewable") != std::string::npos;
}

// The program's visible windows of that width (the offer is 440 wide; the
// main window at least 1100).
std::vector<std::string> windows_of(pid_t pid, int min_width, int max_width) {
  std::vector<std::string> out;
  const std::string ids = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  std::size_t pos = 0;
  while (pos < ids.size()) {
    auto end = ids.find('\n', pos);
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(pos, end - pos);
    pos = end + 1;
    if (id.empty()) continue;
    const std::string info = run({"xwininfo", "-id", id});
    const auto at = info.find("Width:");
    if (at == std::string::npos) continue;
    const int width = std::atoi(info.c_str() + at + 6);
    if (width >= min_width && width <= max_width) out.push_back(id);
  }
  return out;
}
std::string offer_window(pid_t pid) {
  auto ids = windows_of(pid, 440, 440);
  return ids.empty() ? std::string() : ids.front();
}

// Presses the offer's first button after Dismiss (Start, Start now, Stop
// Recording or End now) from the keyboard until `done` holds: keys that
// reach the window before its page listens are lost.
template <class F>
bool press_first_button(const std::string& xid, F&& done) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run({"xdotool", "windowfocus", "--sync", xid});
    run({"xdotool", "key", "Tab", "Tab", "space"});
    if (eventually(done, std::chrono::seconds(10))) return true;
  }
  return false;
}

std::string tail(const fs::path& file, std::size_t lines = 60) {
  const std::string text = read_file(file).value_or("");
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The program's log in a test's home: its text and how often a line part occurs in it.
struct ProgramLog {
  explicit ProgramLog(const test::IsolatedHome& home) : file(home.app_data() / "logs" / "Corvane Pro.log") {}
  std::string text() const { return read_file(file).value_or(""); }
  std::size_t count(const std::string& needle) const { return occurrences(text(), needle); }
  fs::path file;
};

TEST(DetectionEndToEnd, OffersStartAndStopRecordingsThroughTheRealFrontEnd) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/xprop"})
    CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);

  test::IsolatedHome home;
  test::TempDir work;
  test::TempDir clients;
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", test::fixture("detection/share").string() + ":/usr/share");
  test::FakeNotifyServer notices;  // a private session bus, with a notification server on it
  ASSERT_TRUE(notices.ok());
  test::HttpServer stt{test::transcription_service_reply};

  // A user's library, detection on with its polls a minute apart (so only
  // the sound server's report of a new stream can bring an offer in time),
  // notifications not allowed yet; no speech model.
  ASSERT_TRUE(test::invoke_command("initialize_fresh_database").contains("ok"));
  config::MeetingDetectionConfig cfg;
  cfg.check_interval_seconds = 60;
  ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), cfg, nullptr));
  const fs::path db = home.app_data() / "meeting_minutes.sqlite";
  const ProgramLog log(home);

  test::ProgramUnderTest app(work.path());
  ASSERT_TRUE(app.ready()) << app.failure();
  const pid_t pid = test::find_corvane_with_home(home.home());
  ASSERT_GT(pid, 0);
  // The n-th offer of this run, once its page has answered that it shows it.
  auto nth_offer = [&](std::size_t n) {
    std::string xid;
    const bool up = eventually(
        [&] { return log.count("Notification window created") >= n && !(xid = offer_window(pid)).empty(); }, 30s);
    return up ? xid : std::string();
  };
  ASSERT_TRUE(eventually([&] { return app.status() == "Ready"; }, 60s)) << app.status();
  // Watching waits for notifications; allowing them is all it takes.
  ASSERT_TRUE(eventually([&] { return log.count("Meeting detection waits for the user's consent") == 1; }, 30s))
      << tail(log.file);
  EXPECT_EQ(app.invoke("is_meeting_detection_active"), json({{"ok", false}}));
  ASSERT_TRUE(eventually([&] { return app.invoke("is_notification_system_ready") == json({{"ok", true}}); }, 30s));
  ASSERT_TRUE(app.invoke("set_notification_consent", {{"consent", true}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return app.invoke("is_meeting_detection_active") == json({{"ok", true}}); }, 30s))
      << "allowing notifications did not start detection\n" << tail(log.file);
  const auto main_windows = windows_of(pid, 1000, 100000);
  ASSERT_EQ(main_windows.size(), 1u);
  const std::string main_window = main_windows.front();

  // ---- 1. The meeting-detected offer, as the notification window.
  auto zoom = std::make_unique<test::RecordingClient>(clients.path(), "zoom");
  ASSERT_GT(zoom->pid(), 0);
  std::string offer = nth_offer(1);
  ASSERT_FALSE(offer.empty()) << tail(log.file);
  const std::string props = run({"xprop", "-id", offer});
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
  const std::string geometry = run({"xwininfo", "-id", offer});
  EXPECT_NE(geometry.find("Absolute upper-left X:  420"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Absolute upper-left Y:  10"), std::string::npos) << geometry;
  auto mic = app.events("mic-detection");
  ASSERT_FALSE(mic.empty());
  EXPECT_EQ(mic.back()["type"], "mic_started");
  EXPECT_EQ(mic.back()["app"]["bundle_id"], "zoom");

  // ---- 2. Its Start with no speech model: the main window says why, and the
  // meeting-end tracking the Start armed is released at once.
  ASSERT_TRUE(press_first_button(offer, [&] { return app.count("tray-start-recording") == 1; })) << tail(log.file);
  auto clicked = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.events("tray-start-recording")[0].is_number_unsigned());
  ASSERT_TRUE(eventually([&] { return app.script("return !!document.getElementById('start-refused')") == true; }, 30s))
      << tail(log.file);
  EXPECT_TRUE(eventually([&] { return log.count("released meeting-end tracking for ") == 1; }, 10s)) << tail(log.file);
  EXPECT_FALSE(app.recording());
  EXPECT_EQ(test::sqlite_query(db, "SELECT COUNT(*) FROM meetings"), "0;");

  // ---- 3. With a transcription service, the next Start records while the
  // main window was hidden; the recording is bound to the app, whose exit
  // offers the stop.
  ASSERT_TRUE(app.invoke("api_save_transcript_config",
                         {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}})
                  .contains("ok"));
  zoom->stop();
  ASSERT_TRUE(eventually([&] {
    auto m = app.events("mic-detection");
    return !m.empty() && m.back()["type"] == "mic_stopped";
  }, 20s));
  ASSERT_TRUE(shell::testing::close_window(getenv("DISPLAY"), std::stoul(main_window)));
  ASSERT_TRUE(eventually([&] { return !viewable(main_window); }, 20s));
  // No offer is raised within 10 s of a Start.
  std::this_thread::sleep_until(clicked + 11s);
  zoom = std::make_unique<test::RecordingClient>(clients.path(), "zoom");
  offer = nth_offer(2);
  ASSERT_FALSE(offer.empty()) << tail(log.file);
  ASSERT_TRUE(press_first_button(offer, [&] { return app.count("tray-start-recording") == 2; })) << tail(log.file);
  ASSERT_TRUE(eventually([&] { return app.recording(); }, 60s)) << tail(log.file);
  clicked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.count("tray-start-recording"), 2u);
  EXPECT_TRUE(eventually([&] { return viewable(main_window); }, 20s)) << "the main window is shown for the recording";
  // The start goes on after capture is live: its binding and the meeting's row follow.
  EXPECT_TRUE(eventually([&] { return log.count("[recording-origin] bound=zoom ") == 1u; }, 30s)) << tail(log.file);
  EXPECT_TRUE(eventually([&] { return test::sqlite_query(db, "SELECT status FROM meetings") == "recording;"; }, 30s))
      << test::sqlite_query(db, "SELECT status FROM meetings");
  std::this_thread::sleep_for(2s);
  zoom->stop();
  offer = nth_offer(3);
  ASSERT_FALSE(offer.empty()) << "the app's exit offered no stop\n" << tail(log.file);
  ASSERT_TRUE(press_first_button(offer, [&] {
    return log.count("Notification action received: deep_link=stop_recording") == 1;
  })) << tail(log.file);
  ASSERT_TRUE(eventually([&] { return test::sqlite_query(db, "SELECT status FROM meetings") == "completed;"; }, 60s))
      << tail(log.file);
  EXPECT_FALSE(app.recording());
  // A new recording may start 15 s after the last one stopped: an offer
  // raised before then has its Start disabled and no countdown.
  const auto stopped = std::chrono::steady_clock::now();

  // ---- 4. Countdowns: the offer starts the next recording by itself, once,
  // and the app's exit ends it by itself.
  json detection = app.invoke("get_meeting_detection_config")["ok"];
  ASSERT_TRUE(detection.is_object()) << detection;
  detection["auto_record_start_enabled"] = true;
  detection["auto_record_start_delay_seconds"] = 3;
  detection["auto_record_end_enabled"] = true;
  detection["auto_record_end_delay_seconds"] = 10;  // the shortest the settings allow
  ASSERT_TRUE(app.invoke("save_meeting_detection_config", {{"config", detection}}).contains("ok"));
  std::this_thread::sleep_until(std::max(clicked + 11s, stopped + 16s));
  zoom = std::make_unique<test::RecordingClient>(clients.path(), "zoom");
  ASSERT_TRUE(eventually([&] { return app.recording(); }, 60s)) << "the countdown did not start the recording\n"
                                                                 << tail(log.file);
  EXPECT_EQ(app.count("tray-start-recording"), 3u);
  EXPECT_TRUE(eventually([&] { return log.count("[recording-origin] bound=zoom ") == 2u; }, 30s)) << tail(log.file);
  EXPECT_TRUE(eventually(
      [&] { return test::sqlite_query(db, "SELECT COUNT(*) FROM meetings WHERE status = 'recording'") == "1;"; }, 30s))
      << test::sqlite_query(db, "SELECT status FROM meetings");
  std::this_thread::sleep_for(2s);
  zoom->stop();
  ASSERT_TRUE(eventually(
      [&] { return test::sqlite_query(db, "SELECT status FROM meetings") == "completed;completed;"; }, 90s))
      << "the countdown did not stop the recording\n" << tail(log.file);
  EXPECT_EQ(app.count("tray-start-recording"), 3u) << "a recording was asked for twice";
}

}  // namespace

namespace {

// Two meeting offers shown at the same moment (the page asks for both at
// once): the one made active last keeps the window, the other ends quietly,
// no desktop notice stands in for either, and the window's buttons answer
// for the offer it shows. Stand-in only outside: the notification server.
TEST(OfferWindowEndToEnd, TwoOffersAtOnceLeaveTheLaterInTheWindow) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus");
  for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/xdotool", "/usr/bin/xwininfo"})
    CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);

  test::IsolatedHome home;
  test::TempDir work;
  test::ScopedEnv debug_log("CORVANE_DEBUG_LOG", "1");  // the superseded offer's line is at Debug
  const ProgramLog log(home);
  test::FakeNotifyServer notices;
  ASSERT_TRUE(notices.ok());
  ASSERT_TRUE(test::invoke_command("initialize_fresh_database").contains("ok"));

  test::ProgramUnderTest app(work.path());
  ASSERT_TRUE(app.ready()) << app.failure();
  const pid_t pid = test::find_corvane_with_home(home.home());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return app.invoke("is_notification_system_ready") == json({{"ok", true}}); }, 30s));
  ASSERT_TRUE(app.invoke("set_notification_consent", {{"consent", true}}).contains("ok"));

  app.script(
      "const offer = (app) => ({title: app + ' - Meeting Detected', body: 'Start recording this meeting?',"
      " notification_type: {MeetingDetected: app}, priority: 'High', timeout: 'Never', sound: true});"
      "window.__two = null;"
      "Promise.all([window.__corvane.invoke('show_notification', {notification: offer('Alpha')}),"
      "             window.__corvane.invoke('show_notification', {notification: offer('Bravo')})])"
      "  .then(v => { window.__two = {ok: v}; }, e => { window.__two = {err: String(e)}; });"
      "return null;");
  json answers;
  ASSERT_TRUE(eventually([&] { return !(answers = app.script("return window.__two;")).is_null(); }, 30s)) << tail(log.file);
  EXPECT_EQ(answers, json({{"ok", json::array({nullptr, nullptr})}})) << tail(log.file);

  // Which one ended up active: the one whose window the desktop kept.
  const std::string text = log.text();
  const std::string created = "Notification window created: type=meeting_detected, apps=";
  const auto last = text.rfind(created);
  ASSERT_NE(last, std::string::npos) << tail(log.file);
  const std::string shown = text.substr(last + created.size(), 5);
  ASSERT_TRUE(shown == "Alpha" || shown == "Bravo") << shown;
  EXPECT_EQ(log.count("Custom notification window failed"), 0u) << tail(log.file);
  EXPECT_TRUE(notices.notify_calls().empty()) << notices.log();
  // The other one either reported ready before its window went, or ended as superseded.
  EXPECT_EQ(log.count(created) + log.count("Notification window readiness failure ignored for superseded notification id="),
            2u)
      << tail(log.file);

  // The window's Start answers for the offer it shows.
  const std::string xid = offer_window(pid);
  ASSERT_FALSE(xid.empty());
  ASSERT_TRUE(press_first_button(
      xid, [&] { return log.count("Notification action received: deep_link=start_recording:" + shown) == 1; }))
      << tail(log.file);
  EXPECT_EQ(log.count("Ignoring stale notification action"), 0u) << tail(log.file);
  EXPECT_TRUE(notices.notify_calls().empty()) << notices.log();
}

}  // namespace
