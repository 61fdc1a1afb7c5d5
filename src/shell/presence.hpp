#pragma once
// Keeps a running recording in sight: whenever a recording runs and the
// main window is not in front (hidden, minimised, or another window has the
// focus), the pill is shown, whoever started the recording (the window's
// Record, a meeting offer, the tray, the hotkey, another program). Once up,
// the pill stays with the recording as the other shows leave it (the page
// puts it away when the recording ends).
//
// Reacts to the session's events ("recording-started") and to the main
// window's changes; both may come from any thread and never wait. The
// looks and the show run one at a time on the runtime (a change during one
// makes it look again). Log target "app_lib::overlay".
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace corvane::shell {

class Overlay;

class RecordingPresence : public std::enable_shared_from_this<RecordingPresence> {
 public:
  struct Deps {
    std::shared_ptr<Overlay> overlay;
    std::function<bool()> recording;                           // a recording runs now
    std::function<std::optional<bool>()> main_window_in_front;  // nothing: there is no main window
    std::function<void(std::function<void()>)> spawn;          // a task on the runtime
  };
  explicit RecordingPresence(Deps deps);

  void follow_session_event(std::string_view name);
  void main_window_changed();

 private:
  void request();
  // One look, on the calling thread: shows the pill when it is wanted.
  void look();

  Deps d_;
  std::mutex mu_;
  bool busy_ = false;   // guarded by mu_: a look is under way
  bool again_ = false;  // guarded by mu_: something changed during it
};

}  // namespace corvane::shell
