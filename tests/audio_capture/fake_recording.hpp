/*
 * Implements the interface a track records through, using switches that tests can flip while the
 * track runs. A failure, recovery or resume runs that track's supervisor under the mutex, and the
 * resulting event, if there is one, goes to a common publishing step after the lock is released.
 * That step stores the event, wakes waiting tests and then calls the test's handler. A free
 * polling helper covers conditions that no event announces.
 */
#pragma once
// A stand-in for the session's recording state: the switches a track reads,
// a truth feed, and the real track supervisors behind the failure reports
// (with the "absorb while a restart is pending" rule), recording every
// status event. Tests flip the switches and wait for events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture/supervisor.hpp"
#include "audio/capture/track_recording.hpp"
#include "audio/capture/truth_feed.hpp"

namespace corvane::audio::capture::testing {

class FakeRecording : public TrackRecording {
 public:
  FakeRecording() : feed_(TruthFeed::create()) { feed_->open(); }

  std::atomic<bool> recording{true}, paused{false}, sleeping{false};
  std::atomic<std::uint64_t> wake{0};
  std::atomic<int> stream_flag_calls{0};
  // Called (outside the lock) with each event; the restart handler of a test.
  std::function<void(const TrackStatusEvent&)> on_event;

  bool is_recording() const override { return recording.load(); }
  bool is_paused() const override { return paused.load(); }
  bool asleep() const override { return sleeping.load(); }
  std::uint64_t wake_generation() const override { return wake.load(); }
  std::optional<std::chrono::system_clock::time_point> capture_started_at() const override { return started_; }
  std::optional<std::uint64_t> started_at_wall_ms() const override { return std::nullopt; }
  TrackLiveness& liveness(TrackKind t) override { return live_[static_cast<int>(t)]; }
  std::shared_ptr<std::atomic<std::uint64_t>> live_drop_counter() override { return drops_; }
  std::shared_ptr<TruthFeed> truth_feed() override { return feed_; }

  void report_track_failure(TrackKind t, AudioError kind) override {
    // Declared outside the locked block because publish() takes mu_ again, and locking a
    // std::mutex twice on one thread is undefined.
    std::optional<TrackStatusEvent> e;
    {
      std::lock_guard lk(mu_);
      // Recorded before the absorb check, so failures() also lists errors that never reach the
      // supervisor or produce an event.
      failures_.push_back({t, kind});
      auto& s = sup_[static_cast<int>(t)];
      // A fatal error is not absorbed: it reaches on_error even while a restart is pending.
      if (s.status() == TrackSupervisorStatus::Restarting && s.restart_pending() && !is_fatal(kind)) {
        // This path skips publish(), so it must itself wake a wait_until whose predicate looks at
        // the failures.
        cv_.notify_all();
        return;
      }
      e = s.on_error(kind, std::chrono::steady_clock::now());
    }
    publish(e);
  }
  std::optional<TrackStatusEvent> track_recovered_gap(TrackKind t, std::uint64_t gap_ms) override {
    std::optional<TrackStatusEvent> e;
    {
      std::lock_guard lk(mu_);
      e = sup_[static_cast<int>(t)].on_recovered(gap_ms);
    }
    publish(e);
    // By now the handler has already run with this same event, on the calling thread.
    return e;
  }
  std::optional<TrackStatusEvent> track_resumed(TrackKind t) override {
    std::optional<TrackStatusEvent> e;
    {
      std::lock_guard lk(mu_);
      e = sup_[static_cast<int>(t)].on_resumed();
    }
    publish(e);
    return e;
  }
  TrackCounters track_counters(TrackKind t) const override {
    std::lock_guard lk(mu_);
    return sup_[static_cast<int>(t)].counters();
  }
  void take_stream_flag() override { ++stream_flag_calls; }

  // Puts a track into the state a granted restart leaves.
  void mark_restarting(TrackKind t) {
    // The result of on_error is discarded, so this set-up leaves no trace in events() or
    // failures() and does not call on_event.
    std::lock_guard lk(mu_);
    sup_[static_cast<int>(t)].on_error(AudioError::StreamFailed, std::chrono::steady_clock::now());
  }
  void set_capture_started(std::chrono::system_clock::time_point t) { started_ = t; }

  std::vector<TrackStatusEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::pair<TrackKind, AudioError>> failures() const {
    std::lock_guard lk(mu_);
    return failures_;
  }
  // Waits until `pred(events, failures)` holds.
  bool wait_until(const std::function<bool(const std::vector<TrackStatusEvent>&,
                                           const std::vector<std::pair<TrackKind, AudioError>>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The predicate runs with mu_ held, so it must use its arguments and not call events() or
    // failures(). On time-out the result is the predicate's last value.
    return cv_.wait_for(lk, timeout, [&] { return pred(events_, failures_); });
  }

 private:
  void publish(const std::optional<TrackStatusEvent>& e) {
    if (!e) return;
    {
      std::lock_guard lk(mu_);
      events_.push_back(*e);
    }
    cv_.notify_all();
    // With mu_ free, the handler may call back into this object. Waiters are notified first, so a
    // test can see the event before its handler has finished.
    if (on_event) on_event(*e);
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The order must match TrackKind's numeric values, which index this array and live_.
  TrackSupervisor sup_[2] = {TrackSupervisor(TrackKind::Microphone), TrackSupervisor(TrackKind::System)};
  std::vector<TrackStatusEvent> events_;
  std::vector<std::pair<TrackKind, AudioError>> failures_;
  TrackLiveness live_[2];
  std::shared_ptr<std::atomic<std::uint64_t>> drops_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<TruthFeed> feed_;
  std::optional<std::chrono::system_clock::time_point> started_;
};

// Polls `pred` until it holds or the time-out passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Checked only after the predicate fails, so even a zero time-out tests it once, and a
    // deadline passing during the sleep still allows one last try.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvane::audio::capture::testing
