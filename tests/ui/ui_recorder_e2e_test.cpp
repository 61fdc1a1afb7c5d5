// The recorder and the library as a user works them, end to end: CorvanePro
// under the test services, driven through WebKitWebDriver by clicking,
// typing and pressing keys (the page's own client calls the commands), with
// espeak-ng speech on the virtual microphone and an OpenAI-compatible
// transcription stand-in on 127.0.0.1. One program start covers: the live
// view after going to Settings and to the running meeting's page and back
// (the lines so far, the meters moving again, a strip with the recording's
// time on both), Record with the focus when the recorder opens, the pill
// once the main window is not in front, a rename reaching the library, the
// timer standing still while paused (the library says "Paused"),
// Ctrl+Shift+R to stop, one
// duration in the list and on the page, a retranscription refreshing the
// open page, search by title and by the start of a word, failed jobs as
// compact rows dismissed together, and a service that fails during a
// recording: the stretch said live, kept as the meeting's gap, transcribed
// from its notice. Screenshots at 1100 x 600 and
// 1920 x 1080, light and dark (the desktop's setting, from a stand-in
// settings portal on the test's session bus), go to build/ui-screenshots/.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "settings_portal.hpp"
#include "support/webdriver.hpp"
#include "onboarding.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::windows_named;

constexpr const char* kLiveText = "The engineers reviewed the quarterly numbers";
constexpr const char* kRetranscribed = "Everything was transcribed again";
// WebDriver's key codes.
const std::string kEnter = "\xee\x80\x87";
const std::string kBackspace = "\xee\x80\x83";
const std::string kShift = "\xee\x80\x88";
const std::string kControl = "\xee\x80\x89";

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }


// What the page shows beyond its text, a chord of keys, and screenshots at
// both sizes, light and dark, over the session's clicking and typing.
// Scripts only read.
class Window {
 public:
  Window(test::WebDriverSession& s, test::SettingsPortal& portal) : s_(s), portal_(portal) {}
  test::WebDriverSession* operator->() const { return &s_; }

  // The text of the first element `css` finds ("" when there is none).
  std::string text_of(const std::string& css) const { return read("return e.innerText", css); }
  std::string value_of(const std::string& css) const { return read("return String(e.value)", css); }
  // The reading of the meter named `label` (-1: no such meter).
  double level(const std::string& label) const {
    auto v = s_.script("const e = document.querySelector(`[aria-label=\"${arguments[0]}\"]`);"
                       "return e ? Number(e.getAttribute('aria-valuenow')) : -1",
                       json::array({label}));
    return v.is_number() ? v.get<double>() : -1;
  }
  // Holds the modifier keys (WebDriver codes) while pressing `key`.
  bool chord(const std::vector<std::string>& modifiers, const std::string& key) const {
    json keys = json::array(), up = json::array();
    for (const auto& m : modifiers) keys.push_back({{"type", "keyDown"}, {"value", m}});
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) keys.push_back({{"type", "keyUp"}, {"value", *it}});
    json r = s_.request("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
    s_.request("DELETE", "/actions");
    return r.contains("value") && r["value"].is_null();
  }
  // The desktop switches to dark or light, and the page follows.
  void theme(bool dark) const {
    portal_.set(dark ? test::SettingsPortal::Dark : test::SettingsPortal::Light);
    json last;
    EXPECT_TRUE(eventually([&] { return (last = s_.script("return matchMedia('(prefers-color-scheme: dark)').matches")) == dark; }, 15s))
        << "the page follows the desktop to " << (dark ? "dark" : "light") << "; the page answered " << last.dump();
  }
  void screenshots(const std::string& name) const {
    const auto dir = test::bin_dir().parent_path() / "ui-screenshots";
    fs::create_directories(dir);
    for (bool dark : {false, true}) {
      theme(dark);
      for (auto [w, h] : {std::pair{1100, 600}, std::pair{1920, 1080}}) {
        s_.resize(w, h);
        std::this_thread::sleep_for(1200ms);  // painting trails the page's state under a software renderer
        s_.save_screenshot(dir / (name + "-" + std::to_string(w) + "x" + std::to_string(h) + (dark ? "-dark" : "-light") + ".png"));
      }
    }
    theme(false);
    s_.resize(1100, 600);
  }

 private:
  std::string read(const std::string& body, const std::string& css) const {
    auto v = s_.script("const e = document.querySelector(arguments[0]); if (!e) return '';" + body, json::array({css}));
    return v.is_string() ? v.get<std::string>() : "";
  }
  test::WebDriverSession& s_;
  test::SettingsPortal& portal_;
};

// espeak-ng speech played into the virtual microphone, while `during` runs.
void speak(const fs::path& work, const std::string& words, const std::function<void()>& during = {}) {
  const auto wav = test::spoken_phrase(words, 170);  // made once per run; a failure fails the test
  if (!wav) {
    ADD_FAILURE() << "no speech for \"" << words << "\"";
    return;
  }
  test::BackgroundProcess player({"paplay", "--device=corvane_mic_feed", wav->string()}, work / "paplay.log");
  if (during) during();
  player.wait();
}

using UiRecorder = test::SpeakingWindowTest;

TEST_F(UiRecorder, LiveViewRenameSearchRetranscriptionAndJobs) {
  test::IsolatedHome home;
  test::TempDir work;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  test::SettingsPortal portal;
  ASSERT_TRUE(portal.ok());
  // The transcription service: live speech, then a retranscription's
  // words, then refusals (failed jobs); later down for a while (503).
  enum Mode { Live, Again, Refuse, Down };
  std::atomic<int> mode{Live};
  test::HttpServer service{[&](const test::SeenRequest& r) {
    test::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (r.method == "GET") {
      reply.body = R"({"data":[{"id":"whisper-1"}]})";
    } else if (mode == Refuse) {
      reply.status = 401;
      reply.body = R"({"error":{"message":"Invalid API key"}})";
    } else if (mode == Down) {
      reply.status = 503;
      reply.body = R"({"error":{"message":"The service is overloaded"}})";
    } else {
      const std::string words = mode == Again ? kRetranscribed : kLiveText;
      reply.body = json{{"text", words},
                        {"segments", json::array({{{"text", words}, {"start", 0}, {"end", 1.5}, {"avg_logprob", -0.1}}})},
                        {"words", json::array()}}
                       .dump();
    }
    return reply;
  }};

  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json")
      << json{{"enabled", false}, {"port", test::free_loopback_port()}, {"tls_port", test::free_loopback_port()}}.dump();
  test::WebDriverSession session(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
  ASSERT_TRUE(session.ok()) << session.failure();
  Window w(session, portal);
  auto log_lines = [&](const std::string& needle) {
    std::string out, line;
    std::istringstream in(read_file(home.app_data() / "logs" / "Corvane Pro.log").value_or(""));
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) out += line + "\n";
    return out;
  };
  auto log_tail = [&] {
    auto text = read_file(home.app_data() / "logs" / "Corvane Pro.log").value_or("");
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };
  // Whatever step fails, what the program and the driver logged comes with it.
  struct LogsOnFailure {
    std::function<std::string()> logs;
    ~LogsOnFailure() {
      if (::testing::Test::HasFailure()) std::cerr << logs() << "\n";
    }
  } logs_on_failure{[&] {
    auto driver = read_file(work.path() / "webdriver.log").value_or("");
    return "program log:\n" + log_tail() + "\ndriver log:\n" + driver.substr(driver.size() > 4000 ? driver.size() - 4000 : 0);
  }};
  w->resize(1100, 600);

  // A library, the stand-in as the transcription service, the virtual microphone.
  ASSERT_NO_FATAL_FAILURE(test::onboard_with_stand_in_service(session, service.base()));
  EXPECT_TRUE(eventually([&] { return session.script("return document.activeElement && document.activeElement.id") == "record-button"; }, 10s))
      << "Record has the focus as the recorder opens";

  // Record: one name in the recorder and the library, both tracks metered.
  ASSERT_TRUE(w->click("#record-button"));
  ASSERT_TRUE(w->has("#recording-view")) << w->text();
  EXPECT_TRUE(eventually([&] { return w.text_of("#status") == "Recording"; }, 10s)) << w.text_of("#status");
  ASSERT_TRUE(eventually([&] { return !w.value_of("#recording-title").empty(); }, 10s));
  const std::string first_name = w.value_of("#recording-title");
  EXPECT_EQ(first_name, "Meeting 1") << "a new library numbers its first meeting";
  EXPECT_TRUE(eventually([&] { return w.text_of("#meeting-list li").find(first_name) != std::string::npos; }))
      << w.text_of("#meeting-list");
  EXPECT_GE(w.level("System audio level"), 0) << "a meter for the system audio too";

  // Another program takes the focus: the pill keeps the recording in sight.
  {
    const auto main_window = windows_named("Corvane Pro");
    ASSERT_EQ(main_window.size(), 1u);
    test::BackgroundProcess other({"xmessage", "-title", "Another program", "-geometry", "+1150+720", "Another program"},
                                  work.path() / "xmessage.log");
    std::vector<std::string> others;
    ASSERT_TRUE(eventually([&] { return !(others = windows_named("Another program")).empty(); }, 20s));
    test::run_process({"xdotool", "windowfocus", "--sync", others.front()});
    EXPECT_TRUE(eventually([&] { return !windows_named("Recording").empty(); }, 20s))
        << "no pill while the main window is not in front\n" << log_lines("pill");
    test::run_process({"xdotool", "windowfocus", "--sync", main_window.front()});
  }
  double loudest = 0;
  speak(work.path(), "Good morning everyone, the engineers reviewed the quarterly numbers today.", [&] {
    eventually([&] { return (loudest = std::max(loudest, w.level("Microphone level"))) > 0.02; }, 8s);
  });
  EXPECT_GT(loudest, 0.02) << "the microphone's meter moves with the speech";
  ASSERT_TRUE(eventually([&] { return w.text_of("#live-transcript").find(kLiveText) != std::string::npos; }, 60s))
      << w->text() << "\nrequests: " << service.requests().size();
  w.screenshots("recorder-recording");

  // A rename while recording reaches the library, without a reload.
  ASSERT_TRUE(w->click("#recording-title"));
  ASSERT_TRUE(w.chord({kControl}, "a"));
  ASSERT_TRUE(w.chord({}, kBackspace));
  ASSERT_TRUE(w->type("#recording-title", "Engineering sync" + kEnter));
  EXPECT_TRUE(eventually([&] { return w.text_of("#meeting-list li").find("Engineering sync") != std::string::npos; }))
      << w.text_of("#meeting-list");

  // Settings and back: the recording shows on top of Settings; back, the
  // lines spoken so far are there, the meter moves again.
  const std::regex strip(R"(^●\s+Recording \d+:\d\d)");
  ASSERT_TRUE(w->click("#settings-button"));
  ASSERT_TRUE(w->has("#nav-integrations")) << w->text();
  EXPECT_TRUE(eventually([&] { return std::regex_search(w.text_of("#recording-strip"), strip); }, 10s))
      << w.text_of("#recording-strip");
  w.screenshots("settings-while-recording");
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->has("#recording-view")) << w->text();
  EXPECT_TRUE(eventually([&] { return w.text_of("#live-transcript").find(kLiveText) != std::string::npos; }, 10s))
      << w.text_of("#live-transcript");
  EXPECT_EQ(w.value_of("#recording-title"), "Engineering sync");
  loudest = 0;
  speak(work.path(), "Here is some more speech for the meter.", [&] {
    eventually([&] { return (loudest = std::max(loudest, w.level("Microphone level"))) > 0.02; }, 8s);
  });
  EXPECT_GT(loudest, 0.02) << "the meter moves again after coming back";

  // The running meeting's page shows its live lines and the way back.
  ASSERT_TRUE(w->click("#meeting-list li button"));
  ASSERT_TRUE(w->has("#live-banner")) << w->text();
  EXPECT_EQ(session.script("const r = document.querySelector('#live-banner #live-transcript').getBoundingClientRect();"
                           "return r.left >= 12 && r.right <= innerWidth - 12"),
            true)
      << "the live view keeps the page's margins";
  EXPECT_TRUE(w->shows(kLiveText)) << w->text();
  EXPECT_EQ(w->text().find("No audio file"), std::string::npos) << w->text();
  EXPECT_FALSE(w->element("#summary-generate").has_value()) << "no summary of a meeting still being recorded";
  EXPECT_TRUE(eventually([&] { return std::regex_search(w.text_of("#recording-strip"), strip); }, 10s))
      << w.text_of("#recording-strip");
  w.screenshots("meeting-while-recording");
  ASSERT_TRUE(w->click("#back-to-live"));
  ASSERT_TRUE(w->has("#recording-view")) << w->text();

  // Paused, the timer stands still, and the hidden status says so.
  ASSERT_TRUE(w->click("#pause-button"));
  ASSERT_TRUE(eventually([&] { return w.text_of("#status") == "Recording paused"; }, 10s)) << w.text_of("#status");
  EXPECT_TRUE(eventually([&] { return w.text_of("#meeting-list li .badge") == "Paused"; }, 10s))
      << "the library says the recording is paused: " << w.text_of("#meeting-list li");
  std::this_thread::sleep_for(300ms);
  const std::string held = w.text_of("#record-timer");
  std::this_thread::sleep_for(1600ms);  // a running timer shows the next second within this
  EXPECT_EQ(w.text_of("#record-timer"), held);
  ASSERT_TRUE(w->click("#pause-button"));

  // Ctrl+Shift+R stops; the meeting opens, as long on its page as in the list.
  ASSERT_TRUE(w.chord({kControl, kShift}, "R"));
  ASSERT_TRUE(eventually([&] { return w->url().find("meeting-details.html") != std::string::npos; }, 90s)) << w->text();
  EXPECT_TRUE(eventually([&] { return windows_named("Recording").empty(); }, 30s)) << "the pill goes with the recording";
  ASSERT_TRUE(w->has("#transcript")) << w->text();
  const std::regex seconds(R"(· (\d+ min \d+ s|\d+ s|\d+ min))");
  std::smatch found;
  std::string head;
  ASSERT_TRUE(eventually([&] {
    head = w.text_of(".meeting-head");
    return std::regex_search(head, found, seconds);
  }, 10s)) << head;
  const std::string duration = found[1];
  // The player plays a file of that length.
  ASSERT_TRUE(w->has("#player")) << w->text() << "\n" << log_lines("Audio streaming server");
  json played;
  ASSERT_TRUE(eventually([&] {
    played = session.script("const p = document.getElementById('player'); return p && p.readyState >= 1 ? p.duration : null");
    return played.is_number();
  }, 30s)) << w->text();
  if (duration.ends_with(" s")) {
    EXPECT_NEAR(played.get<double>(), std::stod(duration), 1.0) << "the page says " << duration;
  }

  // A retranscription replaces the lines on the open page.
  mode = Again;
  ASSERT_TRUE(w->click("#retranscribe-button"));
  ASSERT_TRUE(w->has("#retranscribe-provider")) << w->text();
  // The engine's select is as wide as its names need: a copy free to take its
  // own width beside it is no wider.
  EXPECT_EQ(session.script("const s = document.getElementById('retranscribe-provider'); const c = s.cloneNode(true);"
                           "c.removeAttribute('id'); c.style.maxWidth = 'none'; s.after(c); const natural = c.offsetWidth; c.remove();"
                           "return s.offsetWidth >= natural"),
            true)
      << w.value_of("#retranscribe-provider");
  ASSERT_TRUE(w->click("#retranscribe-start")) << w->text();
  EXPECT_TRUE(eventually([&] { return w.text_of("#transcript").find(kRetranscribed) != std::string::npos; }, 90s))
      << w->text();
  EXPECT_EQ(w.text_of("#transcript").find(kLiveText), std::string::npos) << w.text_of("#transcript");

  // Two failed retranscriptions: their failure on the page, compact rows in the library.
  mode = Refuse;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w->click("#retranscribe-button"));
    ASSERT_TRUE(w->click("#retranscribe-start")) << w->text();
    ASSERT_TRUE(w->has("#meeting-job-failures [data-job-id]:nth-child(" + std::to_string(i + 1) + ")", 90s))
        << w->text() << "\n" << log_tail();
  }
  // The service's refusal in one sentence, its own words a click away.
  EXPECT_NE(w.text_of("#meeting-job-failures .error-sentence").find("The service refused the API key."), std::string::npos)
      << w.text_of("#meeting-job-failures");
  EXPECT_NE(str(session.script("return document.querySelector('#meeting-job-failures .error-details pre').textContent")).find("Authentication failed"),
            std::string::npos);
  w.screenshots("meeting-failed-jobs");
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->has("#meeting-list")) << w->text();
  EXPECT_NE(w.text_of("#meeting-list li").find(duration), std::string::npos)
      << "the list gives the page's duration " << duration << ": " << w.text_of("#meeting-list li");
  ASSERT_TRUE(w->has("[aria-label='Failed jobs'] .job-failed")) << w->text();
  EXPECT_NE(w.text_of("[aria-label='Failed jobs']").find("Engineering sync"), std::string::npos)
      << w.text_of("[aria-label='Failed jobs']");
  EXPECT_NE(w.text_of("[aria-label='Failed jobs'] .job-failed .error-text").find("refused the API key"), std::string::npos)
      << w.text_of("[aria-label='Failed jobs']");
  w.screenshots("library-jobs");
  // With the service back, one of them retried from the library: it runs
  // again as a new job, and the failure it replaces leaves the list.
  mode = Again;
  ASSERT_TRUE(w->click("[aria-label='Failed jobs'] .job-failed .job-retry")) << w->text();
  EXPECT_TRUE(eventually([&] {
    return session.script("return document.querySelectorAll(\"[aria-label='Failed jobs'] .job-failed\").length === 1 &&"
                          " document.querySelectorAll('.jobs .job').length === 0") == json(true);
  }, 90s)) << w->text() << "\n" << log_tail();
  ASSERT_TRUE(w->click("[aria-label='Failed jobs'] .job-failed .icon-button"));
  EXPECT_TRUE(eventually([&] { return !w->element("[aria-label='Failed jobs']"); }, 15s)) << w->text();

  // Search by the title, then by the start of a word in the transcript: the
  // hits sit under their meeting.
  ASSERT_TRUE(w->type("#library-search", "engineering s"));
  ASSERT_TRUE(w->has("#search-results .hit-group .hit-meeting mark")) << w->text();
  EXPECT_NE(w.text_of("#search-results .hit-group .hit-meeting").find("Engineering sync"), std::string::npos);
  w.screenshots("library-search-title");
  ASSERT_TRUE(w->type("#library-search", "transcrib", true));
  ASSERT_TRUE(w->has("#search-results .hit-group li[data-kind='text'] mark")) << w->text();
  EXPECT_EQ(w.text_of("#search-results .hit-group li[data-kind='text'] mark"), "transcrib");
  EXPECT_NE(w.text_of("#search-results .hit-group .hit-meeting").find("Engineering sync"), std::string::npos)
      << "the line's meeting heads it";
  w.screenshots("library-search-lines");
  ASSERT_TRUE(w->type("#library-search", "zzzz", true));
  EXPECT_TRUE(w->has("#search-empty")) << w->text();

  // The service fails during a recording, then recovers: the live view says
  // which stretch is not transcribed (also after going to Settings and
  // back), the lines come back, and the saved meeting shows the gap and
  // transcribes it from there.
  mode = Down;
  ASSERT_TRUE(w->click("#record-button"));
  ASSERT_TRUE(w->has("#recording-view")) << w->text();
  speak(work.path(), "This part is said while the transcription service is down.");
  ASSERT_TRUE(eventually([&] { return w.text_of("#live-transcript").find("Not transcribed from") != std::string::npos; }, 60s))
      << w.text_of("#live-transcript") << "\nrequests: " << service.requests().size();
  EXPECT_NE(w.text_of("#live-transcript").find("The audio is kept"), std::string::npos) << w.text_of("#live-transcript");
  EXPECT_NE(w.text_of("#live-transcript").find("HTTP 503"), std::string::npos) << w.text_of("#live-transcript");
  mode = Live;
  speak(work.path(), "And this part is said once the service has come back.");
  ASSERT_TRUE(eventually([&] { return w.text_of("#live-transcript").find(kLiveText) != std::string::npos; }, 60s))
      << w.text_of("#live-transcript");
  ASSERT_TRUE(w->click("#settings-button"));
  ASSERT_TRUE(w->has("#nav-integrations")) << w->text();
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->has("#recording-view")) << w->text();
  EXPECT_TRUE(eventually([&] { return w.text_of("#live-transcript").find("Not transcribed from") != std::string::npos; }, 10s))
      << "a page opened mid-recording says it too: " << w.text_of("#live-transcript");
  ASSERT_TRUE(w.chord({kControl, kShift}, "R"));
  ASSERT_TRUE(eventually([&] { return w->url().find("meeting-details.html") != std::string::npos; }, 90s)) << w->text();
  ASSERT_TRUE(w->has("#transcript .gap-notice", 30s)) << w->text() << "\n" << log_lines("[TX_GAP]");
  EXPECT_NE(w.text_of("#transcript .gap-notice").find("the transcription failed while recording"), std::string::npos)
      << w.text_of("#transcript .gap-notice");
  w.screenshots("meeting-transcript-gap");
  mode = Again;
  ASSERT_TRUE(w->click("#transcript .gap-notice .transcribe-gap"));
  ASSERT_TRUE(w->has("#retranscribe-panel")) << w->text();
  ASSERT_TRUE(w->click("#retranscribe-start")) << w->text();
  EXPECT_TRUE(eventually([&] { return w.text_of("#transcript").find(kRetranscribed) != std::string::npos; }, 90s))
      << w->text();
  EXPECT_TRUE(eventually([&] { return !w->element("#transcript .gap-notice"); }, 15s)) << "the gap is filled: " << w->text();

  const pid_t pid = test::find_corvane_with_home(home.home());
  if (pid > 0) kill(pid, SIGTERM);
  eventually([&] { return pid <= 0 || kill(pid, 0) != 0; }, 30s);
}

}  // namespace
