#pragma once
// Window placement on the desktop: monitors with their work areas, the
// pointer, and moving, sizing, showing and hiding a window of the host.
// Positions and sizes of monitors and the pointer are physical pixels
// (logical times the monitor's scale); window moves take either. Main
// thread only (callers on other threads use `call_on_main`).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop/desktop_host.hpp"

namespace corvane::desktop {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
struct Monitor {
  Rect bounds;      // physical
  Rect work_area;   // physical
  int scale = 1;
};

Result<std::vector<Monitor>> monitors();
Result<std::optional<Monitor>> primary_monitor();
Result<std::pair<int, int>> pointer_position();  // physical

// The window labelled `label` of `host`; each fails with NotFound when there is none.
bool window_exists(DesktopHost& host, const std::string& label);
Status show_without_focus(DesktopHost& host, const std::string& label);
Status hide_window(DesktopHost& host, const std::string& label);
Status resize_window(DesktopHost& host, const std::string& label, int width, int height);  // logical
// Physical, the outer corner; fails for a hidden window (its position is stale).
Result<std::pair<int, int>> window_position(DesktopHost& host, const std::string& label);
Result<int> window_scale(DesktopHost& host, const std::string& label);
Status move_window(DesktopHost& host, const std::string& label, int x, int y, bool physical);
// A system move with the pointer's first button, from where the pointer is.
Status begin_move_drag(DesktopHost& host, const std::string& label);

// Runs `fn` on the window loop's thread and waits for its answer (at once
// when called there). The loop may be busy for a while (the start-up runs on
// it), so this waits as long as the loop runs, up to `limit`; a loop that has
// ended gives Unavailable at once.
template <class T>
Result<T> call_on_main(DesktopHost& host, std::function<Result<T>()> fn,
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  if (host.on_main_thread()) return fn();
  if (!host.loop_running()) return Error::unavailable("the window loop has ended");
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  DesktopHost::run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!host.loop_running()) return Error::unavailable("the window loop has ended");
    if (std::chrono::steady_clock::now() >= deadline) return Error::timed_out("the window loop did not answer");
  }
  return answer.get();
}

}  // namespace corvane::desktop
