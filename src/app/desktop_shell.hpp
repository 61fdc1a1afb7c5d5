#pragma once
// Connects the desktop shell (src/shell) to the window host of the desktop
// program: the tray icon, the main window, the key grab and the overlay
// window (src/platform/desktop). Only CorvanePro links it.
namespace corvane::desktop {
class DesktopHost;
}

namespace corvane::app {

class AppContext;

// Fills the shell's ShellHost; call before the start-up steps run.
void attach_desktop_shell(AppContext& ctx, desktop::DesktopHost& host);

}  // namespace corvane::app
