/*
 * Reads the lock-free counters of the five audio queues and turns them into log lines and
 * snapshots. A reset at pipeline start sets the time base for peak times, sweeps then raise the
 * transcription mark and write warnings, and a freeze at the stop copies the peaks aside before
 * zeroing them, so that the two phases can be reported apart. The two mutexes guard only the
 * recording pointer and the frozen snapshot; the marks are separate atomics, so a snapshot may
 * combine values of slightly different moments.
 */
#include "audio/persistence/queue_monitor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::audio::persistence {

// The enumerator's value is the index, so kNames must keep the order of Gauge: SvMic is 2 and
// gives "sv_mic".
std::string_view gauge_name(Gauge g) {
  static constexpr std::string_view kNames[] = {"pipe_in", "sv_mixed", "sv_mic", "sv_sys", "sv_aec"};
  return kNames[static_cast<std::size_t>(g)];
}

// No default label, so a compiler that checks switches can point out a new enumerator left out
// here.
QueueGauge& gauge_of(QueueGauges& g, Gauge which) {
  switch (which) {
    case Gauge::PipeIn: return g.pipe_in;
    case Gauge::SvMixed: return g.sv_mixed;
    case Gauge::SvMic: return g.sv_mic;
    case Gauge::SvSys: return g.sv_sys;
    case Gauge::SvAec: return g.sv_aec;
  }
  return g.pipe_in;
}

// The cast lets both overloads share one switch; the result goes out as const again, so nothing is
// written through it.
const QueueGauge& gauge_of(const QueueGauges& g, Gauge which) {
  return gauge_of(const_cast<QueueGauges&>(g), which);
}

std::string format_queue_high_water(const QueueSnapshot& s, bool stop) {
  std::string savers;
  // The name appears twice in each piece, and each piece begins with its own space: "sv_mic" at
  // 1.5 s and 2000 ms gives " sv_mic_s=1.50 sv_mic_at_ms=2000". That is why the final format has
  // no space before the savers.
  auto piece = [&](std::string_view name, double v, std::uint64_t at) {
    savers += fmt::format(" {0}_s={1:.2f} {0}_at_ms={2}", name, v, at);
  };
  piece("sv_mixed", s.sv_mixed_s, s.sv_mixed_at_ms);
  piece("sv_mic", s.sv_mic_s, s.sv_mic_at_ms);
  piece("sv_sys", s.sv_sys_s, s.sv_sys_at_ms);
  piece("sv_aec", s.sv_aec_s, s.sv_aec_at_ms);
  return fmt::format("[QUEUES] {} pipe_in_s={:.2f} pipe_in_at_ms={}{} tx_q={}", stop ? "stop_high_water" : "high_water",
                     s.pipe_in_s, s.pipe_in_at_ms, savers, s.tx_q);
}

QueueMonitor::QueueMonitor(QueueGauges& gauges)
    : gauges_(gauges),
      gauge_limiters_{LogLimiter(kLimiterMs), LogLimiter(kLimiterMs), LogLimiter(kLimiterMs), LogLimiter(kLimiterMs),
                      LogLimiter(kLimiterMs)} {}

void QueueMonitor::reset(std::weak_ptr<const RecordingActivity> recording, std::uint64_t now_ms) {
  for (std::size_t i = 0; i < kGaugeCount; ++i) gauge(static_cast<Gauge>(i)).reset(now_ms);
  tx_q_high_.store(0);
  pipeline_started_ms_.store(now_ms);
  // Counting from now delays the first level line by a full interval after the start.
  last_periodic_ms_.store(now_ms);
  frozen_taken_.store(false);
  {
    std::lock_guard lk(frozen_mu_);
    frozen_.reset();
  }
  std::lock_guard lk(rec_mu_);
  recording_ = std::move(recording);
}

QueueSnapshot QueueMonitor::current(std::uint64_t tx_q) const {
  QueueSnapshot s;
  const std::uint64_t base = pipeline_started_ms_.load();
  auto peak = [&](Gauge g, double& secs, std::uint64_t& at) {
    const auto& q = gauge(g);
    std::uint64_t p = q.peak_backlog_us.load();
    secs = static_cast<double>(p) / 1'000'000.0;
    // A gauge with no peak reports time 0. Otherwise a peak at clock 12,000 with a base of 10,000
    // is reported as 2,000.
    at = p == 0 ? 0 : sat_sub(q.peak_at_ms.load(), base);
  };
  peak(Gauge::PipeIn, s.pipe_in_s, s.pipe_in_at_ms);
  peak(Gauge::SvMixed, s.sv_mixed_s, s.sv_mixed_at_ms);
  peak(Gauge::SvMic, s.sv_mic_s, s.sv_mic_at_ms);
  peak(Gauge::SvSys, s.sv_sys_s, s.sv_sys_at_ms);
  peak(Gauge::SvAec, s.sv_aec_s, s.sv_aec_at_ms);
  s.tx_q = tx_q;
  return s;
}

void QueueMonitor::freeze_high_water(std::uint64_t tx_backlog) {
  // The exchange lets only the first call through until the next reset, so a repeated stop cannot
  // overwrite the recording's marks with those of the stop phase.
  if (frozen_taken_.exchange(true)) return;
  QueueSnapshot s = current(std::max(tx_q_high_.load(), tx_backlog));
  {
    std::lock_guard lk(frozen_mu_);
    frozen_ = s;
  }
  for (std::size_t i = 0; i < kGaugeCount; ++i) {
    auto& g = gauge(static_cast<Gauge>(i));
    g.peak_backlog_us.store(0);
    g.peak_at_ms.store(0);
  }
  // The stop's own peaks start from nothing, the transcription backlog's too.
  tx_q_high_.store(0);
}

LogLines QueueMonitor::sweep(std::uint64_t now_ms, std::uint64_t tx_q) {
  raise_to(tx_q_high_, tx_q);
  // Three lists, because the checks run in another order than the lines are returned: backlogs
  // first, then the stale input, then the levels.
  LogLines backlog_lines, stale_lines, level_lines;

  const std::uint64_t stale_ms = sat_sub(now_ms, gauge(Gauge::PipeIn).last_chunk_ms.load());
  if (stale_ms > kStaleMs) {
    std::shared_ptr<const RecordingActivity> rec;
    {
      std::lock_guard lk(rec_mu_);
      // Only the pointer is taken under the lock; the recording's own methods are called after it
      // is released.
      rec = recording_.lock();
    }
    if (rec && rec->is_recording() && !rec->is_paused()) {
      if (auto suffix = stale_limiter_.admit(now_ms))
        stale_lines.push_back({log::Level::Warn, fmt::format("[QUEUES] pipe_in_stale_ms={}{}", stale_ms, *suffix)});
    }
  }

  auto last = last_periodic_ms_.load();
  // Sweeps five seconds apart pass this at 60,000 ms, not at 55,000. If two sweeps overlap, the
  // exchange succeeds for one of them only, and that one writes the line.
  if (sat_sub(now_ms, last) > kLevelEveryMs && last_periodic_ms_.compare_exchange_strong(last, now_ms)) {
    level_lines.push_back(
        {log::Level::Info,
         fmt::format("[QUEUES] pipe_in_s={:.2f} sv_mixed_s={:.2f} sv_mic_s={:.2f} sv_sys_s={:.2f} sv_aec_s={:.2f} tx_q={}",
                     backlog_s(gauge(Gauge::PipeIn)), backlog_s(gauge(Gauge::SvMixed)),
                     backlog_s(gauge(Gauge::SvMic)), backlog_s(gauge(Gauge::SvSys)),
                     backlog_s(gauge(Gauge::SvAec)), tx_q)});
  }

  for (std::size_t i = 0; i < kGaugeCount; ++i) {
    double b = backlog_s(gauge(static_cast<Gauge>(i)));
    if (b > kBacklogWarnS) {
      if (auto suffix = gauge_limiters_[i].admit(now_ms))
        backlog_lines.push_back({log::Level::Warn, fmt::format("[QUEUES] backlog gauge={} backlog_s={:.2f}{}",
                                                               gauge_name(static_cast<Gauge>(i)), b, *suffix)});
    }
  }

  LogLines lines = std::move(backlog_lines);
  lines.insert(lines.end(), stale_lines.begin(), stale_lines.end());
  lines.insert(lines.end(), level_lines.begin(), level_lines.end());
  release_lines(kReliabilityTarget, lines);
  return lines;
}

std::pair<QueueSnapshot, std::optional<QueueSnapshot>> QueueMonitor::high_water(
    std::optional<std::uint64_t> tx_backlog) const {
  std::optional<QueueSnapshot> frozen;
  {
    std::lock_guard lk(frozen_mu_);
    frozen = frozen_;
  }
  std::uint64_t tx = tx_q_high_.load();
  if (tx_backlog) tx = std::max(tx, *tx_backlog);
  // After a freeze the gauges were zeroed, so this live snapshot holds the stop's peaks alone.
  QueueSnapshot now = current(tx);
  if (frozen) return {*frozen, now};
  return {now, std::nullopt};
}

double QueueMonitor::max_saver_backlog_s() const {
  // Present backlogs, not peaks, and without the pipeline's input.
  double m = 0.0;
  for (Gauge g : {Gauge::SvMixed, Gauge::SvMic, Gauge::SvSys, Gauge::SvAec}) m = std::max(m, backlog_s(gauge(g)));
  return m;
}

QueueMonitor& queue_monitor() {
  static QueueMonitor* m = new QueueMonitor(queue_gauges());  // never freed: threads may read it until exit
  return *m;
}

}  // namespace corvane::audio::persistence
