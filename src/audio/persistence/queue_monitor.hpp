#pragma once
// Backlog gauges of the recording's audio queues and the monitor that reads
// them.
//
// Five unbounded queues carry a recording's audio: the pipeline's input
// ("pipe_in") and the inputs of the four savers ("sv_mixed", "sv_mic",
// "sv_sys", "sv_aec"). The consumer of each queue updates its `QueueGauge`
// (audio/capture/queue_gauge.hpp, lock-free) as it takes messages. The monitor
// reads the gauges every five seconds from the heartbeat (`sweep`): it warns
// about backlogs over 5 s and about a pipeline input that stopped moving,
// writes a level line about once a minute, and keeps the high-water marks
// that the save record reports at the stop.
//
// One monitor per process (`queue_monitor()`, over `queue_gauges()`); tests
// build their own over gauges of their own.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/persistence/metrics.hpp"
#include "audio/persistence/queue_gauge.hpp"

namespace corvane::audio::persistence {

// What the monitor reads of the recording: whether it records and is paused.
// The session owner's recording state implements it.
class RecordingActivity {
 public:
  virtual ~RecordingActivity() = default;
  virtual bool is_recording() const = 0;
  virtual bool is_paused() const = 0;
};

enum class Gauge : std::uint8_t { PipeIn = 0, SvMixed, SvMic, SvSys, SvAec };
inline constexpr std::size_t kGaugeCount = 5;
std::string_view gauge_name(Gauge g);  // "pipe_in", "sv_mixed", ...

QueueGauge& gauge_of(QueueGauges& g, Gauge which);
const QueueGauge& gauge_of(const QueueGauges& g, Gauge which);
inline double backlog_s(const QueueGauge& g) { return static_cast<double>(g.backlog_us()) / 1'000'000.0; }

// Peak backlogs (seconds) and when they happened (ms after the pipeline start).
struct QueueSnapshot {
  double pipe_in_s = 0, sv_mixed_s = 0, sv_mic_s = 0, sv_sys_s = 0, sv_aec_s = 0;
  std::uint64_t tx_q = 0;  // transcription chunks
  std::uint64_t pipe_in_at_ms = 0, sv_mixed_at_ms = 0, sv_mic_at_ms = 0, sv_sys_at_ms = 0, sv_aec_at_ms = 0;
};

// "[QUEUES] high_water ..." or, with `stop`, "[QUEUES] stop_high_water ...".
std::string format_queue_high_water(const QueueSnapshot& s, bool stop);

class QueueMonitor {
 public:
  static constexpr std::uint64_t kStaleMs = 5000;
  static constexpr std::uint64_t kLevelEveryMs = 57'499;  // "more than" this: about once a minute
  static constexpr double kBacklogWarnS = 5.0;
  static constexpr std::uint64_t kLimiterMs = 30'000;

  explicit QueueMonitor(QueueGauges& gauges);

  QueueGauge& gauge(Gauge g) { return gauge_of(gauges_, g); }
  const QueueGauge& gauge(Gauge g) const { return gauge_of(gauges_, g); }

  // Pipeline start: zeroes the gauges and the marks, remembers the recording.
  void reset(std::weak_ptr<const RecordingActivity> recording, std::uint64_t now_ms);
  // Stop start: freezes the recording's high-water marks once (tx_q the
  // larger of the mark and `tx_backlog`); later peaks belong to the stop.
  void freeze_high_water(std::uint64_t tx_backlog);
  // The five-second check; the lines are logged here and returned.
  LogLines sweep(std::uint64_t now_ms, std::uint64_t tx_q);
  // (recording high-water, stop-phase peaks) when frozen, else (current, none).
  // `tx_backlog` is the current transcription backlog, when one is published.
  std::pair<QueueSnapshot, std::optional<QueueSnapshot>> high_water(std::optional<std::uint64_t> tx_backlog) const;
  // Largest saver backlog (s), for the watchdog's stall line.
  double max_saver_backlog_s() const;

 private:
  QueueSnapshot current(std::uint64_t tx_q) const;

  QueueGauges& gauges_;
  std::mutex rec_mu_;
  std::weak_ptr<const RecordingActivity> recording_;  // guarded by rec_mu_
  std::array<LogLimiter, kGaugeCount> gauge_limiters_;
  LogLimiter stale_limiter_{kLimiterMs};
  std::atomic<std::uint64_t> last_periodic_ms_{0};
  std::atomic<std::uint64_t> tx_q_high_{0};
  std::atomic<std::uint64_t> pipeline_started_ms_{0};
  mutable std::mutex frozen_mu_;
  std::optional<QueueSnapshot> frozen_;  // guarded by frozen_mu_
  std::atomic<bool> frozen_taken_{false};
};

QueueMonitor& queue_monitor();

}  // namespace corvane::audio::persistence
