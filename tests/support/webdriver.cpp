/*
 * Drives a program's window over the WebDriver protocol, as JSON over HTTP to a WebKitWebDriver
 * process on loopback. The constructor starts the driver, opens a session and keeps its URL in
 * session_; the page methods build on request(), which appends a path to that URL. When no session
 * opens, session_ stays empty and failure() gives the driver's answer and its log. Apart from any
 * session, two free functions find a running CorvanePro by its HOME in /proc and end it with
 * SIGTERM.
 */
#include "support/webdriver.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/http_client.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A transport failure comes back as an object without "value", and a body that is not JSON as a
// discarded value, for which contains() is false. Callers that ask contains("value") first thus
// see both as failures.
json webdriver_request(const std::string& method, const std::string& url, const json& body) {
  static const auto client = HttpClient::create(std::chrono::seconds(120));
  if (!client) return json{{"transport_error", client.error().message}};
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  // A null body would dump as "null", but the protocol wants an object in a POST, so {} goes out
  // instead.
  if (method != "GET" && method != "DELETE") r.body = body.is_null() ? std::string("{}") : body.dump();
  auto reply = (*client)->send(r);
  if (!reply) return json{{"transport_error", reply.error().message}};
  return json::parse(reply->body, nullptr, false);
}

pid_t find_corvane_with_home(const fs::path& home) {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    // Entries that are not processes have no exe link, and some links may not be read; both set ec
    // and are passed over.
    if (ec || exe.filename() != "CorvanePro") continue;
    auto env = read_file(e.path() / "environ").value_or("");
    // Entries in environ end with a NUL. Matching it too keeps HOME=/tmp/a from matching a process
    // whose HOME is /tmp/ab.
    if (env.find("HOME=" + home.string() + '\0') != std::string::npos) return std::stoi(e.path().filename());
  }
  return -1;
}

::testing::AssertionResult end_corvane_with_home(const fs::path& home, std::chrono::seconds within) {
  const pid_t pid = find_corvane_with_home(home);
  // The -1 for "not found" must not reach kill(), where it would signal every process the user may
  // signal.
  if (pid <= 0) return ::testing::AssertionFailure() << "no CorvanePro runs with HOME " << home;
  // ESRCH means the program ended between the lookup and the signal, which is the wanted result.
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
    return ::testing::AssertionFailure() << "SIGTERM to " << pid << ": " << std::strerror(errno);
  // Signal 0 only asks whether the pid exists. A zombie still does, so this succeeds only once the
  // parent has reaped it.
  if (!eventually([&] { return ::kill(pid, 0) != 0; }, within))
    return ::testing::AssertionFailure() << "CorvanePro " << pid << " still runs " << within.count() << " s after SIGTERM";
  return ::testing::AssertionSuccess();
}

WebDriverSession::WebDriverSession(const fs::path& work, const fs::path& binary, const std::vector<std::string>& args)
    : log_(work / "webdriver.log") {
  std::string base;
  for (int attempt = 0; attempt < 5 && !driver_; ++attempt) {
    const int port = free_loopback_port();
    driver_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, log_);
    base = "http://127.0.0.1:" + std::to_string(port);
    // A driver that has exited ends the wait early, so `up` alone does not prove success;
    // running() is asked again below.
    const bool up = eventually(
        [&] { return !driver_->running() || webdriver_request("GET", base + "/status").contains("value"); }, 30s);
    // A driver that could not bind ends at once: still running a little later, the answer was its own.
    std::this_thread::sleep_for(300ms);
    // An empty driver_ is what lets the loop try again, with a newly chosen port.
    if (!up || !driver_->running()) driver_.reset();
  }
  if (!driver_) return;
  json options = {{"binary", binary.string()}, {"args", args}};
  json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  json session = webdriver_request("POST", base + "/session", caps);
  // A refused session also has a "value", but one that holds the error and no sessionId.
  if (!session.contains("value") || !session["value"].contains("sessionId")) {
    answer_ = session.dump();
    return;
  }
  session_ = base + "/session/" + session["value"]["sessionId"].get<std::string>();
}

namespace {

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and brackets.
    const std::string stat = read_file(e.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    // The state letter is read but not counted, so 1 means the parent's pid was found. For "12 (a)
    // b) S 7", the last bracket leaves " S 7" and ppid is 7.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Gone, or a zombie its parent has yet to reap.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.find_first_not_of(' ', close + 1) == std::string::npos ||
         stat[stat.find_first_not_of(' ', close + 1)] == 'Z';
}

}  // namespace

WebDriverSession::~WebDriverSession() {
  if (session_.empty()) return;
  // Listed before the session is deleted: once the driver has ended, its children get another
  // parent and could not be found through its pid.
  const std::vector<pid_t> programs = children_of(driver_->pid());
  webdriver_request("DELETE", session_);
  // The driver ends the program with the session; on a busy machine it may
  // go first and leave the program running in the background, as a closed
  // window does. What is left is ended as the desktop's session end would.
  for (pid_t pid : programs) {
    if (eventually([&] { return ended(pid); }, 20s)) continue;
    ::kill(pid, SIGTERM);
    eventually([&] { return ended(pid); }, 60s);
  }
}

std::string WebDriverSession::failure() const { return answer_ + "\n" + read_file(log_).value_or(""); }

json WebDriverSession::request(const std::string& method, const std::string& path, const json& body) const {
  return webdriver_request(method, session_ + path, body);
}

// A transport error has no "value", so it yields null, just as a script that returns nothing does.
json WebDriverSession::script(const std::string& js, const json& args) const {
  return request("POST", "/execute/sync", {{"script", js}, {"args", args}})["value"];
}

// The driver passes a callback as the script's last argument and answers with what the script
// hands to it.
json WebDriverSession::async_script(const std::string& js, const json& args) const {
  return request("POST", "/execute/async", {{"script", js}, {"args", args}})["value"];
}

bool WebDriverSession::save_screenshot(const fs::path& file) const {
  json shot = request("GET", "/screenshot");
  if (!shot["value"].is_string()) return false;
  static const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string png;
  // Base64 by hand: `bits` is the shift that brings the next whole byte to the bottom, negative
  // while too few bits are in. "TW" gives 19 * 64 + 22 = 1238 with bits at 4, and 1238 >> 4 is 77,
  // 'M'. Older bits move up out of the mask's reach.
  int value = 0, bits = -8;
  for (char c : shot["value"].get<std::string>()) {
    auto at = table.find(c);
    if (at == std::string::npos) continue;  // padding and line breaks
    value = (value << 6) + static_cast<int>(at);
    bits += 6;
    if (bits >= 0) {
      png.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  // An image of 1000 bytes or less counts as a failure and is not written.
  return png.size() > 1000 && write_file_atomically(file, png, {.mode = 0644}).ok();
}

std::string WebDriverSession::text() const {
  auto v = script("return document.body.innerText");
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<std::string> WebDriverSession::element(const std::string& css) const {
  json r = request("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!r["value"].is_object()) return std::nullopt;
  // The id's key is "element-" and a fixed suffix, so the prefix is enough. An error object has no
  // such key and ends in nullopt.
  for (auto& [k, v] : r["value"].items())
    if (k.rfind("element-", 0) == 0 && v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool WebDriverSession::has(const std::string& css, Wait within) const {
  return eventually([&] { return element(css).has_value(); }, within);
}

bool WebDriverSession::shows(const std::string& needle, Wait within) const {
  return eventually([&] { return text().find(needle) != std::string::npos; }, within);
}

bool WebDriverSession::click(const std::string& css) const {
  // The element found may be replaced by the page's next render, or still
  // be covered or out of view while it settles: such answers are tried
  // again within the wait; any other answer is the click's failure.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (const auto id = element(css)) {
      json r = request("POST", "/element/" + *id + "/click");
      // contains() must come first: operator[] adds a null for a missing key, and a transport
      // error would then pass for a click.
      if (r.contains("value") && r["value"].is_null()) return true;
      const std::string error = r["value"].is_object() ? r["value"].value("error", "") : "";
      if (error != "stale element reference" && error != "element not interactable" &&
          error != "element click intercepted")
        return false;
    }
    // Checked after the attempt, so the click is tried at least once. An element not found yet is
    // also retried until then.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Without `clear`, the text is added to what the field already holds.
bool WebDriverSession::type(const std::string& css, const std::string& text, bool clear) const {
  if (!has(css)) return false;
  const auto id = *element(css);
  if (clear) request("POST", "/element/" + id + "/clear");
  json r = request("POST", "/element/" + id + "/value", {{"text", text}});
  return r.contains("value") && r["value"].is_null();
}

bool WebDriverSession::press(const std::string& keys) const {
  json actions = json::array();
  // One key at a time: down, then up (a UTF-8 sequence is one key).
  for (std::size_t i = 0; i < keys.size();) {
    // The lead byte gives the length: 'a' takes one byte, "é" (C3 A9) two, and WebDriver's Enter
    // key U+E007 (EE 80 87) three. As each key is released before the next goes down, a held
    // modifier cannot be expressed here.
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(keys[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    const std::string key = keys.substr(i, n);
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    i += n;
  }
  json r = request("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  // Releases whatever the driver still holds down, even when the actions failed; the result below
  // is that of the actions.
  request("DELETE", "/actions");
  return r.contains("value") && r["value"].is_null();
}

void WebDriverSession::go(const std::string& url) const { request("POST", "/url", {{"url", url}}); }

// An empty string stands for a failed request.
std::string WebDriverSession::url() const {
  auto v = request("GET", "/url")["value"];
  return v.is_string() ? v.get<std::string>() : std::string();
}

void WebDriverSession::resize(int width, int height) const {
  request("POST", "/window/rect", {{"width", width}, {"height", height}});
}

}  // namespace corvane::test
