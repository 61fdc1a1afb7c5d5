/*
 * Turns one press of the global key into a stop or a start, chosen from the session owner's phase
 * at that moment. A start first obtains a ticket from the owner and then runs the session start,
 * and a failure of either step goes through one reporting function that builds the error text and
 * sends the notice. A stop or start that succeeds ends with a tray refresh when there is a tray.
 */
#include "shell/hotkey.hpp"

#include <nlohmann/json.hpp>

#include "audio/session/owner.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "config/config_files.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "shell/overlay.hpp"
#include "shell/tray.hpp"

namespace corvane::shell {

namespace {
constexpr const char* kLog = "app_lib::shortcut";
namespace session = audio::session;

// Three cases end only in the log: no callback set, no manager stored (an empty optional) and a
// manager that answered with an error. None of them changes the result of the press.
void refused_notice(const HotkeyDeps& d, const std::string& text) {
  if (!d.show_system_error_through_manager) {
    CV_WARN(kLog, "NotificationManagerState not managed; the refused hotkey Start went unreported");
    return;
  }
  auto shown = d.show_system_error_through_manager(text);
  if (!shown) {
    CV_WARN(kLog, "Notification manager not initialized; the refused hotkey Start went unreported");
    return;
  }
  if (!*shown) CV_ERROR(kLog, "Failed to show the refused hotkey Start: {}", shown->error().message);
}

Status stop(const HotkeyDeps& d) {
  CV_INFO(kLog, "Stopping recording via global shortcut");
  session::StopOptions options;
  options.completion_event = "recording-stop-complete";
  options.completion_payload = true;
  options.focus_main_window = true;
  auto r = session::stop_recording_session(*d.session, StartOrigin::Hotkey, options);
  if (!r) return Error{r.error().kind, "Failed to stop recording: " + r.error().message};
  // A stop that changed nothing still counts as success, so the tray is refreshed in that case
  // too.
  if (r->outcome.no_op)
    CV_INFO(kLog, "Stop via shortcut changed nothing ({})", debug_text(r->outcome));
  else
    CV_INFO(kLog, "Recording stopped via shortcut, saved to: {}", redact_for_log(r->save_path));
  if (d.tray) d.tray->schedule_refresh();
  return ok_status();
}

Status start(const HotkeyDeps& d) {
  CV_INFO(kLog, "Starting recording via global shortcut");
  auto& s = *d.session;
  // The wait comes before begin_start, so no start ticket is held while the engine settles.
  if (s.wait_for_engine_idle) s.wait_for_engine_idle(session::kEngineIdleWait);
  auto ticket = s.owner->begin_start(StartOrigin::Hotkey, std::nullopt);
  if (!ticket) return Error{ticket.error().kind, report_hotkey_start_failure(d, ticket.error().message)};
  session::SessionStartArgs args;
  args.origin = StartOrigin::Hotkey;  // no devices named: the default ones
  auto started = session::run_start_after_ticket(s, args);
  if (!started) return Error{started.error().kind, report_hotkey_start_failure(d, started.error().message)};
  CV_INFO(kLog, "Recording started successfully via shortcut");
  auto config = config::load_global_shortcut_config(d.app_data_dir);
  // The recording already runs here, so an unreadable configuration costs the pill but does not
  // fail the press.
  if (!config) {
    CV_WARN(kLog, "Could not read pill setting ({}), leaving the pill hidden", config.error().message);
  } else if (config->effective_pill_enabled() && d.overlay) {
    if (auto shown = d.overlay->show(); !shown)
      return Error{shown.error().kind, "Failed to show overlay: " + shown.error().message};
  }
  if (d.tray) d.tray->schedule_refresh();
  return ok_status();
}

}  // namespace

std::string report_hotkey_start_failure(const HotkeyDeps& d, const std::string& text) {
  if (text != session::kAlreadyRecording) {
    // Captures the dependencies and the text by value, because a spawned task can outlive the
    // references passed in.
    auto task = [d, text] { refused_notice(d, text); };
    if (d.spawn)
      d.spawn(std::move(task));
    else
      task();
  }
  return "Failed to start recording: " + text;
}

Status handle_shortcut_action(const HotkeyDeps& d) {
  if (!d.session || !d.session->owner) return Error::unavailable("the recording session is not available");
  // This is only a snapshot: two quick presses can both see no live capture and both try to start,
  // and begin_start then decides between them.
  const bool active = session::phase_word::capture_live(d.session->owner->word());
  auto result = active ? stop(d) : start(d);
  if (!result) CV_ERROR(kLog, "Failed to handle shortcut action: {}", result.error().message);
  return result;
}

}  // namespace corvane::shell
