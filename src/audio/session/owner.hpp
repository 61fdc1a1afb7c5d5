#pragma once
// The session owner: the one authority that grants or refuses every start
// and stop of a recording, whatever asked (window, tray, hotkey, overlay,
// meeting detection, deep links, the gateway, a fatal error).
//
// Every request is a `SessionCommand` run through one pure transition
// function, `session_owner_reduce`, under the owner's lock; so two starts at
// once, a stop racing a start or a repeated stop are settled in one place.
// After each command the owner publishes the packed phase word
// (core/process_flags.hpp, `SESSION_PHASE`), which the rest of the program
// reads without a lock:
//
//   bits 0-2  phase code (Idle 0, Starting 1, Recording 2, Stopping 3,
//             Settling 4, Poisoned 5)
//   bit 3     capture_live: capture runs for the current session
//   bit 4     start_in_flight: a start was granted and has not ended yet
//   bits 8-63 in Settling only: the settle deadline, microseconds since the
//             owner's epoch (`session_clock_base()`)
//
// Effects of a transition (arming the heartbeat, its grace after a stop,
// clearing the stop-phase mark, the crash-evidence verdict) run after the
// lock is released, on the dispatching thread, through the collaborators.
//
// A broken invariant (an exception out of the reducer, or one that escaped
// while the lock was held) turns the owner `Poisoned`. It does not stay
// there for the rest of the run: a stop is carried out as a real stop
// (Stopping, then Settling once the stop body ends), a start is granted
// again as soon as nothing is running (neither capture nor a start in
// flight), and a start that succeeded meanwhile still raises capture_live.
//
// Any thread may call. Log target "app_lib::audio::session_owner::owner".
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/session/start_snapshot.hpp"
#include "core/process_flags.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

class RecordingSessionInfo;

using SteadyClock = std::chrono::steady_clock;

// Who asked for a start or a stop (core/records.hpp); logs print `debug_text`.
using corvane::StartOrigin;

// A new random key (getrandom), with the UUID version 4 and variant bits set.
SessionKey new_session_key();
std::string to_string(const SessionKey& key);  // 8-4-4-4-12 lower-case hex

// One start attempt. Without `intent_at` the request is never stale.
struct StartRequest {
  StartOrigin origin = StartOrigin::MainWindow;
  std::optional<SteadyClock::time_point> intent_at;
  SessionKey session_key{};
  bool operator==(const StartRequest&) const = default;
};

struct SessionCommand {
  enum class Kind : std::uint8_t { Start, Stop, StartSucceeded, StartFailed, CaptureReleased, StopFinished };
  Kind kind = Kind::StartFailed;
  StartRequest request;                           // Start
  StartOrigin stop_origin = StartOrigin::MainWindow;  // Stop

  static SessionCommand start(StartRequest r) { return {Kind::Start, r, StartOrigin::MainWindow}; }
  static SessionCommand stop(StartOrigin o) { return {Kind::Stop, {}, o}; }
  static SessionCommand of(Kind k) { return {k, {}, StartOrigin::MainWindow}; }
  // "Start(StartRequest { origin: Api, intent_at: .., session_key: .. })", "Stop { origin: Tray }", "StopFinished"
  std::string debug() const;
};

// The owner's state: exactly one phase with its data.
namespace phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Starting {
  StartRequest request;
  std::optional<SteadyClock::time_point> settle_until;  // the settle window open when the start was granted
  bool auto_stop_pending = false;                       // a Detection stop arrived while starting
  bool operator==(const Starting&) const = default;
};
struct Recording {
  StartRequest request;
  bool operator==(const Recording&) const = default;
};
struct Stopping {
  bool capture_was_live = false;
  StartOrigin origin = StartOrigin::MainWindow;
  bool operator==(const Stopping&) const = default;
};
struct Settling {
  SteadyClock::time_point until;
  bool operator==(const Settling&) const = default;
};
// A broken invariant was found. `stop_in_flight`: a stop body was running
// then and still owes its StopFinished.
struct Poisoned {
  bool stop_in_flight = false;
  bool operator==(const Poisoned&) const = default;
};
}  // namespace phase
using OwnerState = std::variant<phase::Idle, phase::Starting, phase::Recording, phase::Stopping, phase::Settling,
                                phase::Poisoned>;
SessionPhase phase_of(const OwnerState& s);  // the variant's index is the phase code
std::string_view to_string(SessionPhase p);  // "Idle", "Starting", ...

enum class OwnerOutcome : std::uint8_t {
  Accepted = 0,
  NothingRecording = 1,  // a Stop while Idle or Settling
  AlreadyRecording = 2,  // a Start while Starting or Recording
  StillSaving = 3,       // a Start while Stopping
  StartInProgress = 4,   // a Stop while Starting
  AlreadyStopping = 5,   // a Stop while Stopping
  StartExpired = 6,      // the Start's intent is more than 30 s old
  Unavailable = 7,       // a Start while Poisoned with something running, or the reducer failed
  WrongPhase = 8,        // StartSucceeded/StartFailed outside Starting, StopFinished outside Stopping
};
std::string_view to_string(OwnerOutcome o);

struct OwnerEffect {
  enum class Kind : std::uint8_t { ArmHeartbeatWatchdog, HeartbeatGrace, ClearStopPhase, ReissueAutoStop };
  Kind kind = Kind::ClearStopPhase;
  std::chrono::milliseconds grace{0};  // HeartbeatGrace
  bool operator==(const OwnerEffect&) const = default;
};

struct DispatchResult {
  std::vector<OwnerEffect> effects;
  OwnerState state;
  OwnerOutcome outcome = OwnerOutcome::Accepted;
};

inline constexpr std::chrono::seconds kStartStaleAfter{30};
inline constexpr std::chrono::seconds kSettleWindow{15};
inline constexpr std::chrono::seconds kHeartbeatGrace{10};

// The two flag bits of the phase word as they were before the command.
struct PhaseFlags {
  bool capture_live = false;
  bool start_in_flight = false;
  bool operator==(const PhaseFlags&) const = default;
};

// The transition function: pure, no input or output. `flags` matter only
// in Poisoned (what may still be running there).
DispatchResult session_owner_reduce(const OwnerState& state, const SessionCommand& command,
                                    SteadyClock::time_point now, PhaseFlags flags = {});

// ---- readers of a phase word (pure; `now_us` on the owner's epoch) ----
namespace phase_word {
// The phase code, except that a Settling word whose deadline has passed reads Idle.
SessionPhase current(std::uint64_t word, std::uint64_t now_us);
// Starting, Recording, Stopping or Poisoned.
bool active(std::uint64_t word);
// Active, or Settling before its deadline.
bool busy(std::uint64_t word, std::uint64_t now_us);
inline bool capture_live(std::uint64_t word) { return (word & kSessionRecordingFlag) != 0; }
inline bool start_in_flight(std::uint64_t word) { return (word & kSessionStartInFlightFlag) != 0; }
// The word for `state` with `flags`; a Settling deadline before `epoch` packs as 0.
std::uint64_t pack(const OwnerState& state, PhaseFlags flags, SteadyClock::time_point epoch);
}  // namespace phase_word

// The gateway's claim on a recording it started (one claim per session key).
struct ApiSessionClaim {
  bool mismatch = false;  // the expected key is not the one newly claimed
  bool newly_claimed = false;
  std::optional<SessionKey> session_key;
};

// Refusal texts of a start.
inline constexpr const char* kAlreadyRecording = "Recording already in progress";
inline constexpr const char* kStillSaving = "Previous recording is still saving. Try again in a moment.";
inline constexpr const char* kStartExpired = "Start request expired. Press Start again.";
inline constexpr const char* kUnavailable = "Recording is unavailable after an error. Restart Corvane.";
inline constexpr const char* kCannotStart = "Recording cannot start right now";
inline constexpr const char* kStorageBusy =
    "Cannot start recording while a recordings folder transfer or delete is in progress";

class SessionOwner {
 public:
  using Reducer = std::function<DispatchResult(const OwnerState&, const SessionCommand&, SteadyClock::time_point,
                                               PhaseFlags)>;

  // What the owner's effects and start checks reach. Unset members are skipped.
  struct Collaborators {
    std::function<void()> arm_heartbeat;                              // ArmHeartbeatWatchdog
    std::function<void(std::chrono::milliseconds)> heartbeat_grace;  // HeartbeatGrace (ignored when not armed)
    std::function<void()> clear_stop_phase;                           // ClearStopPhase
    std::function<void(bool capture_live)> record_session_verdict;   // crash evidence, when capture_live changed
    std::function<void()> clear_sent_notices;                         // a granted start clears the notice throttle
    std::function<Status()> batch_slot_check;   // refuses (its message) while an import or retranscription runs
    std::function<bool()> storage_operation_busy;  // a recordings-folder transfer, delete or sweep runs
    std::function<config::FeatureFlags()> load_feature_flags;
    std::function<std::uint64_t()> wall_now_ms;  // meeting ids; unset: the system clock
    std::function<SteadyClock::time_point()> now;  // unset: the steady clock
  };

  // `word` is where the phase word is published (the process-wide
  // `SESSION_PHASE` for the program's owner); `session` allocates meeting ids.
  SessionOwner(Collaborators collaborators, RecordingSessionInfo& session, std::atomic<std::uint64_t>& word,
               SteadyClock::time_point epoch, Reducer reducer = session_owner_reduce);

  // The program's owner: SESSION_PHASE, the process-wide session record, the
  // heartbeat, the stop-phase table, crash evidence and the notice throttle.
  static SessionOwner& global();

  // The only writer of the state and the phase word.
  DispatchResult dispatch(const SessionCommand& command, SteadyClock::time_point now);
  DispatchResult dispatch(const SessionCommand& command) { return dispatch(command, clock_now()); }

  // Grants a start (the new meeting id) or refuses it (a Conflict error
  // whose message is the refusal text).
  [[nodiscard]] Result<std::string> begin_start(StartOrigin origin,
                                               std::optional<SteadyClock::time_point> intent_at);
  // The start conflicts, in order: capture live, a batch job holds the
  // engine, the previous stop still runs, a storage operation runs. A refusal
  // found past the batch check has already failed the start.
  Status check_start_conflicts();
  // StartSucceeded; true when a Detection stop refused during the start must be re-issued.
  bool confirm_start_succeeded();

  // The snapshot of the current start (built once per session key).
  std::shared_ptr<const StartSnapshot> start_snapshot(StartSnapshotRequest request);
  std::shared_ptr<const StartSnapshot> current_start_snapshot();

  // The error of the most recent recording, as GET /v1/recording reports
  // it: why its start failed, or the last failure it met while it ran or
  // stopped (a full disk, a library another program held). A granted start
  // clears it. Any thread.
  void note_error(std::string text);
  std::optional<std::string> last_error() const;

  ApiSessionClaim claim_api_session(std::optional<SessionKey> expected);

  std::uint64_t word() const { return word_.load(); }
  // The phase the word shows now (Settling past its deadline reads Idle).
  SessionPhase phase() const;
  // Starting, Recording, Stopping or Poisoned, or Settling before its deadline.
  bool busy() const;
  // The session is busy and `meeting_id` is its active meeting (exact bytes).
  bool is_recording_meeting(std::string_view meeting_id) const;
  OwnerState state() const;
  SteadyClock::time_point epoch() const { return epoch_; }
  SteadyClock::time_point clock_now() const { return c_.now ? c_.now() : SteadyClock::now(); }

  // Marks the owner's lock as left by a failure (what an exception escaping
  // while it was held does); the next dispatch turns the owner Poisoned.
  void mark_lock_failed() { lock_failed_.store(true); }
  // Back to Idle with a zero word, no error, snapshot or claim (tests).
  void reset_for_tests();

 private:
  std::optional<SessionKey> live_session_key() const;
  std::uint64_t now_us() const;  // on the owner's epoch

  Collaborators c_;
  RecordingSessionInfo& session_;
  std::atomic<std::uint64_t>& word_;
  const SteadyClock::time_point epoch_;
  Reducer reducer_;

  mutable std::mutex mu_;
  OwnerState state_;                       // guarded by mu_
  std::atomic<bool> lock_failed_{false};   // the lock's failure mark
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;  // guarded by error_mu_
  std::mutex cache_mu_;
  std::shared_ptr<const StartSnapshot> snapshot_;  // guarded by cache_mu_
  std::mutex claim_mu_;                            // taken after mu_
  std::optional<SessionKey> claim_;                // guarded by claim_mu_
};

}  // namespace corvane::audio::session
