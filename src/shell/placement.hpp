#pragma once
// Where the recording overlay (the pill) goes: its default place on the
// monitor under the pointer, a saved place clamped back onto a monitor's
// work area, in logical points (physical pixels divided by the monitor's
// scale). Pure; the screen is read through the `Screen` functions.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/result.hpp"

namespace corvane::shell {

inline constexpr double kPillExpandedWidth = 212;
inline constexpr double kPillExpandedHeight = 80;
inline constexpr double kPillCompactWidth = 124;
inline constexpr double kPillCompactHeight = 34;
inline constexpr double kPillTopMargin = 8;

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};
struct MonitorInfo {
  PhysicalRect bounds;
  PhysicalRect work_area;  // the bounds less panels and docks
  double scale = 1;
  bool operator==(const MonitorInfo&) const = default;
};
struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// What placement reads of the screen (any thread).
struct Screen {
  std::function<Result<PhysicalPoint>()> cursor;
  std::function<Result<std::vector<MonitorInfo>>()> monitors;  // in the display's order
  // Nothing when the display names no primary monitor.
  std::function<Result<std::optional<MonitorInfo>>()> primary_monitor;
};

LogicalRect logical_work_area(const MonitorInfo& m);

// The point moved so that a `width` x `height` box at it lies inside the
// first rectangle that contains it, or else the one whose centre is nearest
// (the earlier one on a tie); nothing when there is no rectangle or the box
// does not fit the chosen one.
std::optional<LogicalPoint> clamp_to_monitor(LogicalPoint p, double width, double height,
                                             const std::vector<LogicalRect>& rects);

// Centred for a compact pill, 8 points below the top of the work area of the
// monitor under the pointer (the primary one when the pointer is on none or
// unknown). "Failed to get primary monitor: ..." or "No primary monitor found".
Result<LogicalPoint> default_pill_position(const Screen& screen);

// A saved position clamped onto the work areas with the expanded size, or
// the default position when there is none or it cannot be placed.
Result<LogicalPoint> resolve_pill_position(const Screen& screen, std::optional<LogicalPoint> saved);

}  // namespace corvane::shell
