// The window's pages as a user meets them: CorvanePro on an X display of the
// test's own (big enough for 1920 x 1080), driven through WebKitWebDriver by
// clicking and typing; native dialogs answered from the keyboard (xdotool);
// the desktop's light or dark preference given by a stand-in settings portal
// on the test's session bus (and GTK's own prefer-dark setting at start).
//
// One program start walks the onboarding (a failed download said in one
// sentence, both transcription choices kept while switching, Test
// connection, the microphone's live level, Back, the call offers turned on,
// radios in the theme's colours, Ollama absent; Record has the focus as the
// recorder opens), records espeak-ng speech
// started with the hotkey (the pill fits its window), and on the meeting
// page: the Export menu with one save dialog at a time (a cancel is no
// failure, a save lands under the suggested name),
// a refused regeneration saying why, a top bar that never scrolls away, Edit
// with the focus in its field,
// the player and its keys, Identify speakers with its outcome and the
// missing models in the panel, a voice profile's name; then an import
// through the file dialog, the settings (a failed model download said under
// its own engine only, switches, detection watching since the onboarding's
// call offers, notification options, no raw back-end text) and the small
// windows. Every page is photographed at 1100 x 600 and 1920 x 1080, light
// and dark, into build/ui-screenshots/, and no button's label wraps there.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "settings_portal.hpp"
#include "stand_ins.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::answer_dialog;
using test::windows_named;

constexpr const char* kEnter = "\xee\x80\x87";  // WebDriver's Enter key
constexpr const char* kSpace = " ";
constexpr const char* kArrowLeft = "\xee\x80\x92";
constexpr const char* kArrowRight = "\xee\x80\x94";
constexpr std::pair<int, int> kSizes[] = {{1100, 600}, {1920, 1080}};

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The labels of the buttons shown in a row whose text runs over two lines.
constexpr const char* kWrappedButtons =
    "return [...document.querySelectorAll('.row > button')].filter((b) => b.offsetParent && b.textContent.trim()).filter((b) => {"
    "  const tops = []; const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);"
    "  for (let n = walk.nextNode(); n; n = walk.nextNode()) {"
    "    const r = document.createRange(); r.selectNodeContents(n);"
    "    for (const q of r.getClientRects()) if (q.width > 0) tops.push(q.top);"
    "  }"
    "  return tops.length > 1 && Math.max(...tops) - Math.min(...tops) > 8;"
    "}).map((b) => b.textContent.trim()).join('|')";

class Pages {
 public:
  Pages(test::WebDriverSession& d, test::SettingsPortal& portal) : d_(d), portal_(portal) {}

  bool dark_now() { return d_.script("return matchMedia('(prefers-color-scheme: dark)').matches") == true; }

  void theme(bool dark) {
    portal_.set(dark ? test::SettingsPortal::Dark : test::SettingsPortal::Light);
    EXPECT_TRUE(eventually([&] { return dark_now() == dark; }, 15s)) << "the page follows the desktop to " << (dark ? "dark" : "light");
  }

  void size(int w, int h) {
    d_.resize(w, h);
    EXPECT_TRUE(eventually([&] { return std::abs(d_.script("return innerWidth").get<int>() - w) <= 16; }, 15s)) << w;
  }

  // The page has painted what it shows: two frames, then a moment for the
  // software renderer, whose painting trails the page's frames.
  void settle() {
    d_.async_script("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    std::this_thread::sleep_for(350ms);
  }

  // The page as it stands, at both sizes, light and dark; then light at 1100 x 600 again.
  void shots(const std::string& name) {
    const auto dir = test::bin_dir().parent_path() / "ui-screenshots";
    fs::create_directories(dir);
    for (bool dark : {false, true}) {
      theme(dark);
      for (auto [w, h] : kSizes) {
        size(w, h);
        settle();
        const auto file = dir / (name + "-" + std::to_string(w) + "x" + std::to_string(h) + (dark ? "-dark" : "-light") + ".png");
        EXPECT_TRUE(d_.save_screenshot(file)) << file;
        EXPECT_EQ(str(d_.script(kWrappedButtons)), "") << file << ": buttons whose label wraps";
      }
    }
    theme(false);
    size(1100, 600);
  }

 private:
  test::WebDriverSession& d_;
  test::SettingsPortal& portal_;
};

class UiPages : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
    for (const char* tool : {"/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/espeak-ng", "/usr/bin/sqlite3"})
      CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);
  }
};

TEST_F(UiPages, EveryPageAtBothSizesLightAndDarkWithTheFlowsAUserMeets) {
  test::TempDir work;
  test::PrivateDisplay display(1920, 1080, work.path() / "xvfb.log");
  ASSERT_TRUE(display.ok());
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  test::SettingsPortal portal;
  ASSERT_TRUE(portal.ok());
  // GTK's own setting says dark; the portal has no preference yet.
  fs::create_directories(home.home() / ".config" / "gtk-3.0");
  std::ofstream(home.home() / ".config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";

  // Stand-ins on 127.0.0.1: the model hub (a download that is no model), an
  // OpenAI-compatible transcription service and chat server.
  std::atomic<bool> refuse_chat{false};  // the chat server refuses the key (a failed regeneration)
  test::HttpServer services{[&](const test::SeenRequest& r) {
    if (refuse_chat && r.target.find("/chat/completions") != std::string::npos)
      return test::Reply{401, R"({"error":{"message":"Incorrect API key provided: sk-st****"}})"};
    return test::stand_in_services(r);
  }};
  test::ScopedEnv hub("CORVANE_MODEL_HUB_URL", services.base());
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json")
      << json{{"enabled", false}, {"port", test::free_loopback_port()}, {"tls_port", test::free_loopback_port()}}.dump();
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  const auto spoken = test::spoken_phrase("Good morning everyone, let us review the quarterly numbers today.", 170);
  ASSERT_TRUE(spoken) << "espeak-ng";
  const auto speech = work.path() / "speech.wav";  // its own copy: the import and the pages name it
  fs::copy_file(*spoken, speech);
  auto speak = [&] {
    test::BackgroundProcess player({"paplay", "--device=corvane_mic_feed", speech.string()}, work.path() / "paplay.log");
    player.wait();
  };

  test::WebDriverSession d(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
  ASSERT_TRUE(d.ok()) << d.failure();
  Pages pages(d, portal);
  auto read = [&](const std::string& js) { return str(d.script(js)); };
  auto log_tail = [&] {
    auto text = read_file(home.app_data() / "logs" / "Corvane Pro.log").value_or("");
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };

  // ---------------- the desktop's colour scheme
  ASSERT_TRUE(d.shows("Welcome to Corvane Pro", 60s)) << d.text();
  EXPECT_TRUE(pages.dark_now()) << "GTK's prefer-dark setting reaches the page";
  EXPECT_EQ(read("return getComputedStyle(document.body).backgroundColor"), "rgb(22, 24, 28)");
  pages.theme(false);  // the portal says light
  EXPECT_EQ(read("return getComputedStyle(document.body).backgroundColor"), "rgb(246, 247, 249)");
  portal.set(test::SettingsPortal::NoPreference);
  EXPECT_TRUE(eventually([&] { return pages.dark_now(); }, 15s)) << "no preference: GTK's own setting again";

  // ---------------- onboarding
  EXPECT_EQ(d.script("return document.querySelector('.library')"), nullptr) << "no empty library column beside the onboarding";
  pages.shots("onboarding-library");
  ASSERT_TRUE(d.click("#create-db"));
  ASSERT_TRUE(d.shows("How should meetings be transcribed?")) << d.text();
  EXPECT_EQ(d.text().find("M4 Max"), std::string::npos) << "no hint about another platform's hardware";
  pages.shots("onboarding-transcription");

  // A model that downloads but is none: one sentence, the details a click away.
  ASSERT_TRUE(d.click("#local-model option[value='localWhisper/tiny-q5_1']"));
  ASSERT_TRUE(d.click("#transcription-next"));
  ASSERT_TRUE(d.has("#transcription-error .error-sentence", 30s)) << d.text();
  const std::string sentence = read("return document.querySelector('#transcription-error .error-sentence').textContent");
  EXPECT_NE(sentence.find("not a valid model"), std::string::npos) << sentence;
  EXPECT_EQ(sentence.find("bytes"), std::string::npos) << sentence;
  EXPECT_TRUE(d.has("#transcription-error details"));

  // The service: the old error goes, the choice of each side is kept, the connection is tested here.
  ASSERT_TRUE(d.click("#choice-service"));
  EXPECT_TRUE(eventually([&] { return !d.element("#transcription-error"); }, 10s)) << "the stale error is gone";
  ASSERT_TRUE(d.click("#service-provider option[value='openai-compatible']"));
  // Without its address the step asks for it in words.
  ASSERT_TRUE(d.click("#transcription-next"));
  ASSERT_TRUE(d.has("#transcription-error", 10s)) << d.text();
  EXPECT_EQ(read("return document.getElementById('transcription-error').textContent"), "Enter the service address.");
  ASSERT_TRUE(d.type("#service-url", services.base(), true));
  ASSERT_TRUE(d.type("#service-model", "whisper-1", true));
  ASSERT_TRUE(d.click("#service-test"));
  ASSERT_TRUE(d.has("#service-test-result", 30s)) << d.text();
  EXPECT_NE(read("return document.getElementById('service-test-result').textContent").find("Connected"), std::string::npos);
  ASSERT_TRUE(d.click("#choice-local"));
  EXPECT_EQ(read("return document.getElementById('local-model').value"), "localWhisper/tiny-q5_1");
  ASSERT_TRUE(d.click("#choice-service"));
  EXPECT_EQ(read("return document.getElementById('service-url').value"), services.base());
  ASSERT_TRUE(d.click("#transcription-next"));

  // Devices: the microphone's level moves with what it hears; Back and on again.
  ASSERT_TRUE(d.shows("Which devices should be recorded?")) << d.text();
  ASSERT_TRUE(d.click("#onboarding-mic option[value='Virtual_Microphone']"));
  ASSERT_TRUE(d.has("#mic-level"));
  std::thread talk(speak);
  EXPECT_TRUE(eventually([&] { return std::stoi(read("return document.getElementById('mic-level').getAttribute('aria-valuenow')")) > 5; }, 20s))
      << "the level meter follows the microphone";
  talk.join();
  pages.shots("onboarding-devices");
  ASSERT_TRUE(d.click("#onboarding-back"));
  ASSERT_TRUE(d.has("#service-url")) << d.text();
  EXPECT_EQ(read("return document.getElementById('service-url').value"), services.base()) << "the saved service comes back";
  ASSERT_TRUE(d.click("#transcription-next"));
  ASSERT_TRUE(d.click("#onboarding-mic option[value='Virtual_Microphone']"));
  ASSERT_TRUE(d.click("#devices-next"));

  // Call offers: one answer turns on meeting detection and the notifications it needs.
  ASSERT_TRUE(d.shows("Offer to record when a call starts")) << d.text();
  pages.shots("onboarding-offers");
  ASSERT_TRUE(d.click("#offers-on"));
  ASSERT_TRUE(d.shows("Who should write the summaries?")) << d.text();
  // Radios in the theme's colours: an unticked one is no white disc in dark mode.
  pages.theme(true);
  {
    const std::string unticked = "const r = document.querySelector('input[name=summary-provider]:not(:checked)');"
                                 "return getComputedStyle(r).backgroundColor + ' ' + getComputedStyle(r).appearance";
    EXPECT_TRUE(eventually([&] { return read(unticked) == "rgb(31, 34, 39) none"; }, 10s))  // once its short transition is over
        << "an unticked radio takes the panel's colour: " << read(unticked);
  }
  pages.theme(false);
  // Ollama is not running here: listing its models says so in one sentence.
  ASSERT_TRUE(d.click("input[name='summary-provider'][value='ollama']"));
  ASSERT_TRUE(d.click("#summary-model ~ button"));
  ASSERT_TRUE(d.shows("No Ollama server answers", 30s)) << d.text();
  EXPECT_EQ(d.text().find("Please check"), std::string::npos) << d.text();
  pages.shots("onboarding-summaries-ollama");
  ASSERT_TRUE(d.click("input[name='summary-provider'][value='custom-openai']"));
  ASSERT_TRUE(d.type("#summary-endpoint", services.base() + "/v1"));
  ASSERT_TRUE(d.type("#summary-model", "stand-in"));
  ASSERT_TRUE(d.click("#summary-test"));
  ASSERT_TRUE(d.has("#summary-test-result", 30s)) << d.text();
  pages.shots("onboarding-summaries");
  ASSERT_TRUE(d.click("#summary-next"));
  ASSERT_TRUE(d.has("#record-button", 30s)) << d.text();
  EXPECT_TRUE(eventually([&] { return read("return document.activeElement ? document.activeElement.id : ''") == "record-button"; }, 10s))
      << "Record has the focus as the recorder opens";
  pages.shots("main-idle");

  // ---------------- the shortcut, then a recording started with it (which shows the pill)
  ASSERT_TRUE(d.click("#settings-button"));
  ASSERT_TRUE(d.click("#nav-shortcut"));
  ASSERT_TRUE(d.click("#shortcut-enabled"));
  ASSERT_TRUE(d.shows("The keys are active.")) << d.text();
  ASSERT_TRUE(d.click("#back-button"));
  ASSERT_TRUE(d.has("#record-button", 30s));
  test::run_process({"xdotool", "key", "alt+m"});
  ASSERT_TRUE(d.has("#recording-view", 30s)) << d.text();
  speak();
  ASSERT_TRUE(eventually([&] { return read("return document.getElementById('live-transcript').innerText").find(test::kStandInSpoken) != std::string::npos; }, 45s))
      << d.text();
  pages.shots("main-recording");
  {
    std::vector<std::string> pill;
    ASSERT_TRUE(eventually([&] { return !(pill = windows_named("Recording")).empty(); }, 20s));
    const auto geometry = test::run_process({"xwininfo", "-id", pill.back()}).out;
    EXPECT_NE(geometry.find("Width: 212"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 80"), std::string::npos) << geometry;
    auto at = [&](const std::string& key) {
      const auto i = geometry.find(key);
      return i == std::string::npos ? std::string("0") : std::to_string(std::stoi(geometry.substr(i + key.size())));
    };
    // The pill's window as the screen shows it, light and dark, for people to look at.
    const auto dir = test::bin_dir().parent_path() / "ui-screenshots";
    for (bool dark : {false, true}) {
      pages.theme(dark);
      std::this_thread::sleep_for(900ms);
      test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "212x80", "-i",
                         display.name() + "+" + at("Absolute upper-left X:") + "," + at("Absolute upper-left Y:"), "-frames:v", "1",
                         (dir / (std::string("pill-window-") + (dark ? "dark" : "light") + ".png")).string()});
    }
    pages.theme(false);
  }
  ASSERT_TRUE(d.click("#stop-button"));
  // The pill the hotkey showed goes with the recording.
  EXPECT_TRUE(eventually([&] { return windows_named("Recording").empty(); }, 30s)) << "the pill is still on screen after the stop";

  // ---------------- the meeting page
  ASSERT_TRUE(eventually([&] { return d.url().find("meeting-details.html") != std::string::npos; }, 90s)) << d.text();
  ASSERT_TRUE(d.has("#transcript", 30s)) << d.text();
  ASSERT_TRUE(d.has("#player-controls", 30s)) << d.text();
  EXPECT_NE(read("return document.getElementById('delete-button').className").find("danger-outline"), std::string::npos)
      << "Delete is a secondary button";
  ASSERT_TRUE(d.click("#summary-generate"));
  ASSERT_TRUE(d.has("#summary-text", 60s)) << d.text();
  pages.shots("meeting");

  // The top bar stays where it is whatever scrolls into view, at both sizes:
  // the page itself never scrolls, only its panes.
  for (auto [w, h] : kSizes) {
    pages.size(w, h);
    d.script("document.querySelector('#summary-text').scrollIntoView(); document.getElementById('summary-edit').focus(); return null;");
    EXPECT_EQ(d.script("return document.scrollingElement.scrollTop === 0 && document.scrollingElement.scrollHeight <= innerHeight"
                       " && document.querySelector('.topbar').getBoundingClientRect().top === 0"),
              true)
        << w << "x" << h << ": the page scrolled by "
        << read("return document.scrollingElement.scrollTop + ' of ' + document.scrollingElement.scrollHeight");
  }
  pages.size(1100, 600);
  // Edit puts the focus in its text field: the summary's, and a line's.
  ASSERT_TRUE(d.click("#summary-edit"));
  EXPECT_EQ(read("return document.activeElement ? document.activeElement.id : ''"), "summary-editor");
  pages.shots("meeting-summary-edit");
  ASSERT_TRUE(d.click("#summary-editor ~ .row button:not(.primary)"));
  ASSERT_TRUE(d.click("#transcript button[aria-label='Edit this line']"));
  EXPECT_EQ(read("return document.activeElement ? document.activeElement.getAttribute('aria-label') : ''"), "Line text");
  ASSERT_TRUE(d.press("\xee\x80\x8c"));  // Escape
  EXPECT_TRUE(eventually([&] { return !d.element("#transcript textarea"); }, 10s));

  // The player's keys: Space plays and pauses, the arrows seek.
  EXPECT_TRUE(eventually([&] { return d.script("return document.getElementById('player').readyState >= 1") == true; }, 30s));
  ASSERT_TRUE(d.click(".meeting-head p.muted"));  // the focus leaves every control
  ASSERT_TRUE(d.press(kSpace));
  EXPECT_TRUE(eventually([&] { return d.script("return !document.getElementById('player').paused") == true; }, 10s)) << "Space plays";
  ASSERT_TRUE(d.press(kSpace));
  EXPECT_TRUE(eventually([&] { return d.script("return document.getElementById('player').paused") == true; }, 10s)) << "Space pauses";
  d.script("document.getElementById('player').currentTime = 1; return null;");
  ASSERT_TRUE(d.press(kArrowRight));
  EXPECT_TRUE(eventually([&] {
    return d.script("const p = document.getElementById('player'); return p.currentTime >= Math.min(5.9, p.duration - 0.01)") == true;
  }, 10s)) << "→ seeks forward";
  ASSERT_TRUE(d.press(kArrowLeft));
  EXPECT_TRUE(eventually([&] { return d.script("return document.getElementById('player').currentTime < 1.5") == true; }, 10s))
      << "← seeks back";
  ASSERT_TRUE(d.click("#player-forward"));
  // +15 s, or the end when the recording is shorter than that
  EXPECT_TRUE(eventually([&] {
    return d.script("const p = document.getElementById('player'); return p.currentTime >= Math.min(13, p.duration - 0.01)") == true;
  }, 10s))
      << read("return document.getElementById('player').currentTime + ' of ' + document.getElementById('player').duration");
  ASSERT_TRUE(d.click("#player-back"));
  // (the player lands on the nearest point it can seek to)
  EXPECT_TRUE(eventually([&] { return d.script("return document.getElementById('player').currentTime < 3") == true; }, 10s))
      << read("return document.getElementById('player').currentTime + ''");

  // The transcript's words: a click plays from the word's own time, and an
  // edited line shows its new words at once.
  {
    auto stored = [&](const std::string& sql) {
      auto v = test::sqlite_query(db, sql);
      return v.empty() ? v : v.substr(0, v.size() - 1);  // the row's ";"
    };
    const std::string line = read("return document.querySelector('#transcript .line').dataset.lineId");
    ASSERT_TRUE(!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        << line;
    const std::string in_line = "#transcript [data-line-id='" + line + "'] ";
    ASSERT_TRUE(d.has(in_line + ".word", 20s)) << read("return document.getElementById('transcript').outerHTML");
    // Where the stored transcript says the line's fifth word was spoken, well after the line's start.
    const auto words = json::parse(stored("SELECT words FROM transcripts WHERE id = '" + line + "'"), nullptr, false);
    ASSERT_TRUE(words.is_array() && words.size() >= 5) << words;
    const double spoken_at = words[4]["startSec"];
    const double line_at = std::stod(stored("SELECT audio_start_time FROM transcripts WHERE id = '" + line + "'"));
    ASSERT_GT(spoken_at - line_at, 0.5);
    d.script("const p = document.getElementById('player'); p.pause(); p.currentTime = 0;"
             "window.seekedTo = null; p.addEventListener('seeked', () => { if (window.seekedTo === null) window.seekedTo = p.currentTime; });"
             "return null;");
    EXPECT_TRUE(eventually([&] { return d.script("return document.getElementById('player').seeking") == false; }, 10s));
    d.script("window.seekedTo = null; return null;");
    ASSERT_TRUE(d.click(in_line + "span.text > .word:nth-child(5)"));
    EXPECT_TRUE(eventually([&] { return d.script("return window.seekedTo !== null") == true; }, 10s)) << "a word click moves the player";
    const json seeked = d.script("document.getElementById('player').pause(); return window.seekedTo");
    ASSERT_TRUE(seeked.is_number()) << seeked;
    EXPECT_NEAR(seeked.get<double>(), spoken_at, 0.3) << "the player is at the word's time";

    const std::string edited = "Let us revisit the quarterly numbers";
    ASSERT_TRUE(d.click(in_line + "button[aria-label='Edit this line']"));
    ASSERT_TRUE(d.type(in_line + "textarea", edited, true));
    ASSERT_TRUE(d.click(in_line + "button.primary"));
    const std::string shown_words = "return [...document.querySelectorAll(\"" + in_line + ".word\")].map((w) => w.textContent.trim()).join(' ')";
    EXPECT_TRUE(eventually([&] { return read(shown_words) == edited; }, 20s)) << read(shown_words);
    EXPECT_EQ(stored("SELECT transcript FROM transcripts WHERE id = '" + line + "'"), edited);
  }

  // Export: one menu, one dialog at a time; a cancel is no failure.
  ASSERT_TRUE(d.click("#export-button"));
  EXPECT_EQ(read("return [...document.querySelectorAll('[role=menuitem]')].map((b) => b.textContent).join('|')"),
            "Transcript as text (.txt)|Transcript as Markdown (.md)|Summary as Markdown (.md)");
  ASSERT_TRUE(d.click("#export-transcript-md"));
  ASSERT_TRUE(d.shows("Choose where to save…")) << d.text();
  ASSERT_TRUE(eventually([&] { return windows_named("Export").size() == 1; }, 20s));
  d.click("#export-button");  // disabled while its dialog is open
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(windows_named("Export").size(), 1u) << "a second click opens no second dialog";
  ASSERT_TRUE(answer_dialog("Export", {"Escape"}));
  ASSERT_TRUE(d.shows("nothing was saved")) << d.text();
  EXPECT_FALSE(d.element("#meeting-action-error")) << "a cancel is no error";

  ASSERT_TRUE(d.click("#export-button"));
  ASSERT_TRUE(d.click("#export-summary-md"));
  ASSERT_TRUE(answer_dialog("Export", {"Return"}));
  ASSERT_TRUE(d.shows("The summary was exported to ", 30s)) << d.text();
  {
    std::optional<fs::path> saved;
    for (auto& e : fs::recursive_directory_iterator(home.home(), fs::directory_options::skip_permission_denied))
      if (e.is_regular_file() && e.path().filename().string().ends_with(" - summary.md")) saved = e.path();
    ASSERT_TRUE(saved) << "the summary was written";
    // No documents folder on this desktop: the home folder, not the recording's.
    EXPECT_EQ(saved->parent_path(), home.home()) << *saved;
    EXPECT_EQ(read_file(*saved).value_or(""), test::kStandInSummary);
  }

  // A regeneration the server refuses: the summary stays, and the page says why.
  refuse_chat = true;
  ASSERT_TRUE(d.click("#summary-regenerate"));
  ASSERT_TRUE(d.has("#summary-regeneration-failed .error-sentence", 60s)) << d.text();
  EXPECT_EQ(read("return document.querySelector('#summary-regeneration-failed .error-sentence').textContent"),
            "The service refused the API key. Check the key in Settings.");
  EXPECT_TRUE(d.has("#summary-text")) << "the previous summary is kept";
  refuse_chat = false;

  // Without the models: one line says so (the files behind a disclosure), and
  // Identify waits for them, saying why.
  ASSERT_TRUE(d.has("#speakers #speaker-models", 20s)) << d.text();
  EXPECT_EQ(d.script("return document.getElementById('speakers-identify').disabled"), true);
  EXPECT_NE(read("return document.getElementById('speakers-identify-reason').textContent").find("model files"), std::string::npos);
  EXPECT_EQ(d.script("return document.querySelector('#speaker-models details').open"), false);
  EXPECT_NE(read("return document.getElementById('speaker-models-folder').textContent").find("models/diarization"), std::string::npos);
  // The microphone's speaker is named with the meeting; its lines carry the name.
  ASSERT_TRUE(d.has("#speakers [data-channel='mic'] button", 20s)) << read("return document.getElementById('speakers').outerHTML");
  EXPECT_NE(read("return document.querySelector(\"#speakers [data-channel='mic']\").textContent").find("Host"), std::string::npos);
  ASSERT_TRUE(d.click("#speakers [data-channel='mic'] button"));
  ASSERT_TRUE(d.type("#speakers [data-channel='mic'] input", "Priya (host)", true));
  ASSERT_TRUE(d.click("#speakers [data-channel='mic'] button.primary"));
  ASSERT_TRUE(eventually([&] { return read("return document.getElementById('transcript').innerText").find("Priya (host)") != std::string::npos; }, 20s))
      << read("return document.getElementById('speakers').outerHTML");
  EXPECT_FALSE(d.element("#speakers-error")) << read("return document.getElementById('speakers-error').textContent");
  pages.shots("meeting-speakers-missing");
  d.go(d.url());
  ASSERT_TRUE(eventually([&] { return read("return document.getElementById('transcript')?.innerText ?? ''").find("Priya (host)") != std::string::npos; }, 30s))
      << "the name is kept with the meeting";
  // The note names the files; once they are in that folder with a manifest
  // that matches them, "Check again" finds them without a restart.
  // (The reloaded page draws the note once its model check answers.)
  const std::string model_files = "segmentation-3.0-fp16.onnx wespeaker-resnet34-LM.onnx plda.npz xvec_transform.npz "
                                  "wespeaker-backbone.onnx wespeaker-fc.npz manifest.json";
  const auto shown_files = [&] {
    return read("return [...document.querySelectorAll('#speaker-models-files code')].map(c => c.textContent).join(' ')");
  };
  EXPECT_TRUE(eventually([&] { return shown_files() == model_files; }, 20s)) << shown_files();
  {
    const fs::path models = home.app_data() / "models" / "diarization";
    fs::create_directories(models);
    json files = json::array();
    for (const std::string name : {"segmentation-3.0-fp16.onnx", "wespeaker-resnet34-LM.onnx", "plda.npz",
                                   "xvec_transform.npz", "wespeaker-backbone.onnx", "wespeaker-fc.npz"}) {
      const std::string bytes = "stand-in for " + name;
      std::ofstream(models / name, std::ios::binary) << bytes;
      files.push_back({{"name", name}, {"size_bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    }
    std::ofstream(models / "manifest.json") << json{{"version", 1}, {"files", files}}.dump(2);
    ASSERT_TRUE(d.click("#speaker-models-check"));
    EXPECT_TRUE(eventually([&] { return !d.element("#speakers #speaker-models"); }, 20s))
        << "the note stays after the files were put in place";
    // The rest of the tour runs without models, as it began.
    fs::remove_all(models);
  }

  // A stored voice profile the meeting's speaker matched shows by its name.
  {
    const std::string url = d.url();
    std::string id = url.substr(url.find("id=") + 3);
    id = id.substr(0, id.find('&'));
    ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
    const std::string now = "2026-01-05T09:00:00+00:00";
    const std::string sql =
        "INSERT INTO speaker_profiles (display_name, created_at, updated_at) VALUES ('Ana Lima', '" + now + "', '" + now + "');"
        "INSERT INTO meeting_speakers (meeting_id, source_cluster_key, display_order, placeholder_label, bound_profile_id, created_at, updated_at) "
        "VALUES ('" + id + "', 'c0', 0, 'Speaker 1', last_insert_rowid(), '" + now + "', '" + now + "');"
        "UPDATE transcripts SET detected_meeting_speaker_id = (SELECT id FROM meeting_speakers WHERE meeting_id = '" + id + "') "
        "WHERE meeting_id = '" + id + "';";
    auto seeded = test::run_process({"sqlite3", "-cmd", ".timeout 10000", db.string(), sql});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.out;
    d.go(url);
    ASSERT_TRUE(d.has("#speakers .badge-profile", 30s)) << d.text();
    EXPECT_EQ(read("return document.querySelector('#speakers .badge-profile').textContent"), "Voice: Ana Lima");
    pages.shots("meeting-speakers");
  }

  // ---------------- the library: an import through the file dialog
  ASSERT_TRUE(d.click("#back-button"));
  ASSERT_TRUE(d.has("#meeting-list", 30s)) << d.text();
  ASSERT_TRUE(d.click("#import-button"));
  ASSERT_TRUE(answer_dialog("Import a recording", {"ctrl+l", "type:" + speech.string(), "Return"}));
  ASSERT_TRUE(d.has("#import-panel", 30s)) << d.text();
  EXPECT_EQ(d.text().find("0 MB"), std::string::npos) << "a small file's size is not 0 MB";
  ASSERT_TRUE(d.click("#import-provider option[value='openai-compatible']"));
  // The engine's name fits its select (measured in the select's own font).
  EXPECT_EQ(d.script("const s = document.getElementById('import-provider'); const c = document.createElement('canvas').getContext('2d');"
                     "c.font = getComputedStyle(s).font; return c.measureText(s.selectedOptions[0].text).width + 24 <= s.clientWidth"),
            true)
      << read("return document.getElementById('import-provider').clientWidth");
  pages.shots("library-import");
  ASSERT_TRUE(d.type("#import-model", "whisper-1", true));
  ASSERT_TRUE(d.click("#import-start"));
  ASSERT_TRUE(d.has("#import-notice", 90s)) << d.text();
  EXPECT_NE(read("return document.getElementById('import-notice').textContent").find("(1 line)"), std::string::npos);
  ASSERT_TRUE(d.type("#library-search", "quarterly"));
  ASSERT_TRUE(d.has("#search-results mark", 30s)) << d.text();
  pages.shots("library-search");

  // ---------------- settings
  ASSERT_TRUE(d.click("#settings-button"));
  ASSERT_TRUE(d.has("#custom-word", 30s)) << d.text();
  EXPECT_TRUE(d.has("#section-transcription #speaker-models")) << "Settings says what the speaker models need, too";
  pages.shots("settings-transcription");
  // A failed download is said under its own engine's models only.
  ASSERT_TRUE(d.click("#transcription-provider option[value='localWhisper']"));
  ASSERT_TRUE(d.click("[data-model='tiny-q5_1'] button")) << d.text();
  ASSERT_TRUE(d.shows("Try the download again", 60s)) << d.text();
  ASSERT_TRUE(d.click("#transcription-provider option[value='parakeet']"));
  ASSERT_TRUE(d.shows("parakeet-tdt-0.6b-v3-int8", 30s)) << d.text();
  EXPECT_EQ(d.text().find("Try the download again"), std::string::npos) << "Whisper's failure under Parakeet's models";
  ASSERT_TRUE(d.click("#transcription-provider option[value='openai-compatible']"));
  ASSERT_TRUE(d.click("#nav-summaries"));
  ASSERT_TRUE(d.has("#settings-summary-provider"));
  EXPECT_EQ(d.text().find("Ollama server"), std::string::npos) << "nothing about Ollama while another provider writes";
  pages.shots("settings-summaries");
  // A built-in model whose download is no model: one sentence, no validation jargon.
  ASSERT_TRUE(d.click("[data-model='qwen3.5:2b'] button"));
  ASSERT_TRUE(d.shows("Try the download again", 60s)) << d.text();
  EXPECT_EQ(d.text().find("File validation failed"), std::string::npos) << d.text();
  ASSERT_TRUE(d.click("#nav-recording"));
  ASSERT_TRUE(d.has("#settings-mic"));
  pages.shots("settings-recording");

  ASSERT_TRUE(d.click("#nav-notifications"));
  ASSERT_TRUE(d.has("#detection-state", 30s)) << d.text();
  EXPECT_EQ(read("return document.getElementById('detection-state').textContent"), "Watching for meetings.")
      << "the onboarding's answer turned the watching on";
  EXPECT_EQ(d.script("return document.getElementById('notifications-on').checked"), true) << "and the notifications it needs";
  EXPECT_EQ(d.script("return document.querySelectorAll('#section-notifications input[type=checkbox]:not([role=switch])').length"), 0)
      << "on/off settings are switches";
  EXPECT_EQ(d.text().find("Start countdown"), std::string::npos);
  pages.shots("settings-notifications");
  // Without notifications the page says the offers wait for them; allowed again, it watches.
  ASSERT_TRUE(d.click("#notifications-on"));
  EXPECT_TRUE(eventually([&] { return d.script("return [...document.querySelectorAll('#notification-options input')].every((i) => i.disabled)") == true; }))
      << "the options wait while notifications are off";
  EXPECT_TRUE(eventually([&] { return read("return document.getElementById('detection-state').textContent").find("until notifications are allowed") != std::string::npos; }))
      << read("return document.getElementById('detection-state').textContent");
  pages.shots("settings-notifications-off");
  ASSERT_TRUE(d.click("#notifications-on"));
  EXPECT_TRUE(eventually([&] { return read("return document.getElementById('detection-state').textContent") == "Watching for meetings."; }))
      << read("return document.getElementById('detection-state').textContent");

  // A key made here is on at once; its row says so and until when.
  ASSERT_TRUE(d.click("#nav-integrations"));
  ASSERT_TRUE(d.has("#new-key-name", 30s)) << d.text();
  ASSERT_TRUE(d.type("#new-key-name", "Notes script"));
  ASSERT_TRUE(d.click("#new-key-create"));
  ASSERT_TRUE(d.has("#new-key-secret", 30s)) << d.text();
  ASSERT_TRUE(eventually([&] { return d.text().find("Notes script") != std::string::npos && d.text().find("Expires") != std::string::npos; }, 20s))
      << d.text();
  EXPECT_EQ(d.text().find("Switched off"), std::string::npos) << d.text();
  EXPECT_EQ(d.text().find("Off: switched off"), std::string::npos) << d.text();
  for (const char* section : {"shortcut", "integrations", "privacy", "about"}) {
    ASSERT_TRUE(d.click(std::string("#nav-") + section));
    ASSERT_TRUE(d.has(std::string("#section-") + section));
    ASSERT_TRUE(eventually([&] { return d.text().find("Loading…") == std::string::npos; }, 20s)) << section;
    EXPECT_EQ(d.text().find("no such table"), std::string::npos) << section << ": no raw database error on the page";
    pages.shots(std::string("settings-") + section);
  }

  // ---------------- the small windows' pages and the error page, shown in this window
  d.go("corvane://app/notification.html?notifType=meeting_detected&apps=Zoom%7CSlack&id=e2e");
  ASSERT_TRUE(d.shows("Meeting Detected")) << d.text();
  EXPECT_EQ(read("return getComputedStyle(document.getElementById('offer')).animationDuration.split(',')[0].trim()"), "0.3s")
      << "the offer slides down over 0.3 s";
  EXPECT_EQ(read("return getComputedStyle(document.getElementById('offer')).transitionDuration"), "0.2s")
      << "and fades out over 0.2 s";
  pages.shots("notification");
  // With a countdown its ring joins the head, where the page puts it; a
  // Start that is not ready yet is disabled.
  d.script("const ring = document.createElementNS('http://www.w3.org/2000/svg', 'svg');"
           "ring.setAttribute('class', 'countdown-ring'); document.querySelector('.offer-head').appendChild(ring);"
           "document.getElementById('offer-start').disabled = true; return null;");
  EXPECT_EQ(d.script("const a = document.querySelector('.countdown-ring').getBoundingClientRect();"
                     "const b = document.querySelector('.offer-close').getBoundingClientRect();"
                     "return a.width > 0 && (a.right <= b.left || b.bottom <= a.top || a.bottom <= b.top || b.right <= a.left)"),
            true)
      << "the countdown ring stays clear of the Dismiss button";
  EXPECT_EQ(read("return getComputedStyle(document.getElementById('offer-start')).opacity"), "0.45")
      << "a Start that is not ready yet is drawn at 45 %";
  d.go("corvane://app/floating-button.html");
  ASSERT_TRUE(d.has("#pill"));
  EXPECT_EQ(d.script("const p = document.getElementById('pill'); const r = p.getBoundingClientRect();"
                     "return r.right <= 212 && r.bottom <= 80 && p.scrollWidth <= p.clientWidth && p.scrollHeight <= p.clientHeight"
                     " && [...p.querySelectorAll('button')].every((b) => { const q = b.getBoundingClientRect(); return q.right <= r.right && q.bottom <= r.bottom; })"),
            true)
      << "the pill's content fits its 212 x 80 window";
  pages.shots("floating-button");
  d.go("corvane://app/error.html?page=%2Fsettings.html&reason=load");
  ASSERT_TRUE(d.shows("Something went wrong")) << d.text();
  pages.shots("error");
  d.go("corvane://app/sample-standard-meeting.html");
  ASSERT_TRUE(d.has("#sample-text h3")) << d.text();
  pages.shots("sample-notes");

  EXPECT_TRUE(test::end_corvane_with_home(home.home()));
}

}  // namespace
