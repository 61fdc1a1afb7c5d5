// The recording overlay: placement as geometry (default place, clamping a
// saved place, the watcher's moves), showing and hiding with the saved
// position in global_shortcut_config.json, resizing about its corner, its
// recording controls through the dispatcher and its capture status.
#include <gtest/gtest.h>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "config/config_files.hpp"
#include "core/runtime.hpp"
#include "rig.hpp"
#include "shell/overlay.hpp"
#include "shell/placement.hpp"
#include "shell/shell.hpp"
#include "support/log_capture.hpp"

namespace corvane::app {
// Only the dispatcher test at the end needs this; the tests before it use the placement functions
// and Overlay directly.
void register_shell(AppContext& ctx);
}

using namespace corvane;
using namespace corvane::shell;
using namespace corvane::shell::testing;
using nlohmann::json;

namespace {

TEST(Placement, ClampToMonitor) {
  // Two work areas side by side: the first ends at x = 1920 where the second begins, and the
  // second ends at 3200 and is 16 lower in height.
  const std::vector<LogicalRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
  struct Case {
    std::string name;
    LogicalPoint p;
    std::vector<LogicalRect> rects;
    // Empty when no work area can hold the pill, which leaves the choice of a place to the caller.
    std::optional<LogicalPoint> want;
  };
  const std::vector<Case> cases = {
      {"inside stays", {100, 100}, two, LogicalPoint{100, 100}},
      {"too close to the right edge", {1800, 500}, two, LogicalPoint{1920 - 212, 500}},
      {"below the bottom", {50, 1000}, two, LogicalPoint{50, 1040 - 80}},
      {"on the second monitor", {3100, 20}, two, LogicalPoint{3200 - 212, 20}},
      {"off every monitor: the nearest centre", {4000, 300}, two, LogicalPoint{3200 - 212, 300}},
      {"left of everything: the nearest centre", {-500, 500}, two, LogicalPoint{0, 500}},
      {"an equal distance picks the earlier", {1600, -2000}, {{0, 0, 1000, 1000}, {2200, 0, 1000, 1000}},
       LogicalPoint{1000 - 212, 0}},
      {"a work area too narrow", {10, 10}, {{0, 0, 200, 1000}}, std::nullopt},
      {"a work area too low", {10, 10}, {{0, 0, 1000, 79}}, std::nullopt},
      {"no monitors", {10, 10}, {}, std::nullopt},
  };
  // Each row uses the expanded size, 212 by 80. For {1800, 500} the right edge would be 2012, past
  // 1920, so x becomes 1708 and y stays. In the tie row, x = 1600 is 1100 from both centres (500
  // and 2700), which shows that distance is measured from the point itself and not from the pill's
  // middle.
  for (const auto& c : cases) EXPECT_EQ(clamp_to_monitor(c.p, 212, 80, c.rects), c.want) << c.name;
}

TEST(Placement, DefaultAndResolvedPositions) {
  test::LogCapture logs;
  std::vector<MonitorInfo> monitors = {{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1},
                                       {{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2}};
  PhysicalPoint cursor{2000, 100};
  Screen screen;
  // These functions capture `cursor` and `monitors` by reference, so the later steps change the
  // layout by assigning to the variables without building a new Screen.
  screen.cursor = [&]() -> Result<PhysicalPoint> { return cursor; };
  screen.monitors = [&]() -> Result<std::vector<MonitorInfo>> { return monitors; };
  screen.primary_monitor = [&]() -> Result<std::optional<MonitorInfo>> {
    // An empty list is a success without a monitor, which is not the same as a failed query; the
    // two give different messages at the end of this test.
    if (monitors.empty()) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(monitors.front());
  };
  // Under the pointer, on a monitor of scale 2: logical work area 960,0 1280x700.
  EXPECT_EQ(*default_pill_position(screen), (LogicalPoint{960 + (1280 - 124) / 2.0, 8}));
  // The right edge is the next monitor's; beyond every monitor, the primary one.
  cursor = {1920, 5};
  // x = 1920 is one past the first monitor's last column, so a monitor contains its left edge but
  // not its right one.
  EXPECT_EQ(default_pill_position(screen)->x, 960 + (1280 - 124) / 2.0);
  cursor = {-5, 5};
  // The work area starts 32 below the monitor's top, and the margin of 8 is added to that, so y is
  // 40; x is (1920 - 124) / 2 = 898.
  EXPECT_EQ(*default_pill_position(screen), (LogicalPoint{(1920 - 124) / 2.0, 32 + 8}));
  // A pointer that cannot be read is no failure: the primary monitor is used, as for a pointer
  // outside every monitor.
  screen.cursor = []() -> Result<PhysicalPoint> { return Error::unavailable("no pointer"); };
  EXPECT_EQ(*default_pill_position(screen), (LogicalPoint{(1920 - 124) / 2.0, 40}));

  // A saved place on a monitor that was unplugged goes to the nearest remaining one.
  EXPECT_EQ(*resolve_pill_position(screen, LogicalPoint{2300, 600}), (LogicalPoint{960 + 1280 - 212, 600}));
  monitors.pop_back();
  // Only the work area 1920 wide remains, so x drops from 2028 to 1708; y = 600 fits and is kept.
  EXPECT_EQ(*resolve_pill_position(screen, LogicalPoint{2300, 600}), (LogicalPoint{1920 - 212, 600}));
  // No monitors at all: the default place needs the primary one.
  monitors.clear();
  // With no work area to clamp to, the saved place is given up and the default is tried. That
  // fails too, so the caller gets the default's error, and the log line below shows that the
  // fallback was taken.
  auto none = resolve_pill_position(screen, LogicalPoint{1, 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No primary monitor found");
  EXPECT_TRUE(logs.wait_for("Saved pill position is no longer usable, falling back to the default"));
  screen.primary_monitor = []() -> Result<std::optional<MonitorInfo>> { return Error::unavailable("gone"); };
  EXPECT_EQ(default_pill_position(screen).error().message, "Failed to get primary monitor: gone");
}

// Runs a real Overlay against FakeHost and a temporary directory. Nothing happens on a timer here:
// a test runs a watcher's task itself or calls `reclamp_pass`.
class OverlayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay = std::make_shared<Overlay>(Overlay::Deps{fake.host, dir.path(),
                                                       [this](std::chrono::milliseconds, std::function<void()> task) {
                                                         // The delay is dropped and the task only kept, so
                                                         // the size of `watchers` also counts how often one
                                                         // was scheduled.
                                                         watchers.push_back(std::move(task));
                                                       }});
  }
  // Reads the config file and not the overlay's memory; empty when the file does not load or holds
  // no position.
  std::optional<config::PillPosition> saved() const {
    auto c = config::load_global_shortcut_config(dir.path());
    return c ? c->pill_position_pt : std::nullopt;
  }

  test::TempDir dir;
  FakeHost fake;
  std::shared_ptr<Overlay> overlay;
  std::vector<std::function<void()>> watchers;
};

TEST_F(OverlayWindow, ShowHideAndTheSavedPosition) {
  // Hidden before it ever existed: the event, and no file.
  ASSERT_TRUE(overlay->hide());
  EXPECT_EQ(fake.overlay_events, (std::vector<std::string>{"pill-hidden"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / config::kGlobalShortcutFile));

  ASSERT_TRUE(overlay->show());
  EXPECT_TRUE(fake.overlay_shown);
  // x is 898, centred for the compact width of 124, and 8 is the margin below the top of the work
  // area.
  EXPECT_EQ(fake.overlay_at, (PhysicalPoint{(1920 - 124) / 2, 8}));
  EXPECT_EQ(fake.overlay_events.back(), "pill-shown");
  EXPECT_EQ(watchers.size(), 1u);

  // The user dragged it; a hide saves where it is, in points.
  fake.scale = 1.5;
  // A physical position. At scale 1.5 it is saved as 1920 / 1.5 = 1280 and 12 / 1.5 = 8, so
  // storing the pixels unconverted would fail the checks below.
  fake.overlay_at = {1920, 12};
  ASSERT_TRUE(overlay->hide());
  EXPECT_FALSE(fake.overlay_shown);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->x, 1280);
  EXPECT_EQ(saved()->y, 8);

  // Shown again: back at the saved place, expanded, a new watcher.
  fake.scale = 1;
  // Stands for a pill left compact, so the 212 checked below must come from `show()`.
  fake.overlay_w = 124;
  ASSERT_TRUE(overlay->show());
  EXPECT_EQ(fake.overlay_at, (PhysicalPoint{1280, 8}));
  EXPECT_EQ(fake.overlay_w, 212);
  EXPECT_EQ(watchers.size(), 2u);
  // The first watcher ended with the hide; the current one reports the layout change.
  const auto g = overlay->generation();
  watchers[0]();
  fake.monitors = {{{0, 0, 1280, 1024}, {0, 0, 1280, 1024}, 1}};
  // The second argument is the layout seen before, and the host already reports the new one, so
  // `fake.monitors` has to change first. The pill at 1280 would reach 1492 on a monitor now 1280
  // wide, so x becomes 1068.
  overlay->reclamp_pass(g, std::vector<PhysicalRect>{{0, 0, 1920, 1040}});
  EXPECT_EQ(fake.overlay_at, (PhysicalPoint{1280 - 212, 8})) << "moved back onto the remaining monitor";
  // An unchanged layout moves nothing.
  fake.overlay_at = {5, 5};
  // The earlier layout equals the one the host reports now, so there is no change to act on.
  overlay->reclamp_pass(g, std::vector<PhysicalRect>{{0, 0, 1280, 1024}});
  EXPECT_EQ(fake.overlay_at, (PhysicalPoint{5, 5}));
}

TEST_F(OverlayWindow, ResizeKeepsTheCornerAndCaptureIsUnsupported) {
  ASSERT_TRUE(overlay->set_expanded(false)) << "no window: nothing to do";
  ASSERT_TRUE(overlay->start_drag());
  ASSERT_TRUE(overlay->show());
  // Away from the default place, so a resize that placed the pill anew would be noticed.
  fake.overlay_at = {300, 200};
  ASSERT_TRUE(overlay->set_expanded(false));
  EXPECT_EQ(fake.overlay_w, 124);
  EXPECT_EQ(fake.overlay_h, 34);
  // The top left corner is what stays. A resize about the centre would have moved x by (212 - 124)
  // / 2 = 44.
  EXPECT_EQ(fake.overlay_at, (PhysicalPoint{300, 200}));
  ASSERT_TRUE(overlay->set_expanded(true));
  EXPECT_EQ(fake.overlay_w, 212);
  EXPECT_EQ(fake.overlay_at, (PhysicalPoint{300, 200}));
  const auto capture = pill_capture_visibility();
  EXPECT_EQ(capture.status, "unsupported") << "never claims a protection Linux cannot give";
}

// The pill's page reaches its own commands and the recording's state, nothing else.
TEST(OverlayControls, ThePagesAllowList) {
  // Checked by samples and not as a whole: a newly allowed command fails nothing here unless it is
  // one of the names in the second loop.
  const auto& allowed = overlay_window_commands();
  for (const char* own : {"hide_recording_overlay", "set_overlay_expanded", "overlay_start_drag",
                          "overlay_pause_recording", "overlay_resume_recording", "overlay_stop_recording",
                          "overlay_open_finish_now", "overlay_set_cursor_regions", "get_pill_capture_status"})
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), own), allowed.end()) << own;
  // `start_recording` is refused although pause, resume and stop are allowed: the pill controls a
  // recording but does not start one.
  for (const char* other : {"api_delete_meeting", "read_audio_file", "save_api_key", "start_recording",
                            "force_quit_app", "register_global_shortcut"})
    EXPECT_EQ(std::find(allowed.begin(), allowed.end(), other), allowed.end()) << other;
}

// The pill's buttons through the dispatcher, on a recording with stand-in bodies.
TEST(OverlayControls, PauseResumeStopFinishNowAndRegions) {
  test::TempDir dir;
  // Declared before `ctx` so that it is destroyed after it: the services given to the context hold
  // plain pointers into the rig.
  SessionRig rig{dir.path()};
  auto ctx = std::make_unique<app::AppContext>(dir.path(), rig.sink, std::make_shared<Runtime>(2));
  ctx->states().manage(rig.s);
  app::register_shell(*ctx);
  auto shell = ctx->states().get<Shell>();
  auto invoke = [&](const std::string& name, json args = json::object()) {
    return ctx->dispatcher().invoke(name, std::move(args));
  };
  // Nothing has started yet, so the command must fail and put its own prefix before the reason.
  auto paused = invoke("overlay_pause_recording");
  EXPECT_EQ(paused.value, "Failed to pause recording: No recording is currently active");
  EXPECT_EQ(invoke("overlay_open_finish_now").value, "main window not found");

  rig.start();
  EXPECT_TRUE(invoke("overlay_pause_recording").ok);
  EXPECT_TRUE(rig.paused());
  EXPECT_TRUE(invoke("overlay_resume_recording").ok);
  EXPECT_FALSE(rig.paused());
  // Ends in the rig's `shutdown_recording`, which empties the slot and tells the owner that
  // capture was released; that is why `live()` is false afterwards.
  EXPECT_TRUE(invoke("overlay_stop_recording").ok);
  EXPECT_FALSE(rig.live());
  ASSERT_EQ(rig.sink->named("recording-stop-complete").size(), 1u);
  EXPECT_EQ(rig.sink->named("recording-stop-complete")[0].payload, true);
  EXPECT_EQ(rig.sink->named("recording-stop-initiated").size(), 1u);

  // In nlohmann::json a list of pairs that start with a string becomes an object, and the extra
  // braces around it make `regions` an array with one region.
  EXPECT_TRUE(invoke("overlay_set_cursor_regions", {{"regions", {{{"id", "stop"}, {"rect", {1, 2, 3.5, 4}}}}}}).ok);
  ASSERT_EQ(shell->overlay->cursor_regions().size(), 1u);
  EXPECT_EQ(shell->overlay->cursor_regions()[0].rect[2], 3.5);
  // A rectangle needs four numbers; with three, the whole argument is refused under its name.
  auto three = invoke("overlay_set_cursor_regions", {{"regions", {{{"id", "x"}, {"rect", {1, 2, 3}}}}}});
  EXPECT_FALSE(three.ok);
  EXPECT_NE(three.value.get<std::string>().find("invalid args `regions`"), std::string::npos) << three.value;
  // An empty list is valid and clears the region set above, so a call replaces the regions and
  // does not add to them.
  EXPECT_TRUE(invoke("overlay_set_cursor_regions", {{"regions", json::array()}}).ok);
  EXPECT_TRUE(shell->overlay->cursor_regions().empty());

  EXPECT_EQ(invoke("get_pill_capture_status").value["status"], "unsupported");
  // A window-free run has no pill to show.
  EXPECT_FALSE(invoke("show_recording_overlay").ok);
}

}  // namespace
