// The detection rules (names, exclusions, /proc), the polling detector with
// a scripted platform detector (events, health, watchdog, re-arm, a failing
// callback), and the detection state with its serialised start and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "config/config_files.hpp"
#include "detection/detector.hpp"
#include "detection/platform.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"
#include "notifications/tasks.hpp"
#include "platform/process/process_info.hpp"
#include "scripted_platform.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::detection;
using namespace std::chrono_literals;

DetectedAppInfo app(const std::string& id, const std::string& name) { return {id, name, std::nullopt}; }

TEST(DetectionRules, DisplayNames) {
  struct Case {
    std::string file, name;
  };
  const std::vector<Case> cases = {
      {"zoom", "Zoom"},        {"ZoomLauncher", "ZoomLauncher"}, {"ms-teams", "Microsoft Teams"},
      {"my_app-beta", "My App Beta"}, {"my_app-beta.exe", "My App Beta"}, {"svchost.exe", "Svchost"},
      {"Foo.Exe", "Foo.Exe"},  {"google-chrome", "Google Chrome"}, {"a--b", "A  B"},
      {"élan", "Élan"},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_display_name(c.file), c.name) << c.file;
}

TEST(DetectionRules, ExclusionsAndPatterns) {
  struct Case {
    std::string bundle, name;
    std::vector<std::string> user;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"corvanepro", "Corvane Pro", {}, true},
      {"helper", "CORVANE helper", {}, true},
      {"pipewire-pulse", "Pipewire Pulse", {}, true},
      {"pavucontrol", "Volume Control", {}, true},
      {"zoom", "Zoom", {}, false},
      {"ms-teams", "Microsoft Teams", {"  Teams "}, true},
      {"zoomit", "Zoomit", {"zoom"}, true},
      {"zoom", "Zoom", {"   ", ""}, false},
      {"slack", "Slack", {"SLACK"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded_process(c.bundle, c.name, c.user), c.excluded) << c.bundle;
  EXPECT_FALSE(matches_ignore_pattern("", "zoom", "Zoom"));
  EXPECT_EQ(lower_text("ÉLAN Zoom"), "élan zoom");
}

// The "pattern suppressed app" lines are remembered up to a bound.
TEST(DetectionRules, SuppressionMemoryIsBounded) {
  for (std::size_t i = 0; i < kSuppressionLinesKept + 500; ++i)
    EXPECT_TRUE(matches_ignore_pattern("tool", "tool-" + std::to_string(i), "Tool"));
  EXPECT_LE(suppression_keys_remembered(), kSuppressionLinesKept);
}

TEST(ProcessInfo, StatLinesAndTheParentChain) {
  auto st = platform::process::parse_stat_line(
      "4242 (my (weird) prog) S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 100000 200");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->parent, 17);
  EXPECT_EQ(st->start_ticks, 987654u);
  EXPECT_FALSE(platform::process::parse_stat_line("garbage"));
  EXPECT_FALSE(platform::process::parse_stat_line("1 (x) S 0"));

  auto self = platform::process::read_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());
  auto exe = platform::process::executable_path(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "test_detection");
  test::TempDir dir;
  test::BackgroundProcess child({"sleep", "5"}, dir / "sleep.log");
  EXPECT_TRUE(platform::process::is_same_or_descendant(child.pid(), ::getpid()));
  EXPECT_FALSE(platform::process::is_same_or_descendant(::getppid(), ::getpid()));
  EXPECT_FALSE(platform::process::executable_path(0));
}

struct Recorder {
  std::mutex mu;
  std::vector<MicUsageEvent> events;
  void operator()(MicUsageEvent e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<MicUsageEvent> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
};

std::string describe(const std::vector<MicUsageEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.kind == MicUsageEvent::Kind::MicStarted ? "+" : "-";
    for (const auto& a : e.apps) out += a.bundle_id + ",";
    out += "[";
    for (const auto& a : e.all_apps) out += a.bundle_id + ",";
    out += "] ";
  }
  return out;
}

TEST(MeetingDetectorPolls, ChangesBecomeEvents) {
  auto platform = std::make_shared<ScriptedPlatform>();
  MeetingDetector detector(platform);
  auto recorder = std::make_shared<Recorder>();
  detector.set_callback([recorder](MicUsageEvent e) { (*recorder)(std::move(e)); });
  struct Case {
    std::vector<DetectedAppInfo> apps;
    std::string events;
  };
  const std::vector<Case> cases = {
      {{app("zoom", "Zoom"), app("slack", "Slack")}, "+zoom,slack,[zoom,slack,] "},
      {{app("slack", "Slack 2"), app("zoom", "Zoom 2")}, ""},  // same set, other order
      {{app("slack", "Slack")}, "-zoom,[slack,] "},
      {{app("teams", "Teams"), app("slack", "Slack")}, "+teams,[teams,slack,] "},
      {{app("zoom", "Zoom")}, "-teams,[zoom,] -slack,[zoom,] +zoom,[zoom,] "},
      {{}, "-zoom,[] "},
  };
  for (const auto& c : cases) {
    platform->push({c.apps});
    ASSERT_TRUE(detector.poll_once());
    EXPECT_EQ(describe(recorder->take()), c.events);
  }
  // An unchanged set keeps the earlier records.
  platform->push({std::vector<DetectedAppInfo>{app("zoom", "Zoom")}});
  ASSERT_TRUE(detector.poll_once());
  platform->push({std::vector<DetectedAppInfo>{app("zoom", "Renamed")}});
  ASSERT_TRUE(detector.poll_once());
  EXPECT_EQ(detector.tracked_apps().at(0).name, "Zoom");

  // Re-armed: the current user is reported again.
  detector.rearm();
  ASSERT_TRUE(detector.poll_once());
  EXPECT_EQ(describe(recorder->take()), "+zoom,[zoom,] +zoom,[zoom,] ");

  // A new ignore pattern forgets a tracked app without an event; dropping it brings it back.
  detector.update_config({"zoo"});
  EXPECT_TRUE(detector.tracked_apps().empty());
  EXPECT_TRUE(recorder->take().empty());

  detector.set_check_interval(0);
  EXPECT_EQ(detector.check_interval(), 1u);
  detector.set_check_interval(61);
  EXPECT_EQ(detector.check_interval(), 60u);
}

// A change is reported once, also when the callback failed on it.
TEST(MeetingDetectorPolls, AFailingCallbackDoesNotRepeatTheChange) {
  auto platform = std::make_shared<ScriptedPlatform>();
  MeetingDetector detector(platform);
  int calls = 0;
  detector.set_callback([&](MicUsageEvent) {
    ++calls;
    throw std::runtime_error("handler broke");
  });
  platform->push({std::vector<DetectedAppInfo>{app("zoom", "Zoom")}});
  auto first = detector.poll_once();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Microphone detection poll panicked: handler broke — treating as failed poll");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(detector.poll_once());
  EXPECT_EQ(calls, 1);
  // A walk that throws fails its poll the same way.
  platform->push({std::nullopt, 0ms, true});
  auto thrown = detector.poll_once();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "Microphone detection poll panicked: scripted failure — treating as failed poll");
}

// The health of a running detector over a script of failures: one
// reinitialisation after three, degraded after six, all cleared by a
// success; a walk past the watchdog counts as a failure.
TEST(MeetingDetectorPolls, DegradesAndRecoversOnATable) {
  struct Case {
    std::string name;
    std::vector<ScriptedPlatform::Step> script;
    std::uint32_t failures;
    bool degraded;
    int reinits;
  };
  using Step = ScriptedPlatform::Step;
  const std::vector<DetectedAppInfo> ok;
  const Step fail{std::nullopt};
  const Step hung{ok, 0ms, false, true};
  const std::vector<Case> cases = {
      {"two failures", {fail, fail}, 2, false, 0},
      {"three failures", {fail, fail, fail}, 3, false, 1},
      {"six failures", {fail, fail, fail, fail, fail, fail}, 6, true, 1},
      {"eight failures", {fail, fail, fail, fail, fail, fail, fail, fail}, 8, true, 1},
      {"recovered", {fail, fail, fail, fail, fail, fail, Step{ok}}, 0, false, 1},
      {"a thrown walk", {Step{ok, 0ms, true}, Step{ok, 0ms, true}, Step{ok, 0ms, true}}, 3, false, 1},
      {"past the watchdog", {hung, hung, hung}, 3, false, 1},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<ScriptedPlatform>();
    for (const auto& s : c.script) platform->push(s);
    DetectorTimings t;
    t.interval_unit = 20ms;
    // Only a hung walk is to pass it: a walk that answers does so at the machine's pace.
    t.watchdog_minimum = 2s;
    // When the walk after the script begins, the script's outcomes are all recorded.
    struct Health {
      std::uint32_t failures = 0;
      bool degraded = false;
      int reinits = 0;
    };
    std::mutex mu;
    std::optional<Health> seen;
    MeetingDetector detector(platform, t);  // ends (and joins its walks) before what they touch
    struct Release {
      ScriptedPlatform& p;
      ~Release() { p.release(); }  // before the detector joins its walks
    } release{*platform};
    const int after = static_cast<int>(c.script.size()) + 1;
    platform->on_walk = [&](int walk) {
      if (walk != after) return;
      std::lock_guard lk(mu);
      seen = Health{detector.consecutive_failures(), detector.degraded(), platform->reinits.load()};
    };
    detector.set_check_interval(1);
    detector.start();
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lk(mu);
      return seen.has_value();
    })) << c.name;
    platform->release();
    detector.stop();
    EXPECT_FALSE(detector.running());
    std::lock_guard lk(mu);
    EXPECT_EQ(seen->failures, c.failures) << c.name;
    EXPECT_EQ(seen->degraded, c.degraded) << c.name;
    EXPECT_EQ(seen->reinits, c.reinits) << c.name;
  }
}

// Starts and stops of detection, also overlapping ones, leave at most one
// polling detector behind.
TEST(DetectionLifecycle, OverlappingStartsAndStopsLeaveOneDetector) {
  test::IsolatedHome home;
  config::MeetingDetectionConfig cfg;
  cfg.auto_record_start_enabled = true;
  cfg.auto_record_start_delay_seconds = 30;
  ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), cfg, nullptr));
  auto services = std::make_shared<DetectionServices>();
  services->app_data_dir = home.app_data();
  std::atomic<int> platforms{0};
  std::vector<std::shared_ptr<ScriptedPlatform>> made;
  std::mutex made_mu;
  services->make_platform = [&]() -> std::shared_ptr<PlatformDetector> {
    ++platforms;
    auto p = std::make_shared<ScriptedPlatform>();
    std::lock_guard lk(made_mu);
    made.push_back(p);
    return p;
  };
  services->detector_timings.interval_unit = 10ms;
  auto state = std::make_shared<DetectionState>();
  Detection detection(services, state, std::make_shared<notifications::TaskGroup>());

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (i % 3 == 2) {
        detection.stop_detection();
      } else {
        ASSERT_TRUE(detection.start_detection_from_config());
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(detection.start_detection_from_config());
  EXPECT_TRUE(state->detection_active.load());
  auto detector = state->detector();
  ASSERT_TRUE(detector);
  EXPECT_TRUE(detector->running());
  // Every platform detector but the installed one has stopped being polled:
  // while one walks three more times, no other walks.
  std::this_thread::sleep_for(100ms);  // a walk a stopped detector began just before its stop
  std::vector<int> before;
  {
    std::lock_guard lk(made_mu);
    for (auto& p : made) before.push_back(p->walks());
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(made_mu);
    for (std::size_t i = 0; i < before.size(); ++i)
      if (made[i]->walks() >= before[i] + 3) return true;
    return false;
  }));
  int polling = 0;
  {
    std::lock_guard lk(made_mu);
    for (std::size_t i = 0; i < made.size(); ++i) polling += made[i]->walks() > before[i] ? 1 : 0;
  }
  EXPECT_EQ(polling, 1);
  EXPECT_EQ(state->auto_start_delay_secs.load(), 30u);
  EXPECT_EQ(state->auto_end_delay_secs.load(), 0u);

  // Stop: inactive, nothing polls, the current app forgotten, tracking kept.
  state->set_current_app(app("zoom", "Zoom"));
  state->start_tracking(app("zoom", "Zoom"));
  detection.stop_detection();
  EXPECT_FALSE(state->detection_active.load());
  EXPECT_FALSE(state->detector());
  EXPECT_FALSE(state->current_app());
  EXPECT_TRUE(state->is_tracking.load());

  // Disabled in the file: refused, nothing started.
  cfg.enabled = false;
  ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), cfg, nullptr));
  auto refused = detection.start_detection_from_config();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Meeting detection is disabled in settings");
  EXPECT_FALSE(state->detection_active.load());
}

TEST(DetectionStateTracking, GenerationsBindingsAndTheStopFlow) {
  DetectionState state;
  EXPECT_EQ(state.start_tracking(app("zoom", "Zoom")), 1u);
  EXPECT_EQ(state.binding_for_start(1), std::optional<std::string>("zoom"));
  EXPECT_EQ(state.start_tracking(app("teams", "Teams")), 2u);
  EXPECT_FALSE(state.revoke_tracking(1)) << "a later arm survives the earlier one's expiry";
  EXPECT_TRUE(state.is_tracking.load());
  EXPECT_FALSE(state.binding_for_start(1));
  EXPECT_FALSE(state.binding_for_start(std::nullopt));
  EXPECT_EQ(state.binding_for_start(2), std::optional<std::string>("teams"));

  // A stop while nothing records: the pending arm no longer re-arms a later stop.
  state.after_stop_while_idle();
  EXPECT_FALSE(state.started_from_detection.load());

  // A real stop after a start from an offer re-arms the detector once.
  auto platform = std::make_shared<ScriptedPlatform>();
  auto detector = std::make_shared<MeetingDetector>(platform);
  platform->push({std::vector<DetectedAppInfo>{app("zoom", "Zoom")}});
  ASSERT_TRUE(detector->poll_once());
  state.set_detector(detector);
  state.start_tracking(app("zoom", "Zoom"));
  EXPECT_TRUE(state.after_recording_stopped());
  EXPECT_FALSE(state.is_tracking.load());
  EXPECT_TRUE(detector->tracked_apps().empty());
  EXPECT_FALSE(state.after_recording_stopped());

  // Current apps follow the stops.
  state.set_current_app(app("zoom", "Zoom"));
  state.record_stopped_app({app("zoom", "Zoom")}, "slack");
  EXPECT_EQ(state.current_app()->bundle_id, "zoom");
  state.record_stopped_app({app("slack", "Slack")}, "zoom");
  EXPECT_EQ(state.current_app()->bundle_id, "slack");
  state.record_stopped_app({}, "slack");
  EXPECT_FALSE(state.current_app());
  EXPECT_TRUE(state.current_apps().empty());
}

}  // namespace
