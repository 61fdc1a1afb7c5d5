#pragma once
// The shared state of meeting detection, made once at start-up and kept
// until exit: the running detector and its on/off flag, the switches copied
// from the detection configuration, which applications use a microphone
// (`current_app`, `current_apps`), and the tracking of the one application
// whose meeting is being recorded (`tracked_app`, `is_tracking`,
// `started_from_detection`, `detection_generation`), which lets a
// meeting-ended offer follow a meeting-detected one.
//
// Every field has its own lock or is atomic; no operation holds two locks
// except stopping detection (detector slot, then `current_app`). Starting
// and stopping detection run one at a time (`lifecycle_mutex`), so two
// overlapping starts never leave a second polling thread behind.
// Any thread. Log target "app_lib::detection::state".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "detection/platform.hpp"

namespace corvane::detection {

class MeetingDetector;

class DetectionState {
 public:
  DetectionState() = default;

  // ---- the detector ----
  std::shared_ptr<MeetingDetector> detector() const;
  void set_detector(std::shared_ptr<MeetingDetector> detector);
  std::atomic<bool> detection_active{false};
  // Held across a whole start or stop of detection.
  std::mutex& lifecycle_mutex() { return lifecycle_mu_; }

  // ---- the configuration's switches (a delay of 0: that automatic action is off) ----
  std::atomic<std::uint64_t> auto_start_delay_secs{0};
  std::atomic<std::uint64_t> auto_end_delay_secs{0};
  std::atomic<bool> show_notifications{true};

  // ---- microphone users ----
  std::optional<DetectedAppInfo> current_app() const;
  void set_current_app(std::optional<DetectedAppInfo> app);
  std::vector<DetectedAppInfo> current_apps() const;
  void set_current_apps(std::vector<DetectedAppInfo> apps);
  // After an application stopped: the list becomes `all_apps`; `current_app`
  // moves to the first remaining application when it was the one that
  // stopped or nothing remains.
  void record_stopped_app(const std::vector<DetectedAppInfo>& all_apps, const std::string& stopped_bundle_id);

  // ---- tracking ----
  std::optional<DetectedAppInfo> tracked_app() const;
  std::atomic<bool> is_tracking{false};
  std::atomic<bool> started_from_detection{false};
  std::atomic<std::uint64_t> detection_generation{0};
  // Arms the tracking; the new generation.
  std::uint64_t start_tracking(DetectedAppInfo app);
  void stop_tracking();
  // Clears the tracking armed by `generation` unless a later arm replaced
  // it; true when it did.
  bool revoke_tracking(std::uint64_t generation);
  // The binding of a new recording: the tracked app's identity when the
  // start carries the current generation.
  std::optional<std::string> binding_for_start(std::optional<std::uint64_t> generation) const;
  // After a real stop: the tracking ends and, when the recording came from
  // an offer, the detector forgets what it saw (its users are offered
  // again). True when it re-armed.
  bool after_recording_stopped();
  // A stop while nothing records: a pending arm no longer re-arms.
  void after_stop_while_idle() { started_from_detection.store(false); }

 private:
  mutable std::shared_mutex detector_mu_;
  std::shared_ptr<MeetingDetector> detector_;  // guarded by detector_mu_
  std::mutex lifecycle_mu_;
  mutable std::shared_mutex current_mu_;
  std::optional<DetectedAppInfo> current_app_;  // guarded by current_mu_
  mutable std::shared_mutex apps_mu_;
  std::vector<DetectedAppInfo> current_apps_;  // guarded by apps_mu_
  mutable std::shared_mutex tracked_mu_;
  std::optional<DetectedAppInfo> tracked_app_;  // guarded by tracked_mu_
};

}  // namespace corvane::detection
