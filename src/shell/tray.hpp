#pragma once
// The tray icon "main-tray" and its menu, which follows the recording and
// onboarding: rebuilt whole at once with a progress entry when the user
// acts, and from the live state 100 ms after any change of the recording
// (`schedule_refresh`). Its recording entries act only on the state their
// menu was built for: a click on an outdated menu refreshes the menu and
// does nothing else. The tray never starts a recording itself: it asks the
// front end ("tray-start-recording"). Stops go through the session owner.
//
// The menu handler runs on the window loop's thread and only rebuilds the
// menu, emits and starts tasks; actions and refreshes run on the runtime.
// Log target "app_lib::tray".
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "shell/tray_menu.hpp"

namespace corvane::audio::session {
struct SessionServices;
}

namespace corvane::shell {

struct ShellHost;
class OnboardingStore;

inline constexpr std::chrono::milliseconds kTrayRefreshDelay{100};
inline constexpr std::chrono::seconds kTrayStartWait{20};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  struct Deps {
    std::shared_ptr<ShellHost> host;
    std::shared_ptr<OnboardingStore> onboarding;
    std::shared_ptr<audio::session::SessionServices> session;
    std::shared_ptr<EventSink> events;
    std::function<void(std::function<void()>)> spawn;  // a task on the runtime
    std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;  // a task after a delay
    std::function<void()> request_exit;  // through the quit guard
  };
  explicit Tray(Deps deps);

  // Creates the icon with the onboarding menu and schedules the first refresh.
  [[nodiscard]] Status create();
  // The menu of the live state (waits for the onboarding status).
  void update_menu();
  // The full menu of a progress state, at once.
  void set_intermediate_state(RecordingPhase phase);
  // update_menu 100 ms from now, in a task of its own.
  void schedule_refresh();
  // set_intermediate_state in a task of its own, for callers that must not
  // wait on the window loop.
  void show_progress(RecordingPhase phase);
  // Follows the recording session's phase events (any thread, never waits):
  // a start or a stop under way shows its progress menu, and the end of one
  // (started, failed, stopped, nothing to stop) rebuilds the live menu.
  // Other events change nothing.
  void follow_session_event(std::string_view name);
  // A click on `id` in the menu `built`.
  void handle_menu_event(const std::string& id, const TrayMenu& built);

  // The tasks behind the recording entries.
  void stop_recording();
  void pause_recording();
  void resume_recording();
  void toggle_recording();
  // A UI start was refused (any thread, never waits): the menu shows the
  // live state at once instead of its "Starting..." entry until the wait
  // of a Start ends. Logged when the tray had asked for a recording.
  void start_refused(const std::string& why);

  // The tray state of the recording now, and its meeting id (empty: none).
  RecordingPhase live_phase() const;
  std::string live_recording() const;
  TrayMenuMode live_mode() const;

 private:
  void spawn(void (Tray::*action)());
  void emit(std::string_view name);

  Deps d_;
  std::atomic<bool> start_asked_{false};  // a Start asked the front end, no answer yet
};

}  // namespace corvane::shell
