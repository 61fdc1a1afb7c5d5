#pragma once
// The supervisor entry of one capture track: what a failure of its stream
// leads to, a restart after a growing back-off or giving the track up.
//
// At most 5 restarts are granted in any 600 s window, with back-offs of
// 500 ms, 1 s, 2 s, 4 s and 8 s; `PermissionDenied` and `StreamOpenTimedOut`
// fail the track at once. The entries live inside the recording state and
// are only touched under its lock; each decision that changes a track's
// state returns a `TrackStatusEvent`, which the recording state emits as
// "recording-track-status" after releasing the lock. Pure: the caller passes
// the monotonic time in.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::capture {

// A track's supervised state.
enum class TrackSupervisorStatus : std::uint32_t { Active = 0, Restarting = 1, Failed = 2 };

// The state an event reports. Serialised "restarting", "recovered", "failed".
enum class TrackRestartStatus : std::uint8_t { Restarting = 0, Recovered = 1, Failed = 2 };
std::string_view to_string(TrackRestartStatus s);

struct TrackStatusEvent {
  std::optional<std::uint64_t> gap_ms;  // the capture gap a recovery closed
  std::string reason;
  TrackKind track = TrackKind::Microphone;
  TrackRestartStatus state = TrackRestartStatus::Restarting;
  bool operator==(const TrackStatusEvent&) const = default;
};
// {"track": "mic"|"system", "state", "reason", "gap_ms": number|null}, in that order.
nlohmann::ordered_json to_json_value(const TrackStatusEvent& e);
void to_json(nlohmann::ordered_json& j, const TrackStatusEvent& e);

// The supervisor's status and latest restart number of a track, as the
// restart task reads them.
struct TrackCounters {
  TrackSupervisorStatus status = TrackSupervisorStatus::Active;
  std::uint32_t attempt = 0;
};

// Fatal kinds fail a track without a restart.
bool is_fatal(AudioError kind);

inline constexpr std::size_t kMaxRestarts = 5;
inline constexpr std::chrono::seconds kRestartWindow{600};

// The back-off before restart `attempt` (1-based): 500 ms x 2^(attempt-1), at most 8 s.
std::chrono::milliseconds restart_backoff(std::uint32_t attempt);

struct RestartGrant {
  std::uint32_t number = 0;  // 1 to 5
  std::chrono::milliseconds backoff{0};
};
// Forgets restarts 600 s old or older, then grants restart number n (the
// history's new length) unless 5 remain in the window.
std::optional<RestartGrant> restart_budget(std::deque<std::chrono::steady_clock::time_point>& history,
                                           std::chrono::steady_clock::time_point now);

class TrackSupervisor {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TrackSupervisor(TrackKind kind) : kind_(kind) {}

  // A failure of the track's stream: a restart within the budget, else (or
  // for a fatal kind) the track fails. Nothing for a failed track.
  std::optional<TrackStatusEvent> on_error(AudioError kind, Clock::time_point now);
  // A failed track delivers sound again.
  std::optional<TrackStatusEvent> on_resumed();
  // A restarting track delivered its first packet after a gap of `gap_ms`.
  std::optional<TrackStatusEvent> on_recovered(std::uint64_t gap_ms);
  // The track's stream did not open when the recording started.
  std::optional<TrackStatusEvent> on_open_failed();
  // Forgets the restarts granted so far (the wake after a sleep does this).
  void reset_budget() { history_.clear(); }
  // The reopen a restart asked for has been dealt with (errors are no longer absorbed).
  void clear_restart_pending() { restart_pending_ = false; }

  TrackKind kind() const { return kind_; }
  TrackSupervisorStatus status() const { return status_; }
  std::uint32_t attempt() const { return attempt_; }
  bool restart_pending() const { return restart_pending_; }
  TrackCounters counters() const { return {status_, attempt_}; }

 private:
  std::deque<Clock::time_point> history_;  // restarts granted, oldest first
  TrackSupervisorStatus status_ = TrackSupervisorStatus::Active;
  std::uint32_t attempt_ = 0;
  TrackKind kind_;
  bool restart_pending_ = false;
};

}  // namespace corvane::audio::capture
