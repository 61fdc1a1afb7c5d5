/*
 * Holds what the polling thread, the offer tasks and the recording flows share, mostly by copying
 * values in and out under short locks. Each arming of the tracking gets a new generation number,
 * and revoke_tracking and binding_for_start act only on the latest, so a late caller cannot
 * disturb a newer arm.
 */
#include "detection/state.hpp"

#include "core/log.hpp"
#include "detection/detector.hpp"

namespace corvane::detection {

namespace {
constexpr const char* kTarget = "app_lib::detection::state";
}

std::shared_ptr<MeetingDetector> DetectionState::detector() const {
  std::shared_lock lk(detector_mu_);
  return detector_;
}

void DetectionState::set_detector(std::shared_ptr<MeetingDetector> detector) {
  std::shared_ptr<MeetingDetector> old;
  {
    std::unique_lock lk(detector_mu_);
    // Swapped under the lock, so readers get either the old detector or the new one.
    old = std::exchange(detector_, std::move(detector));
  }
  // A replaced detector stops (and joins its thread) outside the lock.
  if (old) old->stop();
}

std::optional<DetectedAppInfo> DetectionState::current_app() const {
  std::shared_lock lk(current_mu_);
  return current_app_;
}

void DetectionState::set_current_app(std::optional<DetectedAppInfo> app) {
  std::unique_lock lk(current_mu_);
  current_app_ = std::move(app);
}

std::vector<DetectedAppInfo> DetectionState::current_apps() const {
  std::shared_lock lk(apps_mu_);
  return current_apps_;
}

void DetectionState::set_current_apps(std::vector<DetectedAppInfo> apps) {
  std::unique_lock lk(apps_mu_);
  current_apps_ = std::move(apps);
}

void DetectionState::record_stopped_app(const std::vector<DetectedAppInfo>& all_apps,
                                        const std::string& stopped_bundle_id) {
  set_current_apps(all_apps);
  std::unique_lock lk(current_mu_);
  // With A current and B also listed, A stopping makes B current, while B stopping leaves A.
  if (all_apps.empty() || (current_app_ && current_app_->bundle_id == stopped_bundle_id))
    current_app_ = all_apps.empty() ? std::nullopt : std::optional(all_apps.front());
}

std::optional<DetectedAppInfo> DetectionState::tracked_app() const {
  std::shared_lock lk(tracked_mu_);
  return tracked_app_;
}

std::uint64_t DetectionState::start_tracking(DetectedAppInfo app) {
  // The counter starts at 0, so the first arm returns 1.
  const std::uint64_t generation = detection_generation.fetch_add(1) + 1;
  std::unique_lock lk(tracked_mu_);
  tracked_app_ = std::move(app);
  is_tracking = true;
  started_from_detection = true;
  CV_INFO(kTarget, "Started tracking app for meeting end detection");
  return generation;
}

// Leaves started_from_detection alone, because after_recording_stopped reads it right after this
// call.
void DetectionState::stop_tracking() {
  std::unique_lock lk(tracked_mu_);
  tracked_app_.reset();
  is_tracking = false;
  CV_INFO(kTarget, "Stopped tracking app");
}

bool DetectionState::revoke_tracking(std::uint64_t generation) {
  std::unique_lock lk(tracked_mu_);
  if (detection_generation.load() != generation) return false;
  tracked_app_.reset();
  is_tracking = false;
  started_from_detection = false;
  return true;
}

std::optional<std::string> DetectionState::binding_for_start(std::optional<std::uint64_t> generation) const {
  if (!generation) return std::nullopt;
  std::shared_lock lk(tracked_mu_);
  // A start from an older offer gets no binding, even though some application is tracked.
  if (!tracked_app_ || *generation != detection_generation.load()) return std::nullopt;
  return tracked_app_->bundle_id;
}

bool DetectionState::after_recording_stopped() {
  stop_tracking();
  // Read and cleared in one step, so of two overlapping stops only one re-arms the detector.
  if (!started_from_detection.exchange(false)) return false;
  auto d = detector();
  if (!d) return false;
  d->rearm();
  return true;
}

}  // namespace corvane::detection
