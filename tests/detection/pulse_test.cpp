// Microphone users as the sound server reports them: a recording client
// named "zoom" (a copy of pacat) on the virtual microphone is found with the
// name and icon of its fixture .desktop entry, the program's own streams
// never are, and the running detection reports the client's arrival and
// departure as the sound server announces them, not at its next poll.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config_files.hpp"
#include "detection/pulse_detector.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"
#include "notifications/tasks.hpp"
#include "platform/pulse/pulse_client.hpp"
#include "support/background_process.hpp"
#include "recording_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::detection;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<DetectedAppInfo> find(const std::vector<DetectedAppInfo>& apps, const std::string& id) {
  for (const auto& a : apps)
    if (a.bundle_id == id) return a;
  return std::nullopt;
}

TEST(PulseDetection, FindsTheMeetingAppWithItsDesktopNameAndIcon) {
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  test::IsolatedHome home;
  test::TempDir dir;
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", test::fixture("detection/share").string() + ":/usr/share");

  // The program's own record stream is never a meeting.
  auto own = platform::pulse::PulseClient::connect("test_detection");
  ASSERT_TRUE(own) << own.error().message;
  platform::pulse::RecordOptions options;
  options.source = "corvane_mic";
  auto own_stream = (*own)->open_record_stream(options, [](const float*, std::size_t, std::uint8_t) {}, nullptr);
  ASSERT_TRUE(own_stream) << own_stream.error().message;

  auto client = std::make_unique<test::RecordingClient>(dir.path(), "zoom");
  ASSERT_GT(client->pid(), 0);
  PulseDetector detector;
  EXPECT_EQ(detector.platform_name(), "Linux (PulseAudio)");
  std::optional<DetectedAppInfo> zoom;
  std::vector<DetectedAppInfo> last;
  std::string error;
  ASSERT_TRUE(test::eventually([&] {
    auto apps = detector.detect_mic_apps({});
    if (!apps) {
      error = apps.error().message;
      return false;
    }
    last = *apps;
    zoom = find(*apps, "zoom");
    return zoom.has_value();
  }, 15s)) << error << " / " << last.size();
  EXPECT_EQ(zoom->name, "Zoom Meetings");
  ASSERT_TRUE(zoom->icon_path);
  EXPECT_EQ(zoom->icon_path->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_FALSE(find(last, "test_detection")) << "the program's own stream was reported";
  EXPECT_EQ(detector.cached_processes() > 0, true);

  // The user's pattern hides it; without the pattern it is back.
  auto ignored = detector.detect_mic_apps({"ZOO"});
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(find(*ignored, "zoom"));
  // Reinitialised, it looks the process up again.
  detector.reinitialize();
  EXPECT_EQ(detector.cached_processes(), 0u);
  auto again = detector.detect_mic_apps({});
  ASSERT_TRUE(again);
  EXPECT_TRUE(find(*again, "zoom"));

  client.reset();
  EXPECT_TRUE(test::eventually([&] {
    auto apps = detector.detect_mic_apps({});
    return apps && !find(*apps, "zoom");
  }, 10s));
}

// The running detection with its polling thread, its "mic-detection"
// events and the bookkeeping of the microphone users. Its polls are an hour
// apart: only the sound server's report of the stream can bring the
// client's arrival and departure in time.
TEST(PulseDetection, RunningDetectionReportsArrivalAndDeparture) {
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  test::IsolatedHome home;
  test::TempDir dir;
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", test::fixture("detection/share").string() + ":/usr/share");
  config::MeetingDetectionConfig cfg;
  cfg.check_interval_seconds = 1;
  ASSERT_TRUE(config::save_meeting_detection_config(home.app_data(), cfg, nullptr));
  auto events = std::make_shared<test::CapturingSink>();
  auto services = std::make_shared<DetectionServices>();
  services->events = events;
  services->app_data_dir = home.app_data();
  services->detector_timings.interval_unit = std::chrono::hours(1);
  auto state = std::make_shared<DetectionState>();
  Detection detection(services, state, std::make_shared<notifications::TaskGroup>());
  ASSERT_TRUE(detection.start_detection_from_config());

  auto client = std::make_unique<test::RecordingClient>(dir.path(), "zoom");
  ASSERT_GT(client->pid(), 0);
  auto started = [&] {
    for (const auto& e : events->named("mic-detection"))
      if (e.payload.value("type", "") == "mic_started" && e.payload["app"].value("bundle_id", "") == "zoom") return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(started, 30s)) << events->named("mic-detection").size();
  for (const auto& e : events->named("mic-detection")) {
    if (e.payload.value("type", "") != "mic_started") continue;
    EXPECT_EQ(e.ordered_text.substr(0, 12), "{\"all_apps\":") << e.ordered_text;
  }
  EXPECT_EQ(state->current_app()->name, "Zoom Meetings");
  auto probe = detection.probe_mic_usage();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(find(*probe, "zoom"));

  client.reset();
  ASSERT_TRUE(test::eventually([&] {
    auto apps = state->current_apps();
    return !find(apps, "zoom");
  }, 30s));
  auto health = state->detector();
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->degraded());
  EXPECT_EQ(health->consecutive_failures(), 0u);
  detection.stop_detection();
}

}  // namespace
