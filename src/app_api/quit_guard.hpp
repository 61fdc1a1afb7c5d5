#pragma once
// The quit guard: holds an exit request back while a recording, a background
// job or an exclusive storage operation is active, and tells the front end
// why ("quit-blocked-by-active-work"). The front end asks the user and, on
// confirmation, calls `force_quit_app`, after which exits pass.
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::app {

class AppContext;

inline constexpr const char* kQuitBlockedEvent = "quit-blocked-by-active-work";

struct QuitBlockedPayload {
  bool has_recording = false;
  std::uint64_t active_job_count = 0;
  bool has_transfer = false;
  std::optional<std::string> transfer_kind;  // null when has_transfer is false
};
void to_json(nlohmann::ordered_json& j, const QuitBlockedPayload& p);

struct QuitDecision {
  bool allow = true;
  // Set when active work was found (the event was emitted).
  std::optional<QuitBlockedPayload> blocked;
};

// Judges one exit request. With `can_hold` false (a request that cannot be
// held back, e.g. a repeated termination signal) active work is still logged,
// the main window shown and the event emitted, but the exit goes on.
QuitDecision handle_exit_requested(AppContext& ctx, bool can_hold = true);

// Exit requests of the running program: signals, `force_quit_app`, the tray's
// quit item. The main loop waits for them and passes each through the guard.
class ExitController {
 public:
  struct Request {
    int code = 0;
    bool can_hold = true;
    std::string reason;  // what asked, for the log ("SIGTERM", "the tray's Quit item")
    // Asked from outside (a termination signal): no question to the user; a
    // recording in progress is stopped before the program ends.
    bool from_outside = false;
  };
  void request_exit(int code, bool can_hold, std::string reason, bool from_outside = false);
  // Blocks until a request arrives.
  Request wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
};

}  // namespace corvane::app
