/*
 * Drives the recording window through the host's callbacks and keeps it within reach when the
 * monitor layout changes. A successful show starts a chain of timed passes tagged with a new
 * generation number; a later show or a completed hide raises the number, and the older chain ends
 * at its next pass. Hiding also saves the position in logical units, which the next show resolves
 * against the current monitors. Resizing and the watcher's move share geometry_mu_, so neither
 * moves the window in the middle of the other.
 */
#include "shell/overlay.hpp"

#include <cmath>

#include "config/config_files.hpp"
#include "core/log.hpp"
#include "shell/host.hpp"

namespace corvane::shell {

namespace {
constexpr const char* kLog = "app_lib::overlay";

Status no_window() { return Error::unsupported("The recording overlay is not available in this session"); }

// The list is empty both without a monitor query and when the query yields nothing. A filled list
// after an empty one therefore counts as a layout change in reclamp_pass.
std::vector<PhysicalRect> work_areas(const Screen& screen) {
  std::vector<PhysicalRect> out;
  if (!screen.monitors) return out;
  if (auto monitors = screen.monitors())
    for (const auto& m : *monitors) out.push_back(m.work_area);
  return out;
}
}  // namespace

const std::vector<std::string>& overlay_window_commands() {
  static const std::vector<std::string> commands = {
      "show_recording_overlay",   "hide_recording_overlay",   "set_overlay_expanded",
      "overlay_start_drag",       "overlay_pause_recording",  "overlay_resume_recording",
      "overlay_stop_recording",   "overlay_open_finish_now",  "overlay_set_cursor_regions",
      "get_pill_capture_status",  "get_recording_state",      "is_recording_paused",
  };
  return commands;
}

Overlay::Overlay(Deps deps) : d_(std::move(deps)) {}

// An unreadable configuration counts as no saved position, so it does not stop the pill from being
// shown.
std::optional<LogicalPoint> Overlay::saved_position() const {
  auto config = config::load_global_shortcut_config(d_.app_data_dir);
  if (!config || !config->pill_position_pt) return std::nullopt;
  return LogicalPoint{config->pill_position_pt->x, config->pill_position_pt->y};
}

Status Overlay::show() {
  CV_INFO(kLog, "Showing recording overlay");
  if (!d_.host || !d_.host->overlay.exists) return no_window();
  auto& w = d_.host->overlay;
  const auto saved = saved_position();
  if (w.exists()) {
    CV_INFO(kLog, "Recording overlay already exists, showing it");
    (void)w.set_size(kPillExpandedWidth, kPillExpandedHeight);
    // Size and position are best effort for an existing window: if either fails, it is still shown
    // as it stands. The size is set again because set_expanded may have left it compact.
    if (auto at = resolve_pill_position(w.screen, saved)) (void)w.move_logical(*at);
    if (auto shown = w.show(); !shown) return shown;
    shown_ = true;
    start_reclamp();
    w.emit("pill-shown");
    return ok_status();
  }
  auto first = default_pill_position(w.screen);
  if (!first) return first.error();
  // Both positions are worked out before the window is created, so a failure here leaves no window
  // behind. The window is built at the default place and then moved, and it stays at the default
  // if that move fails.
  auto at = resolve_pill_position(w.screen, saved);
  if (!at) return at.error();
  if (auto made = w.create(*first); !made) {
    CV_ERROR(kLog, "Failed to create overlay window: {}", made.error().message);
    return made;
  }
  (void)w.move_logical(*at);
  if (auto shown = w.show(); !shown) return shown;
  shown_ = true;
  start_reclamp();
  w.emit("pill-shown");
  CV_INFO(kLog, "Recording overlay created and shown");
  return ok_status();
}

Status Overlay::hide() {
  CV_INFO(kLog, "Hiding recording overlay");
  if (!d_.host || !d_.host->overlay.exists) {
    CV_INFO(kLog, "Recording overlay does not exist");
    generation_.fetch_add(1);
    return ok_status();
  }
  auto& w = d_.host->overlay;
  w.emit("pill-hidden");
  if (w.exists()) {
    // The position is read before the window is hidden, and dividing by the scale makes it
    // logical: (300, 150) at scale 1.5 is saved as (200, 100). A scale of zero or less is refused
    // before the division. No failure in this block stops the hide.
    auto pos = w.outer_position();
    if (!pos) {
      CV_INFO(kLog, "Could not read the pill position; leaving the saved one alone");
    } else if (auto scale = w.scale_factor(); !scale || *scale <= 0) {
      CV_INFO(kLog, "Could not read the pill's scale factor; leaving the saved position alone");
    } else if (auto saved = save_pill_position(pos->x / *scale, pos->y / *scale); !saved) {
      CV_INFO(kLog, "Could not save the pill position: {}", saved.error().message);
    }
  }
  // Asked again because the window can go away during the calls above.
  if (!w.exists()) {
    CV_INFO(kLog, "Recording overlay does not exist");
    shown_ = false;
    generation_.fetch_add(1);
    return ok_status();
  }
  // When hiding fails, shown_ and the generation stay as they were, so the watcher keeps running
  // for a window that may still be up.
  if (auto hidden = w.hide(); !hidden) return hidden;
  CV_INFO(kLog, "Recording overlay hidden");
  shown_ = false;
  generation_.fetch_add(1);
  return ok_status();
}

Status Overlay::save_pill_position(double x, double y) {
  return config::store_pill_position(d_.app_data_dir, x, y);
}

Status Overlay::set_expanded(bool expanded) {
  const double width = expanded ? kPillExpandedWidth : kPillCompactWidth;
  const double height = expanded ? kPillExpandedHeight : kPillCompactHeight;
  if (!d_.host || !d_.host->overlay.exists || !d_.host->overlay.exists()) return ok_status();
  auto& w = d_.host->overlay;
  std::lock_guard lk(geometry_mu_);
  // The corner is read before the resize and restored after it, so the pill grows or shrinks from
  // its top left even if the resize shifts the window. Physical units avoid a round trip through
  // the scale factor. An unreadable corner only skips the restore.
  auto corner = w.outer_position();
  if (auto resized = w.set_size(width, height); !resized)
    return Error{resized.error().kind, "Failed to resize recording overlay: " + resized.error().message};
  if (corner) (void)w.move_physical(*corner);
  return ok_status();
}

Status Overlay::start_drag() {
  if (!d_.host || !d_.host->overlay.exists || !d_.host->overlay.exists()) return ok_status();
  if (auto st = d_.host->overlay.begin_drag(); !st)
    return Error{st.error().kind, "Failed to start dragging the recording overlay: " + st.error().message};
  return ok_status();
}

void Overlay::set_cursor_regions(std::vector<CursorRegion> regions) {
  std::lock_guard lk(regions_mu_);
  regions_ = std::move(regions);
}

// Returns a copy made under the lock, so a caller can walk it while another thread replaces the
// list.
std::vector<CursorRegion> Overlay::cursor_regions() const {
  std::lock_guard lk(regions_mu_);
  return regions_;
}

void Overlay::start_reclamp() {
  // fetch_add returns the old value, so adding 1 gives the number this chain owns: with 4 stored,
  // g is 5. The number rises even without a scheduler.
  const auto g = generation_.fetch_add(1) + 1;
  if (!d_.schedule) return;
  // The weak pointer keeps a pending pass from extending the overlay's life. It needs the object
  // to be owned by a shared_ptr; otherwise lock() yields null and the pass does nothing.
  std::weak_ptr<Overlay> weak = weak_from_this();
  d_.schedule(kReclampInterval, [weak, g] {
    if (auto self = weak.lock()) self->reclamp_pass(g, std::nullopt);
  });
}

void Overlay::reclamp_pass(std::uint64_t g, std::optional<std::vector<PhysicalRect>> last) {
  if (generation_.load() != g) return;
  if (!d_.host || !d_.host->overlay.exists || !d_.host->overlay.exists()) return;
  auto& w = d_.host->overlay;
  // Capturing this is fine because next is called only within this pass, while the caller holds a
  // shared_ptr; the task it schedules takes a weak pointer instead. The generation is checked
  // again since a hide may have come during the pass.
  auto next = [this, g](std::optional<std::vector<PhysicalRect>> seen) {
    if (!d_.schedule || generation_.load() != g) return;
    std::weak_ptr<Overlay> weak = weak_from_this();
    d_.schedule(kReclampInterval, [weak, g, seen = std::move(seen)] {
      if (auto self = weak.lock()) self->reclamp_pass(g, seen);
    });
  };
  auto areas = work_areas(w.screen);
  if (!last) {
    // The first look is only remembered: a change before it is the layout the pill stays on.
    CV_INFO("app_lib::overlay::geometry", "The pill's re-clamp watcher took its first look ({} work areas)", areas.size());
    return next(std::move(areas));
  }
  // With an unchanged layout the position is not even read, so a place the user dragged the pill
  // to is left alone.
  if (*last == areas) return next(std::move(areas));
  auto pos = w.outer_position();
  auto scale = w.scale_factor();
  if (!pos || !scale || *scale <= 0) return next(std::move(areas));
  const LogicalPoint p{pos->x / *scale, pos->y / *scale};
  auto n = resolve_pill_position(w.screen, p);
  if (!n) return next(std::move(areas));
  // Differences under half a logical unit on both axes count as rounding: 100.0 against 100.3
  // causes no move.
  if (std::abs(n->x - p.x) < 0.5 && std::abs(n->y - p.y) < 0.5) return next(std::move(areas));
  Status moved = ok_status();
  {
    std::lock_guard lk(geometry_mu_);
    moved = w.move_logical(*n);
  }
  CV_INFO("app_lib::overlay::geometry", "The monitor layout changed; the pill moves to ({}, {})", n->x, n->y);
  // A move that failed is tried again at the next pass: the change stays unseen.
  next(moved ? std::optional(std::move(areas)) : std::move(last));
}

// The answer is fixed and does not depend on the host or on whether the window exists.
PillCaptureStatus pill_capture_visibility() {
  return {"unsupported", "Not supported: Linux desktops offer no way to keep a window out of screen captures."};
}

}  // namespace corvane::shell
