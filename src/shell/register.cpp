// The desktop shell's managed state, start-up steps (the tray, the global
// shortcut) and UI commands, and the session's hooks it fills (the tray's
// refresh, the overlay, the main window's focus).
#include <boost/asio/steady_timer.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "app_api/quit_guard.hpp"
#include "audio/session/services.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/runtime.hpp"
#include "shell/commands.hpp"
#include "shell/host.hpp"
#include "shell/hotkey.hpp"
#include "shell/onboarding.hpp"
#include "shell/overlay.hpp"
#include "shell/presence.hpp"
#include "shell/shell.hpp"
#include "shell/shortcut.hpp"
#include "shell/start_requests.hpp"
#include "shell/tray.hpp"

namespace corvane::app {

namespace {

namespace sh = corvane::shell;

// The returned function starts a one-shot timer on the runtime's io context and returns at once.
// It keeps a pointer to ctx, so the context must outlive every use of it.
std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduler(AppContext& ctx) {
  AppContext* c = &ctx;
  return [c](std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(c->runtime().io(), delay);
    // The handler owns the timer through the captured shared_ptr. Without that capture the timer
    // would be destroyed when this function returns, which cancels the wait, and the task would
    // not run.
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
      // A cancelled wait ends with an error code, and its task is dropped.
      if (!ec) task();
    });
  };
}

// One press of the hotkey, as a task of its own.
void on_hotkey(AppContext& ctx) {
  AppContext* c = &ctx;
  // The states are looked up inside the task, at the time of the press, so a press that finds no
  // managed Shell does nothing.
  ctx.runtime().post([c] {
    auto shell = c->states().get<sh::Shell>();
    if (!shell) return;
    sh::HotkeyDeps deps;
    deps.session = c->states().get<audio::session::SessionServices>();
    deps.tray = shell->tray;
    deps.overlay = shell->overlay;
    deps.app_data_dir = c->app_data_dir();
    // Read anew on each press, so hooks that are managed after register_shell has run still count.
    if (auto hooks = c->states().get<AppHooks>())
      deps.show_system_error_through_manager = hooks->show_system_error_through_manager;
    deps.spawn = [c](std::function<void()> task) { c->runtime().post(std::move(task)); };
    (void)sh::handle_shortcut_action(deps);
  });
}

}  // namespace

// Builds the parts in the order they need each other: the host and the onboarding store, then the
// tray, the overlay and the shortcut, then the presence, which takes the overlay. Only then is the
// Shell published and reached from the session's hooks, the start-up steps and the commands. Many
// of the callbacks keep a plain pointer to ctx.
void register_shell(AppContext& ctx) {
  namespace cmd = sh::commands;
  AppContext* c = &ctx;
  // Looked up once, so the session services must be managed before this runs; otherwise the hooks
  // on the session further down are left unfilled.
  auto session = ctx.states().get<audio::session::SessionServices>();
  auto shell = std::make_shared<sh::Shell>();
  shell->host = std::make_shared<sh::ShellHost>();
  shell->onboarding = std::make_shared<sh::OnboardingStore>(ctx.app_data_dir());

  sh::Tray::Deps tray;
  tray.host = shell->host;
  tray.onboarding = shell->onboarding;
  tray.session = session;
  tray.events = ctx.events_ptr();
  tray.spawn = [c](std::function<void()> task) { c->runtime().post(std::move(task)); };
  tray.schedule = scheduler(ctx);
  tray.request_exit = [c] {
    // Found when Quit is chosen, so the exit controller may be managed later than the tray is
    // made; with none, the choice does nothing.
    if (auto exits = c->states().get<ExitController>()) exits->request_exit(0, true, "the tray menu's Quit item");
  };
  shell->tray = std::make_shared<sh::Tray>(std::move(tray));
  shell->overlay = std::make_shared<sh::Overlay>(sh::Overlay::Deps{shell->host, ctx.app_data_dir(), scheduler(ctx)});
  // The shortcut knows nothing of recordings: a press only calls this function, which posts the
  // work to the runtime.
  shell->shortcut = std::make_shared<sh::GlobalShortcut>(shell->host, [c] { on_hotkey(*c); });
  sh::RecordingPresence::Deps presence;
  presence.overlay = shell->overlay;
  // Tests one bit of the phase word, so its other bits have no influence on the answer.
  presence.recording = [] { return (SESSION_PHASE.load() & kSessionRecordingFlag) != 0; };
  presence.main_window_in_front = [host = shell->host]() -> std::optional<bool> {
    // Checked on each call, so the host's function may be set after this point. While it is unset
    // the answer is "no main window", and the presence then leaves the pill as it is.
    if (!host->main_window_in_front) return std::nullopt;
    return host->main_window_in_front();
  };
  presence.spawn = [c](std::function<void()> task) { c->runtime().post(std::move(task)); };
  shell->presence = std::make_shared<sh::RecordingPresence>(std::move(presence));
  // A start nobody took is answered as a refused UI start is, and said in
  // the notification area (the page is not there to say it). Both hooks are
  // read when a request expires: the wiring fills them after this.
  sh::StartRequests::Deps requests;
  requests.schedule = scheduler(ctx);
  // Held weakly, so a waiting start request does not keep the session services alive; once they
  // are gone the refusal is dropped.
  requests.refuse = [weak = std::weak_ptr<audio::session::SessionServices>(session)](
                        std::optional<std::uint64_t> generation, const std::string& why) {
    auto s = weak.lock();
    if (s && s->shell.start_refused) s->shell.start_refused(generation, why);
  };
  requests.notify = [c](const std::string& why) {
    auto hooks = c->states().get<AppHooks>();
    if (!hooks || !hooks->show_system_error_notice) {
      CV_WARN("app_lib::tray", "The notification area is not ready; the refused recording start went unreported");
      return;
    }
    // A failed notice is only logged, as there is no caller to hand the error to.
    if (auto st = hooks->show_system_error_notice(sh::kHotkeyErrorTitle, why); !st)
      CV_ERROR("app_lib::tray", "Failed to show the refused recording start: {}", st.error().message);
  };
  shell->start_requests = std::make_shared<sh::StartRequests>(std::move(requests));
  // Managed only after all members are set, so a task that gets the Shell from the states finds no
  // null part in it.
  ctx.states().manage(shell);

  // The recording paths refresh the tray, show the pill and bring the main window forward through these.
  if (session) {
    // The session services own these hooks, and the tray was given the same services above. Strong
    // pointers here could close a ring of ownership that keeps both alive, so each hook locks the
    // weak one when it is called.
    std::weak_ptr<sh::Shell> weak = shell;
    session->shell.refresh_tray_soon = [weak] {
      if (auto s = weak.lock()) s->tray->schedule_refresh();
    };
    session->shell.show_recording_overlay = [weak]() -> Status {
      auto s = weak.lock();
      if (!s) return Error::unavailable("The app is shutting down");
      return s->overlay->show();
    };
    session->shell.focus_main_window = [weak]() -> Status {
      auto s = weak.lock();
      // Three cases share this one error: the Shell is gone, the host has no function for it, or
      // the function reported false.
      if (!s || !s->host->focus_main_window || !s->host->focus_main_window())
        return Error::not_found("main window not found");
      return ok_status();
    };
  }

  // A tray that cannot be created is logged and the step still returns true, as the other two
  // steps do.
  ctx.add_startup_step({startup_order::kTray, "tray", true, [shell](AppContext&) {
                          if (auto st = shell->tray->create(); !st)
                            CV_ERROR("app_lib", "Failed to create system tray: {}", st.error().message);
                          return true;
                        }});
  ctx.add_startup_step({startup_order::kTray, "recording presence", true, [shell](AppContext&) {
                          // The watch callback holds the presence weakly, so the host's watch does
                          // not prolong its life. If the host offers no watch, changes of the main
                          // window trigger no look.
                          std::weak_ptr<sh::RecordingPresence> weak = shell->presence;
                          if (shell->host->watch_main_window)
                            shell->host->watch_main_window([weak] {
                              if (auto p = weak.lock()) p->main_window_changed();
                            });
                          return true;
                        }});
  ctx.add_startup_step({startup_order::kShortcut, "global shortcut", true, [shell](AppContext& c) {
                          CV_INFO("app_lib", "Checking global shortcut configuration...");
                          // Reading the config and grabbing the key happen in a posted task, so
                          // this step does not wait for them and their outcome reaches only the
                          // log. The task holds the Shell, which keeps the shortcut alive until it
                          // is done.
                          c.runtime().post([shell, dir = c.app_data_dir()] { shell->shortcut->auto_register(dir); });
                          return true;
                        }});

  ctx.add_command({"update_tray_for_onboarding", Mode::Async, cmd::update_tray_for_onboarding});
  ctx.add_command({"take_start_request", Mode::Async, cmd::take_start_request});
  ctx.add_command({"get_default_shortcut", Mode::Async, cmd::get_default_shortcut});
  ctx.add_command({"is_shortcut_registered", Mode::Async, cmd::is_shortcut_registered});
  ctx.add_command({"register_global_shortcut", Mode::Async, cmd::register_global_shortcut});
  ctx.add_command({"unregister_global_shortcut", Mode::Async, cmd::unregister_global_shortcut});
  // A command that the pill's own page calls must also be in overlay_window_commands(), the
  // allow-list of its window; adding it here alone is not enough.
  ctx.add_command({"hide_recording_overlay", Mode::Async, cmd::hide_recording_overlay});
  ctx.add_command({"set_overlay_expanded", Mode::Async, cmd::set_overlay_expanded});
  ctx.add_command({"overlay_start_drag", Mode::Async, cmd::overlay_start_drag});
  ctx.add_command({"overlay_pause_recording", Mode::Async, cmd::overlay_pause_recording});
  ctx.add_command({"overlay_resume_recording", Mode::Async, cmd::overlay_resume_recording});
  ctx.add_command({"overlay_stop_recording", Mode::Async, cmd::overlay_stop_recording});
  ctx.add_command({"overlay_open_finish_now", Mode::Async, cmd::overlay_open_finish_now});
  ctx.add_command({"overlay_set_cursor_regions", Mode::Async, cmd::overlay_set_cursor_regions});
  ctx.add_command({"get_pill_capture_status", Mode::Async, cmd::get_pill_capture_status});
  ctx.add_command({"get_onboarding_status", Mode::Async, cmd::get_onboarding_status});
  ctx.add_command({"save_onboarding_status_cmd", Mode::Async, cmd::save_onboarding_status_cmd});
  ctx.add_command({"complete_onboarding", Mode::Async, cmd::complete_onboarding});
  ctx.add_command({"reset_onboarding_status_cmd", Mode::Async, cmd::reset_onboarding_status_cmd});
}

}  // namespace corvane::app
