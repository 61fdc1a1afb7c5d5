#include "support/display.hpp"

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

std::vector<std::string> windows_named(const std::string& title) {
  auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

bool answer_dialog(const std::string& title, const std::vector<std::string>& keys) {
  using namespace std::chrono_literals;
  std::vector<std::string> ids;
  if (!eventually([&] { return !(ids = windows_named(title)).empty(); }, 20s)) return false;
  // Every answer closes the dialog. A file chooser's location entry completes
  // names as they are typed, and on a busy machine a late completion can land
  // between typed letters: a dialog still open after its answer is answered
  // again from the start (Ctrl+L selects what the entry holds).
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    run_process({"xdotool", "windowfocus", "--sync", ids.back()});
    std::this_thread::sleep_for(300ms);
    for (const auto& k : keys) {
      if (k.rfind("type:", 0) == 0)
        run_process({"xdotool", "type", "--delay", "15", k.substr(5)});
      else
        run_process({"xdotool", "key", "--clearmodifiers", k});
      std::this_thread::sleep_for(200ms);
    }
    if (eventually([&] { return windows_named(title).empty(); }, 10s)) return true;
    if (!(ids = windows_named(title)).empty()) continue;
    return true;
  }
  return false;
}

PrivateDisplay::PrivateDisplay(int width, int height, const fs::path& log) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  for (int n = 160; n < 260 && !ok_; ++n) {
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    name_ = ":" + std::to_string(n);
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"Xvfb", name_, "-screen", "0", size + "x24", "-nolisten", "tcp"}, log);
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    for (int i = 0; i < 50 && server_->running() && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok_ = server_->running() && fs::exists(socket);
    if (!ok_) server_.reset();
  }
  if (ok_) env_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
}

PrivateDisplay::~PrivateDisplay() = default;

bool PrivateDisplay::resize(int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string mode = size + "_test";
  // A mode of that size for the one output, then the screen at that size.
  (void)run_process({"xrandr", "--newmode", mode, "100", std::to_string(width), std::to_string(width + 20),
                     std::to_string(width + 120), std::to_string(width + 220), std::to_string(height),
                     std::to_string(height + 6), std::to_string(height + 16), std::to_string(height + 26)});
  (void)run_process({"xrandr", "--addmode", "screen", mode});
  auto r = run_process({"xrandr", "--output", "screen", "--mode", mode, "--fb", size});
  return r.exit_code == 0;
}

}  // namespace corvane::test
