#pragma once
// Driving CorvanePro's window through WebKitWebDriver (webkit2gtk-driver):
// the driver on a free loopback port, one session on the program, scripts in
// its page, and the program's pid found by its HOME.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class BackgroundProcess;

// One WebDriver request: its JSON reply, or {"transport_error": text} when no
// reply came.
nlohmann::json webdriver_request(const std::string& method, const std::string& url,
                                 const nlohmann::json& body = nullptr);

// The pid of the CorvanePro whose HOME is `home`, or -1.
pid_t find_corvane_with_home(const std::filesystem::path& home);

// Ends that CorvanePro the way the desktop does (SIGTERM) and waits up to
// `within` for it to be gone; fails when none runs or it stays.
::testing::AssertionResult end_corvane_with_home(const std::filesystem::path& home,
                                                 std::chrono::seconds within = std::chrono::seconds(30));

class WebDriverSession {
 public:
  // Starts the driver (its log in work/webdriver.log) and a session on the
  // program at `binary` with `args`. A port found free may be taken before
  // the driver binds it (the driver then ends at once), so a few tries.
  WebDriverSession(const std::filesystem::path& work, const std::filesystem::path& binary,
                   const std::vector<std::string>& args);
  ~WebDriverSession();  // ends the session, which ends the program
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool ok() const { return !session_.empty(); }
  // What went wrong: the session's answer and the driver's log.
  std::string failure() const;

  // A request below the session ("/screenshot", "/element"...).
  nlohmann::json request(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;
  // The page's value of a script ({"value"} of the reply).
  nlohmann::json script(const std::string& js, const nlohmann::json& args = nlohmann::json::array()) const;
  // An asynchronous script: it ends by calling its last argument.
  nlohmann::json async_script(const std::string& js, const nlohmann::json& args = nlohmann::json::array()) const;
  // The window as a PNG file at `file` (kept for people to look at); false
  // when the driver gave no picture.
  bool save_screenshot(const std::filesystem::path& file) const;

  // As a user works the page: what it shows, clicks and typing. The waits
  // are for the page to get there; false when it never did.
  using Wait = std::chrono::milliseconds;
  std::string text() const;  // the page's visible text
  std::optional<std::string> element(const std::string& css) const;
  bool has(const std::string& css, Wait within = std::chrono::seconds(20)) const;
  bool shows(const std::string& needle, Wait within = std::chrono::seconds(20)) const;
  bool click(const std::string& css) const;
  // Types into the element (emptied first with `clear`); WebDriver's key
  // codes (U+E000 and on, e.g. U+E007 Enter) press those keys.
  bool type(const std::string& css, const std::string& text, bool clear = false) const;
  // Presses and releases keys on whatever has the focus.
  bool press(const std::string& keys) const;
  void go(const std::string& url) const;
  std::string url() const;
  void resize(int width, int height) const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<BackgroundProcess> driver_;
  std::string session_;  // the session's URL
  std::string answer_;   // the session request's reply, when it failed
};

}  // namespace corvane::test
