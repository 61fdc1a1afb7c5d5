#pragma once
// CorvanePro run by an end-to-end test through WebDriver: scripts in its
// main window's page, commands called as a page calls them, and a record of
// every event the back end sends that page. The record only listens: the
// program's own front end answers the events, as it does for a user.
// Header-only.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background_process.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace corvane::test {

class ProgramUnderTest {
 public:
  // Starts the program (its driver's log in `work`) and waits for its page.
  explicit ProgramUnderTest(const std::filesystem::path& work)
      : work_(work), driver_(work, bin_dir() / "CorvanePro", {"--automation"}) {
    if (!driver_.ok()) return;
    ready_ = eventually([&] { return script("return !!window.__corvane") == true; }, std::chrono::seconds(60));
    if (ready_)
      script("window.__events = []; window.__corvane.listen('*', (n, p) => window.__events.push([n, p]));"
             "return null;");
  }
  bool ready() const { return ready_; }
  // Why it is not: the driver's log.
  std::string failure() const { return driver_.failure(); }

  nlohmann::json script(const std::string& js) { return driver_.script(js); }
  // {"ok": value} or {"err": error}
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return driver_.async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__corvane.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));",
        nlohmann::json::array({command, args}));
  }
  // The payloads of the events of that name the page received, in order.
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : script("return window.__events || [];"))
      if (e[0] == name) out.push_back(e[1]);
    return out;
  }
  std::size_t count(const std::string& name) { return events(name).size(); }
  bool recording() { return invoke("is_recording") == nlohmann::json({{"ok", true}}); }
  bool paused() { return invoke("is_recording_paused") == nlohmann::json({{"ok", true}}); }
  // The main window's plain-text state ("Ready" once its pages listen).
  std::string status() {
    auto s = script("const e = document.getElementById('status'); return e ? e.textContent : '';");
    return s.is_string() ? s.get<std::string>() : std::string();
  }

 private:
  std::filesystem::path work_;
  WebDriverSession driver_;
  bool ready_ = false;
};

}  // namespace corvane::test
