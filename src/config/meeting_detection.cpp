// meeting_detection_config.json: typed load with a warning and the defaults
// for a damaged file, bounded delays, the save that also updates a running
// detector.
#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "core/log.hpp"

namespace corvane::config {

namespace {
constexpr const char* kTarget = "app_lib::config::meeting_detection";
}

// Works in place on both delays, even when the matching auto-record switch is off. Parsing and
// saving both come through here, so a number edited by hand in the file is bounded like one from a
// save.
void clamp_meeting_detection_delays(MeetingDetectionConfig& c) {
  // Both limits are inclusive: with 3 and 300, a delay of 1 becomes 3, 300 stays, and 900 becomes
  // 300.
  auto bound = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
  if (auto b = bound(c.auto_record_start_delay_seconds, 3, 300); b != c.auto_record_start_delay_seconds) {
    // Logged before the assignment, while the field still holds the refused number.
    CV_WARN(kTarget, "auto_record_start_delay_seconds {} out of range, clamped to {}", c.auto_record_start_delay_seconds, b);
    c.auto_record_start_delay_seconds = b;
  }
  if (auto b = bound(c.auto_record_end_delay_seconds, 10, 300); b != c.auto_record_end_delay_seconds) {
    CV_WARN(kTarget, "auto_record_end_delay_seconds {} out of range, clamped to {}", c.auto_record_end_delay_seconds, b);
    c.auto_record_end_delay_seconds = b;
  }
}

// Returns a usable record for whatever text it gets. `c` is replaced only after a complete read,
// so one bad field drops the whole file to the defaults rather than mixing the two.
MeetingDetectionConfig parse_meeting_detection_config(std::string_view text, const fs::path& path) {
  MeetingDetectionConfig c;
  if (auto r = from_json_text<MeetingDetectionConfig>(text)) {
    c = *r;
  } else {
    // Only the file name: the full path would carry the user's folder names.
    CV_WARN(kTarget, "Failed to parse meeting detection config at {} ({}); falling back to defaults",
            path.filename().string(), r.error().message);
  }
  clamp_meeting_detection_delays(c);
  return c;
}

Result<MeetingDetectionConfig> load_meeting_detection_config(const fs::path& app_data_dir) {
  auto path = app_data_file(app_data_dir, kMeetingDetectionFile);
  // The resolved path is needed later for the parse warning; the load itself starts from the
  // directory again.
  if (!path) return path.error();
  auto loaded = detail::load_config_text(app_data_dir, kMeetingDetectionFile, "meeting detection");
  if (!loaded) return loaded.error();
  if (loaded->missing) {
    CV_INFO(kTarget, "Meeting detection config not found, returning defaults");
    return MeetingDetectionConfig{};
  }
  return parse_meeting_detection_config(loaded->text, *path);
}

// Replaces the file by way of a temporary name and a rename; `at_rename` tells which of the two
// steps failed. It takes no lock itself: save_meeting_detection_config holds it around this call.
Status write_meeting_detection_config(const fs::path& file, std::string_view text) {
  if (auto written = detail::replace_file(file, detail::counter_temp_name(file.filename().string()), text); !written)
    return Error::io((written.error().at_rename ? "Failed to move meeting detection config into place: "
                                                : "Failed to write meeting detection config: ") +
                     written.error().message);
  return {};
}

// Folds each switch and its delay into one number, where 0 means off. Clamped delays are at least
// 3 and 10, so 0 cannot also stand for an enabled delay. Start on with 5 and end off with 30 gives
// 5 and 0.
DetectionRuntimeValues detection_runtime_values(const MeetingDetectionConfig& c) {
  DetectionRuntimeValues v;
  v.auto_start_delay_secs = c.auto_record_start_enabled ? c.auto_record_start_delay_seconds : 0;
  v.auto_end_delay_secs = c.auto_record_end_enabled ? c.auto_record_end_delay_seconds : 0;
  v.show_detection_notifications = c.show_notifications;
  return v;
}

// `config` is taken by value, so the clamping stays local and the file and the detector get the
// same bounded numbers. `detector` may be null.
Status save_meeting_detection_config(const fs::path& app_data_dir, MeetingDetectionConfig config,
                                     MeetingDetectionApplier* detector) {
  auto path = app_data_file(app_data_dir, kMeetingDetectionFile);
  if (!path) return path.error();
  if (auto made = detail::create_config_dir(path->parent_path()); !made)
    return Error::io("Failed to create config directory: " + made.error().message);
  clamp_meeting_detection_delays(config);

  // One lock around the file and the detector: two saves reach both in the same order.
  std::lock_guard lk(detail::file_lock(*path));
  // A failed write returns here, before the detector is touched, so it does not run with settings
  // that were not saved.
  if (auto st = write_meeting_detection_config(*path, write_pretty_json(config)); !st) return st;
  CV_INFO(kTarget, "Meeting detection config saved successfully");

  if (!detector) {
    CV_DEBUG(kTarget, "No detector state found, config will be applied on next start");
    return {};
  }
  // False is not a failure: the file is already in place, so the save still reports success.
  if (!detector->apply_meeting_detection_config(config)) {
    CV_DEBUG(kTarget, "Detector not currently running, config will be applied on next start");
    return {};
  }
  auto v = detection_runtime_values(config);
  auto show = [](std::uint64_t d) { return d == 0 ? std::string("off") : std::to_string(d) + "s"; };
  CV_INFO(kTarget,
          "Updated running detector with new config: {} ignored apps, check interval: {}s, auto-record start: {}, "
          "end: {}, show notifications: {}",
          config.ignored_apps.size(), config.check_interval_seconds, show(v.auto_start_delay_secs),
          show(v.auto_end_delay_secs), v.show_detection_notifications);
  return {};
}

}  // namespace corvane::config
