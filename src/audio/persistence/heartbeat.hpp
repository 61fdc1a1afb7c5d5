#pragma once
// The run-time heartbeat of a recording: is the shared async runtime healthy
// while the recording runs?
//
// While armed, a heartbeat task on the runtime ticks every 250 ms and counts
// how late each tick comes (histograms, late counters, a window line every
// 240 ticks); every 20 ticks it runs the five-second reliability sweep
// (capture gaps, queues). A watchdog thread "corvane-rt-watchdog" outside the
// runtime looks once a second at the last beat: more than 2 s without one is
// a stall, logged with the runtime's figures (workers, alive tasks, queued
// tasks). It also reports a runtime worker that has been inside one task for
// more than 2 s while beats still arrive (a blocked worker), and a stop phase
// that does not advance for 30 s.
//
// The session owner arms the heartbeat when a recording goes live (from a
// runtime thread) and requests a disarm with a 10 s grace at the end of the
// stop; the summary line is written when the grace has passed, at the next
// arm, or at exit (`flush_summary` with the largest time).
//
// One state per process (`heartbeat()`), never freed; tests build their own.
// Counters are atomics; the control mutex guards the runtime handle, the
// probes and the armed flag's writes, and is never held while logging.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/persistence/metrics.hpp"

namespace corvane {
class Runtime;
class RuntimeMonitor;
}  // namespace corvane

namespace corvane::audio::persistence {

class QueueMonitor;
class CaptureGapRegistry;

inline constexpr std::size_t kLagBuckets = 64;
std::size_t lag_bucket(std::uint64_t lag_ms);
// The largest lag of the bucket holding the q-quantile; 0 for an empty histogram.
std::uint64_t lag_percentile(const std::array<std::atomic<std::uint32_t>, kLagBuckets>& histogram, double q);

// The stop phase the session owner is in, with the metrics-clock time it was
// entered; 255 means none. The session owner writes it, the watchdog reads it.
struct StopPhaseMark {
  static constexpr std::uint8_t kNone = 255;
  std::atomic<std::uint8_t> phase{kNone};
  std::atomic<std::uint64_t> entered_ms{0};
  void enter(std::uint8_t p, std::uint64_t now_ms) {
    entered_ms.store(now_ms);
    phase.store(p);
  }
  void clear() { phase.store(kNone); }
};
StopPhaseMark& stop_phase_mark();
// "GuardAcquired" … "StopComplete" for 0 … 21; empty for any other index.
std::string_view stop_phase_name(std::uint8_t phase);

struct TickRecord {
  std::uint64_t ticks = 0, late500 = 0, late250 = 0, p50_ms = 0, p99_ms = 0, max_ms = 0, stalls = 0,
                max_stall_ms = 0;
};

class HeartbeatState : public std::enable_shared_from_this<HeartbeatState> {
 public:
  static constexpr std::uint64_t kTickMs = 250;
  static constexpr std::uint64_t kSweepEveryTicks = 20;
  static constexpr std::uint64_t kWindowTicks = 240;
  static constexpr std::uint64_t kStallMs = 2000;
  static constexpr std::uint64_t kBlockedWorkerMs = 2000;
  static constexpr std::uint64_t kStuckPhaseMs = 30'000;

  // What the heartbeat reads of the rest of the program. Unset members are
  // skipped; the process-wide state uses the process-wide registry and monitor.
  struct Collaborators {
    CaptureGapRegistry* capture_gaps = nullptr;
    QueueMonitor* queues = nullptr;
    StopPhaseMark* stop_phase = nullptr;
  };
  // Given at each arm by the session owner.
  struct Probes {
    // The transcription backlog in chunks, none when no task published its count.
    std::function<std::optional<std::uint64_t>()> transcription_backlog;
  };

  static std::shared_ptr<HeartbeatState> create(Collaborators c);
  ~HeartbeatState();
  HeartbeatState(const HeartbeatState&) = delete;
  HeartbeatState& operator=(const HeartbeatState&) = delete;

  // Starts an armed period on the runtime of the calling thread (none: a
  // debug line and nothing else). A summary still due is written first.
  void arm(Probes probes = {});
  // The same with an explicit runtime (tests, callers off the runtime).
  void arm_on(Runtime* runtime, Probes probes = {});
  // When armed: the summary is due `grace_ms` from now.
  void request_disarm(std::uint64_t grace_ms);
  // Ends a disarmed period whose summary is due at `tick_now_ms` and logs it;
  // true when it did (the heartbeat task then ends).
  bool flush_summary(std::uint64_t tick_now_ms);
  // Counts one tick (lag against previous + 250 ms); may log a late_tick line.
  void record_tick(std::uint64_t previous_ms, std::uint64_t now_ms);
  // The window's record once 240 ticks were counted (window counters reset).
  std::optional<TickRecord> take_window();
  // The 5-second sampling step: capture-gap sweep and queue sweep.
  void sample(std::uint64_t metrics_now_ms);
  // One check of the watchdog (normally once a second on its thread).
  void watchdog_check(std::uint64_t metrics_now_ms);

  std::uint64_t tick_now_ms() const;
  bool armed() const { return armed_.load(); }
  bool task_running() const { return task_running_.load(); }
  TickRecord recording_record() const;
  std::uint64_t arm_count() const { return arm_count_.load(); }

 private:
  explicit HeartbeatState(Collaborators c);
  struct Watchdog;
  void log_summary(const TickRecord& r, std::uint64_t disarmed_at);
  void spawn_task(Runtime& runtime);
  void reset_counters_locked();

  Collaborators collab_;
  const std::uint64_t created_steady_ms_;
  std::atomic<std::uint64_t> arm_count_{0};
  std::atomic<std::uint64_t> summary_due_{kNoTime};
  std::atomic<std::uint64_t> disarmed_at_{0};
  std::atomic<std::uint64_t> last_beat_{0};
  std::atomic<std::uint64_t> ticks_{0}, late500_{0}, late250_{0}, max_lag_{0}, stalls_{0}, max_stall_{0};
  std::array<std::atomic<std::uint32_t>, kLagBuckets> hist_{};
  std::atomic<std::uint64_t> w_ticks_{0}, w_late500_{0}, w_late250_{0}, w_max_lag_{0};
  std::array<std::atomic<std::uint32_t>, kLagBuckets> w_hist_{};
  LogLimiter late_tick_limiter_{10'000};
  LogLimiter stall_limiter_{10'000};
  LogLimiter blocked_limiter_{10'000};
  LogLimiter stuck_phase_limiter_{60'000};
  std::atomic<bool> armed_{false};
  std::atomic<bool> task_running_{false};
  // Watchdog-thread state (only its thread touches these, or tests).
  bool stall_in_progress_ = false;
  std::uint64_t stall_start_beat_ = 0;

  mutable std::mutex mu_;
  std::shared_ptr<const RuntimeMonitor> runtime_;  // guarded by mu_
  Probes probes_;                                  // guarded by mu_
  std::shared_ptr<Watchdog> watchdog_;             // guarded by mu_
};

// The process-wide state (capture gaps, queue monitor, stop-phase mark).
std::shared_ptr<HeartbeatState> heartbeat();

inline constexpr std::string_view kHeartbeatTarget = "app_lib::audio::reliability_metrics::heartbeat";

}  // namespace corvane::audio::persistence
