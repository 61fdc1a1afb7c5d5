// The recording state with a clock the test moves: pause and resume and
// their durations, sleep and wake, the pipeline feed, the supervision of
// the two tracks (decision table, the stall re-check, the pipeline loss) and
// the runtime-error handler that turns reports into events and notices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "audio/capture/truth_feed.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/runtime_errors.hpp"
#include "fakes.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::audio::session;
using namespace std::chrono_literals;
using audio::capture::TrackRestartStatus;
using audio::session::testing::FakeClock;
using AE = AudioError;
using TK = TrackKind;

namespace {

// Fixture for the tests that drive a RecordingState. The sinks append to two vectors under one
// mutex, because reports can arrive on the re-check's thread while the test thread reads them.
// Tests act on the state, then call the taken functions to see what was published since the last
// look.
class StateTest : public ::testing::Test {
 public:
  StateTest() : state(RecordingState::create(clock.state_clock())) { install_sinks(); }
  // The sinks record what reaches the interface (the re-check reports from its own thread).
  void install_sinks() {
    // Both sinks are lost when the state is reset, so a test that resets it and still expects
    // reports has to call this function again.
    state->set_track_status_sink([this](const TrackStatusEvent& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
    });
    state->set_runtime_error_sink([this](AE kind, const RuntimeErrorReport& r) {
      std::lock_guard lk(mu);
      reports.emplace_back(kind, r);
    });
  }
  void wait_for_recheck() {
    // Polls in real time, not on the fake clock: at most 500 rounds of 10 ms, about 5 s. It
    // returns quietly when that runs out, so a hung re-check shows up in the caller's expectations
    // and not here.
    for (int i = 0; i < 500 && state->stall_recheck_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  // A re-check thread holds a share; let it end before the clock goes.
  ~StateTest() override { wait_for_recheck(); }
  // Plays the arrival of a packet by stamping the track with the fake clock's present wall time.
  // How long a track has been silent follows from this stamp and later clock.advance calls.
  void deliver(TK track) { state->liveness(track).last_packet_wall_ms.store(clock.wall_ms()); }
  std::vector<TrackStatusEvent> taken_statuses() {
    std::lock_guard lk(mu);
    // The exchange leaves an empty vector behind, so each call returns only what came in since the
    // previous one. Calling it and ignoring the result is how a test discards what its setup
    // published.
    return std::exchange(statuses, {});
  }
  std::vector<std::pair<AE, RuntimeErrorReport>> taken_reports() {
    std::lock_guard lk(mu);
    return std::exchange(reports, {});
  }

  // Must stay declared before state: members are built in declaration order, and the constructor's
  // initialiser for state already calls clock.state_clock().
  FakeClock clock;
  std::shared_ptr<RecordingState> state;
  std::mutex mu;
  std::vector<TrackStatusEvent> statuses;
  std::vector<std::pair<AE, RuntimeErrorReport>> reports;
};

TEST_F(StateTest, PausesAreKeptApartFromTheRecordedTime) {
  state->begin_recording();
  clock.advance(10s);
  ASSERT_TRUE(state->pause());
  clock.advance(2s);
  ASSERT_TRUE(state->resume());
  clock.advance(5s);
  ASSERT_TRUE(state->pause());
  clock.advance(1s);
  // Only the running pause counts here: 1 s, without the 2 s of the pause that has already ended.
  EXPECT_DOUBLE_EQ(*state->current_pause_secs(), 1.0);
  // The active stretches are 10 s and 5 s, which gives 15; the finished pause and the running one
  // are both left out.
  EXPECT_DOUBLE_EQ(*state->recording_duration(), 15.0);
  clock.advance(2s);  // the running pause grows, the recorded time does not
  EXPECT_DOUBLE_EQ(*state->current_pause_secs(), 3.0);
  EXPECT_DOUBLE_EQ(*state->recording_duration(), 15.0);
  ASSERT_TRUE(state->resume());
  // The first pause lasted 2 s and the second 1 + 2 = 3 s. A pause joins the total in full once it
  // is resumed.
  EXPECT_DOUBLE_EQ(state->total_pause_secs(), 5.0);
  EXPECT_EQ(state->current_pause_secs(), std::nullopt);
  clock.advance(1s);
  // Elapsed time runs through pauses: 10 + 2 + 5 + 1 + 2 + 1 = 21. Taking off the 5 s of pauses
  // gives the 16 s of recorded time checked next.
  EXPECT_DOUBLE_EQ(*state->elapsed_since_start_secs(), 21.0);
  EXPECT_DOUBLE_EQ(*state->recording_duration(), 16.0);

  // A stop during a pause counts the running pause as paused time.
  ASSERT_TRUE(state->pause());
  clock.advance(4s);
  state->stop_recording();
  // The pair is recorded time, then paused time. The pause cut short by the stop adds its 4 s to
  // the earlier 5 s, giving 9, while the recorded time stays at 16.
  EXPECT_EQ(state->final_durations(), std::make_pair(16.0, 9.0));
  EXPECT_FALSE(state->is_paused());
  EXPECT_EQ(state->current_pause_secs(), std::nullopt);
  state->freeze_durations();  // frozen once
  clock.advance(10s);
  state->freeze_durations();
  EXPECT_EQ(state->final_durations(), std::make_pair(16.0, 9.0));
}

TEST_F(StateTest, PauseAndResumeRefusals) {
  // The first two flags set up the state, and pausing selects the call under test: pause when
  // true, resume when false.
  struct Case {
    const char* name;
    bool recording, paused, pausing;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"pause when not recording", false, false, true, "Cannot pause when not recording"},
           {"resume when not recording", false, false, false, "Cannot resume when not recording"},
           {"pause twice", true, true, true, "Recording is already paused"},
           {"resume without a pause", true, false, false, "Recording is not paused"},
       }) {
    SCOPED_TRACE(c.name);
    // A new state for each row, so that no row inherits a recording or a pause from the one before
    // it.
    auto s = RecordingState::create(clock.state_clock());
    if (c.recording) s->begin_recording();
    if (c.paused) ASSERT_TRUE(s->pause());
    auto r = c.pausing ? s->pause() : s->resume();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    // A refused call must leave the pause flag as it was: a second pause keeps the state paused,
    // and a resume without a pause keeps it running.
    EXPECT_EQ(s->is_paused(), c.paused);
  }
}

TEST_F(StateTest, ResetClearsWhatBeginKeeps) {
  state->begin_recording();
  ASSERT_TRUE(state->pause());
  clock.advance(3s);
  ASSERT_TRUE(state->resume());
  state->set_settings_snapshot({"parakeet", clock.wall(), true});
  // Beginning again without a reset keeps the 3 s of pause and the settings snapshot. A caller
  // that wants to start from nothing has to reset first.
  state->begin_recording();
  EXPECT_DOUBLE_EQ(state->total_pause_secs(), 3.0);
  EXPECT_TRUE(state->settings_snapshot());

  state->reset();
  EXPECT_DOUBLE_EQ(state->total_pause_secs(), 0.0);
  EXPECT_FALSE(state->settings_snapshot());
  // With no start time left there is nothing to measure from, so the result is empty and not zero.
  EXPECT_EQ(state->elapsed_since_start_secs(), std::nullopt);
  state->begin_recording();
  state->report_track_failure(TK::Microphone, AE::StreamFailed);
  EXPECT_TRUE(taken_statuses().empty());  // the sinks went with the reset
  EXPECT_TRUE(taken_reports().empty());
}

TEST_F(StateTest, PipelineFeed) {
  state->begin_recording();
  // Before a sender is set, a chunk is refused with an error. That differs from the paused case
  // below, where the chunk is discarded and the call still succeeds.
  EXPECT_EQ(state->send_to_pipeline({}).error().message, "Audio pipeline not ready - no sender available");
  auto [tx, rx] = make_channel<PipelineChunk>();
  state->set_pipeline_sender(std::move(tx));
  ASSERT_TRUE(state->send_to_pipeline({}));
  ASSERT_TRUE(state->pause());
  ASSERT_TRUE(state->send_to_pipeline({}));  // dropped while paused
  // Two sends succeeded but only the first was counted and queued. The result alone does not tell
  // a caller whether a chunk was dropped for a pause.
  EXPECT_EQ(state->pipeline_feed_stats().chunks_sent, 1u);
  EXPECT_EQ(rx.depth(), 1u);
  // Chunk timestamps are seconds on the steady clock, so the moment of the pause is taken on that
  // same scale. The pause then covers paused_at to paused_at + 3.
  const double paused_at = std::chrono::duration<double>(clock.steady().time_since_epoch()).count();
  clock.advance(3s);
  ASSERT_TRUE(state->resume());
  // The pipeline's timeline is the active time: the pause is no hole in it.
  // A chunk captured before the pause and handed over after it keeps its
  // time; one captured in the pause is the pause's.
  (void)rx.try_recv();
  // Sends one chunk and returns the timestamp the receiver sees, or nothing if the chunk was
  // dropped. It takes the chunk off the channel again, so one call's chunk cannot be mistaken for
  // the next one's. The send has to succeed even for a dropped chunk.
  auto sent = [&](double captured_end) {
    PipelineChunk c;
    // 1600 samples at 16000 Hz make a chunk of 0.1 s.
    c.samples.assign(1600, 0.1f);
    c.sample_rate = 16000;
    c.timestamp = captured_end;
    EXPECT_TRUE(state->send_to_pipeline(c));
    auto got = rx.try_recv();
    return got ? std::optional<double>(got->timestamp) : std::nullopt;
  };
  EXPECT_EQ(sent(paused_at - 0.05), std::optional<double>(paused_at - 0.05)) << "captured before the pause";
  // The recording is already running again at this point, so the drop is decided by when the chunk
  // was captured and not by the present pause flag.
  EXPECT_EQ(sent(paused_at + 1.5), std::nullopt) << "captured in the pause";
  // The 3 s of pause are taken off: paused_at + 3.5 becomes paused_at + 0.5, half a second of
  // active time after the pause began.
  EXPECT_EQ(sent(paused_at + 3.5), std::optional<double>(paused_at + 0.5)) << "captured after the pause";
  // With the receiving end closed a send can no longer be delivered, and the caller gets an error
  // instead of a silent drop.
  rx.close();
  EXPECT_EQ(state->send_to_pipeline({}).error().message, "Failed to send audio chunk");
}

TEST_F(StateTest, SystemResumeHookFiresOncePerRecording) {
  int fired = 0;
  state->begin_recording();
  state->set_system_resume_hook([&] { ++fired; });
  // The first call runs the hook; the second, in the same recording, must not run it again.
  state->take_stream_flag();
  state->take_stream_flag();
  EXPECT_EQ(fired, 1);
}

TEST_F(StateTest, SleepAndWake) {
  // The first three flags describe what happens around the sleep, entry is what enter_sleep must
  // return, and the last three are expected after the wake. kept_paused and paused_after differ
  // when the user paused first: the state is still paused, but that pause does not belong to the
  // sleep.
  struct Case {
    const char* name;
    bool sleep_pause, user_paused_first, resumed_before_wake;
    SleepEntry entry;
    bool wake_outcome, kept_paused, paused_after;
  };
  for (const auto& c : std::vector<Case>{
           {"sleep pause off", false, false, false, SleepEntry::SleepPauseOff, false, false, false},
           {"user paused first", true, true, false, SleepEntry::PauseRefused, true, false, true},
           {"paused for the sleep", true, false, false, SleepEntry::PausedForSleep, true, true, true},
           {"user resumed before the wake", true, false, true, SleepEntry::PausedForSleep, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    auto s = RecordingState::create(clock.state_clock());
    s->set_feature_switches(true, true, c.sleep_pause);
    s->begin_recording();
    if (c.user_paused_first) ASSERT_TRUE(s->pause());
    EXPECT_EQ(s->enter_sleep(clock.wall()), c.entry);
    clock.advance(90s);
    if (c.resumed_before_wake) {
      ASSERT_TRUE(s->resume());  // runs the wake steps itself
      // The generation has already moved to 1 here, which shows that the resume itself ended the
      // sleep. The explicit wake below then finds nothing to do and returns empty.
      EXPECT_EQ(s->wake_generation(), 1u);
    }
    // Empty when there is no sleep left to end, either because sleep pause is off or because a
    // resume already ran the wake steps.
    auto wake = s->run_wake_steps(clock.wall());
    ASSERT_EQ(wake.has_value(), c.wake_outcome);
    if (wake) {
      EXPECT_EQ(wake->kept_paused, c.kept_paused);
      // The length of the sleep is the distance between the wall times given to enter_sleep and
      // run_wake_steps, here the 90 s the clock was advanced.
      EXPECT_EQ(wake->slept, std::chrono::nanoseconds(90s));
    }
    EXPECT_FALSE(s->asleep());
    EXPECT_EQ(s->is_paused(), c.paused_after);  // the wake never resumes
  }
  auto idle = RecordingState::create(clock.state_clock());
  EXPECT_EQ(idle->enter_sleep(clock.wall()), SleepEntry::NoRecording);
  state->begin_recording();
  EXPECT_EQ(state->enter_sleep(clock.wall()), SleepEntry::PausedForSleep);
  // A repeated sleep notice is told apart from the first, so it does not count as a new pause for
  // the sleep.
  EXPECT_EQ(state->enter_sleep(clock.wall()), SleepEntry::AlreadyAsleep);
}

TEST_F(StateTest, ErrorsWhileAsleepAreDeferredToTheWake) {
  state->begin_recording();
  // Stamps the microphone before the sleep. The stamp is 60 s old at the wake, so the equality
  // checked at the end can only hold if the wake renewed it.
  deliver(TK::Microphone);
  ASSERT_EQ(state->enter_sleep(clock.wall()), SleepEntry::PausedForSleep);
  state->report_track_failure(TK::Microphone, AE::DeviceDisconnected);
  state->report_track_failure(TK::Microphone, AE::StreamOpenTimedOut);  // the later one stays
  state->report_track_failure(TK::System, AE::PermissionDenied);
  state->report_track_failure(TK::System, AE::DeviceDisconnected);  // never replaces a permission refusal
  // While asleep, failures are held back, one for each track; nothing is published until the wake
  // steps run.
  EXPECT_TRUE(taken_statuses().empty());

  clock.advance(60s);
  auto wake = state->run_wake_steps(clock.wall());
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->replayed, (std::vector<TK>{TK::Microphone, TK::System}));
  // StreamOpenTimedOut is replayed as StreamFailed: a restart, not a failure.
  auto got = taken_statuses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (TrackStatusEvent{std::nullopt, "StreamFailed", TK::Microphone, TrackRestartStatus::Restarting}));
  EXPECT_EQ(got[1], (TrackStatusEvent{std::nullopt, "PermissionDenied", TK::System, TrackRestartStatus::Failed}));
  // The delivery detectors were re-armed at the wake.
  EXPECT_EQ(state->liveness(TK::Microphone).last_packet_wall_ms.load(), clock.wall_ms());
  EXPECT_EQ(state->wake_generation(), 1u);
}

// What one failure report decides, from the state the setup leaves.
TEST_F(StateTest, TrackFailureDecisions) {
  struct Report {
    TK track;
    AE kind;
  };
  // One row is one report with its setup. The setup reports go first, then before moves deliveries
  // and time, then the report under test is made. An empty status means the report must be
  // absorbed without a trace.
  struct Case {
    const char* name;
    bool track_restart;
    std::vector<Report> setup;
    std::function<void(StateTest&)> before;  // deliveries and time
    Report report;
    std::optional<TrackRestartStatus> status;  // none: nothing published or reported
    bool stopping, first, recording_after, recheck;
  };
  // A lost device leads to a restart, a refused permission fails the track at once. When both
  // tracks have failed, the other track's last packet decides: 1 s ago keeps the recording and
  // starts a re-check, while 3 s ago or never stops it immediately.
  const std::vector<Case> cases = {
      {"first error, budget left", true, {}, {}, {TK::Microphone, AE::DeviceDisconnected},
       TrackRestartStatus::Restarting, false, true, true, false},
      {"an error while the reopen is pending is absorbed", true, {{TK::Microphone, AE::DeviceDisconnected}}, {},
       {TK::Microphone, AE::StreamFailed}, std::nullopt, false, false, true, false},
      {"permission refused, other track running", true, {}, {}, {TK::Microphone, AE::PermissionDenied},
       TrackRestartStatus::Failed, false, true, true, false},
      {"both failed, the other delivered 1 s ago", true, {{TK::System, AE::PermissionDenied}},
       [](StateTest& t) {
         // The delivery comes after the setup's failure report, so the system track is marked
         // failed and yet has a recent packet.
         t.deliver(TK::System);
         t.clock.advance(1s);
       },
       {TK::Microphone, AE::PermissionDenied}, TrackRestartStatus::Failed, false, true, true, true},
      {"both failed, the other silent for 3 s", true, {{TK::System, AE::PermissionDenied}},
       [](StateTest& t) {
         t.deliver(TK::System);
         t.clock.advance(3s);
       },
       {TK::Microphone, AE::PermissionDenied}, TrackRestartStatus::Failed, true, true, false, false},
      {"both failed, the other never delivered", true, {{TK::System, AE::StreamOpenTimedOut}}, {},
       {TK::Microphone, AE::PermissionDenied}, TrackRestartStatus::Failed, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->reset();
    install_sinks();
    state->set_feature_switches(c.track_restart, true, true);
    state->begin_recording();
    for (const auto& r : c.setup) state->report_track_failure(r.track, r.kind);
    if (c.before) c.before(*this);
    // Throws away what the setup reports published, so the counts below belong to the report under
    // test alone.
    taken_statuses();
    taken_reports();
    // Runs when code under test sleeps on the fake clock, which is how the re-check waits.
    // Delivering a packet here makes the re-check leave the recording running.
    clock.on_sleep = [this] { deliver(TK::System); };  // a re-check finds the stream delivering
    const auto before_report = clock.steady();
    state->report_track_failure(c.report.track, c.report.kind);
    wait_for_recheck();
    auto st = taken_statuses();
    auto rep = taken_reports();
    if (!c.status) {
      EXPECT_TRUE(st.empty());
      EXPECT_TRUE(rep.empty());
    } else {
      ASSERT_EQ(st.size(), 1u);
      EXPECT_EQ(st[0].state, *c.status);
      ASSERT_GE(rep.size(), 1u);
      // The report must carry the very status that went to the status sink, along with the stop
      // decision, whether this was the first error, and the track.
      EXPECT_EQ(rep[0].second, (RuntimeErrorReport{st[0], c.stopping, c.first, c.report.track}));
    }
    EXPECT_EQ(state->is_recording(), c.recording_after);
    // The re-check waited (3 s of the test's clock) and found the stream delivering.
    EXPECT_EQ(clock.steady() - before_report >= 3s, c.recheck);
  }
  clock.on_sleep = nullptr;
}

TEST_F(StateTest, TrackRestartOffOnlyReports) {
  state->set_feature_switches(false, true, true);
  state->begin_recording();
  state->report_track_failure(TK::Microphone, AE::DeviceDisconnected);
  state->report_track_failure(TK::Microphone, AE::DeviceDisconnected);
  EXPECT_TRUE(taken_statuses().empty());
  auto rep = taken_reports();
  // With track restart off, each error is still reported, but only the first carries the first
  // flag, and no status is published and no stop follows.
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_TRUE(rep[0].second.first);
  EXPECT_FALSE(rep[1].second.first);
  EXPECT_TRUE(state->is_recording());
  state->stop_recording();
  state->report_track_failure(TK::System, AE::DeviceDisconnected);  // after the stop: ignored
  EXPECT_TRUE(taken_reports().empty());
}

// Both tracks failed while the other had just delivered: the re-check
// decides once the delivery window has passed. The failure's own report is
// slow to hand over (as on a loaded machine): it still comes before the
// re-check's.
TEST_F(StateTest, StallRecheck) {
  for (bool still_delivers : {false, true}) {
    SCOPED_TRACE(still_delivers);
    state->reset();
    install_sinks();
    state->set_runtime_error_sink([this](AE kind, const RuntimeErrorReport& r) {
      // Only reports with a status are slowed down. The failure's own report has one, the
      // re-check's does not, so this holds back the one that must arrive first.
      if (r.status) std::this_thread::sleep_for(100ms);
      std::lock_guard lk(mu);
      reports.emplace_back(kind, r);
    });
    state->begin_recording();
    state->report_track_failure(TK::System, AE::PermissionDenied);
    // The system track has failed but delivered just now, so the microphone failure below cannot
    // stop the recording at once and has to start the re-check.
    deliver(TK::System);
    std::size_t reported_at_recheck = 0;
    clock.on_sleep = [this, still_delivers, &reported_at_recheck] {
      {
        // The lock is held only for the count. The hook runs on the re-check's thread, while
        // reports is filled by the sinks under the same mutex.
        std::lock_guard lk(mu);
        reported_at_recheck = reports.size();
      }
      if (still_delivers) deliver(TK::System);
    };
    // Removes the system track's report, so the count taken in the hook starts from zero and must
    // be exactly 1 when the re-check begins to wait.
    taken_reports();
    state->report_track_failure(TK::Microphone, AE::PermissionDenied);
    wait_for_recheck();
    EXPECT_EQ(reported_at_recheck, 1u) << "the re-check ran before the failure was reported";
    auto rep = taken_reports();
    EXPECT_EQ(state->is_recording(), still_delivers);
    if (still_delivers) {
      EXPECT_EQ(rep.size(), 1u);  // only the failure itself
    } else {
      ASSERT_EQ(rep.size(), 2u);
      // The re-check's report has no status, asks for the stop, is not a first error, and names
      // the track whose failure started the re-check.
      EXPECT_EQ(rep[1].second, (RuntimeErrorReport{std::nullopt, true, false, TK::Microphone}));
    }
    // The hook refers to reported_at_recheck, a local of this round, so it has to be removed
    // before the round ends.
    clock.on_sleep = nullptr;
  }
}

TEST_F(StateTest, PipelineLoss) {
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer);
    // The state is not reset between the rounds. The second still expects one report marked as
    // first, so the once-only mark must not survive a stop and a new begin.
    state->begin_recording();
    if (writer) {
      ASSERT_TRUE(state->truth_feed()->attach_writer().attached);
      // Raises the count of live writer threads by hand, as no real thread runs here; the matching
      // fetch_sub below takes it back.
      state->truth_feed()->live_threads().fetch_add(1);
    }
    state->pipeline_lost(AE::ChannelClosed);
    state->pipeline_lost(AE::ChannelClosed);  // reported once
    auto rep = taken_reports();
    ASSERT_EQ(rep.size(), 1u);
    // With the truth writer the audio is still kept: the recording goes on.
    EXPECT_EQ(rep[0].second, (RuntimeErrorReport{std::nullopt, !writer, true, std::nullopt}));
    EXPECT_EQ(state->is_recording(), writer);
    if (writer) state->truth_feed()->live_threads().fetch_sub(1);
    state->stop_recording();
  }
}

// The handler that turns a report into what the user sees and what runs next.
TEST(RuntimeErrorHandler, ReportsToEventsNoticesAndTasks) {
  // One report with its expected results: the event payload, the notice with its reason, and
  // whether a reopen or a stop is started. An empty optional means that nothing of that kind may
  // be sent.
  struct Case {
    const char* name;
    AE kind;
    RuntimeErrorReport report;
    std::optional<std::string> event;  // "recording-runtime-error" payload
    std::optional<std::pair<std::string, std::string>> notice;  // code, severity
    std::optional<std::string> reason;
    bool reopen, stop;
  };
  const TrackStatusEvent restarting{std::nullopt, "DeviceDisconnected", TK::Microphone, TrackRestartStatus::Restarting};
  const TrackStatusEvent failed{std::nullopt, "PermissionDenied", TK::Microphone, TrackRestartStatus::Failed};
  // Repeated reports, with first false, produce nothing at all, not even a second stop when the
  // report asks for one. A restarting track gives an event and a reopen but no notice. A report
  // with neither track nor stop gives a warning while the recording goes on.
  const std::vector<Case> cases = {
      {"track restarting", AE::DeviceDisconnected, {restarting, false, true, TK::Microphone},
       "Audio device was disconnected", std::nullopt, std::nullopt, true, false},
      {"track failed again", AE::PermissionDenied, {failed, false, false, TK::Microphone}, std::nullopt, std::nullopt,
       std::nullopt, false, false},
      {"both tracks failed", AE::PermissionDenied, {failed, true, true, TK::Microphone}, "Microphone permission denied",
       std::make_pair("both_tracks_failed", "error"),
       "Microphone and system audio both stopped. Saving what was captured.", false, true},
      {"pipeline lost", AE::ChannelClosed, {std::nullopt, true, true, std::nullopt},
       "Audio channel was closed unexpectedly", std::make_pair("pipeline_lost", "error"),
       "Audio processing stopped. Saving what was captured.", false, true},
      {"pipeline lost again", AE::ChannelClosed, {std::nullopt, true, false, std::nullopt}, std::nullopt,
       std::nullopt, std::nullopt, false, false},
      {"session audio error", AE::ProcessingFailed, {std::nullopt, false, true, std::nullopt},
       "Audio processing failed", std::make_pair("session_audio_error", "warn"),
       "Audio processing failed. Stop and check what was saved.", false, false},
      {"session audio error of another kind", AE::DeviceDisconnected, {std::nullopt, false, true, std::nullopt},
       "Audio device was disconnected", std::make_pair("session_audio_error", "warn"),
       "Audio device was disconnected. Recording continues.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent notices are remembered outside the objects built here. The last two rows share the code
    // session_audio_error, so one row's notice must not affect the next.
    clear_sent_recording_notices();
    auto sink = std::make_shared<test::CapturingSink>();
    SessionServices s;
    s.events = sink;
    int reopened = 0, stopped = 0;
    // Counts the calls instead of opening a stream. The flow receives a weak pointer, so a pending
    // reopen does not by itself keep the recording state alive.
    s.flows.reopen_track_stream = [&](std::weak_ptr<RecordingState>, TK t) {
      EXPECT_EQ(t, TK::Microphone);
      ++reopened;
    };
    s.flows.stop_after_runtime_error = [&] { ++stopped; };
    report_recording_runtime_error(s, {}, c.kind, c.report);
    auto events = sink->named("recording-runtime-error");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (c.event) EXPECT_EQ(events[0].payload, *c.event);
    auto notices = sink->named("recording-notice");
    ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(notices[0].payload["code"], c.notice->first);
      EXPECT_EQ(notices[0].payload["severity"], c.notice->second);
      EXPECT_EQ(notices[0].payload["reason"], *c.reason);
      // The track is null in each notice expected here, even for the failure of both tracks, whose
      // report names the microphone.
      EXPECT_EQ(notices[0].payload["track"], nullptr);
    }
    EXPECT_EQ(reopened, c.reopen ? 1 : 0);
    EXPECT_EQ(stopped, c.stop ? 1 : 0);
  }
}

TEST(TrackStatusSink, EmitsTheStatus) {
  auto sink = std::make_shared<test::CapturingSink>();
  // The fields are the gap in milliseconds, the reason, the track and the state. The payload below
  // carries them under their own keys, with track and state written as lower-case words.
  make_track_status_sink(sink)({12u, "recovered", TK::System, TrackRestartStatus::Recovered});
  auto events = sink->named("recording-track-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            (nlohmann::json{{"track", "system"}, {"state", "recovered"}, {"reason", "recovered"}, {"gap_ms", 12}}));
}

}  // namespace
