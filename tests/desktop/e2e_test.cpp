// CorvanePro end to end under Xvfb, driven through WebKit's WebDriver: the
// first-launch path, a command from the page and its reply, an event reaching
// the page, a second launch handing over a deep link, and a quit that runs
// the exit clean-up.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

json http(const std::string& method, const std::string& url, const json& body = nullptr) {
  CURL* c = curl_easy_init();
  std::string out, payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 90L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return json{{"transport_error", curl_easy_strerror(rc)}};
  return json::parse(out, nullptr, false);
}

// The pid of the CorvanePro whose HOME is `home` (WebDriver started it).
pid_t find_app(const fs::path& home) {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec || exe.filename() != "CorvanePro") continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), {});
    if (all.find("HOME=" + home.string() + '\0') != std::string::npos) return std::stoi(e.path().filename());
  }
  return -1;
}

TEST(DesktopEndToEnd, FirstLaunchCommandsEventsSecondInstanceAndQuit) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "needs WebKitWebDriver (webkit2gtk-driver)";
  test::IsolatedHome home;
  test::TempDir work;

  // A session bus of its own, so the single-instance name is private to this test.
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());

  const auto app = test::bin_dir() / "CorvanePro";
  // The driver listens on a port it is given: one found free may be taken
  // before the driver binds it (the driver then ends), so a few tries.
  std::optional<test::BackgroundProcess> driver;
  std::string base;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = test::free_loopback_port();
    driver.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                   work / "webdriver.log");
    base = "http://127.0.0.1:" + std::to_string(port);
    bool answered = eventually([&] { return !driver->running() || http("GET", base + "/status").contains("value"); });
    // A driver that could not bind ends at once: still running a little later, the answer was its own.
    std::this_thread::sleep_for(500ms);
    if (answered && driver->running()) break;
    driver.reset();
  }
  ASSERT_TRUE(driver) << read_file(work / "webdriver.log").value_or("");

  json options = {{"binary", app.string()}, {"args", json::array({"--automation"})}};
  json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  json session = http("POST", base + "/session", caps);
  ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump();
  const std::string s = base + "/session/" + session["value"]["sessionId"].get<std::string>();
  auto script = [&](const std::string& js) { return http("POST", s + "/execute/sync", {{"script", js}, {"args", json::array()}})["value"]; };
  auto async_script = [&](const std::string& js) {
    return http("POST", s + "/execute/async", {{"script", js}, {"args", json::array()}})["value"];
  };

  // First launch: the page learns it and no database exists yet.
  ASSERT_TRUE(eventually([&] { return script("return document.getElementById('status').textContent") == "First launch"; }))
      << script("return document.body.innerText");
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  EXPECT_FALSE(fs::exists(db));

  // A command from the page and its reply, both ways.
  json reply = async_script(
      "const done = arguments[0];"
      "window.__corvane.invoke('check_first_launch', {}).then(v => done({ok: v}), e => done({err: String(e)}));");
  EXPECT_EQ(reply, json({{"ok", true}}));
  reply = async_script(
      "const done = arguments[0];"
      "window.__corvane.invoke('no_such_command_here', {}).then(v => done({ok: v}), e => done({err: String(e)}));");
  EXPECT_EQ(reply, json({{"err", "Command no_such_command_here not found"}}));

  // The page's inline script ran: the policy allows it by its hash.
  EXPECT_EQ(script("return document.documentElement.dataset.boot"), "ok");

  // The page creates the database; the event of that reaches the page.
  script("window.__seen = []; window.__corvane.listen('*', (n) => window.__seen.push(n)); return null;");
  script("document.getElementById('create-db').click(); return null;");
  ASSERT_TRUE(eventually([&] { return fs::exists(db); })) << script("return document.body.innerText");
  EXPECT_TRUE(eventually([&] { return script("return window.__seen.includes('database-initialized')") == true; }));

  // The page moved on to the next step of the onboarding.
  EXPECT_TRUE(eventually([&] { return script("return document.getElementById('welcome') === null") == true; }));
  EXPECT_TRUE(eventually([&] {
    return script("return document.body.innerText").get<std::string>().find("How should meetings be transcribed?") !=
           std::string::npos;
  })) << script("return document.body.innerText");

  // A screenshot of the window, kept beside the test's build output for people to look at.
  // Painting trails the page's state a little under a software renderer.
  std::this_thread::sleep_for(1500ms);
  json shot = http("GET", s + "/screenshot");
  ASSERT_TRUE(shot["value"].is_string());
  EXPECT_GT(shot["value"].get<std::string>().size(), 1000u);
  {
    std::string decoded;
    // base64 decode
    static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int val = 0, bits = -8;
    for (char c : shot["value"].get<std::string>()) {
      auto pos = tbl.find(c);
      if (pos == std::string::npos) continue;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        decoded.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    (void)write_file_atomically(test::bin_dir() / "desktop-e2e.png", decoded, {.mode = 0644});  // a debugging aid
  }

  // A second launch hands its deep link to the running instance and exits.
  pid_t pid = find_app(home.home());
  ASSERT_GT(pid, 0);
  auto second = test::run_process({app.string(), "corvanepro://meeting/open/meeting-1?token=abc"}, {}, 30000);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(kill(pid, 0), 0) << "the first instance must keep running";
  const auto log = home.app_data() / "logs" / "Corvane Pro.log";
  EXPECT_TRUE(eventually([&] {
    auto text = read_file(log);
    return text && text->find("Second instance carried a deep link") != std::string::npos;
  }));
  std::string text = read_file(log).value_or("");
  EXPECT_EQ(text.find("token=abc"), std::string::npos) << "link queries never reach the log";
  EXPECT_NE(text.find("Application setup complete"), std::string::npos);

  // Quit: the exit clean-up checkpoints the database.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 30s));
  std::error_code ec;
  auto wal = fs::path(db.string() + "-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0);
  http("DELETE", s);
}

}  // namespace
