#pragma once
// The desktop program's windows: GTK windows holding WebKitGTK web views that
// show the embedded front end. Pages call UI commands through a script
// message channel and receive every app event.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
class EventHub;
}
namespace corvane::desktop {

struct WindowSpec {
  std::string label;                // "main", "notification", "recording-overlay"
  std::string title;
  std::string page = "/index.html";  // embedded page to load
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorated = true;
  bool hide_on_close = false;        // the main window only hides
  // Commands the window's pages may call. The main window may call every
  // command; the small windows only what they need.
  bool all_commands = false;
  std::vector<std::string> allowed_commands;
};

class DesktopHost {
 public:
  // The answer to one command: ok with the result, or the error value.
  // Called once, on any thread.
  using CommandReply = std::function<void(bool ok, nlohmann::ordered_json value)>;

  struct Callbacks {
    // Starts the back end, once, in the first instance only (a second launch
    // hands its arguments over and never gets here). Returns false when
    // start-up failed (the program then exits 1).
    std::function<bool(DesktopHost&)> start;
    // Runs a command a page called (after `start` succeeded); `reply` is
    // called exactly once, also for an unknown command.
    std::function<void(std::string name, nlohmann::ordered_json args, CommandReply reply)> command;
    // Runs once on the main thread after the main window exists.
    std::function<void(DesktopHost&)> setup;
    // SIGTERM or SIGINT arrived; `count` numbers them from 1.
    std::function<void(int count)> exit_signal;
    // Links of the `corvanepro` scheme: at launch (`at_launch`) or handed
    // over by a second launch.
    std::function<void(const std::vector<std::string>& urls, bool at_launch)> open_urls;
  };

  DesktopHost(EventHub& events, Callbacks callbacks);
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Runs the application; returns the exit code once the loop has ended.
  // A second launch hands its arguments to the running instance and returns 0.
  int run(int argc, char** argv);

  // Window operations; any thread (forwarded to the main thread).
  bool focus_main_window();
  bool show_main_window();
  void create_window(WindowSpec spec);
  void close_window(const std::string& label);
  // Ends the loop; any thread. The caller has passed the quit guard.
  void quit();
  // Marks the main window as wanting the user's attention (urgency hint).
  void request_attention();
  // Whether the main window is shown (nothing when there is none).
  std::optional<bool> main_window_visible();

  // The main window's specification.
  static WindowSpec main_window_spec();
  // Whether a window of `spec` may call `command`.
  static bool command_allowed(const WindowSpec& spec, const std::string& command);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::desktop
