// A new user's first hour, through the real window: CorvanePro on an X
// display of the test's own at 1280 x 800, driven through WebKitWebDriver by
// clicking, typing and the pointer; native dialogs answered from the
// keyboard (xdotool). One program start covers: the onboarding's service step
// tested and continued before a model is chosen (it asks for one and offers
// the service's list, without moving Skip or Continue; the request goes once
// a model is set; the address field shows an example; Continue in view),
// Stop clicked twice where it sat (the meeting page puts nothing destructive
// there), a failed summary and a failed regeneration (their buttons stay
// where they were), Export's dialog in the documents folder and then in the
// folder the last export used (the page names the folder and opens it in
// the file manager), Settings' transcription form asking for a model,
// pairing while the network door is off (the page offers to turn it on; once
// on, its line says what the listener does, as `ss` sees it), a new key's
// "not used yet" turning into its last use as a client calls the API, and
// the meeting deleted (a stray Enter afterwards records nothing).
//
// A second start, on a screen of 800 x 600, goes through the onboarding with
// the pointer alone (every control it needs lies on the screen), imports a
// recording, deletes it and presses Enter (nothing records), and starts the
// program again: the focus rests where Enter records nothing there too.
// Screenshots of each go to build/ui-screenshots/ (first-use-*.png and
// small-screen-*.png), those of the whole screen from the X display itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "stand_ins.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"
#include "window.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::answer_dialog;
using test::eventually;
using test::windows_named;

using namespace test::window;

using UiFirstUse = FirstHourTest;

// A stray Enter on the main window records nothing: the focus rests where
// Enter does nothing (the library's search), and the status stays Ready.
void expect_enter_records_nothing(const Window& w, const fs::path& db, const std::string& when) {
  EXPECT_TRUE(eventually([&] { return w.read("return document.activeElement ? document.activeElement.id : ''") == "library-search"; }, 10s))
      << when << ": the focus is on " << w.read("return document.activeElement ? document.activeElement.outerHTML : ''");
  const std::string meetings = test::sqlite_query(db, "SELECT COUNT(*) FROM meetings");
  ASSERT_TRUE(w->press("\xee\x80\x87"));  // Enter
  EXPECT_FALSE(eventually([&] { return w.text_of("#status") != "Ready" || w->element("#recording-view"); }, 5s))
      << when << ": Enter started a recording: " << w.text_of("#status");
  EXPECT_EQ(test::sqlite_query(db, "SELECT COUNT(*) FROM meetings"), meetings) << when;
  if (w->element("#stop-button")) w->click("#stop-button");
}

TEST_F(UiFirstUse, TheStumblesOfTheFirstHour) {
  OwnDesktop desk(kWidth, kHeight);
  ASSERT_TRUE(desk.ok());
  const auto& [work, display, home, bus] = desk;

  std::atomic<bool> refuse_chat{false};  // the chat server refuses the key
  test::HttpServer services{[&](const test::SeenRequest& r) {
    if (refuse_chat && r.target.find("/chat/completions") != std::string::npos)
      return test::Reply{401, R"({"error":{"message":"Incorrect API key provided: sk-st****"}})"};
    return test::stand_in_services(r);
  }};
  test::ScopedEnv hub("CORVANE_MODEL_HUB_URL", services.base());
  // The desktop's documents folder, named as its settings name it.
  const fs::path documents = home.home() / "Papiers";
  fs::create_directories(documents);
  fs::create_directories(home.home() / ".config");
  std::ofstream(home.home() / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papiers\"\n";
  // The desktop's file manager, a stand-in that notes the folders it is asked to show.
  const fs::path file_manager_saw = work.path() / "file-manager.txt";
  {
    const fs::path script = work.path() / "file-manager";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << file_manager_saw.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = home.home() / ".local/share/applications";
    fs::create_directories(apps);
    std::ofstream(apps / "test-file-manager.desktop")
        << "[Desktop Entry]\nType=Application\nName=Files\nExec=" << script.string() << " %u\nMimeType=inode/directory;\n";
    std::ofstream(home.home() / ".config" / "mimeapps.list") << "[Default Applications]\ninode/directory=test-file-manager.desktop\n";
  }
  // The automation API on ports of this test's own, off until the page switches it on.
  const int api_port = test::free_loopback_port(), lan_port = test::free_loopback_port();
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json")
      << json{{"enabled", false}, {"port", api_port}, {"tls_port", lan_port}}.dump();
  const auto db = home.app_data() / "meeting_minutes.sqlite";

  test::WebDriverSession session(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
  ASSERT_TRUE(session.ok()) << session.failure();
  Window w(session, display.name());
  w->resize(kWidth, kHeight);
  ASSERT_TRUE(eventually([&] { return std::abs(session.script("return innerWidth").get<int>() - kWidth) <= 16; }, 15s));

  // ---------------- 2. the onboarding's service step, tested before a model is chosen
  ASSERT_TRUE(w->shows("Welcome to Corvane Pro", 60s)) << w->text();
  ASSERT_TRUE(w->click("#create-db"));
  ASSERT_TRUE(w->click("#choice-service")) << w->text();
  ASSERT_TRUE(w->click("#service-provider option[value='openai-compatible']"));
  ASSERT_TRUE(w->has("#service-url"));
  EXPECT_EQ(w.read("return document.getElementById('service-url').placeholder").rfind("http", 0), 0u)
      << "the address field shows an example address: '" << w.read("return document.getElementById('service-url').placeholder")
      << "'";
  EXPECT_TRUE(w.in_view("#transcription-next")) << "Continue is in view at " << kWidth << " x " << kHeight;
  w.shot("onboarding-service-address-example");
  ASSERT_TRUE(w->type("#service-url", services.base(), true));
  ASSERT_EQ(w.read("return document.getElementById('service-model').value"), "") << "this service has no model of its own";
  // Continue without a model asks for one beside the buttons: neither Skip
  // nor Continue moves from under the pointer.
  const auto skip = w.box("#transcription-skip"), next = w.box("#transcription-next");
  ASSERT_TRUE(skip && next);
  ASSERT_TRUE(w.click_at(next->x + next->w / 2, next->y + next->h / 2));
  ASSERT_TRUE(w->has("#transcription-error", 30s)) << w->text();
  EXPECT_EQ(w.text_of("#transcription-error"), "Choose or type a model.");
  ASSERT_TRUE(w->has("#service-model-offered option[value='whisper-1']", 30s)) << "Continue lists the models: " << w->text();
  EXPECT_EQ(w.box("#transcription-next"), next) << "the message moved Continue";
  EXPECT_EQ(w.box("#transcription-skip"), skip) << "the message moved Skip";
  w.shot("onboarding-service-continue-no-model", next);
  ASSERT_TRUE(w->click("#service-test"));
  ASSERT_TRUE(w->has("#service-test-error", 30s)) << w->text();
  const std::string asked = w.text_of("#service-test-error");
  EXPECT_NE(asked.find("Choose or type a model"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("not found in"), std::string::npos) << asked;
  ASSERT_TRUE(w->has("#service-model-offered option[value='whisper-1']", 30s))
      << "the service's models are offered: " << w->text();
  EXPECT_TRUE(w.in_view("#transcription-next")) << "Continue stays in view with the message and the list";
  w.shot("onboarding-service-no-model");
  ASSERT_TRUE(w->click("#service-model-offered option[value='whisper-1']"));
  EXPECT_TRUE(eventually([&] { return w.read("return document.getElementById('service-model').value") == "whisper-1"; }, 10s));
  EXPECT_TRUE(eventually([&] { return !w->element("#transcription-error") && !w->element("#service-test-error"); }, 10s))
      << "the requests for a model stay once one is chosen: " << w->text();
  ASSERT_TRUE(w->click("#service-test"));
  ASSERT_TRUE(w->has("#service-test-result", 30s)) << w->text();
  EXPECT_FALSE(w->element("#transcription-error")) << w->text();
  EXPECT_EQ(w.box("#transcription-next"), next) << "Continue moved";
  w.shot("onboarding-service-chosen");
  ASSERT_TRUE(w->click("#transcription-next"));
  ASSERT_TRUE(w->click("#onboarding-mic option[value='Virtual_Microphone']")) << w->text();
  ASSERT_TRUE(w->click("#devices-next"));
  ASSERT_TRUE(w->click("#offers-off")) << w->text();
  ASSERT_TRUE(w->click("input[name='summary-provider'][value='custom-openai']")) << w->text();
  ASSERT_TRUE(w->type("#summary-endpoint", services.base() + "/v1"));
  ASSERT_TRUE(w->type("#summary-model", "stand-in"));
  ASSERT_TRUE(w->click("#summary-next"));
  ASSERT_TRUE(w->has("#record-button", 30s)) << w->text();

  // ---------------- 5. Stop, and a second click where it was
  ASSERT_TRUE(w->click("#record-button"));
  ASSERT_TRUE(w->has("#recording-view", 30s)) << w->text();
  {
    const auto wav = test::spoken_phrase("Good morning everyone, let us review the quarterly numbers today.", 170);
    ASSERT_TRUE(wav) << "espeak-ng";
    test::BackgroundProcess player({"paplay", "--device=corvane_mic_feed", wav->string()}, work.path() / "paplay.log");
    player.wait();
  }
  ASSERT_TRUE(eventually([&] { return w.text_of("#live-transcript").find(test::kStandInSpoken) != std::string::npos; }, 45s)) << w->text();
  const auto stop = w.box("#stop-button");
  ASSERT_TRUE(stop);
  w.shot("recording-stop", stop);
  ASSERT_TRUE(w.click_at(stop->x + stop->w / 2, stop->y + stop->h / 2));
  ASSERT_TRUE(eventually([&] { return w->url().find("meeting-details.html") != std::string::npos; }, 90s)) << w->text();
  ASSERT_TRUE(w->has("#transcript", 30s)) << w->text();
  ASSERT_TRUE(w->has("#player-controls", 30s)) << w->text();
  ASSERT_TRUE(w->has("#summary-generate", 30s)) << w->text();
  // What lies where Stop was: nothing that deletes or replaces the meeting.
  const std::string destructive = "#delete-button, #retranscribe-button, .danger, .danger-outline";
  for (auto [fx, fy] : {std::pair{0.5, 0.5}, {0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}}) {
    EXPECT_EQ(session.script("const e = document.elementFromPoint(arguments[0], arguments[1]);"
                             "return !!e && !!e.closest(arguments[2])",
                             json::array({stop->x + stop->w * fx, stop->y + stop->h * fy, destructive})),
              false)
        << "a destructive button lies where Stop was (" << *stop << "): "
        << w.read("return document.elementFromPoint(" + std::to_string(stop->x + stop->w * fx) + "," +
                  std::to_string(stop->y + stop->h * fy) + ")?.outerHTML ?? ''");
  }
  w.shot("after-stop", stop);
  ASSERT_TRUE(w.click_at(stop->x + stop->w / 2, stop->y + stop->h / 2));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(w->element(".dialog")) << "the second click asks to delete: " << w->text();
  EXPECT_NE(w->url().find("meeting-details.html"), std::string::npos);
  if (w->element(".dialog")) w->press("\xee\x80\x8c");  // Escape

  // ---------------- 6. a summary that fails, then a regeneration that fails
  refuse_chat = true;
  const auto generate = w.box("#summary-generate");
  ASSERT_TRUE(generate);
  ASSERT_TRUE(w->click("#summary-generate"));
  ASSERT_TRUE(w->shows("The service refused the API key", 60s)) << w->text();
  ASSERT_TRUE(w->has("#summary-generate", 20s)) << w->text();
  EXPECT_EQ(w.box("#summary-generate"), generate) << "the failure's message moved Generate";
  w.shot("summary-failed", generate);
  refuse_chat = false;
  ASSERT_TRUE(w->click("#summary-generate"));
  ASSERT_TRUE(w->has("#summary-text", 60s)) << w->text();
  ASSERT_TRUE(eventually([&] { return session.script("return document.getElementById('summary-regenerate')?.disabled") == false; }, 20s));
  refuse_chat = true;
  const auto regenerate = w.box("#summary-regenerate");
  ASSERT_TRUE(regenerate);
  ASSERT_TRUE(w->click("#summary-regenerate"));
  ASSERT_TRUE(w->has("#summary-regeneration-failed", 60s)) << w->text();
  ASSERT_TRUE(eventually([&] { return session.script("return document.getElementById('summary-regenerate')?.disabled") == false; }, 20s));
  EXPECT_EQ(w.box("#summary-regenerate"), regenerate) << "the failure's message moved Regenerate";
  w.shot("regeneration-failed", regenerate);
  refuse_chat = false;

  // ---------------- 4. Export: the documents folder, then where the last export went
  auto saved_as = [&](const std::string& name) {
    std::optional<fs::path> found;
    for (auto& e : fs::recursive_directory_iterator(home.home(), fs::directory_options::skip_permission_denied))
      if (e.is_regular_file() && e.path().filename() == name) found = e.path();
    return found;
  };
  const std::string title = w.read("return document.getElementById('meeting-title').value");
  ASSERT_FALSE(title.empty());
  ASSERT_TRUE(w->click("#export-button"));
  ASSERT_TRUE(w->click("#export-transcript-md"));
  ASSERT_TRUE(eventually([&] { return windows_named("Export").size() == 1; }, 20s));
  w.screen_shot("export-dialog-documents");
  ASSERT_TRUE(answer_dialog("Export", {"Return"}));
  ASSERT_TRUE(w->shows("The transcript was exported to Papiers.", 30s)) << w->text();
  {
    const auto file = saved_as(title + ".md");
    ASSERT_TRUE(file) << "the transcript was written";
    EXPECT_EQ(file->parent_path(), documents) << "the first export's dialog opens in the documents folder";
    EXPECT_EQ(w.read("const e = document.querySelector('.export-folder'); return e.dataset.tip ?? e.title"), file->string())
        << "the folder's tooltip is the whole path";
  }
  w.shot("export-notice", w.box("#export-state"));
  // "Open the folder" shows it in the file manager.
  ASSERT_TRUE(w->click("#export-open-folder"));
  auto file_manager_asked = [&] {
    std::string seen = read_file(file_manager_saw).value_or("");
    if (seen.rfind("file://", 0) == 0) seen.erase(0, 7);
    return seen;
  };
  EXPECT_TRUE(eventually([&] { return file_manager_asked() == documents.string() + "\n"; }, 30s))
      << "the file manager was asked for: " << read_file(file_manager_saw).value_or("nothing") << w->text();
  // Saved elsewhere once: the next dialog opens there.
  const fs::path elsewhere = home.home() / "Exports";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(w->click("#export-button"));
  ASSERT_TRUE(w->click("#export-transcript-txt"));
  ASSERT_TRUE(answer_dialog("Export", {"ctrl+a", "type:" + (elsewhere / "notes.txt").string(), "Return"}));
  ASSERT_TRUE(w->shows("The transcript was exported to Exports.", 30s)) << w->text();
  EXPECT_TRUE(fs::exists(elsewhere / "notes.txt"));
  ASSERT_TRUE(w->click("#export-button"));
  ASSERT_TRUE(w->click("#export-summary-md"));
  ASSERT_TRUE(eventually([&] { return windows_named("Export").size() == 1; }, 20s));
  w.screen_shot("export-dialog-last-folder");
  ASSERT_TRUE(answer_dialog("Export", {"Return"}));
  ASSERT_TRUE(w->shows("The summary was exported to Exports.", 30s)) << w->text();
  {
    const auto file = saved_as(title + " - summary.md");
    ASSERT_TRUE(file) << "the summary was written";
    EXPECT_EQ(file->parent_path(), elsewhere) << "the dialog opens in the folder the last export used";
    EXPECT_EQ(read_file(*file).value_or(""), test::kStandInSummary);
  }

  // ---------------- Settings > Transcription: a model asked for, beside nothing it moves
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->click("#settings-button"));
  ASSERT_TRUE(w->has("#transcription-model", 30s)) << w->text();
  ASSERT_TRUE(w->type("#transcription-model", " \xee\x80\x83", true));  // emptied as by the keys: a space, then Backspace
  ASSERT_EQ(w.read("return document.getElementById('transcription-model').value"), "");
  const auto save = w.box("#transcription-save");
  ASSERT_TRUE(save);
  ASSERT_TRUE(w->click("#transcription-save"));
  ASSERT_TRUE(w->has("#transcription-save-error", 20s)) << w->text();
  EXPECT_EQ(w.text_of("#transcription-save-error"), "Choose or type a model.");
  ASSERT_TRUE(w->has("#transcription-model-offered", 30s)) << "Save lists the models: " << w->text();
  EXPECT_EQ(w.box("#transcription-save"), save) << "the request or the list moved Save";
  w.shot("settings-transcription-no-model", save);
  ASSERT_TRUE(w->type("#transcription-model", "whisper-1"));
  EXPECT_TRUE(eventually([&] { return !w->element("#transcription-save-error"); }, 10s)) << "the request stays: " << w->text();
  ASSERT_TRUE(w->click("#transcription-save"));
  ASSERT_TRUE(w->shows("Saved.", 20s)) << w->text();
  EXPECT_FALSE(w->element("#transcription-save-error")) << "a request beside Saved.: " << w->text();
  w.shot("settings-transcription-saved", save);

  // ---------------- 3. pairing while the network door is off
  ASSERT_TRUE(w->click("#nav-integrations"));
  ASSERT_TRUE(w->has("#api-enabled", 30s)) << w->text();
  ASSERT_TRUE(w->click("#api-enabled"));
  ASSERT_TRUE(w->shows("Running on this computer", 30s)) << w->text();
  ASSERT_EQ(session.script("return document.getElementById('lan-enabled').checked"), false);
  // What listens on the network door's port, as the system sees it.
  auto listening = [&] {
    return !test::run_process({"ss", "-ltnH", "sport = :" + std::to_string(lan_port)}).out.empty();
  };
  // The network door's listener (HTTPS on its own port), as a device reaches it.
  auto lan_health = [&] {
    return test::run_process({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                              "https://127.0.0.1:" + std::to_string(lan_port) + "/health"})
        .out;
  };
  ASSERT_EQ(lan_health(), "000") << "nothing listens on the network door yet";
  EXPECT_FALSE(w->element("#pairing-start")) << "pairing is offered while nothing listens on the network";
  ASSERT_TRUE(w->has("#pairing-needs-lan", 10s)) << w->text();
  EXPECT_NE(w.text_of("#pairing-needs-lan").find("network door"), std::string::npos) << w.text_of("#pairing-needs-lan");
  session.script("document.getElementById('pairing-needs-lan').scrollIntoView({block: 'center'}); return null;");
  w.shot("pairing-door-off");
  ASSERT_TRUE(w->click("#pairing-lan-on"));
  ASSERT_TRUE(eventually([&] { return session.script("return document.getElementById('lan-enabled').checked") == true; }, 30s))
      << w->text();
  // The door's line says what the listener does.
  const std::string open_line = "Open: listening on port " + std::to_string(lan_port) + ".";
  EXPECT_TRUE(eventually([&] { return listening() && w.text_of("#lan-state").rfind(open_line, 0) == 0; }, 30s))
      << "ss: " << (listening() ? "listening" : "nothing") << "; the page: " << w.text_of("#lan-state");
  EXPECT_NE(w.text_of("#lan-state").find("No paired device uses it."), std::string::npos) << w.text_of("#lan-state");
  session.script("document.getElementById('lan-state').scrollIntoView({block: 'center'}); return null;");
  w.shot("door-open", w.box("#lan-state"));
  ASSERT_TRUE(w->has("#pairing-start", 30s)) << w->text();
  ASSERT_TRUE(w->click("#pairing-start"));
  ASSERT_TRUE(w->has("#pairing-open", 30s)) << w->text();
  EXPECT_EQ(lan_health(), "200") << "the network door serves while pairing is open";
  session.script("document.getElementById('pairing-open').scrollIntoView({block: 'center'}); return null;");
  w.shot("pairing-door-on");

  // ---------------- 7. a key made here, then used by a client
  ASSERT_TRUE(w->type("#new-key-name", "Notes script"));
  ASSERT_TRUE(w->click("#new-key-create"));
  ASSERT_TRUE(w->has("#new-key-secret code", 30s)) << w->text();
  const std::string secret = w.text_of("#new-key-secret code");
  ASSERT_FALSE(secret.empty());
  const std::string row = "return [...document.querySelectorAll('.consumer')].find((c) => c.textContent.includes('Notes script'))?.innerText ?? ''";
  ASSERT_TRUE(eventually([&] { return w.read(row).find("not used yet") != std::string::npos; }, 20s)) << w.read(row);
  session.script("[...document.querySelectorAll('.consumer')].find((c) => c.textContent.includes('Notes script'))"
                 "?.scrollIntoView({block: 'center'}); return null;");
  w.shot("key-not-used-yet");
  auto used = test::run_process({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + secret,
                                 "http://127.0.0.1:" + std::to_string(api_port) + "/v1/whoami"});
  ASSERT_EQ(used.out, "200") << "the key works on the local API";
  EXPECT_TRUE(eventually([&] { return w.read(row).find("last used") != std::string::npos; }, 30s))
      << "the row still says: " << w.read(row);
  session.script("[...document.querySelectorAll('.consumer')].find((c) => c.textContent.includes('Notes script'))"
                 "?.scrollIntoView({block: 'center'}); return null;");
  w.shot("key-used");

  // ---------------- 1. the recorded meeting deleted: a stray Enter afterwards records nothing
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->has("#meeting-list li button", 30s)) << w->text();
  ASSERT_TRUE(w->click("#meeting-list li button"));
  ASSERT_TRUE(w->has("#delete-button", 30s)) << w->text();
  ASSERT_TRUE(w->click("#delete-button"));
  ASSERT_TRUE(w->click(".dialog button.danger")) << w->text();
  ASSERT_TRUE(w->has("#meetings-empty", 30s)) << w->text();
  w.shot("after-delete");
  expect_enter_records_nothing(w, db, "after a delete");

  EXPECT_TRUE(test::end_corvane_with_home(home.home()));
}


TEST_F(UiFirstUse, OnASmallScreenEveryStepIsWithinReachAndEnterRecordsNothing) {
  constexpr int kSmallWidth = 800, kSmallHeight = 600;
  OwnDesktop desk(kSmallWidth, kSmallHeight);
  ASSERT_TRUE(desk.ok());
  const auto& [work, display, home, bus] = desk;
  test::HttpServer services{[&](const test::SeenRequest& r) { return test::stand_in_services(r); }};
  test::ScopedEnv hub("CORVANE_MODEL_HUB_URL", services.base());
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  const auto speech = test::spoken_phrase("Good morning everyone, let us review the quarterly numbers today.", 170);
  ASSERT_TRUE(speech) << "espeak-ng";
  auto no_sideways_scroll = [](const Window& w, const std::string& page) {
    EXPECT_EQ(w->script("return document.documentElement.scrollWidth <= innerWidth && document.body.scrollWidth <= innerWidth"), true)
        << page << " is wider than the window: " << w.read("return document.documentElement.scrollWidth + ' > ' + innerWidth");
  };
  {
    test::WebDriverSession session(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
    ASSERT_TRUE(session.ok()) << session.failure();
    Window w(session, display.name(), kSmallWidth, kSmallHeight, "small-screen-");
    ASSERT_TRUE(w->shows("Welcome to Corvane Pro", 60s)) << w->text();
    const pid_t program = test::find_corvane_with_home(home.home());
    ASSERT_GT(program, 0);
    w.screen_shot("onboarding-welcome");
    const auto frame = w.frame();
    ASSERT_TRUE(frame);
    EXPECT_LE(frame->x + frame->w, kSmallWidth) << "the window is wider than the screen: " << *frame;
    EXPECT_LE(frame->y + frame->h, kSmallHeight) << "the window is taller than the screen: " << *frame;

    // The onboarding, with the pointer alone (and the keys for the text).
    ASSERT_TRUE(w.pointer_click("#create-db")) << w.last_failure();
    ASSERT_TRUE(w->has("#choice-service", 30s)) << w->text();
    ASSERT_TRUE(w.pointer_click("#choice-service")) << w.last_failure();
    w.screen_shot("onboarding-service");
    ASSERT_TRUE(w.pointer_pick("#service-provider", "openai-compatible", program)) << w.last_failure();
    ASSERT_TRUE(w.pointer_click("#service-url")) << w.last_failure();
    ASSERT_TRUE(w->type("#service-url", services.base()));
    ASSERT_TRUE(w.pointer_click("#service-model")) << w.last_failure();
    ASSERT_TRUE(w->type("#service-model", "whisper-1"));
    ASSERT_TRUE(w.pointer_click("#service-test")) << w.last_failure();
    ASSERT_TRUE(w->has("#service-test-result", 30s)) << w->text();
    no_sideways_scroll(w, "the service step");
    w.screen_shot("onboarding-service-tested");
    ASSERT_TRUE(w.pointer_click("#transcription-next")) << w.last_failure();
    ASSERT_TRUE(w->has("#devices-next", 30s)) << w->text();
    w.screen_shot("onboarding-devices");
    ASSERT_TRUE(w.pointer_click("#devices-next")) << w.last_failure();
    ASSERT_TRUE(w->has("#offers-off", 30s)) << w->text();
    ASSERT_TRUE(w.pointer_click("#offers-off")) << w.last_failure();
    ASSERT_TRUE(w->has("#summary-skip", 30s)) << w->text();
    w.screen_shot("onboarding-summaries");
    ASSERT_TRUE(w.pointer_click("#summary-skip")) << w.last_failure();
    ASSERT_TRUE(w->has("#record-button", 30s)) << w->text();
    no_sideways_scroll(w, "the main page");
    w.screen_shot("main");

    // An imported recording, opened, then deleted: a stray Enter after it records nothing.
    ASSERT_TRUE(w.pointer_click("#import-button")) << w.last_failure();
    ASSERT_TRUE(answer_dialog("Import a recording", {"ctrl+l", "type:" + speech->string(), "Return"}));
    ASSERT_TRUE(w->has("#import-panel", 30s)) << w->text();
    w.screen_shot("import");
    ASSERT_TRUE(w.pointer_click("#import-start")) << w.last_failure();
    ASSERT_TRUE(w->has("#import-notice", 90s)) << w->text();
    ASSERT_TRUE(w->has("#meeting-list li button", 30s)) << w->text();
    ASSERT_TRUE(w.pointer_click("#meeting-list li button")) << w.last_failure();
    ASSERT_TRUE(w->has("#transcript", 30s)) << w->text();
    ASSERT_TRUE(w->has("#delete-button", 30s)) << w->text();
    no_sideways_scroll(w, "the meeting page");
    w.screen_shot("meeting");
    ASSERT_TRUE(w.pointer_click("#delete-button")) << w.last_failure();
    ASSERT_TRUE(w->has(".dialog button.danger", 10s)) << w->text();
    ASSERT_TRUE(w.pointer_click(".dialog button.danger")) << w.last_failure();
    ASSERT_TRUE(w->has("#meetings-empty", 30s)) << w->text();
    EXPECT_EQ(test::sqlite_query(db, "SELECT COUNT(*) FROM meetings"), "0;");
    w.screen_shot("after-delete");
    expect_enter_records_nothing(w, db, "after a delete");

    // Settings: every section's controls within reach too.
    ASSERT_TRUE(w.pointer_click("#settings-button")) << w.last_failure();
    ASSERT_TRUE(w->has("#transcription-save", 30s)) << w->text();
    no_sideways_scroll(w, "Settings");
    w.screen_shot("settings-transcription");
    ASSERT_TRUE(w.pointer_click("#nav-integrations")) << w.last_failure();
    ASSERT_TRUE(w->has("#api-enabled", 30s)) << w->text();
    no_sideways_scroll(w, "Settings > Integrations");
    w.screen_shot("settings-integrations");
    ASSERT_TRUE(test::end_corvane_with_home(home.home()));
  }

  // The next start: the library, and the focus where Enter does nothing.
  test::WebDriverSession session(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
  ASSERT_TRUE(session.ok()) << session.failure();
  Window w(session, display.name(), kSmallWidth, kSmallHeight, "small-screen-");
  ASSERT_TRUE(w->has("#record-button", 60s)) << w->text();
  w.screen_shot("restart");
  expect_enter_records_nothing(w, db, "at a start");
  EXPECT_TRUE(test::end_corvane_with_home(home.home()));
}

}  // namespace
