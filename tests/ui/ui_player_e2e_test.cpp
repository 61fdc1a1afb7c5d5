// The meeting's player as a user meets it, end to end: CorvanePro on an X
// display of the test's own, driven through WebKitWebDriver by clicking,
// pressing keys and moving the pointer; native dialogs answered from the
// keyboard (xdotool). The audio server's usual port is held by another
// listener for the whole run. One program start covers: tooltips that go
// with their button when it is replaced under a still pointer (Record by
// the live view, Stop by the meeting page), a recording's meeting playing
// from the server's other port, Play and Pause at once giving no error and
// moving nothing, an import of every accepted file type (made by FFmpeg)
// whose meeting plays in the window, and a page left open a while before
// Play that plays as soon as those.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"
#include "onboarding.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::answer_dialog;

constexpr const char* kSpoken = "We agreed on the budget for next quarter";
constexpr std::uint16_t kUsualAudioPort = 9876;
const std::string kShift = "\xee\x80\x88";
const std::string kControl = "\xee\x80\x89";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Another program on the audio server's usual port (127.0.0.1:9876): a
// listener of this test's own, or whoever holds the port already.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    a_.sin_family = AF_INET;
    a_.sin_port = htons(port);
    a_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of earlier runs waiting out their close do not keep this listener off the port.
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a_), sizeof a_) == 0 && ::listen(fd_, 4) == 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Something listens on the port: this holder, or another program.
  bool taken() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool reached = c >= 0 && ::connect(c, reinterpret_cast<const sockaddr*>(&a_), sizeof a_) == 0;
    if (c >= 0) ::close(c);
    return reached;
  }

 private:
  sockaddr_in a_{};
  int fd_ = -1;
};

// The session with the pointer and key chords this test needs; scripts only read.
class Window {
 public:
  explicit Window(test::WebDriverSession& s) : s_(s) {}
  test::WebDriverSession* operator->() const { return &s_; }

  json read(const std::string& js) const { return s_.script(js); }
  // The pointer moved onto the middle of the element, and left there.
  bool hover(const std::string& css) const {
    auto id = s_.element(css);
    if (!id) return false;
    json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, *id}}}, {"x", 0}, {"y", 0}};
    json r = s_.request("POST", "/actions",
                        {{"actions", json::array({{{"type", "pointer"},
                                                   {"id", "mouse"},
                                                   {"parameters", {{"pointerType", "mouse"}}},
                                                   {"actions", json::array({move})}}})}});
    return r.contains("value") && r["value"].is_null();
  }
  // Two clicks on the element in one go, as fast as the driver sends them.
  bool click_twice(const std::string& css) const {
    auto id = s_.element(css);
    if (!id) return false;
    json actions = json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, *id}}}, {"x", 0}, {"y", 0}}});
    for (int i = 0; i < 2; ++i) {
      actions.push_back({{"type", "pointerDown"}, {"button", 0}});
      actions.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    json r = s_.request("POST", "/actions",
                        {{"actions", json::array({{{"type", "pointer"},
                                                   {"id", "mouse"},
                                                   {"parameters", {{"pointerType", "mouse"}}},
                                                   {"actions", actions}}})}});
    return r.contains("value") && r["value"].is_null();
  }
  // Holds the modifier keys while pressing `key`; the pointer stays put.
  bool chord(const std::vector<std::string>& modifiers, const std::string& key) const {
    json keys = json::array();
    for (const auto& m : modifiers) keys.push_back({{"type", "keyDown"}, {"value", m}});
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) keys.push_back({{"type", "keyUp"}, {"value", *it}});
    json r = s_.request("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
    s_.request("DELETE", "/actions");
    return r.contains("value") && r["value"].is_null();
  }
  // The window as it stands, for people to look at (build/ui-screenshots/).
  void screenshot(const std::string& name) const {
    std::this_thread::sleep_for(1200ms);  // painting trails the page's state under a software renderer
    const auto dir = test::bin_dir().parent_path() / "ui-screenshots";
    fs::create_directories(dir);
    s_.save_screenshot(dir / (name + ".png"));
  }
  // The text of the tooltip shown ("" when none is).
  std::string tooltip() const {
    return str(read("const t = document.querySelector('[role=tooltip]'); return t && t.isConnected ? t.textContent : ''"));
  }
  // How many elements carry a `title`, the web view's own tooltip, which
  // stays behind when its element is replaced under a still pointer.
  int native_tooltips() const { return read("return document.querySelectorAll('[title]').length").get<int>(); }
  // The player's state, for the failure messages.
  std::string player_state() const {
    return str(read(
        "const p = document.getElementById('player'); if (!p) return 'no player; page: ' + document.body.innerText.slice(0, 400);"
        "return JSON.stringify({src: p.currentSrc, error: p.error && p.error.code, duration: p.duration, time: p.currentTime,"
        " paused: p.paused, ready: p.readyState, shown: (document.getElementById('meeting-action-error') || {}).textContent})"));
  }
  // Plays the open meeting with its Play button: the audio has a length,
  // its time moves on, and no error shows; then Pause. The seconds from the
  // click to the time moving on, as the page saw them (the sound comes then).
  double plays(const std::string& what) const {
    EXPECT_TRUE(s_.has("#player-play", 30s)) << what << ": " << s_.text();
    // Frame by frame until it plays: asked to play and its time not moving
    // yet (what the user hears and sees, whatever the element says of its
    // data), the button says it is loading (two frames in a row count, the
    // page's answer to the click may take one).
    // The page may render the player and its button anew at any frame: both
    // are looked up by id at each frame, and the click is caught on the
    // document.
    read("window.__unsaid = 0; window.__frames = 0; window.__watching = true; let last = false;"
         "const from = window.__from = document.getElementById('player').currentTime;"
         "const t = window.__times = {click: null, moved: null};"
         "document.addEventListener('click', e => { if (t.click === null && e.target.closest && e.target.closest('#player-play'))"
         " t.click = performance.now(); }, {capture: true});"
         // A starved page paints few frames: the player's own time updates
         // tell the moment as well.
         "const moved = (e) => { const p = e.target;"
         " if (p.id === 'player' && t.click !== null && t.moved === null && !p.paused && p.currentTime > from)"
         " t.moved = performance.now(); };"
         "document.addEventListener('timeupdate', moved, {capture: true});"
         "document.addEventListener('playing', moved, {capture: true});"
         "const f = () => { const p = document.getElementById('player'), b = document.getElementById('player-play');"
         " if (p && b) { const bad = !p.paused && p.currentTime <= from && b.getAttribute('aria-busy') !== 'true';"
         " if (bad && last) window.__unsaid++; last = bad;"
         " if (t.click !== null && t.moved === null && !p.paused && p.currentTime > from) t.moved = performance.now(); }"
         " window.__frames++; if (window.__watching) requestAnimationFrame(f); };"
         "requestAnimationFrame(f); return true");
    EXPECT_TRUE(s_.click("#player-play")) << what;
    EXPECT_TRUE(eventually([&] {
      return read("const p = document.getElementById('player'); return !p.error && isFinite(p.duration) && p.duration > 0"
                  " && !p.paused && p.currentTime > window.__from + 0.3") == true;
    }, 60s)) << what << ": " << player_state();
    EXPECT_EQ(read("window.__watching = false; return window.__unsaid"), 0) << what << ": frames of a silent wait with no sign of loading";
    const json waited = read("const t = window.__times; return t.moved === null ? null : (t.moved - t.click) / 1000");
    EXPECT_EQ(read("return document.getElementById('player').error === null"), true) << what << ": " << player_state();
    EXPECT_FALSE(s_.element("#meeting-action-error")) << what << ": " << player_state();
    EXPECT_EQ(str(read("return document.getElementById('player-time').textContent")).find("–:––"), std::string::npos)
        << what << ": the player shows the length";
    EXPECT_TRUE(s_.click("#player-play")) << what;
    EXPECT_TRUE(eventually([&] { return read("return document.getElementById('player').paused") == true; })) << what;
    EXPECT_TRUE(waited.is_number()) << what << ": the page saw no time moving ("
                                    << read("return JSON.stringify({times: window.__times, from: window.__from, frames: window.__frames})")
                                    << ") " << player_state();
    return waited.is_number() ? waited.get<double>() : 0;
  }

 private:
  test::WebDriverSession& s_;
};

class UiPlayer : public test::SpeakingWindowTest {
 protected:
  void SetUp() override {
    test::SpeakingWindowTest::SetUp();
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/ffmpeg"})
      CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);
  }
};

TEST_F(UiPlayer, EveryMeetingPlaysOnAnyPortAndTooltipsGoWithTheirButtons) {
  test::TempDir work;
  test::PrivateDisplay display(1280, 800, work.path() / "xvfb.log");
  ASSERT_TRUE(display.ok());
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  PortHolder other_program(kUsualAudioPort);
  ASSERT_TRUE(other_program.taken());

  test::HttpServer service{[](const test::SeenRequest& r) {
    test::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (r.method == "GET")
      reply.body = R"({"data":[{"id":"whisper-1"}]})";
    else
      reply.body = json{{"text", kSpoken},
                        {"segments", json::array({{{"text", kSpoken}, {"start", 0}, {"end", 1.5}, {"avg_logprob", -0.1}}})},
                        {"words", json::array()}}
                       .dump();
    return reply;
  }};
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json")
      << json{{"enabled", false}, {"port", test::free_loopback_port()}, {"tls_port", test::free_loopback_port()}}.dump();

  // Every file type the import accepts, made by FFmpeg from spoken words.
  const auto speech = test::spoken_phrase("We agreed on the budget for next quarter, and the plan for the launch.", 160);
  ASSERT_TRUE(speech) << "espeak-ng";
  struct Made {
    std::string name;
    std::vector<std::string> args;  // FFmpeg's, between the input and the output
    bool with_video = false;
  };
  const std::vector<Made> kinds = {
      {"clip-m4a.m4a", {"-c:a", "aac"}},
      {"clip-mp4.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}, true},
      {"clip-wav.wav", {"-c:a", "pcm_s16le"}},
      {"clip-mp3.mp3", {"-c:a", "libmp3lame"}},
      {"clip-flac.flac", {"-c:a", "flac"}},
      {"clip-ogg.ogg", {"-c:a", "libvorbis"}},
      {"clip-aac.aac", {"-c:a", "aac", "-f", "adts"}},
      {"clip-ac3.mkv", {"-ac", "6", "-c:a", "ac3"}},
      {"clip-h264.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}, true},
      {"clip-webm.webm", {"-c:v", "libvpx", "-c:a", "libopus", "-shortest"}, true},
      {"clip-wma.wma", {"-c:a", "wmav2"}},
  };
  for (const auto& k : kinds) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (k.with_video) argv.insert(argv.end(), {"-f", "lavfi", "-i", "color=c=navy:s=160x120:r=10"});
    argv.insert(argv.end(), {"-i", speech->string()});
    if (k.with_video) argv.insert(argv.end(), {"-map", "0:v", "-map", "1:a"});
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    argv.push_back((work.path() / k.name).string());
    auto made = test::run_process(argv);
    ASSERT_EQ(made.exit_code, 0) << k.name << ": " << made.out;
  }

  test::WebDriverSession session(work.path(), test::bin_dir() / "CorvanePro", {"--automation"});
  ASSERT_TRUE(session.ok()) << session.failure();
  Window w(session);
  auto log_tail = [&] {
    auto text = read_file(home.app_data() / "logs" / "Corvane Pro.log").value_or("");
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };
  struct LogsOnFailure {
    std::function<std::string()> logs;
    ~LogsOnFailure() {
      if (::testing::Test::HasFailure()) std::cerr << logs() << "\n";
    }
  } logs_on_failure{[&] { return "program log:\n" + log_tail(); }};
  w->resize(1100, 700);

  ASSERT_NO_FATAL_FAILURE(test::onboard_with_stand_in_service(session, service.base()));

  // ---- tooltips: the page draws them, and they go with their button
  EXPECT_EQ(w.native_tooltips(), 0) << "the recorder leaves no tooltip to the web view";
  ASSERT_TRUE(w.hover("#record-button"));
  EXPECT_TRUE(eventually([&] { return w.tooltip() == "Record (Ctrl+Shift+R)"; }, 10s)) << "tooltip: " << w.tooltip();
  w.screenshot("player-tooltip");
  // Record replaced by the live view under the still pointer.
  ASSERT_TRUE(w.chord({kControl, kShift}, "R"));
  ASSERT_TRUE(w->has("#recording-view", 30s)) << w->text();
  EXPECT_TRUE(eventually([&] { return w.tooltip().empty(); }, 10s)) << "left behind: " << w.tooltip();
  EXPECT_EQ(w.native_tooltips(), 0);
  {
    test::BackgroundProcess player({"paplay", "--device=corvane_mic_feed", speech->string()}, work.path() / "paplay.log");
    player.wait();
  }
  ASSERT_TRUE(eventually([&] { return str(w.read("return document.getElementById('live-transcript').innerText")).find(kSpoken) != std::string::npos; }, 60s))
      << w->text();
  ASSERT_TRUE(w.hover("#stop-button"));
  EXPECT_TRUE(eventually([&] { return w.tooltip() == "Stop (Ctrl+Shift+R)"; }, 10s)) << "tooltip: " << w.tooltip();
  ASSERT_TRUE(w.chord({kControl, kShift}, "R"));
  // Stop gives way to the meeting page (its red Delete about where Stop was).
  ASSERT_TRUE(eventually([&] { return w->url().find("meeting-details.html") != std::string::npos; }, 90s)) << w->text();
  ASSERT_TRUE(w->has("#delete-button", 30s)) << w->text();
  EXPECT_TRUE(eventually([&] { return w.tooltip().empty(); }, 10s)) << "left behind: " << w.tooltip();
  EXPECT_EQ(w.native_tooltips(), 0) << "the meeting page leaves no tooltip to the web view";

  // ---- the recording plays, from another port than the taken one
  ASSERT_TRUE(w->has("#player", 30s)) << w.player_state() << "\n" << log_tail();
  const std::string src = str(w.read("return document.getElementById('player').getAttribute('src')"));
  EXPECT_EQ(src.find("127.0.0.1:" + std::to_string(kUsualAudioPort) + "/"), std::string::npos) << src;
  // Play and Pause at once, before the audio could start: no error, nothing moves.
  const std::string layout =
      "return ['#player-controls', '.meeting-page'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().top)).join(',')";
  const std::string before = str(w.read(layout));
  ASSERT_TRUE(w.click_twice("#player-play"));
  EXPECT_TRUE(eventually([&] { return w.read("return document.getElementById('player').paused") == true; }));
  const std::string recording = str(w.read("return new URLSearchParams(location.search).get('id')"));
  double slowest = w.plays("the recording");
  EXPECT_FALSE(w->element("#meeting-action-error")) << "an interrupted play is no error: " << w.player_state();
  EXPECT_EQ(str(w.read(layout)), before) << "the player and the panels stay where they were";
  // A message that does show takes no room from the page either.
  ASSERT_TRUE(w->type("#meeting-title", "Budget review\xee\x80\x87", true));  // ends with Enter
  ASSERT_TRUE(w->has("#meeting-notice")) << w->text();
  EXPECT_EQ(str(w.read(layout)), before) << "a notice moves nothing";
  w.screenshot("player-notice");

  // ---- every accepted file type: imported, its meeting plays
  int meetings = 1;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(w->click("#back-button"));
    ASSERT_TRUE(w->has("#meeting-list", 30s)) << w->text();
    ASSERT_TRUE(w->click("#import-button"));
    ASSERT_TRUE(answer_dialog("Import a recording", {"ctrl+l", "type:" + (work.path() / k.name).string(), "Return"}));
    ASSERT_TRUE(w->has("#import-panel", 30s)) << w->text();
    ASSERT_TRUE(w->click("#import-provider option[value='openai-compatible']"));
    ASSERT_TRUE(w->type("#import-model", "whisper-1", true));
    ASSERT_TRUE(w->click("#import-start"));
    ++meetings;
    ASSERT_TRUE(eventually([&] { return w.read("return document.querySelectorAll('#meeting-list li').length") == meetings; }, 120s))
        << w->text();
    EXPECT_FALSE(w->element("#import-error")) << w->text();
    const std::string stem = fs::path(k.name).stem().string();
    ASSERT_TRUE(eventually([&] {
      return session.script("return [...document.querySelectorAll('#meeting-list li')].some((li) => li.textContent.includes(arguments[0]))",
                            json::array({stem})) == true;
    }, 30s)) << w->text();
    const std::string id =
        str(session.script("return [...document.querySelectorAll('#meeting-list li')].find((li) => li.textContent.includes(arguments[0])).dataset.meetingId",
                           json::array({stem})));
    ASSERT_TRUE(w->click("#meeting-list li[data-meeting-id='" + id + "'] button"));
    ASSERT_TRUE(w->has("#transcript", 30s)) << w->text();
    slowest = std::max(slowest, w.plays(k.name));
  }

  // ---- a page left open a while plays as soon as those played at once, at
  // the speed chosen before its first play
  ASSERT_TRUE(w->click("#back-button"));
  ASSERT_TRUE(w->has("#meeting-list", 30s)) << w->text();
  ASSERT_TRUE(w->click("#meeting-list li[data-meeting-id='" + recording + "'] button"));
  ASSERT_TRUE(w->has("#player-play", 30s)) << w->text();
  ASSERT_TRUE(eventually([&] { return w.read("return document.getElementById('player').readyState >= 1") == true; }))
      << w.player_state();
  // Long beside the slowest start seen: a wait the player kept would show.
  const double left = std::max(10.0, 4 * slowest);
  std::this_thread::sleep_for(std::chrono::duration<double>(left));
  ASSERT_TRUE(w->click("#player-speed option[value='1.5']"));
  const double waited = w.plays("the recording, its page left open first");
  EXPECT_LT(waited, slowest + left / 2) << "the " << left << " s the page was left open came back as silence after Play";
  EXPECT_EQ(w.read("return document.getElementById('player').playbackRate"), 1.5) << "the speed chosen before Play";
}

}  // namespace
