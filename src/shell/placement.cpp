/*
 * Turns what the screen reports into one top-left corner for the pill. A saved point is tried
 * first against the monitors' work areas; without one, or when it cannot be placed, the default
 * place is computed, and only that path can return an error. The pointer is matched to a monitor
 * in physical pixels, while clamping and results are in logical points. Nothing is kept between
 * calls.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <limits>

#include "core/log.hpp"

namespace corvane::shell {

namespace {
constexpr const char* kGeometryLog = "app_lib::overlay::geometry";

bool contains(const PhysicalRect& r, PhysicalPoint p) {
  // Widened to 64 bits so that x + width cannot overflow. The right and bottom edges are
  // exclusive, so adjoining monitors never both claim a point.
  const auto x = static_cast<std::int64_t>(p.x), y = static_cast<std::int64_t>(p.y);
  return r.x <= x && x < r.x + static_cast<std::int64_t>(r.width) && r.y <= y &&
         y < r.y + static_cast<std::int64_t>(r.height);
}
}  // namespace

LogicalRect logical_work_area(const MonitorInfo& m) {
  // A scale of zero or less counts as 1, so the divisions stay defined.
  const double s = m.scale > 0 ? m.scale : 1;
  const auto& w = m.work_area;
  return {w.x / s, w.y / s, w.width / s, w.height / s};
}

std::optional<LogicalPoint> clamp_to_monitor(LogicalPoint p, double width, double height,
                                             const std::vector<LogicalRect>& rects) {
  if (rects.empty()) return std::nullopt;
  const LogicalRect* chosen = nullptr;
  for (const auto& r : rects)
    if (r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height) {
      chosen = &r;
      break;
    }
  if (!chosen) {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& r : rects) {
      const double dx = r.x + r.width / 2 - p.x, dy = r.y + r.height / 2 - p.y;
      const double d = dx * dx + dy * dy;
      // Testing !chosen takes the first rectangle even when its distance is NaN or infinite, so
      // chosen is not null below.
      if (!chosen || d < best) {
        chosen = &r;
        best = d;
      }
    }
  }
  // Once the box is known to fit, the upper limit of each clamp cannot fall below the lower one.
  if (width > chosen->width || height > chosen->height) return std::nullopt;
  // A 212-wide box at x = 1800 on an area from 0 to 1920 moves to 1920 - 212 = 1708.
  return LogicalPoint{std::min(std::max(p.x, chosen->x), chosen->x + chosen->width - width),
                      std::min(std::max(p.y, chosen->y), chosen->y + chosen->height - height)};
}

Result<LogicalPoint> default_pill_position(const Screen& screen) {
  std::optional<MonitorInfo> chosen;
  if (screen.cursor && screen.monitors) {
    auto cursor = screen.cursor();
    if (cursor) {
      if (auto monitors = screen.monitors()) {
        for (const auto& m : *monitors)
          if (contains(m.bounds, *cursor)) {
            chosen = m;
            break;
          }
      }
    }
  }
  // An unreadable pointer or monitor list is no error yet; it only leads here.
  if (!chosen) {
    if (!screen.primary_monitor) return Error::unavailable("Failed to get primary monitor: no display");
    auto primary = screen.primary_monitor();
    if (!primary) return Error{primary.error().kind, "Failed to get primary monitor: " + primary.error().message};
    if (!*primary) return Error::not_found("No primary monitor found");
    chosen = **primary;
  }
  const auto area = logical_work_area(*chosen);
  // On an area 1920 points wide starting at 0, x is (1920 - 124) / 2 = 898.
  return LogicalPoint{area.x + (area.width - kPillCompactWidth) / 2, area.y + kPillTopMargin};
}

Result<LogicalPoint> resolve_pill_position(const Screen& screen, std::optional<LogicalPoint> saved) {
  if (saved) {
    std::vector<LogicalRect> areas;
    if (screen.monitors)
      if (auto monitors = screen.monitors())
        for (const auto& m : *monitors) areas.push_back(logical_work_area(m));
    if (auto clamped = clamp_to_monitor(*saved, kPillExpandedWidth, kPillExpandedHeight, areas)) return *clamped;
    CV_INFO(kGeometryLog, "Saved pill position is no longer usable, falling back to the default");
  }
  return default_pill_position(screen);
}

}  // namespace corvane::shell
