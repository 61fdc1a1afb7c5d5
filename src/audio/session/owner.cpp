/*
 * Runs the life cycle of the recording session. Commands go to `dispatch`, which runs the reducer
 * under `mu_`, stores the new state, publishes phase, flags and settle end as one atomic word, and
 * carries out the effects after unlocking. `phase` and `busy` read only that word and never wait
 * for the lock. A start is reserved by `begin_start` and ends with StartSucceeded or StartFailed;
 * a stop ends with StopFinished. Where `mu_` is held together with another lock, `mu_` is taken
 * first.
 */
#include "audio/session/owner.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>

#include "audio/capture/batch_slot.hpp"
#include "audio/persistence/heartbeat.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/stop_phase.hpp"
#include "core/crash_evidence.hpp"
#include "core/log.hpp"
#include "core/texts.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::session_owner::owner";
constexpr const char* kFacadeLog = "app_lib::audio::session_owner::facade";

using Kind = SessionCommand::Kind;

template <class T>
bool holds(const OwnerState& s) {
  return std::holds_alternative<T>(s);
}

// Sets the owner's failure mark when an exception leaves the scope that
// holds the lock (what a poisoned lock records).
class FailureMark {
 public:
  // Counts the exceptions already in flight, so that a scope entered while another one unwinds
  // sets no mark when it ends normally: one at entry and one at exit is no new failure.
  explicit FailureMark(std::atomic<bool>& mark) : mark_(mark), uncaught_(std::uncaught_exceptions()) {}
  ~FailureMark() {
    if (std::uncaught_exceptions() > uncaught_) mark_.store(true);
  }
  FailureMark(const FailureMark&) = delete;
  FailureMark& operator=(const FailureMark&) = delete;

 private:
  std::atomic<bool>& mark_;
  int uncaught_;
};

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Start: return "Start";
    case Kind::Stop: return "Stop";
    case Kind::StartSucceeded: return "StartSucceeded";
    case Kind::StartFailed: return "StartFailed";
    case Kind::CaptureReleased: return "CaptureReleased";
    case Kind::StopFinished: return "StopFinished";
  }
  return "StartFailed";
}

std::uint64_t system_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// More than exactly 30 s since the intent (a future intent counts as 0).
// Compared, not subtracted: an intent as old as the clock's range allows
// (the earliest instant) must not overflow into a fresh one.
bool is_stale(const StartRequest& r, SteadyClock::time_point now) {
  if (!r.intent_at) return false;
  // Here `now` lies less than 30 s above the clock's lowest value: the subtraction below would
  // overflow, and no representable intent can be old enough to be stale.
  if (now.time_since_epoch() < SteadyClock::duration::min() + kStartStaleAfter) return false;
  // Strictly less: an intent exactly 30 s old still starts, one of 30.001 s has expired.
  return *r.intent_at < now - kStartStaleAfter;
}

// now + d, or now when the sum cannot be represented.
SteadyClock::time_point saturating_after(SteadyClock::time_point now, SteadyClock::duration d) {
  // The limit is computed from `d`, which must not be negative, so the test cannot overflow.
  // Falling back to `now` gives a settle window that the next command already finds closed.
  if (now.time_since_epoch() > SteadyClock::duration::max() - d) return now;
  return now + d;
}

const char* refusal_text(OwnerOutcome o) {
  switch (o) {
    case OwnerOutcome::AlreadyRecording: return kAlreadyRecording;
    case OwnerOutcome::StillSaving: return kStillSaving;
    case OwnerOutcome::StartExpired: return kStartExpired;
    case OwnerOutcome::Unavailable: return kUnavailable;
    default: return kCannotStart;
  }
}
}  // namespace

std::string_view to_string(SessionPhase p) {
  switch (p) {
    case SessionPhase::Idle: return "Idle";
    case SessionPhase::Starting: return "Starting";
    case SessionPhase::Recording: return "Recording";
    case SessionPhase::Stopping: return "Stopping";
    case SessionPhase::Settling: return "Settling";
    case SessionPhase::Poisoned: return "Poisoned";
  }
  return "Idle";
}

std::string_view to_string(OwnerOutcome o) {
  // Indexed by the enumerator's value: the names must keep the enum's order, and a new outcome
  // needs its name here.
  static constexpr std::string_view kNames[] = {"Accepted",        "NothingRecording", "AlreadyRecording",
                                                "StillSaving",     "StartInProgress",  "AlreadyStopping",
                                                "StartExpired",    "Unavailable",      "WrongPhase"};
  return kNames[static_cast<std::size_t>(o)];
}

SessionKey new_session_key() {
  SessionKey key{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal; `got` keeps
  // what has already arrived.
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails this way before the kernel's pool is ready at
      // boot; the key must still differ from the previous one.
      throw std::runtime_error("no random source for the session key");
    }
    got += static_cast<std::size_t>(n);
  }
  // The masks keep the random low bits and replace the high ones: 0xab in byte 6 becomes 0x4b,
  // 0xff in byte 8 becomes 0xbf.
  key[6] = static_cast<std::uint8_t>((key[6] & 0x0f) | 0x40);  // version 4
  key[8] = static_cast<std::uint8_t>((key[8] & 0x3f) | 0x80);  // variant 10
  return key;
}

std::string to_string(const SessionKey& k) {
  std::string out;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", k[i]);
  }
  return out;
}

std::string SessionCommand::debug() const {
  switch (kind) {
    case Kind::Start:
      return fmt::format("Start(StartRequest {{ origin: {}, intent_at: {}, session_key: {} }})",
                         debug_text(request.origin), request.intent_at ? "Some(..)" : "None",
                         to_string(request.session_key));
    case Kind::Stop: return fmt::format("Stop {{ origin: {} }}", debug_text(stop_origin));
    default: return std::string(kind_name(kind));
  }
}

// Relies on the variant listing its alternatives in the order of SessionPhase; otherwise states
// would read as the wrong phase, in the packed word too.
SessionPhase phase_of(const OwnerState& s) { return static_cast<SessionPhase>(s.index()); }

// Works on copies and touches nothing shared; the effects it returns are requests for the caller.
// The flags matter only in Poisoned, and changing them is left to `dispatch`, which goes by the
// command and the outcome.
DispatchResult session_owner_reduce(const OwnerState& current, const SessionCommand& cmd, SteadyClock::time_point now,
                                    PhaseFlags flags) {
  OwnerState state = current;
  // A settle window that has closed reads (and is kept) as Idle.
  if (const auto* s = std::get_if<phase::Settling>(&state); s && now >= s->until) state = phase::Idle{};

  DispatchResult r{{}, state, OwnerOutcome::Accepted};
  // Sets just the outcome: a case that assigned `r.state` beforehand still changes phase, although
  // its outcome is not Accepted.
  auto keep = [&](OwnerOutcome o) {
    r.outcome = o;
    return r;
  };
  // Starting remembers the settle window it interrupted, so a failed start returns to what is left
  // of it. With a window that ends at 10 s, a start that fails at 6 s settles again until 10 s;
  // one that fails at 12 s goes to Idle.
  auto start_from = [&](std::optional<SteadyClock::time_point> settle_until) {
    if (is_stale(cmd.request, now)) return keep(OwnerOutcome::StartExpired);
    r.state = phase::Starting{cmd.request, settle_until, false};
    return r;
  };

  switch (phase_of(state)) {
    case SessionPhase::Idle:
    case SessionPhase::Settling: {
      const auto* settling = std::get_if<phase::Settling>(&state);
      switch (cmd.kind) {
        case Kind::Start:
          return start_from(settling ? std::optional(settling->until) : std::nullopt);
        // A stop with nothing to stop still enters Stopping, so StopFinished must follow; until
        // then a Start gets StillSaving and another Stop gets AlreadyStopping.
        case Kind::Stop:
          r.state = phase::Stopping{false, cmd.stop_origin};
          return keep(OwnerOutcome::NothingRecording);
        // Accepted in each phase without a change of state, so it may come before or after
        // StopFinished; its effect is the live flag that `dispatch` lowers.
        case Kind::CaptureReleased: return r;
        default: return keep(OwnerOutcome::WrongPhase);
      }
    }
    case SessionPhase::Starting: {
      auto st = std::get<phase::Starting>(state);
      switch (cmd.kind) {
        case Kind::Start: return keep(OwnerOutcome::AlreadyRecording);
        // A start under way is not interrupted. A stop from detection is remembered and handed
        // back after StartSucceeded; one from another origin leaves no trace and has to be sent
        // again.
        case Kind::Stop:
          if (cmd.stop_origin == StartOrigin::Detection) st.auto_stop_pending = true;
          r.state = st;
          return keep(OwnerOutcome::StartInProgress);
        case Kind::StartSucceeded:
          r.state = phase::Recording{st.request};
          r.effects.push_back({OwnerEffect::Kind::ArmHeartbeatWatchdog});
          if (st.auto_stop_pending) r.effects.push_back({OwnerEffect::Kind::ReissueAutoStop});
          return r;
        case Kind::StartFailed:
          if (st.settle_until && *st.settle_until > now)
            r.state = phase::Settling{*st.settle_until};
          else
            r.state = phase::Idle{};
          return r;
        case Kind::CaptureReleased: return r;
        case Kind::StopFinished: return keep(OwnerOutcome::WrongPhase);
      }
      break;
    }
    case SessionPhase::Recording:
      switch (cmd.kind) {
        case Kind::Start: return keep(OwnerOutcome::AlreadyRecording);
        case Kind::Stop: r.state = phase::Stopping{true, cmd.stop_origin}; return r;
        case Kind::CaptureReleased: return r;
        default: return keep(OwnerOutcome::WrongPhase);
      }
    case SessionPhase::Stopping:
      switch (cmd.kind) {
        case Kind::Start: return keep(OwnerOutcome::StillSaving);
        case Kind::Stop: return keep(OwnerOutcome::AlreadyStopping);
        case Kind::CaptureReleased: return r;
        // The window runs from the end of the stop, not from its request. A new Start is accepted
        // within it, although `busy` still says true.
        case Kind::StopFinished:
          r.state = phase::Settling{saturating_after(now, kSettleWindow)};
          r.effects.push_back({OwnerEffect::Kind::ClearStopPhase});
          r.effects.push_back({OwnerEffect::Kind::HeartbeatGrace, kHeartbeatGrace});
          return r;
        default: return keep(OwnerOutcome::WrongPhase);
      }
    case SessionPhase::Poisoned: {
      // Recovery from a broken invariant: what may still run decides.
      const bool stop_running = std::get<phase::Poisoned>(state).stop_in_flight;
      switch (cmd.kind) {
        // With no stop running, the flags decide: a live capture or a start under way makes the
        // new one Unavailable; otherwise the start leads out of Poisoned.
        case Kind::Start:
          if (stop_running) return keep(OwnerOutcome::StillSaving);
          if (flags.capture_live || flags.start_in_flight) return keep(OwnerOutcome::Unavailable);
          return start_from(std::nullopt);
        case Kind::Stop:
          if (stop_running) return keep(OwnerOutcome::AlreadyStopping);
          r.state = phase::Stopping{flags.capture_live, cmd.stop_origin};
          return r;
        case Kind::StartSucceeded:
          // The capture is live whatever the owner went through: say so,
          // so that a later start is refused and a stop tears it down.
          r.effects.push_back({OwnerEffect::Kind::ArmHeartbeatWatchdog});
          return r;
        case Kind::StopFinished:
          if (!stop_running) return keep(OwnerOutcome::WrongPhase);
          r.state = phase::Settling{saturating_after(now, kSettleWindow)};
          r.effects.push_back({OwnerEffect::Kind::ClearStopPhase});
          r.effects.push_back({OwnerEffect::Kind::HeartbeatGrace, kHeartbeatGrace});
          return r;
        case Kind::CaptureReleased: return r;
        // Refused, yet `dispatch` lowers the start flag on StartFailed whatever the outcome, so a
        // later Start can get past the flag test above.
        case Kind::StartFailed: return keep(OwnerOutcome::WrongPhase);
      }
      break;
    }
  }
  return keep(OwnerOutcome::WrongPhase);
}

namespace phase_word {

// Nobody has to rewrite the word when a settle window ends: from its end time on, a stored
// Settling simply reads as Idle. A code above Poisoned reads as Idle too.
SessionPhase current(std::uint64_t word, std::uint64_t now_us) {
  const auto code = session_phase_code(word);
  if (code > static_cast<std::uint8_t>(SessionPhase::Poisoned)) return SessionPhase::Idle;
  const auto p = static_cast<SessionPhase>(code);
  if (p == SessionPhase::Settling && now_us >= settling_end_us(word)) return SessionPhase::Idle;
  return p;
}

bool active(std::uint64_t word) {
  switch (static_cast<SessionPhase>(session_phase_code(word))) {
    case SessionPhase::Starting:
    case SessionPhase::Recording:
    case SessionPhase::Stopping:
    case SessionPhase::Poisoned: return true;
    default: return false;
  }
}

bool busy(std::uint64_t word, std::uint64_t now_us) {
  return active(word) || current(word, now_us) == SessionPhase::Settling;
}

// The phase number takes the lowest bits, and the settle end starts at kSessionSettleShift, in
// microseconds after `epoch`: an end 2.5 s after it is stored as 2500000. An end at or before
// `epoch` is stored as 0 and reads as closed.
std::uint64_t pack(const OwnerState& state, PhaseFlags flags, SteadyClock::time_point epoch) {
  std::uint64_t word = static_cast<std::uint64_t>(phase_of(state));
  if (flags.capture_live) word |= kSessionRecordingFlag;
  if (flags.start_in_flight) word |= kSessionStartInFlightFlag;
  if (const auto* s = std::get_if<phase::Settling>(&state)) {
    // The largest value that fits above the shift. A later end is capped to it, because the shift
    // would cut off its high bits and make the window end too early.
    constexpr std::uint64_t kMaxUs = (std::uint64_t{1} << (64 - kSessionSettleShift)) - 1;
    std::uint64_t us = 0;
    if (s->until > epoch) {
      const auto d = std::chrono::duration_cast<std::chrono::microseconds>(s->until - epoch).count();
      us = std::min<std::uint64_t>(static_cast<std::uint64_t>(d), kMaxUs);
    }
    word |= us << kSessionSettleShift;
  }
  return word;
}

}  // namespace phase_word

// The word is shared by reference and must outlive the owner. Each collaborator may be left empty,
// as its call site tests it first.
SessionOwner::SessionOwner(Collaborators collaborators, RecordingSessionInfo& session,
                           std::atomic<std::uint64_t>& word, SteadyClock::time_point epoch, Reducer reducer)
    : c_(std::move(collaborators)), session_(session), word_(word), epoch_(epoch), reducer_(std::move(reducer)) {}

SessionOwner& SessionOwner::global() {
  // Built on first use and never destroyed, so the pointer held by the notice observer stays
  // valid, also for threads that still run at exit.
  static SessionOwner* owner = [] {
    Collaborators c;
    c.arm_heartbeat = [] { persistence::heartbeat()->arm(); };
    c.heartbeat_grace = [](std::chrono::milliseconds grace) {
      persistence::heartbeat()->request_disarm(static_cast<std::uint64_t>(grace.count()));
    };
    c.clear_stop_phase = [] { stop_phase_table().clear_current(); };
    c.record_session_verdict = [](bool live) { crash::set_session_recording(live); };
    c.clear_sent_notices = [] { clear_sent_recording_notices(); };
    c.batch_slot_check = [] { return capture::check_batch_slot_for_recording(); };
    c.storage_operation_busy = [] { return ExclusiveStorageOp::read().in_progress; };
    c.load_feature_flags = [] {
      auto flags = config::feature_flags();
      config::log_feature_flags(flags);
      return flags;
    };
    auto* made = new SessionOwner(std::move(c), RecordingSessionInfo::global(), SESSION_PHASE, session_clock_base());
    // What the recording's notices tell of a failure is the recording's error.
    recording_notices().on_failure([made](const RecordingNotice& n) { made->note_error(failure_text(n)); });
    return made;
  }();
  return *owner;
}

DispatchResult SessionOwner::dispatch(const SessionCommand& command, SteadyClock::time_point now) {
  DispatchResult result;
  PhaseFlags before;
  PhaseFlags after;
  {
    std::lock_guard lk(mu_);
    FailureMark mark(lock_failed_);
    // Reads and clears the mark in one step. The failed call may have left the state half updated,
    // so it is replaced by Poisoned, which keeps only whether a stop was under way and thus still
    // owes its StopFinished.
    if (lock_failed_.exchange(false)) {
      CV_ERROR(kLog, "[SESSION_OWNER] the owner's lock was left by a failure; the owner is now Poisoned");
      state_ = phase::Poisoned{holds<phase::Stopping>(state_)};
      // Keeps the two flags and drops phase and settle end: lock-free readers see Poisoned at
      // once, and the reducer below still gets the flags.
      word_.store((word_.load() & (kSessionRecordingFlag | kSessionStartInFlightFlag)) |
                  static_cast<std::uint64_t>(SessionPhase::Poisoned));
    }
    const std::uint64_t old = word_.load();
    before = {phase_word::capture_live(old), phase_word::start_in_flight(old)};
    const SessionPhase phase_before = phase_of(state_);
    try {
      result = reducer_(state_, command, now, before);
    } catch (...) {
      CV_ERROR(kLog, "[SESSION_OWNER] the reducer panicked on {}; the owner is now Poisoned", command.debug());
      const bool was_stopping = phase_before == SessionPhase::Stopping ||
                                (phase_before == SessionPhase::Poisoned &&
                                 std::get<phase::Poisoned>(state_).stop_in_flight);
      // A failure on the stop's own end means that stop is over; on any
      // other command a stop that runs still owes its StopFinished.
      const bool stop_over = was_stopping && command.kind == Kind::StopFinished;
      result = {};
      result.state = phase::Poisoned{was_stopping && !stop_over};
      result.outcome = OwnerOutcome::Unavailable;
      // The same effects the reducer gives for StopFinished; without them the stop's clean-up
      // would be skipped.
      if (stop_over)
        result.effects = {{OwnerEffect::Kind::ClearStopPhase}, {OwnerEffect::Kind::HeartbeatGrace, kHeartbeatGrace}};
    }
    // Raising a flag needs an Accepted outcome, while StartFailed and CaptureReleased lower theirs
    // whatever the outcome. Stop and StopFinished leave the live flag alone, so a capture that is
    // still held shows even in Settling, until CaptureReleased comes.
    after = before;
    switch (command.kind) {
      case Kind::Start:
        if (result.outcome == OwnerOutcome::Accepted) after.start_in_flight = true;
        break;
      case Kind::StartSucceeded:
        if (result.outcome == OwnerOutcome::Accepted) after.capture_live = true;
        break;
      case Kind::StartFailed: after.start_in_flight = false; break;
      case Kind::CaptureReleased: after.capture_live = false; break;
      case Kind::Stop:
      case Kind::StopFinished: break;
    }
    if (phase_before == SessionPhase::Poisoned && !holds<phase::Poisoned>(result.state))
      CV_INFO(kLog, "[SESSION_OWNER] recovered from Poisoned: {} -> {}", command.debug(),
              to_string(phase_of(result.state)));
    state_ = result.state;
    word_.exchange(phase_word::pack(state_, after, epoch_));
    CV_DEBUG(kLog, "[SESSION_OWNER] {} {} -> {} outcome={}", command.debug(), to_string(phase_before),
             to_string(phase_of(state_)), to_string(result.outcome));
  }

  // The lock is released by now, so a collaborator may call back into the owner without deadlock.
  // If one throws, the new state stands and the remaining effects are skipped.
  for (const auto& e : result.effects) {
    switch (e.kind) {
      case OwnerEffect::Kind::ArmHeartbeatWatchdog:
        if (c_.arm_heartbeat) c_.arm_heartbeat();
        break;
      case OwnerEffect::Kind::HeartbeatGrace:
        if (c_.heartbeat_grace) c_.heartbeat_grace(e.grace);
        break;
      case OwnerEffect::Kind::ClearStopPhase:
        if (c_.clear_stop_phase) c_.clear_stop_phase();
        break;
      case OwnerEffect::Kind::ReissueAutoStop: break;  // the caller's
    }
  }
  if (after.capture_live != before.capture_live && c_.record_session_verdict)
    c_.record_session_verdict(after.capture_live);
  return result;
}

std::uint64_t SessionOwner::now_us() const {
  const auto now = clock_now();
  return now > epoch_ ? static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count())
                      : 0;
}

SessionPhase SessionOwner::phase() const { return phase_word::current(word_.load(), now_us()); }

bool SessionOwner::busy() const { return phase_word::busy(word_.load(), now_us()); }

bool SessionOwner::is_recording_meeting(std::string_view meeting_id) const {
  // The word first: a meeting id left behind by a session that has ended is not a recording.
  if (!busy()) return false;
  const auto active = session_.active_meeting_id();
  return active && *active == meeting_id;
}

// A copy of the stored state. Unlike `phase`, it can still show Settling after the window has
// closed, until the next dispatch replaces it.
OwnerState SessionOwner::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Reserves the session first and checks for conflicts afterwards, so a second start on another
// thread is refused while this one is still checking. A conflict or an exception gives the
// reservation back with StartFailed; on success the owner stays in Starting and the caller owes
// the result of the start.
Result<std::string> SessionOwner::begin_start(StartOrigin origin, std::optional<SteadyClock::time_point> intent_at) {
  const auto now = clock_now();
  const StartRequest request{origin, intent_at, new_session_key()};
  const auto r = dispatch(SessionCommand::start(request), now);
  if (r.outcome != OwnerOutcome::Accepted) return Error::conflict(refusal_text(r.outcome));

  if (auto free = check_start_conflicts(); !free) {
    dispatch(SessionCommand::of(Kind::StartFailed));
    return free.error();
  }
  try {
    std::string id = session_.begin_session(c_.wall_now_ms ? c_.wall_now_ms() : system_now_ms());
    (void)session_.take_incomplete_chunks();
    session_.clear_queued_spans();
    if (c_.clear_sent_notices) c_.clear_sent_notices();
    {
      std::lock_guard e(error_mu_);
      last_error_.reset();  // the new recording has met nothing yet
    }
    return id;
  } catch (...) {
    dispatch(SessionCommand::of(Kind::StartFailed));
    throw;
  }
}

Status SessionOwner::check_start_conflicts() {
  // Tests the flag, since the phase cannot tell: after StopFinished a Start is accepted even if
  // CaptureReleased has not come yet.
  if (phase_word::capture_live(word_.load())) return Error::conflict(kAlreadyRecording);
  if (c_.batch_slot_check) {
    if (auto st = c_.batch_slot_check(); !st) return Error::conflict(st.error().message);
  }
  if (session_phase_code(word_.load()) == static_cast<std::uint8_t>(SessionPhase::Stopping)) {
    dispatch(SessionCommand::of(Kind::StartFailed));
    return Error::conflict(kStillSaving);
  }
  if (c_.storage_operation_busy && c_.storage_operation_busy()) {
    dispatch(SessionCommand::of(Kind::StartFailed));
    return Error::conflict(kStorageBusy);
  }
  return ok_status();
}

// True means that a stop from detection arrived during the start and the caller must send it
// again, because `dispatch` does nothing for ReissueAutoStop. A refused StartSucceeded gives
// false.
bool SessionOwner::confirm_start_succeeded() {
  const auto r = dispatch(SessionCommand::of(Kind::StartSucceeded));
  if (r.outcome != OwnerOutcome::Accepted)
    CV_ERROR(kFacadeLog,
             "[SESSION_OWNER] the owner refused StartSucceeded in phase {}: this Start did not go through the owner",
             to_string(phase()));
  return std::any_of(r.effects.begin(), r.effects.end(),
                     [](const OwnerEffect& e) { return e.kind == OwnerEffect::Kind::ReissueAutoStop; });
}

// Only Starting and Recording carry a request, so the key is gone once a stop begins.
std::optional<SessionKey> SessionOwner::live_session_key() const {
  std::lock_guard lk(mu_);
  if (const auto* s = std::get_if<phase::Starting>(&state_)) return s->request.session_key;
  if (const auto* s = std::get_if<phase::Recording>(&state_)) return s->request.session_key;
  return std::nullopt;
}

// The first call in a session fixes the request and the feature flags. Later calls with the same
// key get that same object and their own `request` is dropped, so flags changed during a recording
// do not reach it.
std::shared_ptr<const StartSnapshot> SessionOwner::start_snapshot(StartSnapshotRequest request) {
  auto key = live_session_key();
  if (!key) {
    CV_WARN(kLog,
            "[SESSION_OWNER] a Start snapshot was asked for with no Start in progress; using a fresh session key");
    key = new_session_key();
  }
  std::lock_guard lk(cache_mu_);
  if (snapshot_ && snapshot_->session_key == *key) return snapshot_;
  auto snap = std::make_shared<StartSnapshot>();
  snap->request = std::move(request);
  if (c_.load_feature_flags) snap->flags = c_.load_feature_flags();
  snap->session_key = *key;
  snapshot_ = std::move(snap);
  return snapshot_;
}

// Builds nothing: a snapshot cached for an earlier session has another key and gives null.
std::shared_ptr<const StartSnapshot> SessionOwner::current_start_snapshot() {
  const auto key = live_session_key();
  if (!key) return nullptr;
  std::lock_guard lk(cache_mu_);
  return snapshot_ && snapshot_->session_key == *key ? snapshot_ : nullptr;
}

// The last text wins and stays readable after the recording, until `begin_start` clears it.
void SessionOwner::note_error(std::string text) {
  std::lock_guard lk(error_mu_);
  last_error_ = std::move(text);
}

std::optional<std::string> SessionOwner::last_error() const {
  std::lock_guard lk(error_mu_);
  return last_error_;
}

// Lets a recording started through the API be claimed once: the first call marks its key as newly
// claimed, later ones return the key without the mark. Holding `mu_` keeps the recording from
// changing between test and claim.
ApiSessionClaim SessionOwner::claim_api_session(std::optional<SessionKey> expected) {
  std::lock_guard lk(mu_);
  std::lock_guard claim_lk(claim_mu_);
  ApiSessionClaim out;
  if (const auto* rec = std::get_if<phase::Recording>(&state_); rec && rec->request.origin == StartOrigin::Api) {
    out.session_key = rec->request.session_key;
    out.newly_claimed = !claim_ || *claim_ != rec->request.session_key;
  }
  // With `expected`, all but a first claim on exactly that key leave here before `claim_` is
  // written, so a wrong key uses up nothing.
  if (expected && !(out.newly_claimed && out.session_key == expected)) return {true, false, std::nullopt};
  if (out.newly_claimed) claim_ = out.session_key;
  return out;
}

void SessionOwner::reset_for_tests() {
  std::lock_guard lk(mu_);
  state_ = phase::Idle{};
  lock_failed_ = false;
  word_.store(0);
  {
    std::lock_guard e(error_mu_);
    last_error_.reset();
  }
  {
    std::lock_guard c(cache_mu_);
    snapshot_.reset();
  }
  std::lock_guard c(claim_mu_);
  claim_.reset();
}

}  // namespace corvane::audio::session
