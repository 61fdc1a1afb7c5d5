#pragma once
// The desktop program's windows: GTK windows holding WebKitGTK web views that
// show the embedded front end. Pages call UI commands through a script
// message channel and receive every app event.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;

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
  // Events the window's pages may send to the back end (window.__corvane.emit).
  std::vector<std::string> allowed_events;
  // Small windows (the recording overlay): a see-through background (RGBA
  // visual), kept above other windows, no taskbar or pager entry, not
  // focused when shown (a click still focuses it), a fixed size.
  bool transparent = false;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool focus_on_map = true;
  bool resizable = true;
  // The first position (logical pixels); unset: the window manager's choice.
  std::optional<std::pair<int, int>> position;
  std::string init_script;  // runs in the top frame before the page's own scripts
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
    // SIGTERM, SIGINT or SIGHUP arrived (`name`, e.g. "SIGTERM"); `count`
    // numbers them from 1.
    std::function<void(const char* name, int count)> exit_signal;
    // Links of the `corvanepro` scheme: at launch (`at_launch`) or handed
    // over by a second launch.
    std::function<void(const std::vector<std::string>& urls, bool at_launch)> open_urls;
    // An event a page sent (window.__corvane.emit), with the label of the
    // window whose page sent it; on the main thread, after `start`.
    std::function<void(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload)> page_event;
    // The user asked to quit from the window (Ctrl+Q, the application
    // menu's quit). The exit request goes through the quit guard; unset: the
    // loop ends at once.
    std::function<void()> quit_requested;
    // The port of the local audio server, started if it does not run yet;
    // none when it cannot run. Asked on the main thread as each page loads:
    // the page's content-security policy admits that port only.
    std::function<std::optional<std::uint16_t>()> audio_server_port;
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
  // Whether a window of that label is open (created and not yet closed).
  bool window_exists(const std::string& label);
  // Ends the loop; any thread. The caller has passed the quit guard;
  // `reason` (what asked) is logged and kept for quit_reason().
  void quit(const std::string& reason);
  // Why the loop was asked to end; empty while it was not.
  std::string quit_reason() const;
  // Marks the main window as wanting the user's attention (urgency hint).
  void request_attention();
  // Whether the main window is shown (nothing when there is none).
  std::optional<bool> main_window_visible();
  // Whether the main window is in front: shown, not minimised and holding
  // the keyboard focus (nothing when there is none). Any thread.
  std::optional<bool> main_window_in_front();
  // Calls `on_change` on the window loop's thread whenever the main window
  // is shown or hidden, minimised or restored, or gains or loses the focus.
  // Replaces an earlier one; set it before the main window exists.
  void watch_main_window(std::function<void()> on_change);
  // Sends an event to one window's pages only (no other window sees it).
  void emit_to_window(const std::string& label, std::string_view name, const nlohmann::ordered_json& payload);
  // Runs `script` in the page of the window `label`; false when there is none.
  bool run_script(const std::string& label, const std::string& script);
  // The GTK window labelled `label`, or null. Main thread only: the pointer
  // is valid until control returns to the loop.
  GtkWindow* gtk_window(const std::string& label);
  // While the back end starts (from `start`): shows `page` with `query`
  // (each part escaped) in the main window, made for it when there is none
  // yet. Its page can call no command until the back end is up; a start
  // that fails leaves it shown until the user closes it, then the program
  // ends. Once the back end is up the main window loads its own page.
  void show_startup_page(const std::string& page, const std::vector<std::pair<std::string, std::string>>& query);
  // While the back end starts, on the window loop's thread: lets the loop
  // run for `for_how_long` (windows load, paint and answer). False when the
  // user closed the main window or a termination signal came: the start
  // should stop waiting. Off the loop's thread it only sleeps.
  bool pause_startup(std::chrono::milliseconds for_how_long);
  // Whether the caller runs on the window loop's thread.
  bool on_main_thread() const;
  // False once the window loop has ended (or before it started): work
  // handed to it then never runs.
  bool loop_running() const;
  // Runs `fn` on the window loop's thread (at once when called there).
  static void run_on_main(std::function<void()> fn);

  // The main window's specification.
  static WindowSpec main_window_spec();
  // Whether a window of `spec` may call `command`.
  static bool command_allowed(const WindowSpec& spec, const std::string& command);
  // Whether a window of `spec` may send `event`.
  static bool event_allowed(const WindowSpec& spec, const std::string& event);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::desktop
