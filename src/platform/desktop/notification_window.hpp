#pragma once
// The desktop side of the custom notification window: its window
// specification (undecorated, transparent, kept above, not in the taskbar
// or pager, not focused when shown, not resizable, at a given place) and the
// screen facts that place it: the pointer and the monitors with their work
// areas.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop/desktop_host.hpp"

namespace corvane::desktop {

struct MonitorGeometry {
  int x = 0, y = 0, width = 0, height = 0;                       // device pixels
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // the area without panels
  int scale = 1;
  bool primary = false;
};

struct ScreenGeometry {
  std::optional<std::pair<int, int>> pointer;  // device pixels
  std::string pointer_error;
  std::vector<MonitorGeometry> monitors;  // in the order the display lists them
};

// Read on the main thread (a caller on another thread waits for it, at most
// a few seconds). Fails when there is no display.
[[nodiscard]] Result<ScreenGeometry> screen_geometry();

// The notification window's specification; its page may call no command.
WindowSpec notification_window_spec(std::string label, std::string page, int width, int height, int x, int y,
                                    std::string init_script);

}  // namespace corvane::desktop
