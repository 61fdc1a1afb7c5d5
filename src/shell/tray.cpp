/*
 * Turns menu clicks and session events into menu rebuilds and calls on the recording session. A
 * menu is not edited in place: a whole one is built by build_tray_menu and handed to the host. A
 * click is checked against the live state, may show a progress menu at once, and leaves the slower
 * work to a task, after which the menu is rebuilt from the live state. The recording's state is
 * read afresh each time; the only thing remembered here is whether a Start is still unanswered.
 */
#include "shell/tray.hpp"

#include <nlohmann/json.hpp>

#include "audio/session/commands.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/stop.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "shell/host.hpp"
#include "shell/onboarding.hpp"

namespace corvane::shell {

namespace {
constexpr const char* kLog = "app_lib::tray";
// The main page's settings page.
constexpr const char* kSettingsScript = "window.location.assign('/settings.html')";
}  // namespace

Tray::Tray(Deps deps) : d_(std::move(deps)) {}

// Gives Stopped when there is no session or owner. Pausing and Resuming do not come from here:
// they exist only as progress menus set by a click.
RecordingPhase Tray::live_phase() const {
  if (!d_.session || !d_.session->owner) return RecordingPhase::Stopped;
  return tray_phase(d_.session->owner->phase(), audio::session::recording_is_paused(*d_.session));
}

// The id is stamped into the menus built here and compared again at the click, which tells one
// recording from the next when both are in the same phase.
std::string Tray::live_recording() const {
  if (!d_.session || !d_.session->session) return {};
  return d_.session->session->active_meeting_id().value_or("");
}

// No store, a failed read, nothing stored and an unfinished onboarding give the same answer, so
// recording entries appear only once completion is known.
TrayMenuMode Tray::live_mode() const {
  if (!d_.onboarding) return TrayMenuMode::OnboardingMode;
  auto stored = d_.onboarding->get_stored();
  if (!stored) {
    CV_ERROR(kLog, "Tray: Failed to get onboarding status: {}, defaulting to OnboardingMode", stored.error().message);
    return TrayMenuMode::OnboardingMode;
  }
  return *stored && (*stored)->completed ? TrayMenuMode::Normal : TrayMenuMode::OnboardingMode;
}

Status Tray::create() {
  if (!d_.host || !d_.host->create_tray) return Error::unsupported("this session has no desktop to show a tray in");
  // The tray owns the host through a shared_ptr, so a strong reference in a handler kept there
  // would form a cycle.
  std::weak_ptr<Tray> weak = weak_from_this();
  auto st = d_.host->create_tray(build_tray_menu(RecordingPhase::Stopped, TrayMenuMode::OnboardingMode),
                                 [weak](const std::string& id, const TrayMenu& built) {
                                   if (auto self = weak.lock()) self->handle_menu_event(id, built);
                                 });
  if (!st) return st;
  schedule_refresh();
  return ok_status();
}

void Tray::update_menu() {
  // Reading the mode can wait for the store, so the phase is read after it and is not aged by that
  // wait.
  const auto mode = live_mode();
  const auto phase = live_phase();
  CV_DEBUG(kLog, "Tray: menu update (state={}, mode={})", to_string(phase), to_string(mode));
  if (!d_.host || !d_.host->set_tray_menu) {
    CV_WARN(kLog, "Tray: Could not find tray with id 'main-tray'");
    return;
  }
  if (auto st = d_.host->set_tray_menu(build_tray_menu(phase, mode, live_recording())); !st)
    CV_WARN(kLog, "Tray: Could not find tray with id 'main-tray' ({})", st.error().message);
}

void Tray::set_intermediate_state(RecordingPhase phase) {
  CV_DEBUG(kLog, "Tray: Setting intermediate state: {}", to_string(phase));
  if (!d_.host || !d_.host->set_tray_menu) {
    CV_WARN(kLog, "Tray: Could not find tray with id 'main-tray'");
    return;
  }
  // Normal is passed without asking the onboarding store, which could wait. The meeting id goes in
  // too, so a Stop clicked beside "Pausing..." can still be matched to the live recording.
  auto st = d_.host->set_tray_menu(build_tray_menu(phase, TrayMenuMode::Normal, live_recording()));
  CV_DEBUG(kLog, "Tray: Intermediate state menu update result: {}", st ? std::string("Ok(())") : st.error().message);
}

void Tray::schedule_refresh() {
  if (!d_.schedule) return;
  std::weak_ptr<Tray> weak = weak_from_this();
  // Calls are not merged: two events within the delay give two rebuilds, each from the state at
  // the time it runs.
  d_.schedule(kTrayRefreshDelay, [weak] {
    if (auto self = weak.lock()) self->update_menu();
  });
}

void Tray::show_progress(RecordingPhase phase) {
  std::weak_ptr<Tray> weak = weak_from_this();
  auto task = [weak, phase] {
    if (auto self = weak.lock()) self->set_intermediate_state(phase);
  };
  // Without a spawner the task runs on the caller's thread and may wait on the host there.
  if (d_.spawn)
    d_.spawn(std::move(task));
  else
    task();
}

void Tray::follow_session_event(std::string_view name) {
  if (name == "recording-starting") {
    show_progress(RecordingPhase::Starting);
  } else if (name == "recording-stop-initiated" || name == "recording-stopping-started") {
    show_progress(RecordingPhase::Stopping);
  } else if (name == "recording-started" || name == "recording-error" || name == "recording-stop-failed" ||
             name == "recording-stop-noop" || name == "recording-stopped" || name == "recording-stopping-finished") {
    // Of these events only a successful start clears the flag; start_refused and the timer in
    // toggle_recording clear it otherwise.
    if (name == "recording-started") start_asked_.store(false);
    schedule_refresh();
  }
}

void Tray::spawn(void (Tray::*action)()) {
  // A strong reference, unlike the timers: a spawned action keeps the tray alive until it ends.
  // shared_from_this throws if no shared_ptr owns the tray.
  auto self = shared_from_this();
  auto task = [self, action] { ((*self).*action)(); };
  if (d_.spawn)
    d_.spawn(std::move(task));
  else
    task();
}

void Tray::emit(std::string_view name) {
  if (!d_.events) return;
  // The payload true holds no detection generation, so start_request_generation gives none for a
  // Start asked for here.
  if (auto st = d_.events->deliver(name, true); !st)
    CV_ERROR(kLog, "Failed to emit {}: {}", name, st.error().message);
}

void Tray::handle_menu_event(const std::string& id, const TrayMenu& built) {
  // Progress entries and separators have an empty id and end here.
  const bool known = id == kQuit || id == kSettings || id == kOpenWindow || id == kStopRecording ||
                     id == kPauseRecording || id == kResumeRecording || id == kToggleRecording;
  if (!known) return;
  const auto live = live_phase();
  // For example, Pause clicked in a menu built for Recording after that recording ended finds
  // Stopped live, and only the menu is refreshed.
  if (!tray_action_current(id, built, live, live_recording())) {
    // The menu was outdated: show the live one instead of acting on a state that has passed.
    CV_INFO(kLog, "Tray: ignoring {} from a menu built for {} while the recording is {}", id, to_string(built.phase),
            to_string(live));
    spawn(&Tray::update_menu);
    return;
  }
  // The host says itself when there is no main window.
  auto focus = [this] {
    if (d_.host && d_.host->focus_main_window) (void)d_.host->focus_main_window();
  };
  if (id == kQuit) {
    if (d_.request_exit) d_.request_exit();
  } else if (id == kSettings) {
    focus();
    if (d_.host && d_.host->run_in_main_page) (void)d_.host->run_in_main_page(kSettingsScript);
  } else if (id == kOpenWindow) {
    focus();
  } else if (id == kStopRecording) {
    // The progress menu is set before the task is spawned; the other way round, a quick task could
    // rebuild the live menu first and have it covered by "Stopping...".
    set_intermediate_state(RecordingPhase::Stopping);
    focus();
    emit("tray-stop-recording");
    spawn(&Tray::stop_recording);
  } else if (id == kPauseRecording) {
    set_intermediate_state(RecordingPhase::Pausing);
    spawn(&Tray::pause_recording);
  } else if (id == kResumeRecording) {
    set_intermediate_state(RecordingPhase::Resuming);
    spawn(&Tray::resume_recording);
  } else if (id == kToggleRecording) {
    // No progress menu yet: toggle_recording checks the live state again in its task before it
    // shows "Starting...".
    focus();
    spawn(&Tray::toggle_recording);
  }
}

void Tray::stop_recording() {
  CV_INFO(kLog, "Tray: Stopping recording...");
  audio::session::StopOptions options;
  options.completion_event = "recording-stop-complete";
  options.completion_payload = true;
  options.focus_main_window = true;
  // The session is dereferenced unchecked here and in pausing and resuming. Clicks get this far
  // only with one, as live_phase is Stopped without it and tray_action_current then refuses them;
  // a direct caller must ensure it.
  auto r = audio::session::stop_recording_session(*d_.session, StartOrigin::TrayItem, options);
  if (!r) {
    CV_ERROR(kLog, "Tray: Failed to stop recording: {}", r.error().message);
  } else if (r->outcome.no_op) {
    CV_INFO(kLog, "Tray: stop changed nothing ({})", debug_text(r->outcome));
  } else {
    CV_INFO(kLog, "Tray: Recording stopped successfully, saved to: {}", redact_for_log(r->save_path));
  }
  // Runs after success, failure and a stop that changed nothing alike, since each has
  // "Stopping..." to replace.
  update_menu();
}

void Tray::pause_recording() {
  if (auto st = audio::session::pause_recording(*d_.session); st) {
    CV_INFO(kLog, "Recording paused from tray");
    return;  // the pause itself schedules the refresh
  } else {
    CV_ERROR(kLog, "Failed to pause recording from tray: {}", st.error().message);
  }
  // Reached only on failure, to take away the "Pausing..." entry the click put up.
  update_menu();
}

void Tray::resume_recording() {
  if (auto st = audio::session::resume_recording(*d_.session); st) {
    CV_INFO(kLog, "Recording resumed from tray");
    return;
  } else {
    CV_ERROR(kLog, "Failed to resume recording from tray: {}", st.error().message);
  }
  // Only a failure comes here, with "Resuming..." still in the menu.
  update_menu();
}

void Tray::toggle_recording() {
  // The menu offered a start; a recording that became active since is left alone.
  if (d_.session && d_.session->owner && audio::session::phase_word::capture_live(d_.session->owner->word())) {
    CV_INFO(kLog, "Tray toggle: a recording became active since the menu was shown; not starting or stopping");
    update_menu();
    return;
  }
  set_intermediate_state(RecordingPhase::Starting);
  // Set before the event goes out, so a refusal that arrives while emit is still running finds it
  // set.
  start_asked_.store(true);
  CV_INFO(kLog, "Emitting tray-start-recording event to frontend");
  emit("tray-start-recording");
  // A start that succeeds refreshes the menu sooner through its own refresh,
  // a refused one through start_refused.
  if (d_.schedule) {
    std::weak_ptr<Tray> weak = weak_from_this();
    // An answer does not cancel this timer; it then rebuilds the menu from the live state once
    // more.
    d_.schedule(kTrayStartWait, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->start_asked_.store(false);
      self->update_menu();
    });
  }
}

void Tray::start_refused(const std::string& why) {
  // exchange reads and clears in one step, so two refusals at once log a single warning for one
  // Start.
  if (start_asked_.exchange(false)) CV_WARN(kLog, "Tray: the recording it asked for did not start: {}", why);
  // Done even if the tray did not ask, because a start from elsewhere also puts up "Starting..."
  // through follow_session_event.
  spawn(&Tray::update_menu);
}

}  // namespace corvane::shell
