#pragma once
// The desktop shell's parts as the program holds them (one managed state):
// the window host's facilities, the onboarding store, the tray, the
// recording overlay (and what keeps it in sight while a recording runs),
// the global shortcut and the recording starts kept for the main window.
// Made by register_shell.
#include <memory>

namespace corvane::shell {

struct ShellHost;
class OnboardingStore;
class Overlay;
class RecordingPresence;
class Tray;
class GlobalShortcut;
class StartRequests;

struct Shell {
  std::shared_ptr<ShellHost> host;
  std::shared_ptr<OnboardingStore> onboarding;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Overlay> overlay;
  std::shared_ptr<RecordingPresence> presence;
  std::shared_ptr<GlobalShortcut> shortcut;
  std::shared_ptr<StartRequests> start_requests;
};

}  // namespace corvane::shell
