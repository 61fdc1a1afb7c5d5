// The front end end to end: CorvanePro under the test services, driven
// through WebKitWebDriver by clicking and typing only (the page's own
// client calls the commands). One program start covers first launch, the
// onboarding, a recording of espeak-ng speech on the virtual microphone with
// the live transcript, the meeting page (transcript, audio, a summary from a
// stand-in provider on 127.0.0.1, the speakers renamed from the keyboard as
// the name field opens, and merged), rename,
// search and delete, settings (the automation API switched on and seen
// running); a relaunch checks that a settings change persisted. Screenshots
// of each page at 1100 x 600 go to build/ui-screenshots/.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/http_server.hpp"
#include "stand_ins.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;


// The session on CorvanePro with what this test adds: a screenshot once
// painting settles, and asynchronous scripts that end by calling `done`.
class Driver : public test::WebDriverSession {
 public:
  Driver(const fs::path& work, const fs::path& app) : WebDriverSession(work, app, {"--automation"}) {}
  std::string error() const { return failure(); }
  json read(const std::string& js) const { return script(js); }
  json run_async(const std::string& body, const std::string& arg) const {
    return async_script("const done = arguments[arguments.length - 1];" + body, json::array({arg}));
  }
  void size(int w, int h) const { resize(w, h); }
  void screenshot(const std::string& name) const {
    std::this_thread::sleep_for(1200ms);  // painting trails the page's state under a software renderer
    const auto dir = test::bin_dir().parent_path() / "ui-screenshots";
    fs::create_directories(dir);
    save_screenshot(dir / (name + ".png"));
  }
};

using UiEndToEnd = test::SpeakingWindowTest;

TEST_F(UiEndToEnd, OnboardingRecordingMeetingSummaryLibraryAndSettings) {
  test::IsolatedHome home;
  test::TempDir work;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  // Stand-ins on 127.0.0.1: an OpenAI-compatible transcription service and chat server.
  test::HttpServer services{[](const test::SeenRequest& r) { return test::stand_in_services(r); }};

  // The model hub is the stand-in too (the program inherits this through the driver).
  test::ScopedEnv hub("CORVANE_MODEL_HUB_URL", services.base());
  const auto app = test::bin_dir() / "CorvanePro";
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  // The automation API on ports of this test's own, off until the page switches it on.
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json")
      << json{{"enabled", false}, {"port", test::free_loopback_port()}, {"tls_port", test::free_loopback_port()}}.dump();

  auto log_tail = [&] {
    auto text = read_file(home.app_data() / "logs" / "Corvane Pro.log").value_or("");
    return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  };
  {
    Driver d(work.path(), app);
    ASSERT_TRUE(d.ok()) << d.error();
    d.size(1100, 600);

    // First launch: the onboarding, in place of the recorder.
    ASSERT_TRUE(d.shows("Welcome to Corvane Pro", 60s)) << d.text();
    EXPECT_EQ(d.read("return document.documentElement.dataset.boot"), "ok") << "the page's inline script ran by its hash";
    d.screenshot("onboarding");
    // The policy keeps pages from reaching servers it does not list.
    EXPECT_EQ(d.run_async("fetch(arguments[0] + '/csp-probe').then(() => done('reached'), () => done('refused'))",
                          services.base()),
              "refused");
    const auto seen = services.requests();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const test::SeenRequest& r) { return r.target == "/csp-probe"; }));
    ASSERT_TRUE(d.click("#create-db"));
    ASSERT_TRUE(d.shows("How should meetings be transcribed?")) << d.text();
    EXPECT_TRUE(fs::exists(db));
    d.screenshot("onboarding-transcription");
    // A model that downloads but is no model: the step says so where the user acted.
    ASSERT_TRUE(d.click("#local-model option[value='localWhisper/tiny-q5_1']"));
    ASSERT_TRUE(d.click("#transcription-next"));
    EXPECT_TRUE(eventually([&] {
      auto e = d.read("const e = document.getElementById('transcription-error'); return e ? e.textContent : ''");
      return e.is_string() && e.get<std::string>().find("not a valid model") != std::string::npos;
    }, 30s)) << d.text();
    ASSERT_TRUE(d.click("#choice-service"));
    ASSERT_TRUE(d.click("#service-provider option[value='openai-compatible']"));
    ASSERT_TRUE(d.type("#service-url", services.base(), true));
    ASSERT_TRUE(d.type("#service-model", "whisper-1", true));
    ASSERT_TRUE(d.click("#transcription-next"));
    ASSERT_TRUE(d.shows("Which devices should be recorded?")) << d.text();
    ASSERT_TRUE(d.click("#onboarding-mic option[value='Virtual_Microphone']"));
    ASSERT_TRUE(d.click("#devices-next"));
    ASSERT_TRUE(d.click("#offers-off")) << d.text();
    ASSERT_TRUE(d.shows("Who should write the summaries?")) << d.text();
    ASSERT_TRUE(d.click("input[name='summary-provider'][value='custom-openai']"));
    ASSERT_TRUE(d.type("#summary-endpoint", services.base() + "/v1"));
    ASSERT_TRUE(d.type("#summary-model", "stand-in"));
    ASSERT_TRUE(d.click("#summary-next"));

    // The recorder, with the chosen microphone remembered.
    ASSERT_TRUE(d.has("#record-button")) << d.text();
    EXPECT_EQ(d.read("return document.getElementById('status').textContent"), "Ready");
    EXPECT_TRUE(eventually([&] { return d.read("return document.getElementById('mic-select').value") == "Virtual_Microphone"; }))
        << d.text();
    d.screenshot("main-idle");

    // Record espeak-ng speech on the virtual microphone; the live transcript shows it.
    ASSERT_TRUE(d.click("#record-button"));
    ASSERT_TRUE(d.has("#recording-view", 30s)) << d.text();
    {
      const auto wav = test::spoken_phrase("Good morning everyone, let us review the quarterly numbers today.", 170);
      ASSERT_TRUE(wav) << "espeak-ng";
      test::BackgroundProcess player({"paplay", "--device=corvane_mic_feed", wav->string()}, work.path() / "paplay.log");
      player.wait();
    }
    ASSERT_TRUE(eventually([&] {
      return d.read("return document.getElementById('live-transcript').innerText").get<std::string>().find(test::kStandInSpoken) !=
             std::string::npos;
    }, 45s)) << d.text() << "\nstand-in requests: " << services.requests().size();
    d.screenshot("main-recording");
    ASSERT_TRUE(d.click("#stop-button"));

    // The meeting opens with its transcript, and its audio loads from the local audio server.
    ASSERT_TRUE(eventually([&] { return d.url().find("meeting-details.html") != std::string::npos; }, 90s)) << d.text();
    ASSERT_TRUE(d.has("#transcript", 30s)) << d.text();
    EXPECT_TRUE(d.shows(test::kStandInSpoken));
    ASSERT_TRUE(d.has("#player", 30s)) << d.text();
    EXPECT_TRUE(eventually([&] { return d.read("return document.getElementById('player').readyState >= 1") == true; }, 30s))
        << d.read("return String(document.getElementById('player').error && document.getElementById('player').error.message)");
    ASSERT_TRUE(d.click("#transcript .line"));
    EXPECT_TRUE(eventually([&] {
      return d.read("const p = document.getElementById('player'); return !p.paused || p.currentTime > 0") == true;
    }, 20s)) << "clicking a line plays the audio";

    // A summary from the stand-in provider.
    ASSERT_TRUE(d.click("#summary-generate"));
    ASSERT_TRUE(d.has("#summary-text", 60s)) << d.text();
    EXPECT_TRUE(d.shows("The team reviewed the quarterly numbers."));
    EXPECT_EQ(d.read("return document.querySelector('#summary-text strong').textContent"), "quarterly numbers");
    d.screenshot("meeting");

    // Speakers: the build ships no diarization models, so the roster that
    // identification would write is written here; the page then renames
    // one speaker and merges the other into it.
    {
      const std::string url = d.url();
      const auto at = url.find("id=");
      ASSERT_NE(at, std::string::npos) << url;
      std::string id = url.substr(at + 3);
      id = id.substr(0, id.find('&'));
      ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
          << id;
      const std::string now = "2026-01-05T09:00:00+00:00";
      const std::string sql =
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) "
          "VALUES ('e2e-reply', '" + id + "', 'Thank you, they look good.', '" + now + "', 1.6, 2.4);"
          "INSERT INTO meeting_speakers (meeting_id, source_cluster_key, display_order, placeholder_label, created_at, updated_at) "
          "VALUES ('" + id + "', 'c0', 0, 'Speaker 1', '" + now + "', '" + now + "'), ('" + id + "', 'c1', 1, 'Speaker 2', '" + now + "', '" + now + "');"
          "UPDATE transcripts SET detected_meeting_speaker_id = (SELECT id FROM meeting_speakers WHERE meeting_id = '" + id +
          "' AND source_cluster_key = CASE WHEN transcripts.id = 'e2e-reply' THEN 'c1' ELSE 'c0' END) WHERE meeting_id = '" + id + "';";
      auto seeded = test::run_process({"sqlite3", "-cmd", ".timeout 10000", db.string(), sql});
      ASSERT_EQ(seeded.exit_code, 0) << seeded.out;
      d.go(url);
      ASSERT_TRUE(d.has("button[aria-label='Rename Speaker 1']", 30s)) << d.text();
      // Rename opens the name field with the keys in it and the old name
      // selected: what is typed replaces it, Enter saves it.
      ASSERT_TRUE(d.click("button[aria-label='Rename Speaker 1']"));
      ASSERT_TRUE(d.has("input[aria-label='New name for Speaker 1']")) << d.text();
      EXPECT_TRUE(eventually([&] {
        return d.read("const e = document.activeElement; return !!e && e.getAttribute('aria-label') === 'New name for Speaker 1'"
                      " && e.selectionStart === 0 && e.selectionEnd === e.value.length") == true;
      }, 10s)) << "the focus is on " << d.read("return document.activeElement && document.activeElement.outerHTML");
      ASSERT_TRUE(d.press("Ana\xee\x80\x87"));  // ends with Enter
      ASSERT_TRUE(d.has("button[aria-label='Rename Ana']")) << d.text();
      // The recorded line (the seeded reply may sort before it: its start
      // is a fixed 1.6 s, the recorded speech's is when playback began).
      EXPECT_TRUE(eventually([&] {
        return d.read("return [...document.querySelectorAll('#transcript .line')].some(l => l.textContent.includes(" +
                      json(test::kStandInSpoken).dump() + ") && l.querySelector('.who').textContent.includes('Ana'))") == true;
      })) << "the transcript takes the new name: " << d.read("return document.getElementById('transcript').innerText");
      ASSERT_TRUE(d.click("select[aria-label='Merge Speaker 2 into'] option:not([value=''])"));
      ASSERT_TRUE(d.click(".dialog button.primary"));
      ASSERT_TRUE(eventually([&] { return d.read("return document.querySelectorAll('#speakers .speaker-row').length") == 1; }))
          << d.text();
      EXPECT_TRUE(d.shows("Ana · 2 lines")) << d.text();
      d.screenshot("meeting-speakers");
    }

    // Rename in place, then find it from the library's search.
    ASSERT_TRUE(d.type("#meeting-title", "Quarterly review\xee\x80\x87", true));  // ends with Enter
    ASSERT_TRUE(d.has("#meeting-notice")) << d.text();
    ASSERT_TRUE(d.click("#back-button"));
    ASSERT_TRUE(d.has("#meeting-list", 30s)) << d.text();
    EXPECT_TRUE(d.shows("Quarterly review"));
    ASSERT_TRUE(d.type("#library-search", "quarterly"));
    ASSERT_TRUE(d.has("#search-results mark", 30s)) << d.text();
    EXPECT_TRUE(d.shows("Quarterly review"));
    d.screenshot("library-search");

    // Delete it (confirmed), files too.
    ASSERT_TRUE(d.click("#search-results button"));
    ASSERT_TRUE(d.has("#delete-button", 30s));
    ASSERT_TRUE(d.click("#delete-button"));
    ASSERT_TRUE(d.click("#delete-files"));
    ASSERT_TRUE(d.click(".dialog button.danger"));
    ASSERT_TRUE(d.has("#meetings-empty", 30s)) << d.text();

    // Settings: a custom word added here must survive a relaunch.
    ASSERT_TRUE(d.click("#settings-button"));
    ASSERT_TRUE(d.has("#custom-word", 30s)) << d.text();
    d.screenshot("settings");
    ASSERT_TRUE(d.type("#custom-word", "Quillet"));
    ASSERT_TRUE(d.click("#custom-word-add"));
    ASSERT_TRUE(d.shows("Quillet")) << d.text();

    // Integrations: the automation API switched on is seen running.
    ASSERT_TRUE(d.click("#nav-integrations"));
    ASSERT_TRUE(d.has("#api-enabled", 30s)) << d.text();
    EXPECT_TRUE(d.shows("Off.")) << d.text();
    ASSERT_TRUE(d.click("#api-enabled"));
    EXPECT_TRUE(eventually([&] {
      return d.read("return document.getElementById('api-state').textContent").get<std::string>().find("Running") !=
             std::string::npos;
    }, 30s)) << d.text();
    d.screenshot("settings-integrations");

    // The small windows' pages and the error page, shown in this window for their screenshots.
    d.go("corvane://app/notification.html?notifType=meeting_detected&apps=Zoom%7CSlack&id=e2e");
    EXPECT_TRUE(d.shows("Meeting Detected")) << d.text();
    d.screenshot("notification");
    d.go("corvane://app/floating-button.html");
    ASSERT_TRUE(d.has("#pill")) << d.text() << "\n" << d.error() << "\n" << log_tail();
    d.screenshot("floating-button");
    d.go("corvane://app/error.html?page=%2Fsettings.html&reason=load");
    EXPECT_TRUE(d.shows("Something went wrong")) << d.text();
    d.screenshot("error");
    for (const char* sample : {"standard-meeting", "daily-standup", "project-sync", "retrospective"}) {
      d.go(std::string("corvane://app/sample-") + sample + ".html");
      EXPECT_TRUE(d.has("#sample-text h3")) << sample << ": " << d.text();
    }
    d.screenshot("sample-notes");

    ASSERT_TRUE(test::end_corvane_with_home(home.home()));
    // The relaunch must not meet the old instance's name on the bus.
    EXPECT_TRUE(eventually([&] {
      auto r = test::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:com.brannock.corvanepro"});
      return r.exit_code == 0 && r.out.find("boolean false") != std::string::npos;
    }, 15s));
  }

  // Relaunch: no onboarding again, and the settings change is still there.
  Driver d(work.path(), app);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d.has("#record-button", 60s)) << d.text() << "\n" << log_tail();
  d.go("corvane://app/settings.html#transcription");
  ASSERT_TRUE(d.has("#custom-words", 30s)) << d.text();
  EXPECT_TRUE(d.shows("Quillet")) << d.text();
  const pid_t pid = test::find_corvane_with_home(home.home());
  if (pid > 0) kill(pid, SIGTERM);
  eventually([&] { return pid <= 0 || kill(pid, 0) != 0; }, 30s);
}

}  // namespace
