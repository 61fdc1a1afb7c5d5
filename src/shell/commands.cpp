#include "shell/commands.hpp"

#include "audio/session/commands.hpp"
#include "audio/session/stop.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "shell/host.hpp"
#include "shell/onboarding.hpp"
#include "shell/overlay.hpp"
#include "shell/shell.hpp"
#include "shell/shortcut.hpp"
#include "shell/start_requests.hpp"
#include "shell/tray.hpp"

namespace corvane::app {

// The argument readers of the shell's records: their own JSON rules.
template <>
struct ArgReader<shell::OnboardingStatus> {
  static shell::OnboardingStatus read(const nlohmann::ordered_json& v) { return shell::onboarding_status_from_json(v); }
};
template <>
struct ArgReader<shell::CursorRegion> {
  static shell::CursorRegion read(const nlohmann::ordered_json& v) {
    rec::ObjectReader r(v, "CursorRegion", {"id", "rect"});
    shell::CursorRegion region;
    region.id = r.req("id", rec::read_string);
    const auto& rect = r.need("rect");
    if (!rect.is_array()) rec::fail_type(rect, "an array of 4 numbers");
    if (rect.size() != 4)
      throw RecordError("invalid length " + std::to_string(rect.size()) + ", expected an array of 4 numbers");
    for (std::size_t i = 0; i < 4; ++i) region.rect[i] = rec::read_f64(rect[i]);
    return region;
  }
};

}  // namespace corvane::app

namespace corvane::shell::commands {

namespace {

constexpr const char* kTransportLog = "app_lib::overlay::transport";

Shell& shell(Request& req) { return *req.state<Shell>("shell"); }
audio::session::SessionServices& session(Request& req) {
  return *req.state<audio::session::SessionServices>("session");
}

Outcome status_outcome(const Status& st) {
  return st ? Outcome::success(nullptr) : Outcome::failure(st.error().message);
}

void refresh_tray(Request& req) {
  if (auto& tray = shell(req).tray) tray->schedule_refresh();
}

}  // namespace

// ---- tray ----

Outcome update_tray_for_onboarding(Request& req) {
  CV_DEBUG("app_lib::tray", "Tray: Received request to update tray for onboarding completion");
  if (auto& tray = shell(req).tray) tray->update_menu();
  return Outcome::success(nullptr);
}

Outcome take_start_request(Request& req) {
  auto& requests = shell(req).start_requests;
  auto taken = requests ? requests->take() : std::nullopt;
  return Outcome::success(taken ? std::move(*taken) : nlohmann::ordered_json(nullptr));
}

// ---- global shortcut ----

Outcome get_default_shortcut(Request&) { return Outcome::success(std::string(kDefaultShortcut)); }

Outcome is_shortcut_registered(Request& req) { return Outcome::success(shell(req).shortcut->is_registered()); }

Outcome register_global_shortcut(Request& req) {
  auto text = req.opt_arg<std::string>("shortcutString");
  return status_outcome(shell(req).shortcut->register_shortcut(text));
}

Outcome unregister_global_shortcut(Request& req) { return status_outcome(shell(req).shortcut->unregister_shortcut()); }

// ---- overlay window ----

Outcome hide_recording_overlay(Request& req) { return status_outcome(shell(req).overlay->hide()); }

Outcome set_overlay_expanded(Request& req) {
  const bool expanded = req.arg<bool>("expanded");
  return status_outcome(shell(req).overlay->set_expanded(expanded));
}

Outcome overlay_start_drag(Request& req) { return status_outcome(shell(req).overlay->start_drag()); }

Outcome overlay_pause_recording(Request& req) {
  CV_INFO(kTransportLog, "Pausing recording from overlay");
  if (auto st = audio::session::pause_recording(session(req)); !st)
    return Outcome::failure("Failed to pause recording: " + st.error().message);
  CV_INFO(kTransportLog, "Recording paused from overlay");
  refresh_tray(req);
  return Outcome::success(nullptr);
}

Outcome overlay_resume_recording(Request& req) {
  CV_INFO(kTransportLog, "Resuming recording from overlay");
  if (auto st = audio::session::resume_recording(session(req)); !st)
    return Outcome::failure("Failed to resume recording: " + st.error().message);
  CV_INFO(kTransportLog, "Recording resumed from overlay");
  refresh_tray(req);
  return Outcome::success(nullptr);
}

Outcome overlay_stop_recording(Request& req) {
  CV_INFO(kTransportLog, "Stopping recording from overlay");
  audio::session::StopOptions options;
  options.completion_event = "recording-stop-complete";
  options.completion_payload = true;
  auto r = audio::session::stop_recording_session(session(req), StartOrigin::OverlayPill, options);
  if (!r) return Outcome::failure("Failed to stop recording: " + r.error().message);
  if (r->outcome.no_op)
    CV_INFO(kTransportLog, "Stop from overlay changed nothing ({})", debug_text(r->outcome));
  else
    CV_INFO(kTransportLog, "Recording stopped from overlay, saved to: {}", redact_for_log(r->save_path));
  refresh_tray(req);
  return Outcome::success(nullptr);
}

Outcome overlay_open_finish_now(Request& req) {
  auto& host = shell(req).host;
  if (!host || !host->show_main_window || !host->show_main_window()) return Outcome::failure("main window not found");
  return Outcome::success(nullptr);
}

Outcome overlay_set_cursor_regions(Request& req) {
  auto regions = req.arg<std::vector<CursorRegion>>("regions");
  shell(req).overlay->set_cursor_regions(std::move(regions));
  return Outcome::success(nullptr);
}

Outcome get_pill_capture_status(Request&) {
  const auto s = pill_capture_visibility();
  return Outcome::success(nlohmann::ordered_json{{"status", s.status}, {"reason", s.reason}});
}

// ---- onboarding ----

Outcome get_onboarding_status(Request& req) {
  auto stored = shell(req).onboarding->get_stored();
  if (!stored) return Outcome::failure(stored.error().message);
  if (!*stored) return Outcome::success(nullptr);
  return Outcome::success(to_json(**stored));
}

Outcome save_onboarding_status_cmd(Request& req) {
  auto status = req.arg<OnboardingStatus>("status");
  if (auto st = shell(req).onboarding->save(status); !st)
    return Outcome::failure("Failed to save onboarding status: " + st.error().message);
  return Outcome::success(nullptr);
}

Outcome complete_onboarding(Request& req) {
  if (auto st = shell(req).onboarding->complete(); !st)
    return Outcome::failure("Failed to complete onboarding: " + st.error().message);
  CV_INFO("app_lib::onboarding", "Onboarding completed successfully");
  return Outcome::success(nullptr);
}

Outcome reset_onboarding_status_cmd(Request& req) {
  if (auto st = shell(req).onboarding->reset(); !st)
    return Outcome::failure("Failed to reset onboarding status: " + st.error().message);
  return Outcome::success(nullptr);
}

}  // namespace corvane::shell::commands
