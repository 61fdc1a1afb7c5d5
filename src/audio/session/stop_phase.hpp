#pragma once
// Stop phases and stop timing. The stop runs across several tasks and can
// hang in any of them, so it announces each step it reaches as a stop
// phase: this table keeps when each phase of the current stop was reached
// (milliseconds since `GuardAcquired`, -1 = not reached), logs every phase
// ("[STOP_PHASE] name={} t_ms={}", at Warn with " limit_ms={}" when a
// critical step took too long), publishes the current phase to the run-time
// heartbeat (which reports a phase stuck for 30 s) and prints one summary
// line at the end ("[STOP_TIMING] ...").
//
// One table per process (`stop_phase_table()`, on the process clock); tests
// build their own. One stop runs at a time (the owner serialises them);
// slots and the current phase are atomics, so the heartbeat reads them
// without a lock. Log target "app_lib::audio::stop_phase".
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"

namespace corvane::audio::persistence {
struct StopPhaseMark;
}

namespace corvane::audio::session {

// The phases, in order (core/texts.hpp); logs print `debug_text`.
using corvane::StopPhase;
inline constexpr std::size_t kStopPhaseCount = 22;
inline constexpr std::uint8_t kNoStopPhase = 255;

inline constexpr std::int64_t kStreamsStoppedLimitMs = 2000;   // from IsRecordingFalse
inline constexpr std::int64_t kAudioFinalizedLimitMs = 30000;  // from GuardAcquired

class StopPhaseTable {
 public:
  // `now_ms`: the monotonic milliseconds; `mark`: where the heartbeat reads
  // the current phase (optional).
  StopPhaseTable(std::function<std::uint64_t()> now_ms, persistence::StopPhaseMark* mark);

  // Records and logs the phase (GuardAcquired clears the slots first).
  void enter(StopPhase phase);
  // "[STOP_TIMING] total_ms=.. overlay_ms=.. ..." at Info; the line, or empty when Info is off.
  std::string log_timing() const;
  // No stop in progress (the owner's ClearStopPhase).
  void clear_current();

  std::int64_t slot(StopPhase phase) const { return slots_[static_cast<std::size_t>(phase)].load(); }
  std::uint8_t current() const { return current_.load(); }
  std::int64_t current_entered_ms() const { return current_entered_ms_.load(); }

 private:
  std::int64_t span(StopPhase a, StopPhase b) const;
  std::function<std::uint64_t()> now_ms_;
  persistence::StopPhaseMark* mark_;
  std::array<std::atomic<std::int64_t>, kStopPhaseCount> slots_;
  std::atomic<std::uint64_t> base_ms_{0};
  std::atomic<std::uint8_t> current_{kNoStopPhase};
  std::atomic<std::int64_t> current_entered_ms_{-1};
};

// The program's table (process clock, the heartbeat's stop-phase mark).
StopPhaseTable& stop_phase_table();
inline void enter_stop_phase(StopPhase phase) { stop_phase_table().enter(phase); }
inline void log_stop_timing() { stop_phase_table().log_timing(); }

}  // namespace corvane::audio::session
