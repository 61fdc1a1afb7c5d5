// A new user's first hour, through the real window: CorvanePro on an X
// display of the test's own at 1280 x 800, driven through WebKitWebDriver by
// clicking, typing and the pointer; native dialogs answered from the
// keyboard (xdotool). One program start covers: the onboarding's service step
// tested before a model is chosen (it asks for one and offers the service's
// list; the address field shows an example; Continue in view), Stop clicked
// twice where it sat (the meeting page puts nothing destructive there), a
// failed summary and a failed regeneration (their buttons stay where they
// were), Export's dialog in the documents folder and then in the folder the
// last export used, pairing while the network door is off (the page offers
// to turn it on; once on, its listener answers while pairing is open) and a
// new key's "not used yet" turning into its last use as a client calls the
// API. Screenshots of each go to build/ui-screenshots/ (first-use-*.png),
// the dialog's from the X display itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "stand_ins.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::answer_dialog;
using test::eventually;
using test::windows_named;

constexpr int kWidth = 1280, kHeight = 800;

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// An element's box in the page's viewport.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Box& b) { return o << b.x << "," << b.y << " " << b.w << "x" << b.h; }

class Window {
 public:
  Window(test::WebDriverSession& d, std::string display) : d_(d), display_(std::move(display)) {}
  test::WebDriverSession* operator->() const { return &d_; }

  std::string read(const std::string& js) const { return str(d_.script(js)); }
  std::string text_of(const std::string& css) const {
    return str(d_.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", json::array({css})));
  }
  std::optional<Box> box(const std::string& css) const {
    json r = d_.script("const e = document.querySelector(arguments[0]); if (!e) return null;"
                       "const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]",
                       json::array({css}));
    if (!r.is_array()) return std::nullopt;
    return Box{r[0], r[1], r[2], r[3]};
  }
  // Fully in view without scrolling anything.
  bool in_view(const std::string& css) const {
    return d_.script("const e = document.querySelector(arguments[0]); if (!e || !e.offsetParent) return false;"
                     "const r = e.getBoundingClientRect();"
                     "return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth"
                     " && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest(arguments[0]) === e",
                     json::array({css})) == true;
  }
  // A press and release of the mouse's first button at a point of the viewport.
  bool click_at(double x, double y) const {
    json pointer = {{"type", "pointer"},
                    {"id", "mouse"},
                    {"parameters", {{"pointerType", "mouse"}}},
                    {"actions", json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", int(x)}, {"y", int(y)}},
                                             {{"type", "pointerDown"}, {"button", 0}},
                                             {{"type", "pointerUp"}, {"button", 0}}})}};
    json r = d_.request("POST", "/actions", {{"actions", json::array({pointer})}});
    d_.request("DELETE", "/actions");
    return r.contains("value") && r["value"].is_null();
  }
  // The page once painting settles; `outline` draws a box (that takes no
  // clicks) around a spot worth seeing, for the picture only.
  void shot(const std::string& name, std::optional<Box> outline = std::nullopt) const {
    if (outline)
      d_.script("const o = document.createElement('div'); o.id = 'test-outline';"
                "Object.assign(o.style, {position: 'fixed', left: arguments[0] + 'px', top: arguments[1] + 'px',"
                " width: arguments[2] + 'px', height: arguments[3] + 'px', outline: '3px dashed #e0218a',"
                " pointerEvents: 'none', zIndex: 99999}); document.body.appendChild(o); return null;",
                json::array({outline->x, outline->y, outline->w, outline->h}));
    d_.async_script("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    std::this_thread::sleep_for(900ms);  // painting trails the page's frames under a software renderer
    EXPECT_TRUE(d_.save_screenshot(dir() / ("first-use-" + name + ".png"))) << name;
    if (outline) d_.script("document.getElementById('test-outline')?.remove(); return null;");
  }
  // The whole screen (a native dialog over the window).
  void screen_shot(const std::string& name) const {
    std::this_thread::sleep_for(900ms);
    auto r = test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display_ + "+0,0",
                                "-frames:v", "1", (dir() / ("first-use-" + name + ".png")).string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }

 private:
  static fs::path dir() {
    const auto d = test::bin_dir().parent_path() / "ui-screenshots";
    fs::create_directories(d);
    return d;
  }
  test::WebDriverSession& d_;
  std::string display_;
};

class UiFirstUse : public test::SpeakingWindowTest {
 protected:
  void SetUp() override {
    test::SpeakingWindowTest::SetUp();
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/ffmpeg", "/usr/bin/curl"})
      CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);
  }
};

TEST_F(UiFirstUse, TheStumblesOfTheFirstHour) {
  test::TempDir work;
  test::PrivateDisplay display(kWidth, kHeight, work.path() / "xvfb.log");
  ASSERT_TRUE(display.ok());
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());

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
  ASSERT_TRUE(w->click("#service-test"));
  ASSERT_TRUE(w->has("#service-test-result", 30s)) << w->text();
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
  ASSERT_TRUE(w->shows("The transcript was exported.", 30s)) << w->text();
  {
    const auto file = saved_as(title + ".md");
    ASSERT_TRUE(file) << "the transcript was written";
    EXPECT_EQ(file->parent_path(), documents) << "the first export's dialog opens in the documents folder";
  }
  // Saved elsewhere once: the next dialog opens there.
  const fs::path elsewhere = home.home() / "Exports";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(w->click("#export-button"));
  ASSERT_TRUE(w->click("#export-transcript-txt"));
  ASSERT_TRUE(answer_dialog("Export", {"ctrl+a", "type:" + (elsewhere / "notes.txt").string(), "Return"}));
  ASSERT_TRUE(w->shows("The transcript was exported.", 30s)) << w->text();
  EXPECT_TRUE(fs::exists(elsewhere / "notes.txt"));
  ASSERT_TRUE(w->click("#export-button"));
  ASSERT_TRUE(w->click("#export-summary-md"));
  ASSERT_TRUE(eventually([&] { return windows_named("Export").size() == 1; }, 20s));
  w.screen_shot("export-dialog-last-folder");
  ASSERT_TRUE(answer_dialog("Export", {"Return"}));
  ASSERT_TRUE(w->shows("The summary was exported.", 30s)) << w->text();
  {
    const auto file = saved_as(title + " - summary.md");
    ASSERT_TRUE(file) << "the summary was written";
    EXPECT_EQ(file->parent_path(), elsewhere) << "the dialog opens in the folder the last export used";
    EXPECT_EQ(read_file(*file).value_or(""), test::kStandInSummary);
  }

  // ---------------- 3. pairing while the network door is off
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->click("#settings-button"));
  ASSERT_TRUE(w->click("#nav-integrations"));
  ASSERT_TRUE(w->has("#api-enabled", 30s)) << w->text();
  ASSERT_TRUE(w->click("#api-enabled"));
  ASSERT_TRUE(w->shows("Running on this computer", 30s)) << w->text();
  ASSERT_EQ(session.script("return document.getElementById('lan-enabled').checked"), false);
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

  EXPECT_TRUE(test::end_corvane_with_home(home.home()));
}

}  // namespace
