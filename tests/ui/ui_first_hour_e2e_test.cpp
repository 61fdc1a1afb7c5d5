// The first hour, through the real window, where a change of state could
// move what the user is about to press or make a key do something else:
// CorvanePro on an X display of the test's own at 1280 x 800, driven through
// WebKitWebDriver, native dialogs and window keys from xdotool. One program
// start covers: the onboarding's Test connection without a model (Skip and
// Continue stay put), Settings > Transcription's Test connection (Save stays
// put while its answer comes and goes), Integrations (the API's undo coming
// and going, the network door's lines: none of the switches under them
// moves; a door closed by hand reads off on its one switch, as `ss` sees it,
// and the switch opens and shuts it), three imports of one recording told
// apart in the window and by corvane-pro, the meeting page (Space after a
// word click pauses, on a button too, not in a text field; a failed Open the
// folder leaves the player where it was), and Ctrl+Q while a request to a
// slow service is in flight (the process ends without waiting for it).
// Pictures of each go to build/ui-screenshots/first-hour-*.png.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/atomic_file.hpp"
#include "stand_ins.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"
#include "window.hpp"

namespace {

using namespace corvane;
using namespace test::window;  // with json, fs and the time literals
using test::answer_dialog;
using test::eventually;
using test::windows_named;

using UiFirstHour = FirstHourTest;

// The boxes of the controls named, in the page's viewport.
using Boxes = std::map<std::string, std::optional<Box>>;
Boxes boxes_of(const Window& w, const std::vector<std::string>& css) {
  Boxes out;
  for (const auto& c : css) out[c] = w.box(c);
  return out;
}
// Each control is where it was (`what` names the change that came between).
void expect_unmoved(const Window& w, const Boxes& before, const std::string& what) {
  for (const auto& [css, was] : before) {
    ASSERT_TRUE(was) << css << " was not on the page before " << what;
    const auto now = w.box(css);
    ASSERT_TRUE(now) << css << " is gone after " << what;
    EXPECT_EQ(*now, *was) << what << " moved " << css << " from " << *was << " to " << *now;
  }
}

constexpr const char* kSpace = " ";  // a key press, on whatever has the focus

// Whether the process has ended (gone, or a zombie its parent has not reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

TEST_F(UiFirstHour, NothingMovesUnderThePointerAndEachKeyDoesWhatItSays) {
  OwnDesktop desk(kWidth, kHeight);
  ASSERT_TRUE(desk.ok());
  const auto& [work, display, home, bus] = desk;

  // The transcription service hears the stand-in's words; while `hold` is
  // set it keeps its answers back (a slow service) until the test ends.
  std::atomic<bool> hold{false};
  test::HttpServer services{[&](const test::SeenRequest& r) {
    test::Reply reply = test::stand_in_services(r);
    if (hold) reply.delay = 120s;
    return reply;
  }};
  test::ScopedEnv hub("CORVANE_MODEL_HUB_URL", services.base());
  // The API off, on ports of the test's own, its network door switched on
  // but closed by hand (as an earlier version's "Close it now" left it).
  const int api_port = test::free_loopback_port(), lan_port = test::free_loopback_port();
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json")
      << json{{"enabled", false}, {"port", api_port}, {"tls_port", lan_port}, {"lan_enabled", true}, {"lan_off", true}}.dump();
  // Three copies of one recording, as three formats: a phrase, then a
  // minute of quiet (the player is still playing when the test looks).
  const auto speech = test::spoken_phrase("Good morning everyone, let us review the quarterly numbers today.", 170);
  ASSERT_TRUE(speech) << "espeak-ng";
  std::vector<fs::path> copies;
  for (const char* ext : {"mp3", "m4a", "mkv"}) {
    copies.push_back(work.path() / (std::string("quarterly-review.") + ext));
    auto made = test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", speech->string(), "-af", "apad",
                                   "-t", "60", copies.back().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  test::WebDriverSession session(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
  ASSERT_TRUE(session.ok()) << session.failure();
  Window w(session, display.name(), kWidth, kHeight, "first-hour-");
  w->resize(kWidth, kHeight);
  ASSERT_TRUE(eventually([&] { return std::abs(session.script("return innerWidth").get<int>() - kWidth) <= 16; }, 15s));
  const pid_t program = test::find_corvane_with_home(home.home());
  ASSERT_GT(program, 0);

  // ---------------- the onboarding's Test connection before a model is chosen,
  // in a window of the smallest size the program keeps (its step then fills it)
  w->resize(1100, 600);
  ASSERT_TRUE(eventually([&] { return std::abs(session.script("return innerHeight").get<int>() - 600) <= 16; }, 15s));
  ASSERT_TRUE(w->shows("Welcome to Corvane Pro", 60s)) << w->text();
  ASSERT_TRUE(w->click("#create-db"));
  ASSERT_TRUE(w->click("#choice-service")) << w->text();
  ASSERT_TRUE(w->click("#service-provider option[value='openai-compatible']"));
  ASSERT_TRUE(w->type("#service-url", services.base(), true));
  {
    // Continue asks for a model beside the buttons, then Test connection
    // asks too; both pressed where they lie, as the pointer does, once the
    // step is scrolled down to its buttons.
    session.script("document.getElementById('transcription-next').scrollIntoView({block: 'end'}); return null;");
    const auto steady = boxes_of(w, {"#transcription-skip", "#transcription-next", "#service-test"});
    auto press = [&](const std::string& css) {
      const auto b = steady.at(css);
      return w.click_at(b->x + b->w / 2, b->y + b->h / 2);
    };
    ASSERT_TRUE(press("#transcription-next"));
    ASSERT_TRUE(w->has("#transcription-error", 30s)) << w->text();
    ASSERT_TRUE(w->has("#service-model-offered", 30s)) << "the service's models are offered: " << w->text();
    ASSERT_TRUE(press("#service-test"));
    ASSERT_TRUE(w->has("#service-test-error", 30s)) << w->text();
    expect_unmoved(w, steady, "Continue's and Test connection's requests for a model");
    w.shot("onboarding-test-without-model", w.box("#service-test-error"));
    ASSERT_TRUE(w->click("#service-model-offered option[value='whisper-1']"));
    ASSERT_TRUE(eventually([&] { return !w->element("#service-test-error"); }, 10s)) << w->text();
    expect_unmoved(w, steady, "the request going once a model is chosen");
  }
  ASSERT_TRUE(w->click("#transcription-next"));
  ASSERT_TRUE(w->click("#onboarding-mic option[value='Virtual_Microphone']")) << w->text();
  ASSERT_TRUE(w->click("#devices-next"));
  ASSERT_TRUE(w->click("#offers-off")) << w->text();
  ASSERT_TRUE(w->click("#summary-skip")) << w->text();
  ASSERT_TRUE(w->has("#record-button", 30s)) << w->text();
  w->resize(kWidth, kHeight);
  ASSERT_TRUE(eventually([&] { return std::abs(session.script("return innerWidth").get<int>() - kWidth) <= 16; }, 15s));

  // ---------------- Settings > Transcription: Test connection's answer beside Save's line
  ASSERT_TRUE(w->click("#settings-button"));
  ASSERT_TRUE(w->has("#transcription-model", 30s)) << w->text();
  ASSERT_TRUE(w->type("#transcription-model", " \xee\x80\x83", true));  // emptied as by the keys: a space, then Backspace
  {
    const auto steady = boxes_of(w, {"#transcription-save", "#transcription-test", "#language"});
    ASSERT_TRUE(w->click("#transcription-test"));
    ASSERT_TRUE(w->has("#transcription-test-error", 30s)) << w->text();
    ASSERT_TRUE(w->has("#transcription-model-offered", 30s)) << w->text();
    expect_unmoved(w, steady, "Test connection's request for a model");
    w.shot("settings-test-without-model", w.box("#transcription-test-error"));
    ASSERT_TRUE(w->type("#transcription-model", "whisper-1"));
    ASSERT_TRUE(eventually([&] { return !w->element("#transcription-test-error"); }, 10s)) << w->text();
    expect_unmoved(w, steady, "typing the model");
    ASSERT_TRUE(w->click("#transcription-save"));
    ASSERT_TRUE(w->shows("Saved.", 20s)) << w->text();
    expect_unmoved(w, steady, "Saved.");
  }

  // ---------------- Integrations: the undo and the doors' lines move nothing
  auto listening = [&] { return !test::run_process({"ss", "-ltnH", "sport = :" + std::to_string(lan_port)}).out.empty(); };
  auto checked = [&](const std::string& css) {
    return session.script("return document.querySelector(arguments[0])?.checked ?? null", json::array({css}));
  };
  const std::string cli_switch = "[data-consumer-id] input[role='switch']";
  ASSERT_TRUE(w->click("#nav-integrations"));
  ASSERT_TRUE(w->has("#api-enabled", 30s)) << w->text();
  ASSERT_TRUE(w->click("#api-enabled"));
  ASSERT_TRUE(w->shows("Running on this computer", 30s)) << w->text();
  ASSERT_TRUE(w->has("#api-undo", 20s)) << "the switch offers its undo: " << w.text_of("#api-state");
  ASSERT_TRUE(w->has(cli_switch, 30s)) << "the built-in key's row: " << w->text();
  const std::vector<std::string> doors = {"#lan-enabled", "#pairing-lan-on", "#webhooks-enabled", "#deeplinks-enabled", cli_switch};
  {
    const auto steady = boxes_of(w, doors);
    w.shot("integrations-undo", w.box("#api-undo"));
    // The offer lasts seconds: it goes by itself, and the next switch below
    // reads the state again.
    const bool went_by_itself = eventually([&] { return !w->element("#api-undo"); }, 20s);
    ASSERT_TRUE(w->click(cli_switch));
    ASSERT_TRUE(eventually([&] { return checked(cli_switch) == true; }, 20s));
    ASSERT_TRUE(eventually([&] { return !w->element("#api-undo"); }, 20s)) << w.text_of("#api-state");
    EXPECT_TRUE(went_by_itself) << "the undo stayed after its offer ended";
    expect_unmoved(w, steady, "the undo going");
  }
  // The door closed by hand: its one switch says so, as the system sees it.
  EXPECT_FALSE(listening()) << "nothing listens on the network door closed by hand";
  EXPECT_EQ(checked("#lan-enabled"), false) << "the door's switch reads on while nothing listens: " << w.text_of("#lan-state");
  EXPECT_EQ(w.text_of("#lan-state"), "Closed by you: nothing listens on the network.");
  w.shot("door-closed-by-hand", w.box("#lan-state"));
  {
    const auto steady = boxes_of(w, {"#webhooks-enabled", "#deeplinks-enabled", cli_switch});
    ASSERT_TRUE(w->click("#lan-enabled"));
    const std::string open_line = "Open: listening on port " + std::to_string(lan_port) + ".";
    EXPECT_TRUE(eventually([&] { return listening() && w.text_of("#lan-state").rfind(open_line, 0) == 0; }, 30s))
        << "ss: " << (listening() ? "listening" : "nothing") << "; the page: " << w.text_of("#lan-state");
    EXPECT_EQ(checked("#lan-enabled"), true);
    EXPECT_TRUE(w->has("#pairing-start", 20s)) << w->text();
    expect_unmoved(w, steady, "the door opening");
    w.shot("door-open", w.box("#lan-state"));
    ASSERT_TRUE(w->click("#lan-enabled"));
    EXPECT_TRUE(eventually([&] { return !listening() && w.text_of("#lan-state") == "Off: nothing listens on the network."; }, 30s))
        << "ss: " << (listening() ? "listening" : "nothing") << "; the page: " << w.text_of("#lan-state");
    EXPECT_EQ(checked("#lan-enabled"), false);
    expect_unmoved(w, steady, "the door switched off");
    w.shot("door-off", w.box("#lan-state"));
  }

  // ---------------- three imports of one recording, told apart
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->has("#import-button", 30s)) << w->text();
  std::vector<std::string> titles;
  for (const auto& copy : copies) {
    ASSERT_TRUE(w->click("#import-button"));
    ASSERT_TRUE(answer_dialog("Import a recording", {"ctrl+l", "type:" + copy.string(), "Return"}));
    ASSERT_TRUE(w->has("#import-panel", 30s)) << w->text();
    titles.push_back(w.read("return document.getElementById('import-title').value"));
    w.shot("import-" + copy.extension().string().substr(1), w.box("#import-panel"));
    ASSERT_TRUE(w->click("#import-start"));
    ASSERT_TRUE(eventually([&] { return w.text_of("#import-notice").find("“" + titles.back() + "” was imported") != std::string::npos; }, 120s))
        << w->text();
    ASSERT_TRUE(eventually([&] { return w.text_of("#meeting-list").find(titles.back()) != std::string::npos; }, 30s)) << w->text();
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"quarterly-review", "quarterly-review (M4A)", "quarterly-review (MKV)"}));
  const json rows = session.script("return [...document.querySelectorAll('#meeting-list li .t')].map((e) => e.textContent)");
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), 3u) << rows.dump();
  w.shot("imports-told-apart", w.box("#meeting-list"));
  {
    // corvane-pro, through the API and the built-in key switched on above.
    auto listed = test::run_process({(test::bin_dir() / "corvane-pro").string(), "--json", "--server",
                                     "http://127.0.0.1:" + std::to_string(api_port), "meetings", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    const json answer = json::parse(listed.out, nullptr, false);
    const json& list = answer.is_object() && answer.contains("meetings") ? answer["meetings"] : answer;
    std::set<std::string> named;
    for (const auto& m : list) named.insert(m.value("title", ""));
    EXPECT_EQ(named, std::set<std::string>(titles.begin(), titles.end())) << listed.out;
  }

  // ---------------- the meeting page: Space pauses wherever the focus is, but in a text field
  ASSERT_TRUE(w->click("#meeting-list li button"));
  ASSERT_TRUE(w->has("#transcript .word", 30s)) << w->text();
  ASSERT_TRUE(w->has("#player-play", 30s)) << w->text();
  auto paused = [&] { return session.script("return document.getElementById('player').paused"); };
  ASSERT_TRUE(w->click("#transcript .word:nth-child(2)"));
  ASSERT_TRUE(eventually([&] { return paused() == false; }, 30s)) << "a word click plays";
  ASSERT_TRUE(w->press(kSpace));
  EXPECT_TRUE(eventually([&] { return paused() == true; }, 10s)) << "Space after a word click pauses";
  ASSERT_TRUE(w->press(kSpace));
  EXPECT_TRUE(eventually([&] { return paused() == false; }, 20s)) << "Space plays again";
  // On a button the user clicked (back 15 s): Space plays and pauses, it does not work the button.
  ASSERT_TRUE(w->click("#player-play"));
  ASSERT_TRUE(eventually([&] { return paused() == true; }, 10s));
  ASSERT_TRUE(w->click("#player-back"));
  ASSERT_TRUE(w->press(kSpace));
  EXPECT_TRUE(eventually([&] { return paused() == false; }, 20s)) << "Space on the clicked button plays";
  ASSERT_TRUE(w->press(kSpace));
  EXPECT_TRUE(eventually([&] { return paused() == true; }, 10s)) << "Space on the clicked button pauses";
  // In the title field Space types.
  const std::string title = w.read("return document.getElementById('meeting-title').value");
  ASSERT_TRUE(w->click("#meeting-title"));
  ASSERT_TRUE(w->press(kSpace));
  EXPECT_TRUE(eventually([&] { return w.read("return document.getElementById('meeting-title').value") == title + " "; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(paused(), true) << "Space in the title field played";
  ASSERT_TRUE(w->press("\xee\x80\x8c"));  // Escape: the title as it was

  // ---------------- a failed Open the folder leaves the player where it was
  const fs::path exports = home.home() / "Exports";
  fs::create_directories(exports);
  ASSERT_TRUE(w->click("#export-button"));
  ASSERT_TRUE(w->click("#export-transcript-md"));
  ASSERT_TRUE(answer_dialog("Export", {"ctrl+a", "type:" + (exports / "notes.md").string(), "Return"}));
  ASSERT_TRUE(w->shows("The transcript was exported to Exports.", 30s)) << w->text();
  fs::remove_all(exports);
  {
    const auto steady = boxes_of(w, {"#player-controls", "#player-play", "#transcript", "#export-button"});
    ASSERT_TRUE(w->click("#export-open-folder"));
    ASSERT_TRUE(w->has("#meeting-action-error, #export-error", 30s)) << w->text();
    EXPECT_NE(w.text_of("#meeting-action-error").find("The folder is not there any more"), std::string::npos)
        << "the failure is said over the page: " << w->text();
    expect_unmoved(w, steady, "the failed Open the folder");
    w.shot("open-folder-failed", w.box("#meeting-action-error"));
  }

  // ---------------- Ctrl+Q while a request to a slow service is in flight
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->click("#settings-button"));
  ASSERT_TRUE(w->has("#transcription-test", 30s)) << w->text();
  hold = true;
  ASSERT_TRUE(w->click("#transcription-test"));
  ASSERT_TRUE(eventually([&] { return w.text_of("#transcription-test") == "Testing…"; }, 10s));
  const auto main_window = windows_named("Corvane Pro");
  ASSERT_FALSE(main_window.empty());
  test::run_process({"xdotool", "windowfocus", "--sync", main_window.front()});
  const auto asked = std::chrono::steady_clock::now();
  test::run_process({"xdotool", "key", "ctrl+q"});
  ASSERT_TRUE(eventually([&] { return ended(program); }, 30s)) << "Ctrl+Q ends the program";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("quit_ms", static_cast<int>(took.count()));
  std::string log;
  for (const auto& e : fs::directory_iterator(home.app_data() / "logs"))
    if (e.path().extension() == ".log") log += read_file(e.path()).value_or("");
  // The exit did what it must and then waited for nothing: not for the
  // request the service holds back.
  EXPECT_NE(log.find("Application cleanup complete"), std::string::npos);
  EXPECT_EQ(log.find("did not finish within"), std::string::npos) << "the exit waited for the request in flight";
  EXPECT_LT(took, 4s) << "the process lived " << took.count() << " ms after Ctrl+Q";
  std::cout << "[QUIT] the process ended " << took.count() << " ms after Ctrl+Q, a request still in flight\n";
}

}  // namespace
