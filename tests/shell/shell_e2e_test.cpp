// CorvanePro's desktop shell end to end under the test services, on a display
// and a session bus of the test's own with a stand-in StatusNotifierWatcher:
// the tray's exported menu through onboarding and a real recording of the
// virtual microphone started, paused, resumed and stopped from it; closing
// the main window and bringing it back from the tray; the hotkey (xdotool)
// starting and stopping, the pill with its size and window hints and its
// buttons, a changed shortcut; the pill's dragged position restored at the
// next start and moved back onto the screen when the screen shrinks; the
// start-up steps in their order; a tray Start the program refuses; a tray
// Start clicked as the program opens. Two program runs, driven through
// WebDriver; the program's own front end answers the tray.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/atomic_file.hpp"
#include "desktop_services.hpp"
#include "support/background_process.hpp"
#include "support/http_server.hpp"
#include "support/program_under_test.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::shell::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

const std::vector<std::string> kOnboardingMenu = {"Open Main Window", "---", "Quit"};
const std::string kPause = "\xE2\x8F\xB8 Pause Recording";
const std::string kResume = "\xE2\x96\xB6 Resume Recording";
const std::string kStop = "\xE2\x8F\xB9 Stop Recording";

std::string run(const std::vector<std::string>& argv) {
  auto r = test::run_process(argv, {}, 20000);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The X window of that exact title, or 0.
unsigned long window_named(const std::string& title) {
  auto out = run({"xdotool", "search", "--name", "^" + title + "$"});
  if (out.empty()) return 0;
  return std::stoul(out.substr(0, out.find('\n')));
}

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0, depth = 0;
  bool viewable = false;
};
Geometry geometry(unsigned long window) {
  Geometry g;
  const std::string info = run({"xwininfo", "-id", std::to_string(window)});
  auto value = [&](const std::string& key) {
    auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  g.x = value("Absolute upper-left X:");
  g.y = value("Absolute upper-left Y:");
  g.width = value("Width:");
  g.height = value("Height:");
  g.depth = value("Depth:");
  g.viewable = info.find("Map State: IsViewable") != std::string::npos;
  return g;
}

using Program = test::ProgramUnderTest;

// The last lines of a log, for failure messages.
std::string tail(const fs::path& file, std::size_t lines = 40) {
  const std::string text = read_file(file).value_or("");
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at);
}

const std::string kFirstLook = "The pill's re-clamp watcher took its first look";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool is_subsequence(const std::vector<std::string>& want, const std::vector<std::string>& seen) {
  std::size_t i = 0;
  for (const auto& s : seen)
    if (i < want.size() && s == want[i]) ++i;
  return i == want.size();
}

TEST(ShellEndToEnd, TrayHotkeyOverlayAndOnboardingAcrossTwoRuns) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus session bus");
  for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/xprop",
                           "/usr/bin/xrandr", "/usr/bin/Xvfb"})
    CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);

  test::IsolatedHome home;
  test::TempDir work;
  PrivateDisplay display(2560, 1024, work / "xvfb.log");
  ASSERT_TRUE(display.ok());
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  StandInWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  test::HttpServer stt{test::transcription_service_reply};
  // A library and a transcription service, as a user sets them up; the hotkey switched on.
  for (auto [command, args] : std::vector<std::pair<std::string, json>>{
           {"initialize_fresh_database", json::object()},
           {"api_save_transcript_config", {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}}}})
    ASSERT_TRUE(test::invoke_command(command, args).contains("ok")) << command;
  const fs::path data = home.app_data();
  ASSERT_TRUE(write_file_atomically(data / "global_shortcut_config.json", R"({"enabled": true})"));
  const fs::path log = data / "logs" / "Corvane Pro.log";
  const fs::path db = data / "meeting_minutes.sqlite";
  // A recording keeps a meeting only once sound has reached it: on a busy
  // machine the first audio can come seconds after the start, so each stop
  // below waits for the running recording's raw track to hold some.
  const auto heard = [&] {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(data / "truth-staging", ec))
      for (const auto& f : fs::directory_iterator(dir.path(), ec))
        if (f.path().filename().string().rfind("audio_truth_", 0) == 0 && f.path().extension() == ".wav" &&
            f.file_size(ec) > 44)
          return true;
    return false;
  };

  // ---------------- the first run
  {
    Program app(work.path());
    ASSERT_TRUE(app.ready()) << app.failure();
    const pid_t pid = test::find_corvane_with_home(home.home());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return app.status() == "Ready"; }, 60s)) << app.status();

    // The tray registers, with the onboarding menu until onboarding is completed.
    ASSERT_TRUE(eventually([&] { return watcher.labels() == kOnboardingMenu; }, 20s)) << ::testing::PrintToString(watcher.labels());

    // Every start-up step ran, in order, and is logged.
    std::vector<std::string> steps;
    const std::string text = read_file(log).value_or("");
    std::regex step_line(R"(start-up step ([^\n]+))");
    for (std::sregex_iterator it(text.begin(), text.end(), step_line), end; it != end; ++it) steps.push_back((*it)[1]);
    EXPECT_TRUE(is_subsequence({"session marker", "setup banner", "device catalogue and power watch", "job manager",
                                "jobs spill sweep", "tray", "whisper engine", "parakeet engine",
                                "summary model manager", "database", "gateway schema", "gateway start",
                                "hosted summary credits", "custom words and VAD defaults", "summary templates",
                                "global shortcut"},
                               steps))
        << ::testing::PrintToString(steps);
    EXPECT_NE(text.find("Setting templates directory to: \""), std::string::npos);
    EXPECT_NE(text.find("Templates directory set to: \""), std::string::npos);

    // Onboarding moves through its steps; its completion gives the full menu.
    EXPECT_EQ(app.invoke("get_onboarding_status"), json({{"ok", nullptr}}));
    json status = app.invoke("complete_onboarding");  // a completed default, then walked back to step 3
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    json step3 = app.invoke("get_onboarding_status")["ok"];
    step3["completed"] = false;
    step3["current_step"] = 3;
    step3["completed_steps"]["all_set"] = false;
    ASSERT_TRUE(app.invoke("save_onboarding_status_cmd", {{"status", step3}}).contains("ok"));
    EXPECT_EQ(app.invoke("get_onboarding_status")["ok"]["current_step"], 3);
    ASSERT_TRUE(app.invoke("complete_onboarding").contains("ok"));
    EXPECT_EQ(app.invoke("get_onboarding_status")["ok"]["completed"], true);
    ASSERT_TRUE(app.invoke("update_tray_for_onboarding").contains("ok"));
    ASSERT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == "Start Recording"; }, 10s));
    EXPECT_EQ(watcher.labels(), (std::vector<std::string>{"Start Recording", "---", "Open Main Window", "Settings",
                                                          "---", "Quit"}));

    // A Start the program cannot carry out (no speech model downloaded) is
    // refused where the user looks: the main window comes forward and says
    // why, and the menu leaves "Starting..." at once.
    ASSERT_TRUE(app.invoke("api_save_transcript_config", {{"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}})
                    .contains("ok"));
    ASSERT_TRUE(watcher.click("Start Recording"));
    ASSERT_TRUE(eventually([&] { return read_file(log).value_or("").find("Tray: the recording it asked for did not start") != std::string::npos; }, 30s))
        << tail(log);
    EXPECT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == "Start Recording"; }, 10s))
        << ::testing::PrintToString(watcher.labels());
    const json refused = app.script("const d = document.getElementById('start-refused'); return d ? d.textContent : null;");
    ASSERT_TRUE(refused.is_string()) << "the main window does not say why";
    EXPECT_NE(refused.get<std::string>().find("The recording did not start"), std::string::npos) << refused;
    EXPECT_FALSE(app.recording());
    EXPECT_EQ(test::sqlite_query(db, "SELECT COUNT(*) FROM meetings"), "0;");
    ASSERT_TRUE(app.invoke("api_save_transcript_config",
                           {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}})
                    .contains("ok"));

    // The tray starts (through the front end), pauses, resumes and stops a real recording.
    ASSERT_TRUE(watcher.click("Start Recording"));
    ASSERT_TRUE(eventually([&] { return watcher.labels() == std::vector<std::string>{kPause, kStop, "---",
                                                                                    "Open Main Window", "Settings",
                                                                                    "---", "Quit"}; },
                           30s))
        << ::testing::PrintToString(watcher.labels()) << tail(log);
    EXPECT_TRUE(app.recording());
    ASSERT_TRUE(watcher.click(kPause));
    ASSERT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == kResume; }, 10s));
    EXPECT_TRUE(app.paused());
    ASSERT_TRUE(watcher.click(kResume));
    ASSERT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == kPause; }, 10s));
    EXPECT_FALSE(app.paused());
    ASSERT_TRUE(eventually(heard, 60s)) << tail(log);
    ASSERT_TRUE(watcher.click(kStop));
    ASSERT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == "Start Recording"; }, 60s))
        << tail(log);
    EXPECT_FALSE(app.recording());
    EXPECT_EQ(app.count("tray-stop-recording"), 1u);
    EXPECT_TRUE(eventually([&] { return app.count("recording-stop-complete") == 1; }, 10s));
    EXPECT_EQ(test::sqlite_query(db, "SELECT status FROM meetings"), "completed;");

    // Closing the main window keeps the program; the tray brings the window back.
    const unsigned long main_window = window_named("Corvane Pro");
    ASSERT_NE(main_window, 0u);
    ASSERT_TRUE(close_window(display.name(), main_window));
    ASSERT_TRUE(eventually([&] { return !geometry(main_window).viewable; }, 30s));
    EXPECT_EQ(kill(pid, 0), 0) << "the program keeps running";
    ASSERT_TRUE(watcher.click("Open Main Window"));
    EXPECT_TRUE(eventually([&] { return geometry(main_window).viewable; }, 30s));

    // The hotkey starts a recording and shows the pill: its size and window hints.
    run({"xdotool", "key", "alt+m"});
    ASSERT_TRUE(eventually([&] { return app.recording(); }, 30s)) << tail(log);
    unsigned long pill = 0;
    ASSERT_TRUE(eventually([&] { return (pill = window_named("Recording")) != 0 && geometry(pill).viewable; }, 30s));
    auto g = geometry(pill);
    EXPECT_EQ(g.width, 212);
    EXPECT_EQ(g.height, 80);
    EXPECT_EQ(g.depth, 32) << "a see-through window";
    EXPECT_EQ(g.x, (2560 - 124) / 2) << "centred for the compact pill on the monitor under the pointer";
    EXPECT_EQ(g.y, 8);
    const std::string hints = run({"xprop", "-id", std::to_string(pill)});
    EXPECT_NE(hints.find("_NET_WM_STATE_ABOVE"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    EXPECT_NE(hints.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos);
    EXPECT_NE(hints.find("_NET_WM_USER_TIME(CARDINAL) = 0"), std::string::npos) << "not focused when shown";
    EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << "no decorations";

    // The pill's own buttons, from the keyboard: pause, then stop (once its page has loaded).
    // Keys sent before the page has loaded are lost, so a press that
    // changed nothing is made again.
    ASSERT_TRUE(eventually(heard, 60s)) << tail(log);
    bool paused = false;
    for (int attempt = 0; attempt < 3 && !paused; ++attempt) {
      std::this_thread::sleep_for(2s);
      run({"xdotool", "windowfocus", "--sync", std::to_string(pill)});
      run({"xdotool", "key", "Tab", "space"});
      paused = eventually([&] { return app.paused(); }, 20s);
    }
    ASSERT_TRUE(paused) << tail(log);
    std::this_thread::sleep_for(1s);
    run({"xdotool", "key", "Tab", "space"});
    ASSERT_TRUE(eventually([&] { return app.count("recording-stop-complete") == 2; }, 60s)) << tail(log);
    EXPECT_FALSE(app.recording());

    // A changed shortcut takes effect at once; a refused one leaves it working.
    ASSERT_TRUE(app.invoke("register_global_shortcut", {{"shortcutString", "Ctrl+Alt+R"}}).contains("ok"));
    EXPECT_EQ(app.invoke("register_global_shortcut", {{"shortcutString", "Alt+Banana"}}),
              json({{"err", "Invalid shortcut string: unknown key \"Banana\""}}));
    EXPECT_EQ(app.invoke("is_shortcut_registered"), json({{"ok", true}}));
    run({"xdotool", "key", "alt+m"});
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(app.recording()) << "the old shortcut is let go";
    // The pill stays up after a stop; put away, it shows again only once the
    // next start has placed it (a drag before that placing would be undone).
    ASSERT_TRUE(app.invoke("hide_recording_overlay").contains("ok"));
    ASSERT_TRUE(eventually([&] { return !geometry(pill).viewable; }, 10s));
    run({"xdotool", "key", "ctrl+alt+r"});
    ASSERT_TRUE(eventually([&] { return app.recording(); }, 30s));

    // The user drags the pill; hiding it keeps where it is for the next start.
    ASSERT_TRUE(eventually([&] { return geometry(pill).viewable; }, 30s));
    run({"xdotool", "windowmove", "--sync", std::to_string(pill), "2000", "300"});
    ASSERT_TRUE(eventually([&] { return geometry(pill).x == 2000; }, 5s));
    std::this_thread::sleep_for(300ms);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(eventually(heard, 60s)) << tail(log);
    run({"xdotool", "key", "ctrl+alt+r"});
    ASSERT_TRUE(eventually([&] { return app.count("recording-stop-complete") == 3; }, 60s)) << tail(log);
    ASSERT_TRUE(app.invoke("hide_recording_overlay").contains("ok"));
    EXPECT_FALSE(geometry(pill).viewable);
    auto config = json::parse(read_file(data / "global_shortcut_config.json").value_or("{}"), nullptr, false);
    EXPECT_EQ(config["pill_position_pt"], json({{"x", 2000.0}, {"y", 300.0}})) << config.dump();

    // The tray's quit ends the program (nothing is running).
    ASSERT_TRUE(watcher.click("Quit"));
    ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 30s)) << tail(log);
    watcher.clear();
  }

  // ---------------- the second run: onboarding stays done, the pill returns where it was
  {
    // The tray's Start clicked the moment the menu offers it, while the
    // program is still opening (its page is not listening yet): the
    // recording starts all the same.
    std::atomic<bool> clicked{false};
    std::thread early_click([&] {
      const auto until = std::chrono::steady_clock::now() + 90s;
      while (!clicked && std::chrono::steady_clock::now() < until) {
        const auto labels = watcher.labels();
        if (!labels.empty() && labels[0] == "Start Recording") clicked = watcher.click("Start Recording");
        if (!clicked) std::this_thread::sleep_for(20ms);
      }
    });
    Program app(work.path());
    early_click.join();
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(clicked) << "the tray never offered Start";
    const pid_t pid = test::find_corvane_with_home(home.home());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return app.recording(); }, 60s)) << "the early Start was lost\n" << tail(log);
    ASSERT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == kPause; }, 20s))
        << ::testing::PrintToString(watcher.labels());
    ASSERT_TRUE(eventually(heard, 60s)) << tail(log);
    ASSERT_TRUE(watcher.click(kStop));
    ASSERT_TRUE(eventually([&] { return !watcher.labels().empty() && watcher.labels()[0] == "Start Recording"; }, 60s))
        << ::testing::PrintToString(watcher.labels()) << tail(log);
    EXPECT_FALSE(app.recording());
    EXPECT_EQ(app.invoke("get_onboarding_status")["ok"]["completed"], true);

    ASSERT_TRUE(eventually([&] { return app.invoke("is_shortcut_registered") == json({{"ok", true}}); }, 20s));
    const auto first_looks = [&] { return count_of(read_file(log).value_or(""), kFirstLook); };
    const std::size_t looks_before = first_looks();
    run({"xdotool", "key", "alt+m"});
    ASSERT_TRUE(eventually([&] { return app.recording(); }, 30s)) << tail(log);
    unsigned long pill = 0;
    ASSERT_TRUE(eventually([&] { return (pill = window_named("Recording")) != 0 && geometry(pill).viewable; }, 30s));
    EXPECT_EQ(geometry(pill).x, 2000);
    EXPECT_EQ(geometry(pill).y, 300);

    // The screen loses its right half: the pill comes back onto what remains
    // (the watcher's first look, 3 s after the show, is its reference).
    ASSERT_TRUE(eventually([&] { return first_looks() > looks_before; }, 30s)) << tail(log);
    ASSERT_TRUE(display.resize(1280, 1024));
    EXPECT_TRUE(eventually([&] { return geometry(pill).x == 1280 - 212; }, 15s)) << geometry(pill).x;
    EXPECT_EQ(geometry(pill).y, 300);

    // Quitting from the tray while recording is held back by the quit guard.
    ASSERT_TRUE(watcher.click("Quit"));
    EXPECT_TRUE(eventually([&] { return app.count("quit-blocked-by-active-work") == 1; }, 10s));
    EXPECT_EQ(kill(pid, 0), 0);
    ASSERT_TRUE(eventually(heard, 60s)) << tail(log);
    run({"xdotool", "key", "alt+m"});
    ASSERT_TRUE(eventually([&] { return app.count("recording-stop-complete") == 2; }, 60s)) << tail(log);
    EXPECT_EQ(test::sqlite_query(db, "SELECT COUNT(*) FROM meetings"), "5;") << tail(log);
    ASSERT_TRUE(watcher.click("Quit"));
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 30s));
  }
}

}  // namespace
