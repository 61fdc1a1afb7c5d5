// The track supervisor's restart budget and state machine, against an
// injected clock.
#include "audio/capture/supervisor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace cap = corvane::audio::capture;
using cap::AudioError;
using cap::TrackKind;
using cap::TrackRestartStatus;
using cap::TrackStatusEvent;
using cap::TrackSupervisor;
using cap::TrackSupervisorStatus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Steps within a case share one history, so each granted restart counts against the later ones.
// The budget is five grants in a sliding 600 s window, and the number is the grant's place among
// those still in the window, not a running total.
TEST(TrackSupervisor, RestartBudgetOverTime) {
  // Each row: seconds after t0 at which a restart is asked; the expected
  // restart number (0 = refused) and back-off.
  struct Step {
    int at_s;
    // Granted restarts are numbered from 1, which leaves 0 free to mean a refusal.
    std::uint32_t number;
    int backoff_ms;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the second case, at 601 s the grant at 0 is 601 s old and drops out. Those at 100, 200, 300
  // and 400 remain, so the new one is number 5 again, with 8000 ms.
  const std::vector<Case> cases = {
      {"five within two minutes, then refused",
       {{0, 1, 500}, {20, 2, 1000}, {40, 3, 2000}, {60, 4, 4000}, {80, 5, 8000}, {100, 0, 0}}},
      {"601 s after the first of five: the first left the window",
       {{0, 1, 500}, {100, 2, 1000}, {200, 3, 2000}, {300, 4, 4000}, {400, 5, 8000}, {601, 5, 8000}}},
      {"an instant exactly 600 s old has left the window",
       {{0, 1, 500}, {1, 2, 1000}, {2, 3, 2000}, {3, 4, 4000}, {4, 5, 8000}, {600, 5, 8000}}},
      {"599 s later all five still count", {{0, 1, 500}, {1, 2, 1000}, {2, 3, 2000}, {3, 4, 4000}, {4, 5, 8000}, {599, 0, 0}}},
  };
  // An hour past the clock's epoch, so an instant 600 s earlier is still after the epoch.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    std::deque<Clock::time_point> history;
    for (const auto& s : c.steps) {
      auto g = cap::restart_budget(history, t0 + seconds(s.at_s));
      // A refusal has no number or back-off to compare, so the row's backoff_ms is not read.
      if (s.number == 0) {
        EXPECT_FALSE(g) << c.what << " at " << s.at_s;
      } else {
        ASSERT_TRUE(g) << c.what << " at " << s.at_s;
        EXPECT_EQ(g->number, s.number) << c.what << " at " << s.at_s;
        EXPECT_EQ(g->backoff, milliseconds(s.backoff_ms)) << c.what << " at " << s.at_s;
      }
    }
  }
}

// Recovering does not give budget back: five restarts that all succeeded still use it up, and the
// sixth error fails the track.
TEST(TrackSupervisor, SixErrorsEachAfterRecoveryFailTheTrack) {
  TrackSupervisor mic(TrackKind::Microphone);
  auto t = Clock::time_point{} + std::chrono::hours(1);
  for (std::uint32_t n = 1; n <= 5; ++n) {
    auto e = mic.on_error(AudioError::StreamFailed, t);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (TrackStatusEvent{std::nullopt, "StreamFailed", TrackKind::Microphone, TrackRestartStatus::Restarting}));
    // The attempt count keeps rising although the track recovered after each earlier error.
    EXPECT_EQ(mic.counters().attempt, n);
    EXPECT_TRUE(mic.restart_pending());
    ASSERT_TRUE(mic.on_recovered(250));
    EXPECT_EQ(mic.status(), TrackSupervisorStatus::Active);
    // After five rounds t stands 100 s past the first error, well inside the 600 s window, so all
    // five grants still count.
    t += seconds(20);
  }
  auto e = mic.on_error(AudioError::StreamFailed, t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, TrackRestartStatus::Failed);
  EXPECT_EQ(e->reason, "StreamFailed");
  EXPECT_EQ(mic.status(), TrackSupervisorStatus::Failed);
  EXPECT_FALSE(mic.restart_pending());
  // A failed track stays failed; only sound brings it back.
  EXPECT_FALSE(mic.on_error(AudioError::DeviceDisconnected, t));
  EXPECT_FALSE(mic.on_open_failed());
  EXPECT_FALSE(mic.on_recovered(10));
  // Unlike on_recovered, this works from Failed and its event carries no gap length.
  auto back = mic.on_resumed();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (TrackStatusEvent{std::nullopt, "resumed", TrackKind::Microphone, TrackRestartStatus::Recovered}));
  EXPECT_EQ(mic.status(), TrackSupervisorStatus::Active);
}

TEST(TrackSupervisor, TransitionsTable) {
  const auto now = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* what;
    std::function<std::optional<TrackStatusEvent>(TrackSupervisor&)> act;
    // Empty when the call must produce no event.
    std::optional<TrackStatusEvent> expected;
    TrackSupervisorStatus after;
  };
  // The lambdas hold `now` by reference, so they must run before this test body ends.
  const std::vector<Case> cases = {
      {"PermissionDenied fails an active track at once",
       [&](auto& s) { return s.on_error(AudioError::PermissionDenied, now); },
       TrackStatusEvent{std::nullopt, "PermissionDenied", TrackKind::System, TrackRestartStatus::Failed},
       TrackSupervisorStatus::Failed},
      {"StreamOpenTimedOut fails an active track at once",
       [&](auto& s) { return s.on_error(AudioError::StreamOpenTimedOut, now); },
       TrackStatusEvent{std::nullopt, "StreamOpenTimedOut", TrackKind::System, TrackRestartStatus::Failed},
       TrackSupervisorStatus::Failed},
      {"a device loss restarts", [&](auto& s) { return s.on_error(AudioError::DeviceDisconnected, now); },
       TrackStatusEvent{std::nullopt, "DeviceDisconnected", TrackKind::System, TrackRestartStatus::Restarting},
       TrackSupervisorStatus::Restarting},
      {"recovery of an active track is nothing", [&](auto& s) { return s.on_recovered(100); }, std::nullopt,
       TrackSupervisorStatus::Active},
      {"resuming an active track is nothing", [&](auto& s) { return s.on_resumed(); }, std::nullopt,
       TrackSupervisorStatus::Active},
      {"a stream that did not open", [&](auto& s) { return s.on_open_failed(); },
       TrackStatusEvent{std::nullopt, "open_failed", TrackKind::System, TrackRestartStatus::Failed},
       TrackSupervisorStatus::Failed},
  };
  for (const auto& c : cases) {
    // A new supervisor starts Active with an unused budget, so no case depends on the one before
    // it.
    TrackSupervisor s(TrackKind::System);
    EXPECT_EQ(c.act(s), c.expected) << c.what;
    EXPECT_EQ(s.status(), c.after) << c.what;
  }

  TrackSupervisor s(TrackKind::System);
  // Recovery reports something only for a restarting track, so an error has to come first.
  ASSERT_TRUE(s.on_error(AudioError::StreamFailed, now));
  EXPECT_EQ(s.on_recovered(1520),
            (TrackStatusEvent{1520, "recovered", TrackKind::System, TrackRestartStatus::Recovered}));
  EXPECT_FALSE(s.restart_pending());
}

TEST(TrackSupervisor, EventJson) {
  TrackStatusEvent e{1520, "recovered", TrackKind::System, TrackRestartStatus::Recovered};
  // The dumped text is compared whole, so the order of the keys is part of what is checked, and a
  // missing gap must appear as null rather than be left out.
  EXPECT_EQ(cap::to_json_value(e).dump(), R"({"track":"system","state":"recovered","reason":"recovered","gap_ms":1520})");
  e = {std::nullopt, "StreamFailed", TrackKind::Microphone, TrackRestartStatus::Restarting};
  EXPECT_EQ(cap::to_json_value(e).dump(), R"({"track":"mic","state":"restarting","reason":"StreamFailed","gap_ms":null})");
  // Checks the implicit conversion to JSON, a separate way in from calling to_json_value.
  nlohmann::ordered_json j = e;
  EXPECT_EQ(j["state"], "restarting");
}

TEST(TrackSupervisor, BackoffTable) {
  // The wait doubles from 500 ms and stops growing at 8000 ms: attempt 5 gives 500 x 16 = 8000,
  // while attempt 9 would give 128,000 without the cap.
  const std::vector<std::pair<std::uint32_t, int>> cases = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {9, 8000}};
  for (auto [attempt, ms] : cases) EXPECT_EQ(cap::restart_backoff(attempt), milliseconds(ms)) << attempt;
}
