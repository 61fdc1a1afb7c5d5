#pragma once
// Meeting detection in the running program: starting and stopping the
// detector from the stored configuration, one-off microphone checks, the
// reaction to every change the detector reports (the "mic-detection"
// event, the bookkeeping of microphone users, the meeting-detected and
// meeting-ended offers and their withdrawal), the tracking armed by a Start
// from an offer, and the hooks the recording flows call at a start and a
// stop.
//
// Commands and flows call it from any thread; the detector's callback runs
// on its polling thread and hands waiting work to the notification area's
// tasks. Log target "app_lib::detection::commands".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/neighbours.hpp"
#include "config/records.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "detection/detector.hpp"
#include "detection/platform.hpp"

namespace corvane::notifications {
class NotificationCenter;
class TaskGroup;
}

namespace corvane::detection {

class DetectionState;

struct TrackingTimings {
  std::chrono::milliseconds revoke_after{150'000};
  std::chrono::milliseconds recording_poll{250};
  std::chrono::milliseconds current_app_retry{100};
};

struct DetectionServices {
  std::shared_ptr<EventSink> events;
  std::filesystem::path app_data_dir;
  // The notices and their window (unset: no offers are shown).
  std::shared_ptr<notifications::NotificationCenter> notifications;
  // The session owner's phase word (unset: the program's SESSION_PHASE).
  std::function<std::uint64_t()> phase_word;
  // Makes the platform detector of a new detector (unset: the sound server's).
  std::function<std::shared_ptr<PlatformDetector>()> make_platform;
  // Whether the library is open (the app's central state is managed); a
  // first launch opens it only in onboarding. Unset: open.
  std::function<bool()> library_open;
  DetectorTimings detector_timings;
  TrackingTimings tracking_timings;
};

inline constexpr const char* kDetectionDisabled = "Meeting detection is disabled in settings";

// The offer's application text: the first started app's name, then every
// other app of the poll, joined with "|".
std::string offer_apps_text(const DetectedAppInfo& first, const std::vector<DetectedAppInfo>& all_apps);

class Detection final : public config::MeetingDetectionApplier {
 public:
  Detection(std::shared_ptr<DetectionServices> services, std::shared_ptr<DetectionState> state,
            std::shared_ptr<notifications::TaskGroup> tasks);
  ~Detection() override;

  DetectionServices& services() { return *s_; }
  DetectionState& state() { return *state_; }

  // A new detector built from `config` (not started). Only the start of
  // detection copies its switches into the state: the throwaway detectors of
  // a microphone check or a test leave the live ones alone.
  std::shared_ptr<MeetingDetector> ensure_detector(const config::MeetingDetectionConfig& config);
  [[nodiscard]] Status start_detection_from_config();
  void stop_detection();
  [[nodiscard]] Result<std::vector<DetectedAppInfo>> probe_mic_usage();
  // The platform a detector built from the stored configuration runs on, or
  // the configuration's error.
  [[nodiscard]] Result<std::string> platform_name_for_test();
  // The start at launch: when the configuration enables detection, the
  // library is open (not on a first launch) and the user has consented to
  // notices.
  void auto_start_at_launch();
  // The user has just allowed notices: watching starts now, on the same
  // conditions as at launch, so that no second step is needed.
  void start_when_notices_allowed();

  // The detector's callback.
  void on_mic_apps_changed(MicUsageEvent event);
  // After a Start from an offer: arm the tracking and ask the front end to
  // start ("tray-start-recording"); revoke when no recording comes. Returns
  // at once.
  void start_tracking_after_start(std::optional<std::string> app_choice);
  // The start that carried `generation` was refused: the tracking it armed
  // is released now (unless a later Start armed it again).
  void start_refused(std::optional<std::uint64_t> generation);

  // config::MeetingDetectionApplier
  bool apply_meeting_detection_config(const config::MeetingDetectionConfig& config) override;

  std::uint64_t phase_word() const;

 private:
  void store_switches(const config::MeetingDetectionConfig& config);
  // Starts detection when the configuration enables it, the library is open
  // and notices are allowed; `why` names the occasion in the log.
  void start_if_wanted(const char* why);
  void show_meeting_detected_offer(std::string apps, std::optional<std::string> icon, std::uint64_t delay);
  void show_meeting_ended_offer(std::string stopped_bundle_id, std::uint64_t delay);
  void withdraw_ended_offer_if_reacquired(std::vector<DetectedAppInfo> all_apps);
  void track_after_start(std::optional<std::string> app_choice);
  // Delivers an event to the front end; `emit` logs a failure itself.
  Status deliver(const std::string& name, const nlohmann::ordered_json& payload);
  void emit(const std::string& name, const nlohmann::ordered_json& payload);
  bool spawn(std::function<void()> task);

  std::shared_ptr<DetectionServices> s_;
  std::shared_ptr<DetectionState> state_;
  std::shared_ptr<notifications::TaskGroup> tasks_;
};

}  // namespace corvane::detection
