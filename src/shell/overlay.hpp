#pragma once
// The recording overlay, the "pill": a small window "recording-overlay"
// above all others while a meeting is recorded (212 x 80 points expanded,
// 124 x 34 compact) showing the page "/floating-button.html". Shown with its
// saved position clamped onto a monitor (or the default place), hidden with
// its position saved as `pill_position_pt` in global_shortcut_config.json;
// while shown, a watcher moves it back onto a monitor when the monitor
// layout changes (every 3 s, as long as the generation it was started with
// is current). Resizing and the watcher's moves exclude each other.
//
// Any thread; window operations go to the window host. Log targets
// "app_lib::overlay" and "app_lib::overlay::geometry".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/placement.hpp"

namespace corvane::shell {

struct ShellHost;

inline constexpr const char* kOverlayLabel = "recording-overlay";
inline constexpr const char* kOverlayPage = "/floating-button.html";
inline constexpr const char* kOverlayTitle = "Recording";
inline constexpr std::chrono::seconds kReclampInterval{3};

// The commands the overlay's page may call (its window's allow-list).
const std::vector<std::string>& overlay_window_commands();

// A rectangle of the pill's page that takes the pointer (id and four numbers).
struct CursorRegion {
  std::string id;
  double rect[4] = {0, 0, 0, 0};
};

class Overlay : public std::enable_shared_from_this<Overlay> {
 public:
  struct Deps {
    std::shared_ptr<ShellHost> host;
    std::filesystem::path app_data_dir;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;  // a task after a delay
  };
  explicit Overlay(Deps deps);

  // Creates or shows the pill (expanded, placed, a new watcher, "pill-shown").
  [[nodiscard]] Status show();
  // "pill-hidden", the position saved, the window hidden, the watcher ended.
  [[nodiscard]] Status hide();
  // "Failed to resize recording overlay: ..."; the top-left corner stays.
  [[nodiscard]] Status set_expanded(bool expanded);
  // "Failed to start dragging the recording overlay: ...".
  [[nodiscard]] Status start_drag();
  // Stores (x, y) as the saved position, other settings kept.
  [[nodiscard]] Status save_pill_position(double x, double y);

  void set_cursor_regions(std::vector<CursorRegion> regions);
  std::vector<CursorRegion> cursor_regions() const;

  // Whether the pill is up: shown, and not hidden since.
  bool shown() const { return shown_.load(); }
  std::uint64_t generation() const { return generation_.load(); }
  // One pass of the watcher started with `generation`; `last` is the list of
  // work areas it saw before (none on its first pass). Schedules the next.
  void reclamp_pass(std::uint64_t generation, std::optional<std::vector<PhysicalRect>> last);

 private:
  void start_reclamp();
  std::optional<LogicalPoint> saved_position() const;

  Deps d_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> shown_{false};
  std::mutex geometry_mu_;  // a resize and a watcher move never interleave
  mutable std::mutex regions_mu_;
  std::vector<CursorRegion> regions_;  // guarded by regions_mu_
};

// The pill's capture status: Linux desktops offer a window no way to keep
// itself out of screen captures, so this is always "unsupported".
struct PillCaptureStatus {
  std::string status;
  std::string reason;
};
PillCaptureStatus pill_capture_visibility();

}  // namespace corvane::shell
