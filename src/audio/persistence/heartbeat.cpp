/*
 * Detects trouble in the async runtime during a recording from two sides. A self-rescheduling
 * timer on the runtime measures how late it fires and stamps a beat, while a plain thread outside
 * the runtime reads that beat, so it can still report when the runtime itself is stuck. Arming
 * resets the counters and starts whichever of the two is not running; a requested disarm only sets
 * a due time, and the timer's own tick later closes the period and ends the timer. The thread
 * outlives each period and parks between them. Ticks and due times use a clock that starts with
 * the state, beats and log times the metrics clock, and the two must not be mixed.
 */
#include "audio/persistence/heartbeat.hpp"

#include <fmt/format.h>

#include <bit>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "audio/persistence/capture_gaps.hpp"
#include "audio/persistence/queue_monitor.hpp"
#include "core/runtime.hpp"

namespace corvane::audio::persistence {

namespace {

std::uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Inverse of lag_bucket: the largest lag that lands in bucket i. For i = 27 it gives (3 + 5) << 5,
// less 1, so 255; that bucket holds lags 224 to 255. Both functions must change together, or the
// percentiles become wrong.
std::uint64_t bucket_upper(std::size_t i) {
  if (i <= 3) return i;
  return ((static_cast<std::uint64_t>(i & 3) + 5) << ((i >> 2) - 1)) - 1;
}

std::string_view error_kind_name(const std::error_code& ec) {
  switch (ec.value()) {
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EPERM: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

}  // namespace

// Lags 0 to 3 have a bucket each; above that, each power of two is split into four by the two bits
// below the highest one. A lag of 250 has p = 7 and s = 3, hence bucket 4 * 6 + 3 = 27. Bucket 63
// starts at 114688 and also takes everything larger.
std::size_t lag_bucket(std::uint64_t lag) {
  if (lag <= 3) return static_cast<std::size_t>(lag);
  const unsigned p = static_cast<unsigned>(std::bit_width(lag)) - 1;  // position of the highest set bit
  const std::uint64_t s = (lag >> (p - 2)) & 3;
  return std::min<std::size_t>(4 * (p - 1) + s, kLagBuckets - 1);
}

// Walks the buckets until the running count reaches the rank. With 240 ticks and q = 0.99 the rank
// is ceil(237.6) = 238, and the result is the upper bound of the bucket holding the 238th smallest
// lag, not the lag itself.
std::uint64_t lag_percentile(const std::array<std::atomic<std::uint32_t>, kLagBuckets>& histogram, double q) {
  std::uint64_t total = 0;
  for (const auto& b : histogram) total += b.load();
  if (total == 0) return 0;
  double r = std::ceil(q * static_cast<double>(total));
  // The negated test also catches NaN, and the upper test avoids converting a double that does not
  // fit in 64 bits, which is undefined behaviour.
  std::uint64_t rank = !(r > 0) ? 0 : r >= 18446744073709551615.0 ? kNoTime : static_cast<std::uint64_t>(r);
  rank = std::max<std::uint64_t>(std::min(rank, total), 1);
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < kLagBuckets; ++i) {
    run += histogram[i].load();
    if (run >= rank) return bucket_upper(i);
  }
  // Reached when the counts shrink between the two passes, since a reset may run at the same time.
  return bucket_upper(kLagBuckets - 1);
}

// Allocated once and never destroyed, so the reference stays valid even during static destruction.
StopPhaseMark& stop_phase_mark() {
  static StopPhaseMark* m = new StopPhaseMark();
  return *m;
}

std::string_view stop_phase_name(std::uint8_t phase) {
  static constexpr std::string_view kNames[] = {
      "GuardAcquired",  "OverlayHide",   "StoppingStarted", "ManagerTaken",  "IsRecordingFalse", "MonitorStop",
      "StreamsStopped", "FlushAcked",    "PipelineExited",  "DiarizationSealed", "DrainStarted", "DrainDone",
      "ModelUnloaded",  "MetricsDone",   "SaveStarted",     "AudioFinalized", "SaveDone",        "StoppedEmitted",
      "DbSeeded",       "GuardDropped",  "StoppingFinished", "StopComplete"};
  return phase < std::size(kNames) ? kNames[phase] : std::string_view();
}

// ---- the watchdog thread ----

struct HeartbeatState::Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  bool wake = false;  // guarded by mu
  std::thread thread;
};

namespace {

// Holds only a weak reference while waiting, so the thread does not keep the state alive. The
// keepalive owns the mutex, condition variable and flags behind the references, which must outlast
// the state when its destructor detaches this thread.
void watchdog_main(std::weak_ptr<HeartbeatState> weak, std::shared_ptr<void> control_keepalive,
                   std::mutex& mu, std::condition_variable& cv, bool& stop, bool& wake,
                   const std::function<void(HeartbeatState&)>& forget_stall) {
  (void)control_keepalive;
  name_this_thread("corvane-rt-watchdog");
  for (;;) {
    bool armed;
    {
      auto s = weak.lock();
      if (!s) return;
      armed = s->armed();
    }
    bool parked = false;
    {
      std::unique_lock lk(mu);
      if (armed) {
        // Only a stop ends this wait early; another arm while armed does not shorten the interval
        // between checks.
        cv.wait_for(lk, std::chrono::seconds(1), [&] { return stop; });
      } else {
        // Parked until the next arm wakes it; the timeout only lets it notice
        // that the state is gone.
        cv.wait_for(lk, std::chrono::seconds(1), [&] { return stop || wake; });
        wake = false;
        parked = true;
      }
      if (stop) return;
    }
    auto s = weak.lock();
    if (!s) return;
    // A stall left open by an earlier period is forgotten here, on the thread that owns that flag,
    // so it is not reported as recovered in the next period.
    if (parked) forget_stall(*s);
    if (!s->armed()) continue;
    s->watchdog_check(metrics_clock_ms());
  }
}

}  // namespace

// ---- the heartbeat task ----

namespace {

// Keeps itself alive through the pending timer handler and keeps the state alive through its
// pointer. When a tick returns without waiting again, both references go and the task is over.
struct Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(std::shared_ptr<HeartbeatState> s, Runtime& rt) : state(std::move(s)), timer(rt.io()) {}
  std::shared_ptr<HeartbeatState> state;
  boost::asio::steady_timer timer;
  std::uint64_t previous = 0;
  std::uint64_t count = 0;

  void start() {
    previous = state->tick_now_ms();
    timer.expires_after(std::chrono::milliseconds(0));  // the first tick completes at once
    wait();
  }
  void wait() {
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->tick();
    });
  }
  void tick() {
    const std::uint64_t now = state->tick_now_ms();
    // Comes first, so the tick that closes the period is not counted in it.
    if (state->flush_summary(now)) return;
    state->record_tick(previous, now);
    // Lag is measured from the actual previous tick, not from a fixed grid, so one long delay
    // makes one late tick and not a row of them.
    previous = now;
    if (++count % HeartbeatState::kSweepEveryTicks == 0) state->sample(metrics_clock_ms());
    if (auto w = state->take_window())
      CV_INFO(kHeartbeatTarget, "[RT_HEARTBEAT] window ticks={} p50_ms={} p99_ms={} max_ms={} late500={} late250={}",
              w->ticks, w->p50_ms, w->p99_ms, w->max_ms, w->late500, w->late250);
    // Missed ticks are delayed, never caught up in a burst.
    timer.expires_after(std::chrono::milliseconds(HeartbeatState::kTickMs));
    wait();
  }
};

}  // namespace

// ---- the state ----

HeartbeatState::HeartbeatState(Collaborators c) : collab_(c), created_steady_ms_(steady_ms()) {}

// The state must be owned by a shared_ptr, because arming takes shared and weak references to it.
std::shared_ptr<HeartbeatState> HeartbeatState::create(Collaborators c) {
  return std::shared_ptr<HeartbeatState>(new HeartbeatState(c));
}

HeartbeatState::~HeartbeatState() {
  auto wd = std::move(watchdog_);
  if (!wd) return;
  {
    // The flag changes under the mutex, so the watchdog cannot miss the notification between
    // testing its predicate and going to sleep.
    std::lock_guard lk(wd->mu);
    wd->stop = true;
  }
  wd->cv.notify_all();
  if (!wd->thread.joinable()) return;
  // The last reference may be the watchdog's own; it cannot join itself.
  if (wd->thread.get_id() == std::this_thread::get_id())
    wd->thread.detach();
  else
    wd->thread.join();
}

std::uint64_t HeartbeatState::tick_now_ms() const { return sat_sub(steady_ms(), created_steady_ms_); }

// The counters are loaded one by one, so a record taken while ticks arrive may mix values from
// before and after a tick.
TickRecord HeartbeatState::recording_record() const {
  TickRecord r;
  r.ticks = ticks_.load();
  r.late500 = late500_.load();
  r.late250 = late250_.load();
  r.p50_ms = lag_percentile(hist_, 0.5);
  r.p99_ms = lag_percentile(hist_, 0.99);
  r.max_ms = max_lag_.load();
  r.stalls = stalls_.load();
  r.max_stall_ms = max_stall_.load();
  return r;
}

// The caller holds mu_, but a timer kept from the previous period may count a tick meanwhile. The
// watchdog's stall flag is left out because it is not atomic and belongs to that thread.
void HeartbeatState::reset_counters_locked() {
  for (auto* a : {&ticks_, &late500_, &late250_, &max_lag_, &stalls_, &max_stall_, &w_ticks_, &w_late500_,
                  &w_late250_, &w_max_lag_})
    a->store(0);
  for (auto& b : hist_) b.store(0);
  for (auto& b : w_hist_) b.store(0);
}

void HeartbeatState::arm(Probes probes) {
  Runtime* rt = Runtime::current();
  if (!rt) {
    CV_DEBUG(kHeartbeatTarget, "[RT_HEARTBEAT] arm_skipped reason=no_runtime");
    return;
  }
  arm_on(rt, std::move(probes));
}

void HeartbeatState::arm_on(Runtime* rt, Probes probes) {
  if (!rt) {
    CV_DEBUG(kHeartbeatTarget, "[RT_HEARTBEAT] arm_skipped reason=no_runtime");
    return;
  }
  std::optional<TickRecord> previous;
  std::optional<std::uint64_t> previous_disarmed_at;
  {
    std::lock_guard lk(mu_);
    // Covers an arm within the grace time as well: the old figures must be copied before the reset
    // below wipes them.
    if (armed_.load()) {
      // The previous armed period's figures are written, not dropped, even
      // when it was never disarmed (its stop did not complete).
      previous = recording_record();
      if (summary_due_.load() != kNoTime) previous_disarmed_at = disarmed_at_.load();
    }
    arm_count_.fetch_add(1);
    summary_due_.store(kNoTime);
    reset_counters_locked();
    // Set before the armed flag, or the watchdog could compare now with a beat from long ago and
    // count a false stall.
    last_beat_.store(metrics_clock_ms());
    armed_.store(true);
    runtime_ = rt->monitor();
    probes_ = std::move(probes);
    // A timer still running from the previous period is reused; the exchange keeps a second one
    // from being started. Starting it under mu_ is possible because async_wait does not run its
    // handler inline.
    if (!task_running_.exchange(true)) spawn_task(*rt);
    if (watchdog_) {
      {
        std::lock_guard wl(watchdog_->mu);
        watchdog_->wake = true;
      }
      watchdog_->cv.notify_all();
    } else {
      // Kept in the member only once the thread has started. If that fails, the period runs
      // without a watchdog and the next arm tries again.
      auto wd = std::make_shared<Watchdog>();
      try {
        auto* w = wd.get();
        wd->thread = std::thread(watchdog_main, weak_from_this(), std::shared_ptr<void>(wd), std::ref(w->mu),
                                 std::ref(w->cv), std::ref(w->stop), std::ref(w->wake), [](HeartbeatState& s) {
                                   s.stall_in_progress_ = false;
                                 });
        watchdog_ = std::move(wd);
      } catch (const std::system_error& e) {
        CV_WARN(kHeartbeatTarget, "[RT_HEARTBEAT] watchdog_spawn_failed error_kind={}", error_kind_name(e.code()));
      }
    }
  }
  if (previous && previous_disarmed_at) {
    log_summary(*previous, *previous_disarmed_at);
  } else if (previous) {
    // No disarm: its capture trackers stay until the new recording's streams retire them.
    CV_INFO(kHeartbeatTarget,
            "[RT_HEARTBEAT] summary ticks={} late500={} late250={} p99_ms={} max_ms={} stalls={} max_stall_ms={} "
            "disarmed=0",
            previous->ticks, previous->late500, previous->late250, previous->p99_ms, previous->max_ms,
            previous->stalls, previous->max_stall_ms);
  }
}

void HeartbeatState::spawn_task(Runtime& runtime) {
  auto ticker = std::make_shared<Ticker>(shared_from_this(), runtime);
  ticker->start();
}

void HeartbeatState::request_disarm(std::uint64_t grace_ms) {
  if (!armed_.load()) return;
  // Stored before the due time, so whoever sees the due time also sees the matching disarm time.
  disarmed_at_.store(metrics_clock_ms());
  summary_due_.store(sat_add(tick_now_ms(), grace_ms));
}

// With a disarm at tick time 60000 and a grace of 10000, the first call at 70000 or later closes
// the period. The no-time value is tested separately, so even a call with the largest time leaves
// a period without a disarm request running.
bool HeartbeatState::flush_summary(std::uint64_t now) {
  const std::uint64_t arms = arm_count_.load();
  const std::uint64_t due = summary_due_.load();
  if (due == kNoTime || now < due) return false;
  TickRecord r;
  std::uint64_t disarmed;
  {
    std::lock_guard lk(mu_);
    // An arm may have slipped in since the unlocked reads; its count differs, and the new period
    // must not be closed with the old due time.
    if (arm_count_.load() != arms || summary_due_.load() != due || !armed_.load()) return false;
    r = recording_record();
    disarmed = disarmed_at_.load();
    armed_.store(false);
    task_running_.store(false);
  }
  log_summary(r, disarmed);
  return true;
}

void HeartbeatState::log_summary(const TickRecord& r, std::uint64_t disarmed_at) {
  CV_INFO(kHeartbeatTarget,
          "[RT_HEARTBEAT] summary ticks={} late500={} late250={} p99_ms={} max_ms={} stalls={} max_stall_ms={}",
          r.ticks, r.late500, r.late250, r.p99_ms, r.max_ms, r.stalls, r.max_stall_ms);
  if (collab_.capture_gaps) collab_.capture_gaps->flush(metrics_clock_ms(), disarmed_at);
}

void HeartbeatState::record_tick(std::uint64_t previous_ms, std::uint64_t now_ms) {
  last_beat_.store(metrics_clock_ms());
  ticks_.fetch_add(1);
  w_ticks_.fetch_add(1);
  // Saturates, so an early tick, such as the immediate first one, has lag 0. From 1000 to 1300 the
  // lag is 50.
  const std::uint64_t lag = sat_sub(now_ms, sat_add(previous_ms, kTickMs));
  const std::size_t b = lag_bucket(lag);
  hist_[b].fetch_add(1);
  w_hist_[b].fetch_add(1);
  raise_to(max_lag_, lag);
  raise_to(w_max_lag_, lag);
  // Both limits are exclusive and nested: 250 is not late, and 600 counts in both counters.
  if (lag > 250) {
    late250_.fetch_add(1);
    w_late250_.fetch_add(1);
  }
  if (lag > 500) {
    late500_.fetch_add(1);
    w_late500_.fetch_add(1);
    if (auto suffix = late_tick_limiter_.admit(metrics_clock_ms()))
      CV_WARN(kHeartbeatTarget, "[RT_HEARTBEAT] late_tick lag_ms={}{}", lag, *suffix);
  }
}

std::optional<TickRecord> HeartbeatState::take_window() {
  if (w_ticks_.load() < kWindowTicks) return std::nullopt;
  TickRecord r;
  r.ticks = w_ticks_.exchange(0);
  r.late500 = w_late500_.exchange(0);
  r.late250 = w_late250_.exchange(0);
  r.p50_ms = lag_percentile(w_hist_, 0.5);
  r.p99_ms = lag_percentile(w_hist_, 0.99);
  r.max_ms = w_max_lag_.exchange(0);
  for (auto& b : w_hist_) b.store(0);
  // Stalls have no window counters; these two figures run from the last arm.
  r.stalls = stalls_.load();
  r.max_stall_ms = max_stall_.load();
  return r;
}

void HeartbeatState::sample(std::uint64_t now_ms) {
  if (collab_.capture_gaps) collab_.capture_gaps->sweep(now_ms);
  if (collab_.queues) {
    std::function<std::optional<std::uint64_t>()> backlog;
    {
      std::lock_guard lk(mu_);
      // Copied so that the probe runs without mu_; a probe that calls back into the state cannot
      // deadlock.
      backlog = probes_.transcription_backlog;
    }
    std::uint64_t tx = 0;
    if (backlog) tx = backlog().value_or(0);
    collab_.queues->sweep(now_ms, tx);
  }
}

void HeartbeatState::watchdog_check(std::uint64_t now) {
  std::shared_ptr<const RuntimeMonitor> monitor;
  {
    std::lock_guard lk(mu_);
    monitor = runtime_;
  }
  RuntimeStats rs = monitor ? monitor->stats() : RuntimeStats{};
  const std::uint64_t beat = last_beat_.load();
  const std::uint64_t no_beat = sat_sub(now, beat);
  if (no_beat <= kStallMs) {
    if (stall_in_progress_) {
      // Uses the newest beat, not the first after the gap. With beats at 10000, 14500 and 14750
      // and a check at 14900, the stall is 4750.
      const std::uint64_t stall_ms = sat_sub(beat, stall_start_beat_);
      raise_to(max_stall_, stall_ms);
      CV_INFO(kHeartbeatTarget, "[RT_HEARTBEAT] recovered stall_ms={}", stall_ms);
      stall_in_progress_ = false;
    }
    // Beats arrive, yet one worker has been inside the same task for long:
    // the other workers carry the runtime, but that one is blocked.
    if (rs.busy_workers > 0 && rs.longest_busy_ms > kBlockedWorkerMs) {
      if (auto suffix = blocked_limiter_.admit(now))
        CV_WARN(kHeartbeatTarget,
                "[RT_HEARTBEAT] blocked_worker busy_ms={} busy_workers={} workers={} alive_tasks={} global_queue={}{}",
                rs.longest_busy_ms, rs.busy_workers, rs.workers, rs.alive_tasks, rs.global_queue, *suffix);
    }
  } else {
    // Counts a stall once, however many checks see it, while the maximum below grows with each
    // check, so a summary written during a stall includes it.
    if (!stall_in_progress_) {
      stalls_.fetch_add(1);
      stall_start_beat_ = beat;
      stall_in_progress_ = true;
    }
    raise_to(max_stall_, no_beat);
    if (auto suffix = stall_limiter_.admit(now)) {
      double pipe_in = collab_.queues ? backlog_s(collab_.queues->gauge(Gauge::PipeIn)) : 0.0;
      double sv_max = collab_.queues ? collab_.queues->max_saver_backlog_s() : 0.0;
      CV_WARN(kHeartbeatTarget,
              "[RT_HEARTBEAT] stall no_beat_ms={} workers={} alive_tasks={} global_queue={} pipe_in_s={:.2f} "
              "sv_max_s={:.2f}{}",
              no_beat, rs.workers, rs.alive_tasks, rs.global_queue, pipe_in, sv_max, *suffix);
    }
  }
  if (collab_.stop_phase) {
    const std::uint8_t phase = collab_.stop_phase->phase.load();
    auto name = stop_phase_name(phase);
    if (!name.empty() && name != "DrainStarted" && name != "StoppingFinished" && name != "StopComplete") {
      // The mark's writer stores the time before the phase and this reads the phase first, so a
      // new phase is not paired with the older phase's time.
      const std::uint64_t for_ms = sat_sub(now, collab_.stop_phase->entered_ms.load());
      if (for_ms >= kStuckPhaseMs) {
        if (auto suffix = stuck_phase_limiter_.admit(now))
          CV_WARN(kHeartbeatTarget, "[STOP_PHASE] stuck name={} for_ms={}{}", name, for_ms, *suffix);
      }
    }
  }
}

std::shared_ptr<HeartbeatState> heartbeat() {
  static std::shared_ptr<HeartbeatState>* s =
      new std::shared_ptr<HeartbeatState>(HeartbeatState::create({&capture_gaps(), &queue_monitor(), &stop_phase_mark()}));
  return *s;
}

}  // namespace corvane::audio::persistence
