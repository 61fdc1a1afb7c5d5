// The session owner: its reducer against a table of phases and commands,
// the phase word it publishes, the start checks, recovery after a broken
// invariant, the start snapshot and the gateway's claim.
#include <gtest/gtest.h>

#include <stdexcept>

#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"

using namespace corvane;
using namespace corvane::audio::session;
using namespace std::chrono_literals;
using Kind = SessionCommand::Kind;
using EK = OwnerEffect::Kind;

namespace {

// A fixed instant for the reducer tests and the fixture's starting time. It lies 100 s after the
// fixture's default epoch of 900 s, so packed deadlines come out positive.
const SteadyClock::time_point kNow{1000s};

// The fixed session key lets the expected states in the tables be compared with plain equality. A
// request without an intent time has no age and does not expire.
StartRequest request(std::optional<SteadyClock::time_point> intent, StartOrigin origin = StartOrigin::MainWindow) {
  return {origin, intent, SessionKey{1, 2, 3}};
}
const StartRequest kReq = request(std::nullopt);

// Drops what an effect carries, such as the length of the grace, which has a test of its own
// below.
std::vector<EK> kinds(const std::vector<OwnerEffect>& effects) {
  std::vector<EK> out;
  for (const auto& e : effects) out.push_back(e.kind);
  return out;
}

// One row: the reducer's four inputs except the time, which is kNow for the whole table, and then
// the state, outcome and effects it must return. The flags say what may still be running, which
// the state alone cannot tell after a failure.
struct ReduceCase {
  const char* name;
  OwnerState state;
  SessionCommand command;
  PhaseFlags flags;
  OwnerState expected;
  OwnerOutcome outcome;
  std::vector<EK> effects;
};

TEST(SessionOwnerReduce, PhasesAgainstCommands) {
  using namespace phase;
  using O = OwnerOutcome;
  const auto start = SessionCommand::start(kReq);
  const auto of = SessionCommand::of;
  // The first flag is live capture, the second a start in flight.
  const PhaseFlags none{}, live{true, false}, in_flight{false, true};
  // The second field keeps the settle deadline the start interrupted, so a failed start can return
  // to it. The third remembers a detection stop that arrived during the start.
  const Starting starting{kReq, std::nullopt, false};
  // A start may be exactly 30 s old; one nanosecond more expires it. The row with the earliest
  // instant covers an age too large for the clock's duration to hold. A stop with nothing
  // recording answers NothingRecording yet still enters Stopping, with false for no capture, so it
  // needs its StopFinished like any other stop. A settle window whose deadline equals the current
  // time is already closed.
  const std::vector<ReduceCase> cases = {
      {"idle start", Idle{}, start, none, starting, O::Accepted, {}},
      {"idle start exactly 30 s old", Idle{}, SessionCommand::start(request(kNow - 30s)), none,
       Starting{request(kNow - 30s), std::nullopt, false}, O::Accepted, {}},
      {"idle start 30 s + 1 ns old", Idle{}, SessionCommand::start(request(kNow - 30s - 1ns)), none, Idle{},
       O::StartExpired, {}},
      {"idle start from the earliest instant", Idle{}, SessionCommand::start(request(SteadyClock::time_point::min())),
       none, Idle{}, O::StartExpired, {}},
      {"idle start from the future", Idle{}, SessionCommand::start(request(kNow + 5s)), none,
       Starting{request(kNow + 5s), std::nullopt, false}, O::Accepted, {}},
      {"idle stop", Idle{}, SessionCommand::stop(StartOrigin::TrayItem), none, Stopping{false, StartOrigin::TrayItem},
       O::NothingRecording, {}},
      {"idle start succeeded", Idle{}, of(Kind::StartSucceeded), none, Idle{}, O::WrongPhase, {}},
      {"idle start failed", Idle{}, of(Kind::StartFailed), none, Idle{}, O::WrongPhase, {}},
      {"idle capture released", Idle{}, of(Kind::CaptureReleased), none, Idle{}, O::Accepted, {}},
      {"idle stop finished", Idle{}, of(Kind::StopFinished), none, Idle{}, O::WrongPhase, {}},

      {"starting start", starting, start, in_flight, starting, O::AlreadyRecording, {}},
      {"starting detection stop", starting, SessionCommand::stop(StartOrigin::Detection), in_flight,
       Starting{kReq, std::nullopt, true}, O::StartInProgress, {}},
      {"starting tray stop", starting, SessionCommand::stop(StartOrigin::TrayItem), in_flight, starting,
       O::StartInProgress, {}},
      {"starting succeeded", starting, of(Kind::StartSucceeded), in_flight, Recording{kReq}, O::Accepted,
       {EK::ArmHeartbeatWatchdog}},
      {"starting succeeded with a pending auto-stop", Starting{kReq, std::nullopt, true}, of(Kind::StartSucceeded),
       in_flight, Recording{kReq}, O::Accepted, {EK::ArmHeartbeatWatchdog, EK::ReissueAutoStop}},
      {"starting failed inside a settle window", Starting{kReq, kNow + 5s, false}, of(Kind::StartFailed), in_flight,
       Settling{kNow + 5s}, O::Accepted, {}},
      {"starting failed after the window", Starting{kReq, kNow - 1s, false}, of(Kind::StartFailed), in_flight,
       Idle{}, O::Accepted, {}},
      {"starting failed", starting, of(Kind::StartFailed), in_flight, Idle{}, O::Accepted, {}},
      {"starting stop finished", starting, of(Kind::StopFinished), in_flight, starting, O::WrongPhase, {}},

      {"recording start", Recording{kReq}, start, live, Recording{kReq}, O::AlreadyRecording, {}},
      {"recording stop", Recording{kReq}, SessionCommand::stop(StartOrigin::Hotkey), live,
       Stopping{true, StartOrigin::Hotkey}, O::Accepted, {}},
      {"recording start failed", Recording{kReq}, of(Kind::StartFailed), live, Recording{kReq}, O::WrongPhase, {}},
      {"recording capture released", Recording{kReq}, of(Kind::CaptureReleased), live, Recording{kReq}, O::Accepted,
       {}},

      {"stopping start", Stopping{true, StartOrigin::MainWindow}, start, none, Stopping{true, StartOrigin::MainWindow},
       O::StillSaving, {}},
      {"stopping stop", Stopping{true, StartOrigin::MainWindow}, SessionCommand::stop(StartOrigin::Api), none,
       Stopping{true, StartOrigin::MainWindow}, O::AlreadyStopping, {}},
      {"stopping stop finished", Stopping{true, StartOrigin::MainWindow}, of(Kind::StopFinished), none,
       Settling{kNow + 15s}, O::Accepted, {EK::ClearStopPhase, EK::HeartbeatGrace}},

      {"settling start", Settling{kNow + 5s}, start, none, Starting{kReq, kNow + 5s, false}, O::Accepted, {}},
      {"settling stop", Settling{kNow + 5s}, SessionCommand::stop(StartOrigin::MainWindow), none,
       Stopping{false, StartOrigin::MainWindow}, O::NothingRecording, {}},
      {"settling stop finished", Settling{kNow + 5s}, of(Kind::StopFinished), none, Settling{kNow + 5s},
       O::WrongPhase, {}},
      {"closed settle window reads idle", Settling{kNow}, of(Kind::StartFailed), none, Idle{}, O::WrongPhase, {}},
      {"closed settle window start", Settling{kNow}, start, none, starting, O::Accepted, {}},

      // Recovery from a broken invariant: what may still run decides.
      {"poisoned start with capture live", Poisoned{}, start, live, Poisoned{}, O::Unavailable, {}},
      {"poisoned start with a start in flight", Poisoned{}, start, in_flight, Poisoned{}, O::Unavailable, {}},
      {"poisoned start with nothing running", Poisoned{}, start, none, starting, O::Accepted, {}},
      {"poisoned stale start", Poisoned{}, SessionCommand::start(request(kNow - 31s)), none, Poisoned{},
       O::StartExpired, {}},
      {"poisoned stop tears down", Poisoned{}, SessionCommand::stop(StartOrigin::MainWindow), live,
       Stopping{true, StartOrigin::MainWindow}, O::Accepted, {}},
      {"poisoned start succeeded keeps capture live", Poisoned{}, of(Kind::StartSucceeded), in_flight, Poisoned{},
       O::Accepted, {EK::ArmHeartbeatWatchdog}},
      {"poisoned stop finished", Poisoned{}, of(Kind::StopFinished), none, Poisoned{}, O::WrongPhase, {}},
      {"poisoned during a stop: start", Poisoned{true}, start, none, Poisoned{true}, O::StillSaving, {}},
      {"poisoned during a stop: stop", Poisoned{true}, SessionCommand::stop(StartOrigin::MainWindow), none,
       Poisoned{true}, O::AlreadyStopping, {}},
      {"poisoned during a stop: stop finished", Poisoned{true}, of(Kind::StopFinished), none, Settling{kNow + 15s},
       O::Accepted, {EK::ClearStopPhase, EK::HeartbeatGrace}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reducer gets state, time and flags as arguments, so the rows do not affect one another
    // and need no owner.
    const auto r = session_owner_reduce(c.state, c.command, kNow, c.flags);
    // The state is checked on refusals too, because a refused command can still change it: a
    // detection stop during a start answers StartInProgress but sets the pending auto-stop.
    EXPECT_EQ(r.state, c.expected);
    EXPECT_EQ(r.outcome, c.outcome) << to_string(r.outcome);
    EXPECT_EQ(kinds(r.effects), c.effects);
  }
}

TEST(SessionOwnerReduce, GraceLastsTenSeconds) {
  auto r = session_owner_reduce(phase::Stopping{}, SessionCommand::of(Kind::StopFinished), kNow);
  ASSERT_EQ(r.effects.size(), 2u);
  // The order of the effects is fixed: clearing the stop phase comes first, the heartbeat grace
  // second.
  EXPECT_EQ(r.effects[1].grace, 10s);
}

TEST(PhaseWord, Readers) {
  // The word carries the deadline in microseconds next to the phase code, so a reader can tell
  // whether the window is still open without asking the owner.
  const std::uint64_t settling = make_settling_word(5'000'000);
  struct Case {
    std::uint64_t word, now_us;
    SessionPhase current;
    bool active, busy;
  };
  // Settling is busy but not active, and just until its deadline: at 4'999'999 it still holds, at
  // 5'000'000 it reads as Idle. That is why current() and busy() take the time and active() does
  // not. Code 7 names no phase and falls back to Idle rather than blocking starts.
  for (const auto& c : std::vector<Case>{
           {0, 0, SessionPhase::Idle, false, false},
           {1 | kSessionStartInFlightFlag, 0, SessionPhase::Starting, true, true},
           {2 | kSessionRecordingFlag, 0, SessionPhase::Recording, true, true},
           {3, 0, SessionPhase::Stopping, true, true},
           {settling, 4'999'999, SessionPhase::Settling, false, true},
           {settling, 5'000'000, SessionPhase::Idle, false, false},
           {5, 0, SessionPhase::Poisoned, true, true},
           {7, 0, SessionPhase::Idle, false, false},
       }) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(phase_word::current(c.word, c.now_us), c.current);
    EXPECT_EQ(phase_word::active(c.word), c.active);
    EXPECT_EQ(phase_word::busy(c.word, c.now_us), c.busy);
  }
}

// An owner of the test's own, publishing into a local word.
class OwnerTest : public ::testing::Test {
 public:
  // The constructor's body runs after the fields below are initialised, so make() can hand the
  // owner references to the word and the info.
  OwnerTest() { make(); }
  // Builds an owner whose collaborators count or record their calls in the fixture's fields. A
  // test can call it again to put in a failing reducer or another epoch, the zero point of the
  // packed settle deadline.
  void make(SessionOwner::Reducer reducer = session_owner_reduce,
            SteadyClock::time_point epoch = SteadyClock::time_point(900s)) {
    SessionOwner::Collaborators c;
    c.arm_heartbeat = [this] { ++armed; };
    c.heartbeat_grace = [this](std::chrono::milliseconds g) { graces.push_back(g); };
    c.clear_stop_phase = [this] { ++stop_phase_cleared; };
    c.record_session_verdict = [this](bool live) { verdicts.push_back(live); };
    c.clear_sent_notices = [this] { ++notices_cleared; };
    // The refusal's text is chosen by the test, which lets StartRefusals check that it reaches the
    // caller unchanged.
    c.batch_slot_check = [this]() -> Status {
      if (batch_refusal) return Error::conflict(*batch_refusal);
      return ok_status();
    };
    c.storage_operation_busy = [this] { return storage_busy; };
    c.load_feature_flags = [this] {
      ++flag_loads;
      return config::FeatureFlags{};
    };
    // The wall clock feeds the meeting ids, while the steady clock below decides expiry and
    // settling. They are set separately, so a test can turn back one without the other.
    c.wall_now_ms = [this] { return wall_ms; };
    c.now = [this] { return now; };
    owner = std::make_unique<SessionOwner>(std::move(c), info, word, epoch, std::move(reducer));
  }
  // Reads the stored phase without looking at the time, so a window that has run out still shows
  // as Settling here, while owner->phase() reports Idle.
  SessionPhase code() const { return static_cast<SessionPhase>(session_phase_code(word.load())); }
  bool live() const { return phase_word::capture_live(word.load()); }
  bool in_flight() const { return phase_word::start_in_flight(word.load()); }
  // Leaves the owner in Recording with live capture and the start bit down. The last dispatch is
  // needed for that: the confirmation alone leaves the bit raised.
  void start_and_confirm() {
    ASSERT_TRUE(owner->begin_start(StartOrigin::MainWindow, std::nullopt).ok());
    owner->confirm_start_succeeded();
    owner->dispatch(SessionCommand::of(Kind::StartFailed));  // the start guard
  }

  std::atomic<std::uint64_t> word{0};
  RecordingSessionInfo info;
  std::unique_ptr<SessionOwner> owner;
  SteadyClock::time_point now = kNow;
  std::uint64_t wall_ms = 1'700'000'000'000;
  int armed = 0, stop_phase_cleared = 0, notices_cleared = 0, flag_loads = 0;
  std::vector<std::chrono::milliseconds> graces;
  std::vector<bool> verdicts;
  std::optional<std::string> batch_refusal;
  bool storage_busy = false;
};

TEST_F(OwnerTest, PhaseWordThroughOneRecording) {
  ASSERT_EQ(owner->begin_start(StartOrigin::MainWindow, std::nullopt).value(), "meeting-1700000000000");
  EXPECT_EQ(word.load(), 1 | kSessionStartInFlightFlag);
  EXPECT_EQ(notices_cleared, 1);
  // False means that no detection stop arrived during the start, so the caller has no stop to
  // issue again.
  EXPECT_FALSE(owner->confirm_start_succeeded());
  // Both bits are up between the confirmation and the end of the start guard, since the start's
  // own work may still be running.
  EXPECT_EQ(word.load(), 2 | kSessionRecordingFlag | kSessionStartInFlightFlag);
  EXPECT_EQ(armed, 1);
  // The start guard's StartFailed is refused but lowers the start bit.
  EXPECT_EQ(owner->dispatch(SessionCommand::of(Kind::StartFailed)).outcome, OwnerOutcome::WrongPhase);
  EXPECT_EQ(word.load(), 2 | kSessionRecordingFlag);

  EXPECT_EQ(owner->dispatch(SessionCommand::stop(StartOrigin::MainWindow)).outcome, OwnerOutcome::Accepted);
  // Accepting the stop changes the phase but not the recording bit, because capture runs on until
  // CaptureReleased reports its end.
  EXPECT_EQ(word.load(), 3 | kSessionRecordingFlag);
  owner->dispatch(SessionCommand::of(Kind::CaptureReleased));
  EXPECT_EQ(word.load(), 3u);
  owner->dispatch(SessionCommand::of(Kind::StopFinished));
  // Settling until now + 15 s, in microseconds since the epoch (900 s).
  EXPECT_EQ(word.load(), make_settling_word(115'000'000));
  EXPECT_EQ(stop_phase_cleared, 1);
  EXPECT_EQ(graces, (std::vector<std::chrono::milliseconds>{10s}));
  // The first verdict comes from the confirmed start, the second from the release of the capture;
  // neither the stop command nor StopFinished adds one.
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false}));

  // A start 5 s later is accepted inside the window; failing it returns to the first deadline.
  now += 5s;
  ASSERT_TRUE(owner->begin_start(StartOrigin::MainWindow, std::nullopt).ok());
  // The clock is at 1005 s, so a window counted anew would end at 1020 s. The deadline carried
  // through Starting keeps it at 1015 s, and the word is the same as before the start.
  owner->dispatch(SessionCommand::of(Kind::StartFailed));
  EXPECT_EQ(word.load(), make_settling_word(115'000'000));
  EXPECT_EQ(owner->phase(), SessionPhase::Settling);
  // Now exactly 1015 s, the deadline itself, which already counts as Idle. No command is needed to
  // leave Settling.
  now += 10s;
  EXPECT_EQ(owner->phase(), SessionPhase::Idle);
}

TEST_F(OwnerTest, CaptureReleasedRecordsTheVerdictOnlyWhenCaptureWasLive) {
  // The command is accepted while idle, but without live capture there is no change to record.
  owner->dispatch(SessionCommand::of(Kind::CaptureReleased));
  EXPECT_TRUE(verdicts.empty());
  start_and_confirm();
  owner->dispatch(SessionCommand::of(Kind::CaptureReleased));
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false}));
  EXPECT_FALSE(live());
}

TEST_F(OwnerTest, SettleDeadlineBeforeTheEpochPacksAsZero) {
  // The deadline of 1015 s lies far before this epoch of 4600 s. A negative distance would wrap to
  // a huge value in the unsigned word and hold the window open, so it is packed as zero and the
  // bare phase code remains.
  make(session_owner_reduce, kNow + 1h);
  // No recording is needed: a stop from Idle enters Stopping as well, and StopFinished then opens
  // the settle window.
  owner->dispatch(SessionCommand::stop(StartOrigin::MainWindow));
  owner->dispatch(SessionCommand::of(Kind::StopFinished));
  EXPECT_EQ(word.load(), static_cast<std::uint64_t>(SessionPhase::Settling));
}

TEST_F(OwnerTest, StartRefusals) {
  struct Case {
    const char* name;
    // The fixture is passed in because the lambdas in the table capture nothing.
    std::function<void(OwnerTest&)> setup;
    std::optional<SteadyClock::time_point> intent;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"second start", [](OwnerTest& t) { ASSERT_TRUE(t.owner->begin_start(StartOrigin::Sidebar, {}).ok()); }, {},
       kAlreadyRecording},
      {"previous stop saving",
       [](OwnerTest& t) { t.owner->dispatch(SessionCommand::stop(StartOrigin::MainWindow)); }, {}, kStillSaving},
      {"expired intent", [](OwnerTest&) {}, kNow - 31s, kStartExpired},
      {"import holds the engine", [](OwnerTest& t) { t.batch_refusal = "Cannot start recording while audio import is in progress."; },
       {}, "Cannot start recording while audio import is in progress."},
      {"storage operation", [](OwnerTest& t) { t.storage_busy = true; }, {}, kStorageBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the shared owner back to Idle, so that the phase left by one row does not decide the
    // next. The two refusal switches belong to the fixture and are lowered separately.
    owner->reset_for_tests();
    batch_refusal.reset();
    storage_busy = false;
    c.setup(*this);
    // Zeroed after the setup, since the first row's setup is itself a granted start and clears the
    // notices once.
    notices_cleared = 0;
    const auto phase_before = code();
    auto r = owner->begin_start(StartOrigin::MainWindow, c.intent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(code(), phase_before);  // a refused or failed start leaves the phase it found
    EXPECT_EQ(notices_cleared, 0);
    // A refusal from Idle must not leave the start bit raised, or later commands would see a start
    // that never ran. The second-start row is left out because its first start really is in
    // flight.
    if (phase_before == SessionPhase::Idle) {
      EXPECT_FALSE(in_flight());
    }
  }
}

TEST_F(OwnerTest, MeetingIdsAndSessionCountersAtAGrantedStart) {
  // Leftovers of an earlier session, which a granted start must clear so that they are not counted
  // for the new one.
  info.add_incomplete_chunks(4);
  info.push_queued_span(1, 2);
  ASSERT_EQ(owner->begin_start(StartOrigin::MainWindow, {}).value(), "meeting-1700000000000");
  EXPECT_EQ(info.incomplete_chunks(), 0u);
  EXPECT_TRUE(info.take_queued_spans().empty());
  // Back to Idle, so that the next start is granted; the number already given out is not used
  // again.
  owner->dispatch(SessionCommand::of(Kind::StartFailed));
  // Same millisecond, and then a clock set back: the ids still increase.
  EXPECT_EQ(owner->begin_start(StartOrigin::MainWindow, {}).value(), "meeting-1700000000001");
  owner->dispatch(SessionCommand::of(Kind::StartFailed));
  // The clock is now a minute behind the last id, so the next one is the last id plus one and not
  // the clock's value.
  wall_ms -= 60'000;
  EXPECT_EQ(owner->begin_start(StartOrigin::MainWindow, {}).value(), "meeting-1700000000002");
}

TEST_F(OwnerTest, DetectionStopDuringStartIsReissuedAfterIt) {
  ASSERT_TRUE(owner->begin_start(StartOrigin::Detection, {}).ok());
  // The stop is refused for now but remembered. This holds for detection stops; one from the tray
  // during a start is refused and forgotten.
  EXPECT_EQ(owner->dispatch(SessionCommand::stop(StartOrigin::Detection)).outcome, OwnerOutcome::StartInProgress);
  EXPECT_EQ(code(), SessionPhase::Starting);
  // True tells the caller to issue the remembered stop again, now that there is a recording to
  // stop.
  EXPECT_TRUE(owner->confirm_start_succeeded());
}

// The owner recovers from a broken invariant without a restart: a stop tears
// down what ran, and starts are granted again afterwards.
TEST_F(OwnerTest, RecoversFromAFailedReducer) {
  bool fail_next = false;
  make([&](const OwnerState& s, const SessionCommand& c, SteadyClock::time_point t, PhaseFlags f) {
    // The exchange lowers the switch before throwing, so exactly one reduction fails and the
    // commands after it reach the real reducer.
    if (std::exchange(fail_next, false)) throw std::logic_error("broken invariant");
    return session_owner_reduce(s, c, t, f);
  });
  start_and_confirm();
  fail_next = true;
  // The exception does not leave dispatch(): the caller gets an outcome, and the owner moves to
  // Poisoned.
  EXPECT_EQ(owner->dispatch(SessionCommand::stop(StartOrigin::MainWindow)).outcome, OwnerOutcome::Unavailable);
  EXPECT_EQ(code(), SessionPhase::Poisoned);
  EXPECT_TRUE(live());  // the capture still runs

  auto refused = owner->begin_start(StartOrigin::MainWindow, {});
  ASSERT_FALSE(refused.ok());
  // The live capture is what blocks this start. With neither capture nor a start running, a
  // poisoned owner would grant it.
  EXPECT_EQ(refused.error().message, kUnavailable);

  EXPECT_EQ(owner->dispatch(SessionCommand::stop(StartOrigin::MainWindow)).outcome, OwnerOutcome::Accepted);
  EXPECT_EQ(code(), SessionPhase::Stopping);
  // The order of a normal stop: release the capture first, which lowers the recording bit, then
  // finish. From here on the owner behaves as if nothing had failed.
  owner->dispatch(SessionCommand::of(Kind::CaptureReleased));
  owner->dispatch(SessionCommand::of(Kind::StopFinished));
  EXPECT_EQ(code(), SessionPhase::Settling);
  EXPECT_TRUE(owner->begin_start(StartOrigin::MainWindow, {}).ok());
}

TEST_F(OwnerTest, ALockLeftByAFailurePoisonsAndThenRecovers) {
  start_and_confirm();
  owner->dispatch(SessionCommand::stop(StartOrigin::MainWindow));
  // Here the failure comes from outside the reducer and falls in a running stop, so the poisoned
  // state remembers that stop. Hence the next start is told that saving goes on, not that the
  // owner is unavailable.
  owner->mark_lock_failed();
  // The failure hit a running stop: its own end is still awaited.
  EXPECT_EQ(owner->begin_start(StartOrigin::MainWindow, {}).error().message, kStillSaving);
  EXPECT_EQ(code(), SessionPhase::Poisoned);
  owner->dispatch(SessionCommand::of(Kind::CaptureReleased));
  // Accepted because the failure interrupted a stop; after a failure outside a stop the same
  // command is refused as WrongPhase.
  EXPECT_EQ(owner->dispatch(SessionCommand::of(Kind::StopFinished)).outcome, OwnerOutcome::Accepted);
  EXPECT_EQ(code(), SessionPhase::Settling);
  // The finishing effects still run after the failure, and just once.
  EXPECT_EQ(stop_phase_cleared, 1);
  EXPECT_TRUE(owner->begin_start(StartOrigin::MainWindow, {}).ok());
}

TEST_F(OwnerTest, StartSnapshotIsBuiltOncePerSessionKey) {
  StartSnapshotRequest first, second;
  first.settings.provider = "parakeet";
  second.settings.provider = "openai";
  EXPECT_EQ(owner->current_start_snapshot(), nullptr);
  ASSERT_TRUE(owner->begin_start(StartOrigin::MainWindow, {}).ok());
  auto a = owner->start_snapshot(first);
  auto b = owner->start_snapshot(second);
  // The second request differs but has the same session key, so it gets the first snapshot back
  // and its own settings are ignored. Settings changed halfway through a start therefore cannot
  // split it between two providers.
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->request.settings.provider, "parakeet");
  EXPECT_EQ(flag_loads, 1);
  EXPECT_EQ(owner->current_start_snapshot(), a);
  // The end of the start also ends its snapshot, so a later start cannot pick up old settings.
  owner->dispatch(SessionCommand::of(Kind::StartFailed));
  EXPECT_EQ(owner->current_start_snapshot(), nullptr);
  // With no start in progress a fresh key is drawn each time.
  EXPECT_NE(owner->start_snapshot(first), owner->start_snapshot(first));
}

TEST_F(OwnerTest, ApiClaimIsHandedOutOncePerRecording) {
  EXPECT_FALSE(owner->claim_api_session(std::nullopt).newly_claimed);
  ASSERT_TRUE(owner->begin_start(StartOrigin::Api, {}).ok());
  owner->confirm_start_succeeded();
  // The state holds a Recording once the start is confirmed; std::get would throw in another
  // phase.
  const auto key = std::get<phase::Recording>(owner->state()).request.session_key;
  SessionKey other = key;
  // One flipped bit is enough for a mismatch. The failed attempt does not use up the claim, as the
  // right key still gets it next.
  other[15] ^= 1;
  EXPECT_TRUE(owner->claim_api_session(other).mismatch);
  auto claim = owner->claim_api_session(key);
  EXPECT_TRUE(claim.newly_claimed);
  EXPECT_EQ(claim.session_key, key);
  // Without a key the caller asks for whatever is recording, and a claim already handed out is
  // simply not new. With a key, even the right one, the same situation is a mismatch.
  EXPECT_FALSE(owner->claim_api_session(std::nullopt).newly_claimed);
  EXPECT_TRUE(owner->claim_api_session(key).mismatch);
}

TEST(SessionKeyTest, IsAVersionFourUuid) {
  const auto a = new_session_key(), b = new_session_key();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 are binary 10,
  // the standard variant.
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(to_string(a).size(), 36u);
}

}  // namespace
