/*
 * Lets shell tests drive recordings and window actions in memory and then look at the result.
 * SessionRig fills the session services with short flows: a start creates a fake recording, its
 * finish publishes that in the slot and confirms it to the owner, and a shutdown takes it out
 * again. FakeHost fills a ShellHost with functions that write to its fields under one mutex; tests
 * read those fields, or set them to steer the next answer. The functions of both capture `this`,
 * so a rig must stay in place and outlive whatever still calls them.
 */
#pragma once
// Test stand-ins for the shell's collaborators: a recording session around a
// real session owner and recording state with stand-in start and stop
// bodies, and a window host that records what it is asked to do.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../audio_session/fakes.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/services.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start.hpp"
#include "shell/host.hpp"
#include "support/test_support.hpp"

namespace corvane::shell::testing {

using audio::session::testing::FakeActiveRecording;

// Holds the parts that the services in `s` point to. `s` is shared, but its pointers to the owner,
// info and slot are plain ones, so it must not be used after the rig is gone.
struct SessionRig {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  // Handed to the owner when it is built; `live()` reads the recording phase from it.
  std::atomic<std::uint64_t> word{0};
  audio::session::RecordingSessionInfo info;
  audio::session::CurrentRecordingSlot slot;
  std::unique_ptr<audio::session::SessionOwner> owner;
  std::shared_ptr<audio::session::SessionServices> s = std::make_shared<audio::session::SessionServices>();
  // Carries the recording from the pipeline to the finish step, which uses it without a check, so
  // a successful pipeline call must come first.
  std::shared_ptr<FakeActiveRecording> starting;
  std::optional<audio::session::SessionStartArgs> last_start;
  // While set, the pipeline fails with this text and creates no recording.
  std::optional<std::string> start_error;
  std::vector<StartOrigin> stop_origins;
  int tray_refreshes = 0;

  explicit SessionRig(const std::filesystem::path& data_dir) {
    namespace as = audio::session;
    // `info` and `word` are declared before `owner`, so they are destroyed after it.
    owner = std::make_unique<as::SessionOwner>(as::SessionOwner::Collaborators{}, info, word,
                                               std::chrono::steady_clock::now());
    s->events = sink;
    s->owner = owner.get();
    s->session = &info;
    s->slot = &slot;
    s->app_data_dir = data_dir;
    s->shell.refresh_tray_soon = [this] { ++tray_refreshes; };
    s->flows.start_recording_pipeline = [this](const as::SessionStartArgs& a)
        -> Result<std::shared_ptr<as::StartedRecording>> {
      // Stored before the error check, so a test can also see the arguments of a start that
      // failed.
      last_start = a;
      if (start_error) return Error::failed(*start_error);
      starting = std::make_shared<FakeActiveRecording>(as::RecordingState::create());
      // A success with a null pointer: the finish step ignores that argument and takes `starting`
      // instead.
      return std::shared_ptr<as::StartedRecording>();
    };
    s->flows.finish_recording_start = [this](const std::shared_ptr<as::StartedRecording>&,
                                              const as::SessionStartArgs&) {
      // The recording begins before it is published, so a reader of the slot does not find one
      // that has not begun; the owner is told last.
      starting->recording_state()->begin_recording();
      slot.publish(starting);
      owner->confirm_start_succeeded();
      return ok_status();
    };
    s->flows.shutdown_recording = [this](const std::string&) -> Result<std::optional<StopNoOpReason>> {
      // `take()` empties the slot, so a second shutdown finds nothing and answers NotRecording. An
      // empty reason means a recording was really stopped.
      auto rec = slot.take();
      if (rec) rec->recording_state()->stop_recording();
      // Sent even when the slot was empty, release first and then finish.
      owner->dispatch(as::SessionCommand::of(as::SessionCommand::Kind::CaptureReleased));
      owner->dispatch(as::SessionCommand::of(as::SessionCommand::Kind::StopFinished));
      return rec ? std::nullopt : std::optional(StopNoOpReason::NotRecording);
    };
  }

  // A recording started by the main window, as the UI's start does it.
  void start() {
    // A failed ASSERT returns from this function only and the calling test goes on. `begin_start`
    // has to come first, since the next call runs the start it admitted.
    ASSERT_TRUE(owner->begin_start(StartOrigin::MainWindow, std::nullopt));
    ASSERT_TRUE(audio::session::run_start_after_ticket(*s, {}));
  }
  bool live() const { return audio::session::phase_word::capture_live(word.load()); }
  // False also when the slot holds no recording.
  bool paused() const {
    auto state = slot.current_recording_state();
    return state && state->is_paused();
  }
};

// A window host that keeps the tray's menus, the grabbed keys and the overlay
// window's state in memory.
struct FakeHost {
  std::shared_ptr<ShellHost> host = std::make_shared<ShellHost>();
  // Mutable so that the const readers at the end can lock it.
  mutable std::mutex mu;
  std::vector<TrayMenu> menus;
  TrayActivate activate;
  // The press handlers by key; a test presses a key by calling its entry.
  std::map<std::string, std::function<void()>> keys;
  std::vector<std::string> key_log;  // "grab <accel>" / "ungrab <accel>"
  std::set<std::string> taken_keys;  // held by another program
  int focus_calls = 0;
  std::vector<std::string> scripts;
  // overlay
  bool overlay_made = false, overlay_shown = false;
  PhysicalPoint overlay_at{};
  double overlay_w = 0, overlay_h = 0, scale = 1;
  std::vector<std::string> overlay_events;
  std::vector<MonitorInfo> monitors{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
  PhysicalPoint cursor{100, 100};

  FakeHost() {
    auto& h = *host;
    h.create_tray = [this](const TrayMenu& m, TrayActivate a) -> Status {
      std::lock_guard lk(mu);
      menus.push_back(m);
      activate = std::move(a);
      return ok_status();
    };
    h.set_tray_menu = [this](const TrayMenu& m) -> Status {
      std::lock_guard lk(mu);
      // An unset `activate` means `create_tray` has not run, so there is no tray to give a menu
      // to.
      if (!activate) return Error::not_found("no tray");
      menus.push_back(m);
      return ok_status();
    };
    h.focus_main_window = [this] {
      std::lock_guard lk(mu);
      ++focus_calls;
      return true;
    };
    // Copies the function assigned just above, so it must stay after it; showing the window counts
    // in `focus_calls` too.
    h.show_main_window = h.focus_main_window;
    h.run_in_main_page = [this](const std::string& script) {
      std::lock_guard lk(mu);
      scripts.push_back(script);
      return true;
    };
    h.grab_key = [this](const std::string& accel, std::function<void()> on_press) -> Status {
      std::lock_guard lk(mu);
      // Checked before anything is stored, so a refused grab leaves `keys` and `key_log` as they
      // were.
      if (taken_keys.count(accel)) return Error::conflict("another program holds the key " + accel);
      keys[accel] = std::move(on_press);
      key_log.push_back("grab " + accel);
      return ok_status();
    };
    h.ungrab_key = [this](const std::string& accel) -> Status {
      std::lock_guard lk(mu);
      // Removing a key that is not held succeeds as well, and is still logged.
      keys.erase(accel);
      key_log.push_back("ungrab " + accel);
      return ok_status();
    };
    auto& o = h.overlay;
    o.exists = [this] {
      std::lock_guard lk(mu);
      return overlay_made;
    };
    o.create = [this](LogicalPoint at) -> Status {
      std::lock_guard lk(mu);
      overlay_made = true;
      // Keeps physical pixels, with the fraction cut off: 101 at scale 1.5 is 151.5 and is stored
      // as 151. The width and height are not scaled.
      overlay_at = {static_cast<int>(at.x * scale), static_cast<int>(at.y * scale)};
      overlay_w = 212;
      overlay_h = 80;
      return ok_status();
    };
    o.show = [this]() -> Status {
      std::lock_guard lk(mu);
      overlay_shown = true;
      return ok_status();
    };
    o.hide = [this]() -> Status {
      std::lock_guard lk(mu);
      // Leaves `overlay_made` set, so a hidden overlay still exists and keeps its position and
      // size.
      overlay_shown = false;
      return ok_status();
    };
    o.set_size = [this](double w, double hgt) -> Status {
      std::lock_guard lk(mu);
      overlay_w = w;
      overlay_h = hgt;
      return ok_status();
    };
    o.outer_position = [this]() -> Result<PhysicalPoint> {
      std::lock_guard lk(mu);
      return overlay_at;
    };
    o.scale_factor = [this]() -> Result<double> {
      std::lock_guard lk(mu);
      return scale;
    };
    o.move_logical = [this](LogicalPoint at) -> Status {
      std::lock_guard lk(mu);
      overlay_at = {static_cast<int>(at.x * scale), static_cast<int>(at.y * scale)};
      return ok_status();
    };
    o.move_physical = [this](PhysicalPoint at) -> Status {
      std::lock_guard lk(mu);
      overlay_at = at;
      return ok_status();
    };
    o.begin_drag = [] { return ok_status(); };
    o.emit = [this](std::string_view name) {
      std::lock_guard lk(mu);
      overlay_events.emplace_back(name);
    };
    o.screen.cursor = [this]() -> Result<PhysicalPoint> {
      std::lock_guard lk(mu);
      return cursor;
    };
    o.screen.monitors = [this]() -> Result<std::vector<MonitorInfo>> {
      std::lock_guard lk(mu);
      return monitors;
    };
    // The first entry of `monitors` counts as the primary one; an empty list is a success without
    // a monitor, not an error.
    o.screen.primary_monitor = [this]() -> Result<std::optional<MonitorInfo>> {
      std::lock_guard lk(mu);
      if (monitors.empty()) return std::optional<MonitorInfo>();
      return std::optional<MonitorInfo>(monitors.front());
    };
  }

  // Returns a copy made under the lock, or an empty menu when none was set yet.
  TrayMenu last_menu() const {
    std::lock_guard lk(mu);
    return menus.empty() ? TrayMenu{} : menus.back();
  }
  // Takes no lock of its own: `last_menu()` locks `mu`, and a std::mutex must not be locked twice
  // by one thread.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : last_menu().entries) out.push_back(e.separator ? "---" : e.label);
    return out;
  }
};

}  // namespace corvane::shell::testing
