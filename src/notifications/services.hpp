#pragma once
// What the notification area reaches of the rest of the program, as small
// structs of functions. The area registers one `NotificationServices` as
// managed state; the app's wiring (src/app/wiring.cpp, and the desktop
// program's main for the window) fills the members during start-up, before
// any notice is shown. An unset member means the facility is not there in
// this run (window-free runs, tests); the callers skip it as documented.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "core/result.hpp"

namespace corvane::notifications {

// ---- the desktop's windows ----

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Monitors in device pixels, in the order the system lists them.
struct MonitorInfo {
  Rect area;
  Rect work_area;  // the area without panels and docks
  double scale = 1;
  bool primary = false;
};

struct ScreenLayout {
  std::optional<std::pair<double, double>> pointer;  // device pixels; absent when unknown
  std::string pointer_error;                         // why it is unknown
  std::vector<MonitorInfo> monitors;
};

// The one custom notification window: undecorated, transparent, kept above,
// not in the taskbar or pager, not focused when shown, not resizable.
struct NotificationWindowSpec {
  std::string label;        // "notification"
  std::string page;         // the path and query to load ("/notification.html?...")
  int width = 0;            // logical pixels
  int height = 0;
  int x = 0;                // logical pixels
  int y = 0;
  std::string init_script;  // runs in the top frame before the page's own scripts
};

struct WindowOps {
  std::function<bool(const std::string& label)> exists;
  std::function<void(const std::string& label)> close;
  std::function<Status(const NotificationWindowSpec& spec)> create;
  std::function<Result<ScreenLayout>()> screen;
};

// ---- meeting detection ----

struct DetectedApp {
  std::string bundle_id;
  std::string name;
};

struct DetectionLink {
  // Arms meeting-end tracking for the app chosen in an offer (the app's name,
  // absent: none chosen) and asks the front end to start the recording
  // ("tray-start-recording"); returns at once.
  std::function<void(std::optional<std::string> app_choice)> start_tracking_after_start;
  std::function<void()> stop_tracking;
  std::function<std::optional<DetectedApp>()> tracked_app;
  // The apps now using a microphone (with the ignored apps of the stored
  // configuration), or "Detection failed: ...".
  std::function<Result<std::vector<DetectedApp>>()> probe_mic_usage;
};

// ---- the hosted backend (Telegram relay) ----

struct HostedBackend {
  std::string functions_base;  // the backend's root without trailing "/", then "/functions/v1"
  std::string anon_key;
  std::string api_key;
};

struct UserIdentity {
  std::string email;  // empty: nobody is signed in
  std::string device_id;
};

// The waits of the notification flows (tests shorten them).
struct NotificationTimings {
  std::chrono::milliseconds readiness_timeout{5000};
  std::chrono::milliseconds close_poll{25};
  int close_polls = 20;
  std::chrono::milliseconds start_watch{20'000};
  std::chrono::milliseconds start_watch_poll{250};
  // The longest a start under way is waited for.
  std::chrono::milliseconds start_outcome_limit{150'000};
  std::chrono::milliseconds recent_start{10'000};
  std::chrono::milliseconds tray_refresh_delay{100};
  std::chrono::milliseconds readiness_watch{300'000};
  std::chrono::milliseconds readiness_watch_poll{1000};
};

struct NotificationServices {
  std::shared_ptr<EventSink> events;
  std::filesystem::path app_data_dir;  // where the detection configuration lives
  NotificationTimings timings;

  // The custom notification window. Unset: every meeting offer falls back
  // to a desktop notice.
  WindowOps window;

  // The main window: whether it is shown (nothing: there is none), show it,
  // give it the keyboard focus.
  std::function<std::optional<bool>()> main_window_visible;
  std::function<void()> show_main_window;
  std::function<void()> focus_main_window;

  // The tray: its transient starting state, and a rebuild from the real state.
  std::function<void(bool starting)> set_tray_intermediate_state;
  std::function<void()> update_tray_menu;

  // The recording session: the phase word (unset: the program's
  // SESSION_PHASE), the stop the tray menu uses (the saved location), the
  // detection binding of the live recording, and whether a speaker
  // diarization runs (a new recording waits for it).
  std::function<std::uint64_t()> phase_word;
  std::function<Result<std::string>()> stop_recording;
  std::function<std::optional<std::string>()> bound_app;
  std::function<bool()> diarization_in_progress;

  DetectionLink detection;
  // Notices that were held back pass now (the user allowed them): meeting
  // detection starts watching. Called on the thread of the change.
  std::function<void()> notices_allowed;

  // Usage analytics, fire and forget.
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> track_event;

  // The Telegram relay: the hosted backend's settings, the user, the stored
  // summary model (provider, model) and the number of meetings.
  std::function<Result<HostedBackend>()> hosted_backend;
  std::function<UserIdentity()> user_identity;
  std::function<Result<std::optional<std::pair<std::string, std::string>>>()> summary_model_row;
  std::function<Result<std::int64_t>()> meetings_count;
};

}  // namespace corvane::notifications
