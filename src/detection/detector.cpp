/*
 * Polls which apps use the microphone and tells a callback what changed. A background loop polls,
 * records the outcome, then waits for the interval or for a change notice from the platform. Each
 * poll runs the platform's walk on a thread of its own, so a walk that hangs costs one timeout and
 * not the loop. `poll_mu_` keeps polls and ignore-list changes apart, while `mu_` guards the
 * tracked apps, settings and walk results. Where locks nest, the order is `poll_mu_`, `walks_mu_`,
 * `mu_`.
 */
#include "detection/detector.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::detection {

namespace {

constexpr const char* kTarget = "app_lib::detection::detector";
constexpr std::uint64_t kMinInterval = 1;
constexpr std::uint64_t kMaxInterval = 60;
// loop() also recognises thrown failures by this prefix and logs them without adding its own.
constexpr std::string_view kPanicPrefix = "Microphone detection poll panicked: ";

// A walk or a callback that threw: the poll failed, and says how.
Error panicked(const std::string& what) {
  return Error::failed(std::string(kPanicPrefix) + what + " — treating as failed poll");
}

// Compares by bundle id alone, ignoring order and names. Both directions are needed once ids
// repeat: [a, a] against [a, b] passes the first loop and fails only in the second.
bool same_ids(const std::vector<DetectedAppInfo>& a, const std::vector<DetectedAppInfo>& b) {
  if (a.size() != b.size()) return false;
  auto has = [](const std::vector<DetectedAppInfo>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const DetectedAppInfo& x) { return x.bundle_id == id; });
  };
  for (const auto& x : a)
    if (!has(b, x.bundle_id)) return false;
  for (const auto& x : b)
    if (!has(a, x.bundle_id)) return false;
  return true;
}

std::string join_names(const std::vector<DetectedAppInfo>& apps) {
  std::string out;
  for (const auto& a : apps) out += (out.empty() ? "" : ", ") + a.name;
  return out;
}

}  // namespace

// Held jointly by the poll and its thread, so that a walk the poll gave up on still has somewhere
// to write its result.
struct MeetingDetector::Walk {
  std::thread thread;
  bool done = false;  // guarded by the detector's mu_
  Result<std::vector<DetectedAppInfo>> result = std::vector<DetectedAppInfo>{};  // guarded by the detector's mu_
};

MeetingDetector::MeetingDetector(std::shared_ptr<PlatformDetector> platform, DetectorTimings timings)
    : platform_(std::move(platform)), timings_(timings) {}

MeetingDetector::~MeetingDetector() {
  stop();
  std::list<std::shared_ptr<Walk>> walks;
  {
    // Taken out of the member first, so the joins below, which may take long, run without
    // `walks_mu_`. They can't be skipped: the walk threads use this object.
    std::lock_guard lk(walks_mu_);
    walks.swap(walks_);
  }
  // A walk still under way ends within the sound server's own time limits.
  for (auto& w : walks)
    if (w->thread.joinable()) w->thread.join();
}

void MeetingDetector::set_callback(Callback callback) {
  std::lock_guard lk(mu_);
  callback_ = std::move(callback);
}

void MeetingDetector::update_config(std::vector<std::string> ignored_apps) {
  // Waits for a poll under way, which works from a copy of the old list and could otherwise put a
  // newly ignored app back into `tracked_`. The caller may therefore block as long as that poll
  // does.
  std::lock_guard poll(poll_mu_);
  std::size_t purged = 0;
  {
    std::lock_guard lk(mu_);
    ignored_ = std::move(ignored_apps);
    CV_INFO(kTarget, "Updated ignored apps list: {} apps", ignored_.size());
    const auto before = tracked_.size();
    // Purged apps leave without a MicStopped event.
    tracked_.erase(std::remove_if(tracked_.begin(), tracked_.end(),
                                  [&](const DetectedAppInfo& a) {
                                    return std::any_of(ignored_.begin(), ignored_.end(), [&](const std::string& p) {
                                      return matches_ignore_pattern(p, a.bundle_id, a.name);
                                    });
                                  }),
                   tracked_.end());
    purged = before - tracked_.size();
  }
  if (purged) CV_INFO(kTarget, "Purged {} tracked app(s) matching newly ignored apps", purged);
}

void MeetingDetector::set_check_interval(std::uint64_t seconds) {
  // 0 becomes 1 and 300 becomes 60. A wait already under way keeps its old length.
  const std::uint64_t clamped = std::clamp(seconds, kMinInterval, kMaxInterval);
  if (clamped != seconds) CV_WARN(kTarget, "check_interval_seconds {} out of range, clamped to {}", seconds, clamped);
  {
    std::lock_guard lk(mu_);
    interval_s_ = clamped;
  }
  CV_INFO(kTarget, "Updated check interval to {} seconds", clamped);
}

std::uint64_t MeetingDetector::check_interval() const {
  std::lock_guard lk(mu_);
  return interval_s_;
}

std::vector<DetectedAppInfo> MeetingDetector::tracked_apps() const {
  std::lock_guard lk(mu_);
  return tracked_;
}

std::chrono::milliseconds MeetingDetector::watchdog() const {
  const std::uint64_t interval = check_interval();
  // Three intervals, but no less than the configured minimum: an interval of 5 allows 15 units.
  return std::max(timings_.watchdog_minimum, timings_.interval_unit * static_cast<long>(3 * interval));
}

// Sends no MicStopped. A poll whose walk is still running will compare its result with the emptied
// list.
void MeetingDetector::rearm() {
  {
    std::lock_guard lk(mu_);
    tracked_.clear();
  }
  CV_INFO(kTarget, "Detector re-armed — current mic users will re-fire MicStarted on next poll");
}

void MeetingDetector::start() {
  std::lock_guard lk(thread_mu_);
  if (running_) {
    CV_WARN(kTarget, "Microphone detection already running");
    return;
  }
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();  // a loop that ended after a stop
  {
    // Both stop flags must be cleared before the thread exists, or the new loop would see the
    // earlier stop and end at once.
    std::lock_guard g(mu_);
    stop_requested_ = false;
  }
  {
    std::lock_guard g(wake_->mu);
    wake_->stopping = false;
    wake_->pending = false;
  }
  platform_->watch_changes([wake = wake_] { wake->notify(); });
  running_ = true;
  CV_INFO(kTarget, "Starting microphone detection on platform: {}", platform_->platform_name());
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "corvane-detect");
    loop();
  });
}

void MeetingDetector::stop() {
  std::lock_guard lk(thread_mu_);
  const bool was_running = running_.exchange(false);
  {
    // Each flag is set under the mutex its waiter uses, so a waiter can't test it, miss the
    // notification and sleep on. This one ends a poll's wait for its walk, the one in `wake_` the
    // pause between polls.
    std::lock_guard g(mu_);
    stop_requested_ = true;
  }
  {
    std::lock_guard g(wake_->mu);
    wake_->stopping = true;
  }
  cv_.notify_all();
  wake_->cv.notify_all();
  if (was_running) platform_->watch_changes(nullptr);
  // A stop called from the callback runs on the detection thread, which can't join itself; the
  // next start() or stop() from another thread joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (was_running) CV_INFO(kTarget, "Stopping microphone detection");
}

void MeetingDetector::record_outcome(bool success) {
  if (success) {
    const auto failures = failures_.exchange(0);
    const bool attempted = recovery_attempted_.exchange(false);
    const bool was_degraded = degraded_.exchange(false);
    if (failures || attempted || was_degraded)
      CV_INFO(kTarget, "detection recovered after {} consecutive failures", failures);
    return;
  }
  const auto n = failures_.fetch_add(1) + 1;
  // The flag allows one reinitialize per run of failures; only a successful poll clears it and the
  // count.
  if (n == kReinitializeAfterFailures && !recovery_attempted_.exchange(true)) {
    CV_WARN(kTarget, "meeting detection: {} consecutive probe failures, attempting reinitialize", n);
    platform_->reinitialize();
  } else if (n == kDegradedAfterFailures && !degraded_.exchange(true)) {
    CV_ERROR(kTarget, "meeting detection degraded: {} consecutive probe failures; last recovery attempt failed", n);
  }
}

Status MeetingDetector::poll_once() {
  std::lock_guard poll(poll_mu_);
  {
    // Walks that ended (also abandoned ones) are joined here.
    std::lock_guard lk(walks_mu_);
    for (auto it = walks_.begin(); it != walks_.end();) {
      bool done = false;
      {
        // Only finished walks are joined, as joining one that hangs would hold up this poll
        // without limit.
        std::lock_guard g(mu_);
        done = (*it)->done;
      }
      if (done) {
        (*it)->thread.join();
        it = walks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> ignored;
  {
    std::lock_guard lk(mu_);
    ignored = ignored_;
  }
  auto walk = std::make_shared<Walk>();
  {
    std::lock_guard lk(walks_mu_);
    walk->thread = std::thread([this, walk, ignored = std::move(ignored)] {
      pthread_setname_np(pthread_self(), "corvane-detect-w");
      Result<std::vector<DetectedAppInfo>> r = std::vector<DetectedAppInfo>{};
      // An exception leaving a thread's function would end the process, so it is turned into a
      // failed result.
      try {
        r = platform_->detect_mic_apps(ignored);
      } catch (const std::exception& e) {
        r = panicked(e.what());
      } catch (...) {
        r = panicked("non-string panic payload");
      }
      {
        std::lock_guard lk2(mu_);
        walk->result = std::move(r);
        walk->done = true;
      }
      cv_.notify_all();
    });
    walks_.push_back(walk);
  }

  // Worked out before `mu_` is taken below, because watchdog() locks `mu_` itself.
  const auto limit = watchdog();
  std::vector<MicUsageEvent> events;
  Callback cb;
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return walk->done || stop_requested_; });
    // A finished walk is used even if a stop came meanwhile. One that timed out stays in `walks_`
    // for a later poll or the destructor to join, and its result is never read.
    if (!walk->done) {
      if (stop_requested_) return Error::cancelled("detection stopped");
      return Error::timed_out("Microphone detection poll exceeded watchdog (" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                              "s) — treating as failed poll");
    }
    // Leaves `tracked_` as it was, so a failed walk does not look like every app letting go of the
    // microphone.
    if (!walk->result) return walk->result.error();
    std::vector<DetectedAppInfo> now = std::move(*walk->result);
    if (same_ids(now, tracked_)) return {};
    // Stops go first, one event per app, then a single event for all starts. From {A, B} to {B, C,
    // D} gives MicStopped for A, then MicStarted for C and D, both carrying the full new list.
    for (const auto& t : tracked_) {
      bool still = std::any_of(now.begin(), now.end(), [&](const DetectedAppInfo& a) { return a.bundle_id == t.bundle_id; });
      if (!still) events.push_back({MicUsageEvent::Kind::MicStopped, {t}, now});
    }
    std::vector<DetectedAppInfo> started;
    for (const auto& a : now) {
      bool known = std::any_of(tracked_.begin(), tracked_.end(),
                               [&](const DetectedAppInfo& t) { return t.bundle_id == a.bundle_id; });
      if (!known) started.push_back(a);
    }
    if (!started.empty()) events.push_back({MicUsageEvent::Kind::MicStarted, std::move(started), now});
    // The change is the new base before anyone hears of it: a failing
    // callback does not bring the same change back on every poll.
    tracked_ = std::move(now);
    // Copied so the callback runs without `mu_` and may call tracked_apps(). `poll_mu_` stays held
    // throughout, so update_config() on another thread waits for the callbacks.
    cb = callback_;
  }
  if (!cb) return {};
  std::string failure;
  for (auto& ev : events) {
    if (ev.kind == MicUsageEvent::Kind::MicStopped) {
      CV_INFO(kTarget, "Microphone usage stopped: {} ({} apps remaining)", sanitize_log_value(ev.apps.front().name, "-"),
              ev.all_apps.size());
    } else {
      CV_INFO(kTarget, "New microphone usage detected: {} (total apps: {})", join_names(ev.apps), ev.all_apps.size());
    }
    try {
      cb(std::move(ev));
    } catch (const std::exception& e) {
      // The remaining events are still delivered; the last failure is the one returned, and it
      // makes the whole poll count as failed.
      failure = e.what();
    } catch (...) {
      failure = "non-string panic payload";
    }
  }
  if (!failure.empty()) return panicked(failure);
  return {};
}

void MeetingDetector::loop() {
  CV_INFO(kTarget, "Detection background task started (time-based polling)");
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_requested_) break;
    }
    const std::uint64_t interval = check_interval();
    CV_TRACE(kTarget, "Detection loop iteration (interval: {}s)", interval);
    auto st = poll_once();
    // A stop during the walk ends the loop without counting as a failure.
    if (!st && st.error().is(ErrorKind::Cancelled)) break;
    if (!st) {
      if (st.error().is(ErrorKind::TimedOut))
        CV_WARN(kTarget, "{}", st.error().message);
      else if (st.error().message.starts_with(kPanicPrefix))
        CV_ERROR(kTarget, "{}", st.error().message);
      else
        CV_ERROR(kTarget, "Error during microphone detection: {}", st.error().message);
      record_outcome(false);
    } else {
      CV_TRACE(kTarget, "Detection check completed successfully");
      record_outcome(true);
    }
    CV_TRACE(kTarget, "Waiting {}s until next check", interval);
    if (!wait_for_next_poll(timings_.interval_unit * static_cast<long>(interval))) break;
  }
  CV_INFO(kTarget, "Microphone detection background task stopped");
}

bool MeetingDetector::wait_for_next_poll(std::chrono::milliseconds interval) {
  std::unique_lock lk(wake_->mu);
  // Notices that arrived during the poll have already set `pending`, so this returns at once for
  // them.
  wake_->cv.wait_for(lk, interval, [this] { return wake_->pending || wake_->stopping; });
  if (wake_->pending && !wake_->stopping) {
    CV_TRACE(kTarget, "A microphone stream changed; checking now");
    // Lets a burst of stream changes settle into one poll; further notices don't cut this short, a
    // stop does.
    wake_->cv.wait_for(lk, timings_.change_settle, [this] { return wake_->stopping; });
  }
  // What changed from here on is seen by the poll that follows, or wakes the next wait.
  wake_->pending = false;
  return !wake_->stopping;
}

}  // namespace corvane::detection
