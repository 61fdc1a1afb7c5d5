/*
 * Builds menus and judges clicks with functions that depend only on their arguments. tray_phase
 * reduces the owner's phase to a tray state, build_tray_menu stamps that state and the recording
 * into the menu, and tray_action_current later compares the stamp with the live state. Pausing and
 * Resuming are never results of tray_phase, so they occur in built menus but not as a live phase
 * derived from it.
 */
#include "shell/tray_menu.hpp"

namespace corvane::shell {

namespace {

TrayEntry item(std::string_view id, std::string label) { return {std::string(id), std::move(label), true, false}; }
// Disabled and without an id, so the menu handler has nothing to act on.
TrayEntry progress(std::string label) { return {"", std::move(label), false, false}; }
TrayEntry separator() { return {"", "", false, true}; }

// U+1F504, U+23F8, U+25B6 and U+23F9 and a blank before the texts.
const std::string kStartingLabel = "🔄 Starting...";
const std::string kPauseLabel = "⏸ Pause Recording";
const std::string kPausingLabel = "⏸ Pausing...";
const std::string kResumeLabel = "▶ Resume Recording";
const std::string kResumingLabel = "▶ Resuming...";
const std::string kStopLabel = "⏹ Stop Recording";
const std::string kStoppingLabel = "⏹ Stopping...";

// Pausing and Resuming are left out because this is asked of the live phase, which is still
// Recording or Paused while such a change is under way.
bool is_recording(RecordingPhase p) { return p == RecordingPhase::Recording || p == RecordingPhase::Paused; }

}  // namespace

std::string_view to_string(RecordingPhase p) {
  switch (p) {
    case RecordingPhase::Stopped: return "Stopped";
    case RecordingPhase::Starting: return "Starting";
    case RecordingPhase::Recording: return "Recording";
    case RecordingPhase::Pausing: return "Pausing";
    case RecordingPhase::Paused: return "Paused";
    case RecordingPhase::Resuming: return "Resuming";
    case RecordingPhase::Stopping: return "Stopping";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new phase is not handled.
  return "Stopped";
}

std::string_view to_string(TrayMenuMode m) { return m == TrayMenuMode::Normal ? "Normal" : "OnboardingMode"; }

TrayMenu build_tray_menu(RecordingPhase phase, TrayMenuMode mode, std::string recording) {
  TrayMenu menu{phase, mode, std::move(recording), {}};
  auto& e = menu.entries;
  // The phase does not change these entries, but it is still stored in the menu with the
  // recording.
  if (mode == TrayMenuMode::OnboardingMode) {
    e = {item(kOpenWindow, "Open Main Window"), separator(), item(kQuit, "Quit")};
    return menu;
  }
  // The list is empty here, so assigning and appending both give the top part. Pausing, for
  // example, ends up with seven entries: progress, Stop, separator, window, settings, separator
  // and Quit.
  switch (phase) {
    case RecordingPhase::Stopped: e.push_back(item(kToggleRecording, "Start Recording")); break;
    case RecordingPhase::Starting: e.push_back(progress(kStartingLabel)); break;
    case RecordingPhase::Recording: e = {item(kPauseRecording, kPauseLabel), item(kStopRecording, kStopLabel)}; break;
    case RecordingPhase::Pausing: e = {progress(kPausingLabel), item(kStopRecording, kStopLabel)}; break;
    case RecordingPhase::Paused: e = {item(kResumeRecording, kResumeLabel), item(kStopRecording, kStopLabel)}; break;
    case RecordingPhase::Resuming: e = {progress(kResumingLabel), item(kStopRecording, kStopLabel)}; break;
    case RecordingPhase::Stopping: e.push_back(progress(kStoppingLabel)); break;
  }
  e.push_back(separator());
  e.push_back(item(kOpenWindow, "Open Main Window"));
  e.push_back(item(kSettings, "Settings"));
  e.push_back(separator());
  e.push_back(item(kQuit, "Quit"));
  return menu;
}

RecordingPhase tray_phase(SessionPhase owner_phase, bool paused) {
  switch (owner_phase) {
    case SessionPhase::Starting: return RecordingPhase::Starting;
    // The pause flag counts only in this phase; a paused recording that is being stopped shows
    // Stopping.
    case SessionPhase::Recording: return paused ? RecordingPhase::Paused : RecordingPhase::Recording;
    case SessionPhase::Stopping: return RecordingPhase::Stopping;
    case SessionPhase::Idle:
    case SessionPhase::Settling:
    case SessionPhase::Poisoned: return RecordingPhase::Stopped;
  }
  return RecordingPhase::Stopped;
}

bool tray_action_current(std::string_view id, const TrayMenu& menu, RecordingPhase live,
                         std::string_view live_recording) {
  const auto built = menu.phase;
  // Start compares no meeting id, as it is offered for a state without a live recording.
  if (id == kToggleRecording) return built == RecordingPhase::Stopped && live == RecordingPhase::Stopped;
  // With a menu built for meeting "a" while "b" is recording, the phases match but this is false,
  // so Pause does not touch "b".
  const bool same = menu.recording == live_recording;
  if (id == kPauseRecording) return built == RecordingPhase::Recording && live == RecordingPhase::Recording && same;
  if (id == kResumeRecording) return built == RecordingPhase::Paused && live == RecordingPhase::Paused && same;
  // Built for Pausing and now Paused, the stop acts; built for Recording and now Stopping, it does
  // not, as a stop is already under way.
  if (id == kStopRecording)
    return built != RecordingPhase::Stopped && built != RecordingPhase::Starting && built != RecordingPhase::Stopping &&
           is_recording(live) && same;
  // Unknown ids also get true, so the caller has to filter them first, as Tray::handle_menu_event
  // does.
  return true;
}

}  // namespace corvane::shell
