#pragma once
// The tray's menu as data: which entries it shows for each state of the
// recording and of onboarding, how the session owner's phase maps to that
// state, and whether a click still fits the state it was shown for. Pure;
// the desktop turns a `TrayMenu` into the menu of its tray icon.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/process_flags.hpp"

namespace corvane::shell {

enum class RecordingPhase : std::uint8_t {
  Stopped = 0,
  Starting = 1,
  Recording = 2,
  Pausing = 3,
  Paused = 4,
  Resuming = 5,
  Stopping = 6,
};
enum class TrayMenuMode : std::uint8_t { Normal = 0, OnboardingMode = 1 };

std::string_view to_string(RecordingPhase p);  // "Stopped", "Starting", ...
std::string_view to_string(TrayMenuMode m);    // "Normal", "OnboardingMode"

// Entry ids the menu handler acts on.
inline constexpr std::string_view kToggleRecording = "toggle_recording";
inline constexpr std::string_view kPauseRecording = "pause_recording";
inline constexpr std::string_view kResumeRecording = "resume_recording";
inline constexpr std::string_view kStopRecording = "stop_recording";
inline constexpr std::string_view kOpenWindow = "open_window";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kQuit = "quit";

struct TrayEntry {
  std::string id;     // empty for progress entries and separators
  std::string label;  // empty for separators
  bool enabled = true;
  bool separator = false;
  bool operator==(const TrayEntry&) const = default;
};

// A whole menu and the state it was built for: the phase and the recording
// (its meeting id; empty when none was active).
struct TrayMenu {
  RecordingPhase phase = RecordingPhase::Stopped;
  TrayMenuMode mode = TrayMenuMode::OnboardingMode;
  std::string recording;
  std::vector<TrayEntry> entries;
  bool operator==(const TrayMenu&) const = default;
};

TrayMenu build_tray_menu(RecordingPhase phase, TrayMenuMode mode, std::string recording = {});

// The tray's state for the owner's phase: Idle, Settling and Poisoned show
// Stopped; a paused recording shows Paused.
RecordingPhase tray_phase(SessionPhase owner_phase, bool paused);

// Whether a click on `id` in the menu `built` may act while the recording
// is `live` (phase and meeting id): recording entries act only on the state
// and the recording they were shown for (a stop also from a pause or its
// progress), so an outdated menu never starts, pauses or stops what it did
// not show. The window and quit entries always act.
bool tray_action_current(std::string_view id, const TrayMenu& built, RecordingPhase live,
                         std::string_view live_recording);

}  // namespace corvane::shell
