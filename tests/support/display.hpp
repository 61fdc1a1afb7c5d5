#pragma once
// An X display of a test's own: Xvfb at the size asked for on a free display
// number, set as DISPLAY for the scope; its screen can change size while a
// program runs, as a monitor change does.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// The visible top-level windows of the current display named exactly
// `title`, by their X ids (xdotool).
std::vector<std::string> windows_named(const std::string& title);

// Answers the dialog named `title` with keys, as its user would: each entry is
// a key (xdotool's names) or "type:" and text to type.
bool answer_dialog(const std::string& title, const std::vector<std::string>& keys);

class BackgroundProcess;
class ScopedEnv;

class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height, const std::filesystem::path& log);
  ~PrivateDisplay();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Shrinks or grows the screen (up to its first size).
  bool resize(int width, int height);

 private:
  std::unique_ptr<BackgroundProcess> server_;
  std::unique_ptr<ScopedEnv> env_;
  std::string name_;
  bool ok_ = false;
};

}  // namespace corvane::test
