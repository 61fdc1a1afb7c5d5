// Sleep and wake through a stand-in logind on a private bus: the test
// services' second bus plays the system bus (CORVANE_TEST_SYSTEM_BUS).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/devices/power_watch.hpp"
#include "core/event_sink.hpp"
#include "support/fake_logind.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace dev = corvane::audio::devices;
using corvane::test::CapturingSink;
using corvane::test::FakeLogind;
using corvane::test::ScopedEnv;
using namespace std::chrono_literals;

namespace {

// Drives the power watch through sleep, wake and shutdown and checks what reaches the recording,
// the event sink and the log. Two tests send signals from a fake logind over a private bus and
// poll for the effects, because these arrive asynchronously. Others hand events straight to the
// watcher and can assert at once. FakeRecording supplies the hooks and keeps the state they act
// on. The bus address and the hooks must be in place before the watch starts.
const char* system_bus() { return std::getenv("CORVANE_TEST_SYSTEM_BUS"); }


// Polls every 20 ms until the limit. The last call after the loop counts a condition that came
// true during the final sleep, and means the predicate runs at least once even with a zero limit.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

// A recording as the watcher sees it.
struct FakeRecording {
  // Guards the flags and both vectors, which hooks may touch from another thread while a test
  // reads them. Tests take it for direct access. The tray counter is atomic and needs no lock.
  std::mutex mu;
  bool recording = true;
  bool asleep = false;
  bool user_paused = false;
  bool stopping = false;
  std::vector<std::string> calls;
  std::vector<dev::RecordingNotice> notices;
  std::atomic<int> tray_refreshes{0};
  std::function<void()> on_begin_sleep;

  // The closures point back to this object, so a flag changed by a test after set_hooks is seen by
  // the next hook call.
  dev::PowerHooks hooks() {
    dev::PowerHooks h;
    h.has_recording = [this] {
      std::lock_guard lk(mu);
      return recording;
    };
    h.is_asleep = [this] {
      std::lock_guard lk(mu);
      return asleep;
    };
    h.session_stopping = [this] {
      std::lock_guard lk(mu);
      return stopping;
    };
    h.begin_sleep = [this](std::chrono::steady_clock::time_point) {
      // Runs before the lock is taken: the mutex is not recursive, so a callback that called
      // count() under it would deadlock.
      if (on_begin_sleep) on_begin_sleep();
      std::lock_guard lk(mu);
      calls.push_back("begin_sleep");
      // The call is already recorded here, so count("begin_sleep") includes attempts that found
      // the recording asleep.
      if (asleep) return dev::SleepOutcome::AlreadyAsleep;
      asleep = true;
      // The recording counts as asleep in both cases; only the outcome tells whether this sleep
      // paused it or the user had done so before.
      return user_paused ? dev::SleepOutcome::KeptUserPause : dev::SleepOutcome::Paused;
    };
    h.end_sleep = [this](std::chrono::steady_clock::time_point) -> std::optional<dev::WakeReport> {
      std::lock_guard lk(mu);
      calls.push_back("end_sleep");
      // Waking without a preceding sleep yields no report, and so nothing to tell the user.
      if (!asleep) return std::nullopt;
      asleep = false;
      // 2400 s is the length the notice later words as "about 40 min". The last field is false
      // when the user had paused before the sleep.
      return dev::WakeReport{1, std::chrono::seconds(2400), !user_paused};
    };
    h.emit_notice = [this](const dev::RecordingNotice& n) {
      std::lock_guard lk(mu);
      notices.push_back(n);
    };
    h.refresh_tray_later = [this] { tray_refreshes++; };
    return h;
  }
  // Takes the lock itself, so it must not be called while the test holds mu.
  std::size_t count(const std::string& call) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

}  // namespace

TEST(PowerWatch, SleepPausesUnderTheInhibitorAndWakeTellsTheUser) {
  CORVANE_REQUIRE_SERVICE(system_bus() != nullptr, "private system bus");
  // GIO takes the system bus address from this variable, so it has to be set before the watch
  // connects.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", system_bus());
  FakeLogind logind(system_bus());
  ASSERT_TRUE(logind.ok()) << logind.error();

  auto sink = std::make_shared<CapturingSink>();
  dev::PowerWatch watch(sink);
  FakeRecording rec;
  std::atomic<bool> held_during_pause{false};
  // Samples the inhibitor from inside the pause itself. Checking after the event would be too
  // late, since it is released soon after the pause.
  rec.on_begin_sleep = [&] { held_during_pause = logind.inhibitor_held(); };
  watch.watcher().set_hooks(rec.hooks());
  ASSERT_TRUE(watch.start());
  EXPECT_TRUE(watch.running());
  // Starting alone takes the sleep inhibitor. Taking it only on the sleep signal would leave
  // nothing to delay that sleep.
  EXPECT_EQ(logind.inhibit_calls(), 1);
  EXPECT_EQ(logind.last_mode(), "sleep:delay");
  EXPECT_TRUE(logind.inhibitor_held());

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(sink->wait_for("recording-paused", 1, 5000));
  EXPECT_EQ(sink->named("recording-paused")[0].payload, (nlohmann::json{{"message", "Recording paused"}}));
  EXPECT_TRUE(held_during_pause) << "the pause must happen while the sleep is still delayed";
  EXPECT_TRUE(eventually([&] { return !logind.inhibitor_held(); })) << "released once paused";
  EXPECT_EQ(rec.tray_refreshes.load(), 1);

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return rec.count("end_sleep") == 1; }));
  // A logind inhibitor ends when its descriptor is closed, so the released one cannot be used
  // again: the call count must go from 1 to 2.
  EXPECT_TRUE(eventually([&] { return logind.inhibit_calls() == 2 && logind.inhibitor_held(); }))
      << "a new inhibitor for the next sleep";
  // Waited for separately, because end_sleep is recorded before its report is turned into a
  // notice.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rec.mu);
    return rec.notices.size() == 1;
  }));
  {
    std::lock_guard lk(rec.mu);
    const auto& n = rec.notices[0];
    EXPECT_EQ(n.code, "paused_after_sleep");
    EXPECT_EQ(n.severity, dev::NoticeSeverity::Warn);
    EXPECT_EQ(n.track, dev::NoticeTrack::None);
    EXPECT_EQ(n.reason, "Your computer slept for about 40 min. Nothing was recorded.");
    EXPECT_EQ(n.detail, "about 40 min");
  }

  // A second sleep cycle with the recording paused by the user: no event.
  {
    std::lock_guard lk(rec.mu);
    rec.user_paused = true;
  }
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return rec.count("begin_sleep") == 2; }));
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return rec.count("end_sleep") == 2; }));
  // Something that must not happen cannot be waited for, so a late event or notice gets 100 ms to
  // show up. Both counts must still be 1, left from the first cycle.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->named("recording-paused").size(), 1u);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.notices.size(), 1u);
  }
  watch.stop();
  EXPECT_FALSE(watch.running());
  EXPECT_TRUE(eventually([&] { return !logind.inhibitor_held(); })) << "released when the watch stops";
}

// While a recording runs the shutdown is held back; logind's notice stops
// the recording while the shutdown still waits, then lets it go. The hold
// follows the recording: none before, none after.
TEST(PowerWatch, ShutdownWaitsForTheRecordingsStopUnderTheInhibitor) {
  CORVANE_REQUIRE_SERVICE(system_bus() != nullptr, "private system bus");
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", system_bus());
  FakeLogind logind(system_bus());
  ASSERT_TRUE(logind.ok()) << logind.error();

  dev::PowerWatch watch(std::make_shared<CapturingSink>());
  FakeRecording rec;
  auto hooks = rec.hooks();
  std::atomic<int> stops{0};
  std::atomic<bool> held_during_stop{false};
  // Added to the copy before it is handed over, since FakeRecording leaves this hook empty. The
  // flag is stored before the counter rises, so once the test sees stops == 1 the flag is final.
  hooks.stop_for_shutdown = [&] {
    held_during_stop = logind.inhibitor_held("shutdown");
    ++stops;
  };
  watch.watcher().set_hooks(hooks);
  ASSERT_TRUE(watch.start());
  EXPECT_EQ(logind.inhibit_calls("shutdown"), 0) << "no recording yet";

  watch.hold_shutdown(true);
  ASSERT_TRUE(eventually([&] { return logind.inhibitor_held("shutdown"); }));
  EXPECT_EQ(logind.last_mode(), "shutdown:delay");
  logind.prepare_for_shutdown(true);
  ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
  EXPECT_TRUE(held_during_stop) << "the stop runs while the shutdown still waits";
  EXPECT_TRUE(eventually([&] { return !logind.inhibitor_held("shutdown"); })) << "released once stopped";
  watch.hold_shutdown(false);  // the stop's own release finds nothing to do

  // The next recording holds it again; its stop releases it.
  watch.hold_shutdown(true);
  // The count of 2 shows that a new inhibitor was taken, not that the first was still held.
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls("shutdown") == 2 && logind.inhibitor_held("shutdown"); }));
  watch.hold_shutdown(false);
  EXPECT_TRUE(eventually([&] { return !logind.inhibitor_held("shutdown"); }));
  EXPECT_TRUE(logind.inhibitor_held("sleep")) << "the sleep inhibitor is the watch's own";
  // Releasing the second hold came without a shutdown signal, so the stop hook must not have run
  // again.
  EXPECT_EQ(stops.load(), 1);
}

TEST(PowerWatch, WatcherOutcomesWithoutABus) {
  auto sink = std::make_shared<CapturingSink>();
  // handle() is called directly here, so its effects are checked right after it without polling.
  dev::PowerWatcher watcher(sink);
  using E = corvane::platform::power::PowerEvent;
  // No hooks: nothing to pause, nothing emitted.
  watcher.handle({E::Kind::WillSleep, true});
  watcher.handle({E::Kind::Wake, true});
  EXPECT_TRUE(sink->events().empty());

  FakeRecording rec;
  watcher.set_hooks(rec.hooks());
  {
    std::lock_guard lk(rec.mu);
    rec.stopping = true;
  }
  watcher.handle({E::Kind::WillSleep, true});  // a stop is running: nothing is paused
  // While a stop is running the hook is not even tried, so the recording is never marked asleep.
  EXPECT_EQ(rec.count("begin_sleep"), 0u);
  {
    std::lock_guard lk(rec.mu);
    rec.stopping = false;
  }
  watcher.handle({E::Kind::WillSleep, true});
  watcher.handle({E::Kind::WillSleep, true});  // already asleep: no second event
  EXPECT_EQ(sink->named("recording-paused").size(), 1u);
  watcher.handle({E::Kind::Wake, false});  // a dark wake changes nothing
  EXPECT_EQ(rec.count("end_sleep"), 0u);
  watcher.handle({E::Kind::Wake, true});
  watcher.handle({E::Kind::Wake, true});  // no longer asleep: no second notice
  // Locked only after the last handle(), because the hooks take the same mutex and would deadlock
  // on this thread.
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.notices.size(), 1u);
}

// The pause stands when the window cannot be told; the log says so.
TEST(PowerWatch, APauseEventThatCannotBeDeliveredIsLogged) {
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto hub = std::make_shared<corvane::EventHub>();
  // Throws for this one event only, to stand for a window that can no longer be reached.
  hub->subscribe([](std::string_view name, const nlohmann::ordered_json&) {
    if (name == "recording-paused") throw std::runtime_error("window gone");
  });
  dev::PowerWatcher watcher(hub);
  FakeRecording rec;
  watcher.set_hooks(rec.hooks());
  // The subscriber's exception must end inside handle(); if it escaped, the test would fail here.
  watcher.handle({corvane::platform::power::PowerEvent::Kind::WillSleep, true});
  EXPECT_EQ(rec.count("begin_sleep"), 1u);
  // The tray is still refreshed after the failed delivery, so a lost event does not cut the
  // remaining steps short.
  EXPECT_EQ(rec.tray_refreshes.load(), 1);
  // Only the fixed start of the line is matched; the text after the colon is left open.
  EXPECT_EQ(log.count("[POWER] recording-paused not emitted: "), 1u) << log.text();
  EXPECT_EQ(log.count("[POWER] will-sleep: recording paused"), 1u);
}

TEST(PowerWatch, NoSystemBusLeavesTheWatchOff) {
  // Nothing listens at this path, so connecting fails. start() must report that by returning
  // false, and the watch must not count as running.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test/system_bus_socket");
  auto sink = std::make_shared<CapturingSink>();
  dev::PowerWatch watch(sink);
  EXPECT_FALSE(watch.start());
  EXPECT_FALSE(watch.running());
}
