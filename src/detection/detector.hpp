#pragma once
// The meeting detector: a polling thread ("corvane-detect") asks the
// platform detector every few seconds which applications use a microphone,
// compares the answer with the previous one by `bundle_id` and hands every
// change to the apps-changed callback: one `MicStopped` per application
// gone, then one `MicStarted` with the new ones, each with the full list.
//
// The platform's change reports (a stream opened, uncorked or ended) cut
// the wait short: the next poll follows a short settling time later, so
// that a burst of changes makes one poll and an offer does not wait for the
// interval.
//
// Each poll's walk runs on a thread of its own under a watchdog (three
// intervals, at least 15 s); a walk past it counts as a failed poll and its
// late answer is dropped. Three failures in a row reinitialise the platform
// detector once; six mark the detector degraded; a good poll clears both.
// A change is reported once, also when the callback fails (the failure
// counts as a failed poll).
//
// start/stop/rearm/update_config/set_check_interval from any thread; the
// callback runs on the polling thread and must return quickly.
// Log target "app_lib::detection::detector".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detection/platform.hpp"

namespace corvane::detection {

struct MicUsageEvent {
  enum class Kind { MicStarted, MicStopped };
  Kind kind = Kind::MicStarted;
  std::vector<DetectedAppInfo> apps;      // MicStarted: the new ones; MicStopped: the one gone
  std::vector<DetectedAppInfo> all_apps;  // every application of this poll
};

struct DetectorTimings {
  // One "second" of the check interval (tests shorten it).
  std::chrono::milliseconds interval_unit{1000};
  std::chrono::milliseconds watchdog_minimum{15'000};
  // From a reported change to the poll: a client often opens its stream and
  // starts it moments apart, and the one poll after them sees both.
  std::chrono::milliseconds change_settle{300};
};

inline constexpr std::uint32_t kReinitializeAfterFailures = 3;
inline constexpr std::uint32_t kDegradedAfterFailures = 6;

class MeetingDetector {
 public:
  using Callback = std::function<void(MicUsageEvent)>;

  explicit MeetingDetector(std::shared_ptr<PlatformDetector> platform, DetectorTimings timings = {});
  ~MeetingDetector();  // stops and joins
  MeetingDetector(const MeetingDetector&) = delete;
  MeetingDetector& operator=(const MeetingDetector&) = delete;

  // Before start; a running thread keeps the callback it started with.
  void set_callback(Callback callback);
  // Replaces the user's ignore patterns and forgets tracked apps they match
  // (without a MicStopped for them).
  void update_config(std::vector<std::string> ignored_apps);
  // Seconds, clamped to 1..60; the next wait uses it.
  void set_check_interval(std::uint64_t seconds);
  std::uint64_t check_interval() const;

  void start();
  void stop();
  bool running() const { return running_.load(); }
  // Forgets the tracked apps: the next poll reports every current user again.
  void rearm();

  bool degraded() const { return degraded_.load(); }
  std::uint32_t consecutive_failures() const { return failures_.load(); }
  const std::shared_ptr<PlatformDetector>& platform() const { return platform_; }
  std::vector<DetectedAppInfo> tracked_apps() const;

  // One poll: the walk (under the watchdog), the comparison and the events.
  [[nodiscard]] Status poll_once();

 private:
  void loop();
  // The wait after a poll: the interval, or a reported change and its
  // settling time. False when the detector stops meanwhile.
  bool wait_for_next_poll(std::chrono::milliseconds interval);
  void record_outcome(bool success);
  std::chrono::milliseconds watchdog() const;

  std::shared_ptr<PlatformDetector> platform_;
  DetectorTimings timings_;

  mutable std::mutex mu_;
  std::condition_variable cv_;        // wakes the sleep and the walk wait on stop
  std::vector<std::string> ignored_;  // guarded by mu_
  std::vector<DetectedAppInfo> tracked_;  // guarded by mu_
  std::uint64_t interval_s_ = 5;      // guarded by mu_
  Callback callback_;                 // guarded by mu_
  bool stop_requested_ = false;       // guarded by mu_
  std::mutex poll_mu_;                // one poll at a time (the thread's, a test's)

  // The platform's change reports reach the polling thread through this; it
  // outlives the detector in the platform's hands.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;   // guarded by mu: a change came since the last poll began
    bool stopping = false;  // guarded by mu
    void notify() {
      {
        std::lock_guard lk(mu);
        pending = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();

  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> failures_{0};
  std::atomic<bool> recovery_attempted_{false};
  std::atomic<bool> degraded_{false};

  std::mutex thread_mu_;  // start and stop
  std::thread thread_;    // guarded by thread_mu_

  struct Walk;
  std::mutex walks_mu_;
  std::list<std::shared_ptr<Walk>> walks_;  // guarded by walks_mu_; joined when done or at the end
};

}  // namespace corvane::detection
