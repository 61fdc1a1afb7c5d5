// The tray: its menu for each recording state and onboarding mode, how the
// owner's phase maps to it, and its entries acting on a recording (stand-in
// start and stop bodies around a real session owner and recording state),
// never on a state that has passed since the menu was shown; the starts it
// and the offers ask of the main window, kept until the page takes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/session/commands.hpp"
#include "audio/session/stop.hpp"
#include "rig.hpp"
#include "shell/onboarding.hpp"
#include "shell/start_requests.hpp"
#include "shell/tray.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using namespace corvane::shell;
using namespace corvane::shell::testing;
using P = RecordingPhase;

namespace {

const std::vector<std::string> kTail = {"---", "Open Main Window", "Settings", "---", "Quit"};

std::vector<std::string> labels_of(const TrayMenu& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries) out.push_back(e.separator ? "---" : e.label + (e.enabled ? "" : " (off)"));
  return out;
}

TEST(TrayMenu, EntriesForEachPhaseAndMode) {
  struct Case {
    P phase;
    std::vector<std::string> head;
  };
  const std::vector<Case> cases = {
      {P::Stopped, {"Start Recording"}},
      {P::Starting, {"\xF0\x9F\x94\x84 Starting... (off)"}},
      {P::Recording, {"\xE2\x8F\xB8 Pause Recording", "\xE2\x8F\xB9 Stop Recording"}},
      {P::Pausing, {"\xE2\x8F\xB8 Pausing... (off)", "\xE2\x8F\xB9 Stop Recording"}},
      {P::Paused, {"\xE2\x96\xB6 Resume Recording", "\xE2\x8F\xB9 Stop Recording"}},
      {P::Resuming, {"\xE2\x96\xB6 Resuming... (off)", "\xE2\x8F\xB9 Stop Recording"}},
      {P::Stopping, {"\xE2\x8F\xB9 Stopping... (off)"}},
  };
  for (const auto& c : cases) {
    auto want = c.head;
    want.insert(want.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(labels_of(build_tray_menu(c.phase, TrayMenuMode::Normal)), want) << to_string(c.phase);
    // Until onboarding is completed, whatever the recording does.
    EXPECT_EQ(labels_of(build_tray_menu(c.phase, TrayMenuMode::OnboardingMode)),
              (std::vector<std::string>{"Open Main Window", "---", "Quit"}))
        << to_string(c.phase);
  }
  auto ids = build_tray_menu(P::Paused, TrayMenuMode::Normal).entries;
  EXPECT_EQ(ids[0].id, "resume_recording");
  EXPECT_EQ(ids[1].id, "stop_recording");
  EXPECT_EQ(ids[3].id, "open_window");
  EXPECT_EQ(ids[4].id, "settings");
  EXPECT_EQ(ids[6].id, "quit");
  EXPECT_EQ(build_tray_menu(P::Stopped, TrayMenuMode::Normal).entries[0].id, "toggle_recording");
}

TEST(TrayMenu, PhaseOfTheOwnerAndWhichClicksStillApply) {
  struct PhaseCase {
    SessionPhase owner;
    bool paused;
    P tray;
  };
  for (const auto& c : std::vector<PhaseCase>{{SessionPhase::Idle, true, P::Stopped},
                                              {SessionPhase::Starting, false, P::Starting},
                                              {SessionPhase::Recording, false, P::Recording},
                                              {SessionPhase::Recording, true, P::Paused},
                                              {SessionPhase::Stopping, true, P::Stopping},
                                              {SessionPhase::Settling, false, P::Stopped},
                                              {SessionPhase::Poisoned, false, P::Stopped}})
    EXPECT_EQ(tray_phase(c.owner, c.paused), c.tray) << static_cast<int>(c.owner) << c.paused;

  struct ClickCase {
    std::string_view id;
    P built, live;
    bool acts;
  };
  const std::vector<ClickCase> clicks = {
      {kToggleRecording, P::Stopped, P::Stopped, true},
      {kToggleRecording, P::Stopped, P::Recording, false},  // an outdated "Start" never stops
      {kToggleRecording, P::Stopped, P::Starting, false},
      {kPauseRecording, P::Recording, P::Recording, true},
      {kPauseRecording, P::Recording, P::Paused, false},
      {kPauseRecording, P::Recording, P::Stopped, false},
      {kResumeRecording, P::Paused, P::Paused, true},
      {kResumeRecording, P::Paused, P::Recording, false},
      {kStopRecording, P::Recording, P::Recording, true},
      {kStopRecording, P::Pausing, P::Paused, true},
      {kStopRecording, P::Paused, P::Recording, true},
      {kStopRecording, P::Recording, P::Stopped, false},  // a stop of a recording that ended
      {kStopRecording, P::Recording, P::Starting, false},  // ... never stops the next one while it starts
      {kStopRecording, P::Recording, P::Stopping, false},
      {kOpenWindow, P::Stopping, P::Stopped, true},
      {kQuit, P::Recording, P::Stopped, true},
  };
  for (const auto& c : clicks)
    EXPECT_EQ(tray_action_current(c.id, build_tray_menu(c.built, TrayMenuMode::Normal, "m1"), c.live, "m1"), c.acts)
        << c.id << " built " << to_string(c.built) << " live " << to_string(c.live);
  // A recording entry of another recording than the live one never acts.
  const auto other = build_tray_menu(P::Recording, TrayMenuMode::Normal, "m1");
  EXPECT_FALSE(tray_action_current(kStopRecording, other, P::Recording, "m2"));
  EXPECT_FALSE(tray_action_current(kPauseRecording, other, P::Recording, "m2"));
  EXPECT_TRUE(tray_action_current(kOpenWindow, other, P::Recording, "m2"));
}

class TrayActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.ok());
    Tray::Deps d;
    d.host = fake.host;
    d.onboarding = std::make_shared<OnboardingStore>(dir.path());
    d.session = rig.s;
    d.events = rig.sink;
    d.spawn = nullptr;     // tasks inline
    d.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      scheduled.emplace_back(delay, std::move(task));
    };
    d.request_exit = [this] { ++exit_requests; };
    onboarding = d.onboarding;
    tray = std::make_shared<Tray>(std::move(d));
  }
  void click(std::string_view id, const TrayMenu& built) { fake.activate(std::string(id), built); }
  void run_scheduled() {
    auto tasks = std::move(scheduled);
    scheduled.clear();
    for (auto& [delay, task] : tasks) task();
  }

  test::LogCapture logs;
  test::TempDir dir;
  SessionRig rig{dir.path()};
  FakeHost fake;
  std::shared_ptr<OnboardingStore> onboarding;
  std::shared_ptr<Tray> tray;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  int exit_requests = 0;
};

TEST_F(TrayActions, MenuFollowsOnboardingAndTheRecording) {
  ASSERT_TRUE(tray->create());
  EXPECT_EQ(fake.labels(), (std::vector<std::string>{"Open Main Window", "---", "Quit"}));
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, kTrayRefreshDelay);
  run_scheduled();
  EXPECT_EQ(fake.last_menu().mode, TrayMenuMode::OnboardingMode) << "no status stored yet";

  ASSERT_TRUE(onboarding->complete());
  tray->update_menu();
  EXPECT_EQ(fake.last_menu().mode, TrayMenuMode::Normal);
  EXPECT_EQ(fake.labels()[0], "Start Recording");

  rig.start();
  tray->update_menu();
  EXPECT_EQ(fake.last_menu().phase, P::Recording);

  // Quit, settings and open act whatever the state.
  click(kQuit, fake.last_menu());
  EXPECT_EQ(exit_requests, 1);
  click(kSettings, fake.last_menu());
  EXPECT_EQ(fake.scripts, (std::vector<std::string>{"window.location.assign('/settings.html')"}));
  EXPECT_EQ(fake.focus_calls, 1);
}

TEST_F(TrayActions, PauseResumeAndStopARecording) {
  ASSERT_TRUE(onboarding->complete());
  ASSERT_TRUE(tray->create());
  rig.start();
  tray->update_menu();

  click(kPauseRecording, fake.last_menu());
  EXPECT_TRUE(rig.paused());
  EXPECT_EQ(rig.tray_refreshes, 1) << "the pause itself refreshes the tray";
  EXPECT_TRUE(rig.sink->wait_for("recording-paused"));
  tray->update_menu();
  EXPECT_EQ(fake.last_menu().phase, P::Paused);

  click(kResumeRecording, fake.last_menu());
  EXPECT_FALSE(rig.paused());
  tray->update_menu();

  const auto built = fake.last_menu();
  click(kStopRecording, built);
  EXPECT_FALSE(rig.live());
  EXPECT_EQ(rig.sink->named("tray-stop-recording").size(), 1u);
  EXPECT_EQ(rig.sink->named("tray-stop-recording")[0].payload, true);
  EXPECT_EQ(rig.sink->named("recording-stop-complete").size(), 1u);
  EXPECT_GE(fake.focus_calls, 1);
  EXPECT_EQ(fake.last_menu().phase, P::Stopped) << "the stop ends with the live menu";
  EXPECT_TRUE(logs.wait_for("Tray: Recording stopped successfully, saved to: "));
}

TEST_F(TrayActions, AnOutdatedMenuNeverActs) {
  ASSERT_TRUE(onboarding->complete());
  ASSERT_TRUE(tray->create());
  tray->update_menu();
  const auto stopped_menu = fake.last_menu();
  rig.start();

  // "Start Recording" from before the start: no start request, no stop.
  click(kToggleRecording, stopped_menu);
  EXPECT_TRUE(rig.live());
  EXPECT_TRUE(rig.sink->named("tray-start-recording").empty());
  EXPECT_TRUE(rig.sink->named("tray-stop-recording").empty());
  EXPECT_EQ(fake.last_menu().phase, P::Recording) << "the live menu replaces the outdated one";

  // "Pause" from a menu shown while recording, after the recording was paused.
  tray->update_menu();
  const auto recording_menu = fake.last_menu();
  ASSERT_TRUE(audio::session::pause_recording(*rig.s));
  click(kPauseRecording, recording_menu);
  EXPECT_TRUE(rig.paused());
  click(kResumeRecording, recording_menu);  // not offered by that menu at all
  EXPECT_TRUE(rig.paused());

  // "Stop" from the menu of a recording that has ended: the next one is not stopped.
  ASSERT_TRUE(audio::session::stop_recording_session(*rig.s, StartOrigin::MainWindow, {}));
  rig.start();
  tray->update_menu();
  click(kStopRecording, recording_menu);
  EXPECT_TRUE(rig.live()) << "a new recording started after the menu was shown keeps running";
  EXPECT_EQ(rig.sink->named("tray-stop-recording").size(), 0u);
}

TEST_F(TrayActions, StartAsksTheFrontEndAndStopLogsOnlyARealStop) {
  ASSERT_TRUE(onboarding->complete());
  ASSERT_TRUE(tray->create());
  scheduled.clear();
  tray->update_menu();
  click(kToggleRecording, fake.last_menu());
  EXPECT_EQ(fake.last_menu().phase, P::Starting);
  ASSERT_EQ(rig.sink->named("tray-start-recording").size(), 1u);
  EXPECT_EQ(rig.sink->named("tray-start-recording")[0].payload, true);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, kTrayStartWait);
  run_scheduled();  // no start came: the menu offers the start again
  EXPECT_EQ(fake.last_menu().phase, P::Stopped);

  // A stop with nothing recording: the front end hears of the no-op, the log says nothing was stopped.
  tray->stop_recording();
  EXPECT_EQ(rig.sink->named("recording-stop-noop").size(), 1u);
  EXPECT_TRUE(rig.sink->named("recording-stop-complete").empty());
  EXPECT_TRUE(logs.wait_for("Tray: stop changed nothing (NoOp(NotRecording))"));
  EXPECT_EQ(logs.count("Recording stopped successfully"), 0u);

  // A failed pause brings the live menu back at once.
  tray->set_intermediate_state(P::Pausing);
  tray->pause_recording();
  EXPECT_EQ(fake.last_menu().phase, P::Stopped);
  EXPECT_TRUE(logs.wait_for("Failed to pause recording from tray: No recording is currently active"));
}

TEST_F(TrayActions, WithoutATrayNothingFails) {
  FakeHost none;
  none.host->create_tray = nullptr;
  none.host->set_tray_menu = nullptr;
  Tray::Deps d;
  d.host = none.host;
  d.session = rig.s;
  auto bare = std::make_shared<Tray>(std::move(d));
  EXPECT_FALSE(bare->create());
  bare->update_menu();
  bare->set_intermediate_state(P::Stopping);
  EXPECT_TRUE(logs.wait_for("Tray: Could not find tray with id 'main-tray'", 2));
}

TEST(StartRequests, KeptInOrderUntilTakenAndRefusedWhenNobodyTakesThem) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> refused;
  std::vector<std::string> told;
  StartRequests::Deps d;
  d.schedule = [&](std::chrono::milliseconds delay, std::function<void()> task) {
    scheduled.emplace_back(delay, std::move(task));
  };
  d.refuse = [&](std::optional<std::uint64_t> generation, const std::string& why) { refused.emplace_back(generation, why); };
  d.notify = [&](const std::string& why) { told.push_back(why); };
  auto requests = std::make_shared<StartRequests>(std::move(d));
  auto run_scheduled = [&] {
    auto tasks = std::move(scheduled);
    scheduled.clear();
    for (auto& [delay, task] : tasks) task();
  };
  using json = nlohmann::ordered_json;

  requests->follow_event("recording-started", true);  // other events are not requests
  EXPECT_EQ(requests->waiting(), 0u);
  // The tray's request, then an offer's while it waits: both kept, oldest first.
  requests->follow_event("tray-start-recording", true);
  requests->follow_event("tray-start-recording", 7u);
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].first, kStartRequestWait);
  EXPECT_EQ(requests->take(), std::optional<json>(true));
  EXPECT_EQ(requests->take(), std::optional<json>(7u));
  EXPECT_EQ(requests->take(), std::nullopt);
  run_scheduled();  // both were taken in time
  EXPECT_TRUE(refused.empty());

  // Nobody takes it: whoever asked hears why (with the offer's generation), and so does the user.
  requests->follow_event("tray-start-recording", 9u);
  run_scheduled();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], (std::pair<std::optional<std::uint64_t>, std::string>{9u, kStartRequestExpired}));
  EXPECT_EQ(told, std::vector<std::string>{kStartRequestExpired});
  EXPECT_EQ(requests->take(), std::nullopt);

  // A page that never comes does not gather requests without end.
  refused.clear();
  for (std::size_t i = 0; i <= kMaxWaitingStartRequests; ++i) requests->follow_event("tray-start-recording", true);
  EXPECT_EQ(requests->waiting(), kMaxWaitingStartRequests);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], (std::pair<std::optional<std::uint64_t>, std::string>{std::nullopt, kStartRequestsFull}));
}

}  // namespace
