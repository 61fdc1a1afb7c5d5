/*
 * Routes the action text of an answered or expired notice to a recording start, a recording stop,
 * a log line or a fresh check of the facts. Clicks and countdown ends meet in the same start and
 * stop methods, where an atomic flag admits one request at a time and the spawned task clears that
 * flag when it finishes. A start is only asked for here, so a polling watch follows the session's
 * phase word and any refusal to learn how it went. Countdown ends first read the config and probe
 * the microphone again, and decline with a logged reason when the offer no longer fits. Outside
 * effects go through the center's services, whose hooks may be empty and are tested before use.
 */
#include "notifications/handlers.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "config/config_files.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "notifications/center.hpp"
#include "notifications/custom_window.hpp"
#include "notifications/tasks.hpp"

namespace corvane::notifications {

namespace {

constexpr const char* kTarget = "app_lib::notifications::handlers";
// The trailing colon keeps a prefixed action apart from the bare one: "start_recording" fails this
// prefix test and is matched by equality instead.
constexpr std::string_view kStartPrefix = "start_recording:";
constexpr std::string_view kAutoStartPrefix = "auto_start_recording:";
constexpr const char* kUnseen = "the countdown was never visible on screen";
constexpr const char* kNoLongerHolds = "the situation the panel described no longer holds";
constexpr const char* kSwitchedOff = "the automatic switch was turned off during the countdown";
constexpr const char* kStateForbids = "recording state no longer permits it";
constexpr const char* kNotThisRecording = "the live recording is not the one this countdown was raised for";
constexpr const char* kYourMeeting = "your meeting";

// Clears a flag when the scope ends, whatever path it takes.
struct FlagReset {
  // Held by reference, so the object that owns the flag has to outlive the scope, here a task
  // running on the center.
  std::atomic<bool>& flag;
  ~FlagReset() { flag.store(false); }
};

}  // namespace

Notification auto_start_failure_notice(const std::string& app_name) {
  Notification n;
  n.title = "Recording did not start";
  // With no '|' in the name, find gives npos and substr keeps the whole string. "Standup|tab 3"
  // becomes "Standup was not recorded. ...", while the notification type below still carries the
  // full text.
  n.body = app_name.substr(0, app_name.find('|')) + " was not recorded. Start it from within the app.";
  n.notification_type = NotificationType::with_text(NotificationKind::AutoStartFailed, app_name);
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout::never();
  n.sound = true;
  return n;
}

// Keeps a plain reference, and the tasks spawned below capture `this`, so both the center and this
// object must outlive those tasks.
ActionHandlers::ActionHandlers(NotificationCenter& center) : c_(center) {}

void ActionHandlers::handle_notification_action(const std::string& id, const std::string& deep_link) {
  CV_INFO(kTarget, "Notification action received: deep_link={}", sanitize_log_value(deep_link, "-"));
  if (deep_link == "start_recording") {
    start_recording_from_notification(std::nullopt, false);
  } else if (deep_link.starts_with(kStartPrefix)) {
    // What follows the prefix is the app name as the notice offered it: "start_recording:Standup"
    // gives "Standup". An empty remainder is still passed on as a choice, which differs from the
    // nullopt of the bare action.
    std::string choice = deep_link.substr(kStartPrefix.size());
    CV_INFO(kTarget, "User selected app from dropdown: {}", sanitize_log_value(choice, "-"));
    start_recording_from_notification(std::move(choice), false);
  } else if (deep_link == "stop_recording") {
    stop_recording_from_notification(id, "stopped");
  } else if (deep_link == "continue_recording") {
    // Needs a task although nothing changes, because the log line asks the detection hook for the
    // tracked app and routing must not wait for that.
    c_.tasks().spawn([this, id] { log_ended_toast_answer(id, "kept-recording", std::nullopt); });
    CV_INFO(kTarget, "continue_recording received - no state change; recording and tracking are unaffected");
  } else if (deep_link == "auto_start_recording") {
    c_.tasks().spawn([this] { auto_start_at_countdown_end(std::nullopt); });
  } else if (deep_link.starts_with(kAutoStartPrefix)) {
    // The remainder is copied into the closure, since `deep_link` is a reference that may be gone
    // by the time the task runs.
    c_.tasks().spawn(
        [this, choice = deep_link.substr(kAutoStartPrefix.size())] { auto_start_at_countdown_end(choice); });
  } else if (deep_link == "auto_stop_recording") {
    c_.tasks().spawn([this, id] { auto_stop_at_countdown_end(id); });
  } else if (deep_link == "auto_start_unseen") {
    // A countdown nobody could see must not start anything, so this branch ends in the log. The
    // stop counterpart below also records an answer for its notice id.
    CV_INFO(kTarget, "Automatic action not taken: {}", kUnseen);
  } else if (deep_link == "auto_stop_unseen") {
    CV_INFO(kTarget, "Automatic action not taken: {}", kUnseen);
    c_.tasks().spawn([this, id] { log_ended_toast_answer(id, "auto-declined", std::string(kUnseen)); });
  } else {
    CV_WARN(kTarget, "Unknown deep_link '{}' — ignoring", sanitize_log_value(deep_link, "-"));
  }
}

void ActionHandlers::mark_start_clicked(std::chrono::milliseconds window) {
  std::lock_guard lk(recent_mu_);
  // A later click replaces the window instead of adding to it. The steady clock keeps the window's
  // length right when the wall clock is changed.
  recent_start_until_ = std::chrono::steady_clock::now() + window;
}

bool ActionHandlers::start_clicked_recently() const {
  std::lock_guard lk(recent_mu_);
  // Before the first accepted start there is no end time, and the answer is false. The end itself
  // is exclusive.
  return recent_start_until_ && std::chrono::steady_clock::now() < *recent_start_until_;
}

// `automatic` marks a start that came from a countdown: the window is then shown without taking
// the focus, and a failure is reported to the user. The call returns once the request is handed
// over; the outcome belongs to watch_start_outcome.
void ActionHandlers::start_recording_from_notification(std::optional<std::string> app_choice, bool automatic) {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous clicks exactly one goes on. From here
  // each path must lead to the flag being cleared, or later starts would be ignored.
  if (!start_in_progress_.compare_exchange_strong(expected, true)) {
    CV_WARN(kTarget, "Recording start already in progress, ignoring duplicate start request");
    return;
  }
  {
    std::lock_guard lk(refusal_mu_);
    // A refusal left over from an earlier start would otherwise end the new watch on its first
    // pass.
    refusal_.reset();
  }
  CV_INFO(kTarget, "Notification button clicked - starting recording (using tray flow)");
  auto& s = c_.services();
  if (s.main_window_visible) {
    // An empty result means the visibility is unknown, and the window is then neither shown nor
    // focused.
    if (auto visible = s.main_window_visible()) {
      if (!*visible && s.show_main_window) s.show_main_window();
      if (!automatic && s.focus_main_window) s.focus_main_window();
    }
  }
  if (s.set_tray_intermediate_state) s.set_tray_intermediate_state(true);
  mark_start_clicked(s.timings.recent_start);
  // The watch is spawned before the start is requested, so a quick refusal already has its reader.
  // It takes a copy of `app_choice` because the original is moved into the tracking hook further
  // down. When the spawn fails, no FlagReset will ever run, so the flag is cleared by hand and no
  // start is requested.
  if (!c_.tasks().spawn([this, app_choice, automatic] { watch_start_outcome(app_choice, automatic); })) {
    start_in_progress_.store(false);
    return;
  }
  if (s.detection.start_tracking_after_start) {
    s.detection.start_tracking_after_start(std::move(app_choice));
  } else {
    // No meeting detection in this run: the recording is still asked for,
    // only no meeting end is watched for.
    CV_WARN(kTarget,
            "[R22-sweep] DetectionState not yet managed when notification-start spawn ran; skipping app tracking");
    if (auto sent = c_.emit("tray-start-recording", true); !sent)
      CV_ERROR(kTarget, "Failed to emit tray-start-recording (state not managed): {}", sent.error().message);
  }
}

void ActionHandlers::start_refused(const std::string& why) {
  // With no start in progress there is no watch to read the refusal, so it is dropped.
  if (!start_in_progress_.load()) return;
  std::lock_guard lk(refusal_mu_);
  refusal_ = why;
}

std::optional<std::string> ActionHandlers::take_refusal() {
  std::lock_guard lk(refusal_mu_);
  // Reading also empties the slot, so one refusal ends one watch.
  return std::exchange(refusal_, std::nullopt);
}

// Polls until one of four things happens: a refusal, a running recording, a passed time limit, or
// a wait that returns false. The second and the last return at once without any report; the other
// two go on to the code after the loop.
void ActionHandlers::watch_start_outcome(std::optional<std::string> app_choice, bool automatic) {
  // Covers the early returns inside the loop too, so the next start is accepted however this watch
  // ends.
  FlagReset reset{start_in_progress_};
  auto& s = c_.services();
  const auto begun = std::chrono::steady_clock::now();
  // The watch's limit is for a request nobody answered; a start under way
  // ends as a recording or a refusal (bounded all the same).
  const auto deadline = begun + s.timings.start_watch;
  const auto limit = begun + s.timings.start_outcome_limit;
  std::optional<std::string> refused;
  auto waited = s.timings.start_watch;
  for (;;) {
    // Looked at before the phase word, so a refusal counts even if a recording happens to be
    // running by then.
    if ((refused = take_refusal())) break;
    // Both bits are taken from one read, so "recording" and "start in flight" describe the same
    // moment.
    const auto word = c_.phase_word();
    if (word & kSessionRecordingFlag) return;
    const bool under_way = (word & kSessionStartInFlightFlag) != 0;
    // Both limits count from `begun`. If they were 15 s and 60 s, a request still unanswered at 15
    // s would end the watch, while one in flight at 15 s would go on to 60 s. Should the in-flight
    // bit drop at 20 s without a recording, the shorter limit has already passed and the watch
    // ends on that pass.
    if (std::chrono::steady_clock::now() >= (under_way ? limit : deadline)) {
      if (under_way) waited = s.timings.start_outcome_limit;
      break;
    }
    if (!c_.tasks().wait_for(s.timings.start_watch_poll)) return;
  }
  if (refused) {
    // The tray follows the refusal itself.
    CV_WARN(kTarget, "Start request was refused: {}", *refused);
  } else {
    CV_WARN(kTarget, "Start request produced no recording within {}s",
            std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    // The delayed menu refresh is a task of its own, so the in-progress flag and the failure
    // notice below don't wait for it.
    c_.tasks().spawn([this] {
      if (!c_.tasks().wait_for(c_.services().timings.tray_refresh_delay)) return;
      if (c_.services().update_tray_menu) c_.services().update_tray_menu();
    });
  }
  // Someone who clicked Start is not sent this notice; after a countdown nobody may be watching.
  // Without an app name the text begins with "your meeting".
  if (automatic) report_auto_record_failure(app_choice.value_or(kYourMeeting), "no_recording");
}

// `answer` is the word that goes into the log, and "auto-stopped" additionally turns on failure
// tracking. The stop itself runs on a task, with `id` and `answer` copied into it.
void ActionHandlers::stop_recording_from_notification(const std::string& id, const std::string& answer) {
  bool expected = false;
  if (!stop_in_progress_.compare_exchange_strong(expected, true)) {
    CV_WARN(kTarget, "Notification stop already in progress, ignoring duplicate click");
    return;
  }
  CV_INFO(kTarget, "Notification button clicked - stopping recording");
  const bool spawned = c_.tasks().spawn([this, id, answer] {
    FlagReset reset{stop_in_progress_};
    // Has to come before stop_tracking, because the log line reads the tracked app's name.
    log_ended_toast_answer(id, answer, std::nullopt);
    auto& s = c_.services();
    if (s.detection.stop_tracking) {
      s.detection.stop_tracking();
    } else {
      CV_WARN(kTarget,
              "[R22-sweep] DetectionState not yet managed when notification-stop spawn ran; continuing without "
              "tracking-state clear");
    }
    // A missing stop hook is turned into an error result, so it takes the same failure path as a
    // stop that was tried and failed.
    Result<std::string> stopped =
        s.stop_recording ? s.stop_recording() : Result<std::string>(Error::unavailable("Recording stop is not available"));
    if (stopped) {
      CV_INFO(kTarget, "Recording stopped successfully from notification, saved to: {}", redact_for_log(*stopped));
      return;
    }
    CV_ERROR(kTarget, "Failed to stop recording from notification: {}", stopped.error().message);
    if (answer == "auto-stopped") c_.track("auto_record_action_failed", {{"kind", "stop"}, {"reason", "stop_failed"}});
  });
  // The task's FlagReset doesn't exist when the spawn failed, so the flag is released here.
  if (!spawned) stop_in_progress_.store(false);
}

void ActionHandlers::log_ended_toast_answer(const std::string& id, const std::string& answer,
                                            const std::optional<std::string>& reason) {
  // The first answer for an id wins. If "kept-recording" was logged and a stop for the same notice
  // follows, the stop still happens but adds no second answer line.
  if (!mark_notification_answered(id)) return;
  // Stays "unknown" when there is no detection hook or nothing is tracked.
  std::string app = "unknown";
  if (auto& tracked = c_.services().detection.tracked_app)
    if (auto t = tracked()) app = t->name;
  if (reason)
    CV_INFO(kTarget, "[ended-toast] answer={} app={} reason={}", answer, sanitize_log_value(app, "unknown"), *reason);
  else
    CV_INFO(kTarget, "[ended-toast] answer={} app={}", answer, sanitize_log_value(app, "unknown"));
}

void ActionHandlers::auto_start_at_countdown_end(std::optional<std::string> app_choice) {
  auto& s = c_.services();
  // Null means that nothing has spoken against the start yet. Each stage runs only while it is
  // null, so the first obstacle is the one logged.
  const char* reason = nullptr;
  // Separates "could not check" from "checked, and the answer is no"; only the former is reported
  // to the user at the end.
  bool from_error = false;
  auto config = config::load_meeting_detection_config(s.app_data_dir);
  if (!config) {
    CV_WARN(kTarget, "Declining auto-start: could not read detection config: {}", config.error().message);
    reason = "could not read detection config";
    from_error = true;
  }
  Result<std::vector<DetectedApp>> probe = std::vector<DetectedApp>{};
  if (!reason) {
    probe = s.detection.probe_mic_usage ? s.detection.probe_mic_usage()
                                        : Result<std::vector<DetectedApp>>(Error::unavailable("Detection failed: meeting detection is not available"));
    if (!probe) {
      CV_WARN(kTarget, "Declining auto-start: mic probe failed: {}", probe.error().message);
      reason = "mic probe failed";
      from_error = true;
    }
  }
  if (!reason) {
    bool still_in_meeting = false;
    if (app_choice) {
      // The choice carries an app's name, so names are compared here, whereas the stop side
      // compares bundle ids. Without a choice, any app found by the probe is enough.
      for (const auto& a : *probe) still_in_meeting = still_in_meeting || a.name == *app_choice;
    } else {
      still_in_meeting = !probe->empty();
    }
    const bool switch_on = config->enabled && config->auto_record_start_enabled;
    // Everything is checked again now: another recording, a start in
    // flight, a stop that settles, a folder move.
    const bool ready = c_.window().app_ready();
    // The order decides which reason is logged: if the meeting is over and the switch is off as
    // well, the log names the meeting.
    if (!still_in_meeting) {
      reason = kNoLongerHolds;
    } else if (!switch_on) {
      reason = kSwitchedOff;
    } else if (!ready) {
      reason = kStateForbids;
    } else {
      // Moving `app_choice` is fine because this path returns; the report below needs it only when
      // a check failed.
      start_recording_from_notification(std::move(app_choice), true);
      return;
    }
  }
  CV_INFO(kTarget, "[detected-toast] answer=auto-declined reason={}", reason);
  if (from_error) report_auto_record_failure(app_choice.value_or(kYourMeeting), "revalidation_error");
}

// The mirror of the automatic start, with one difference: a failed config read or probe is logged
// and raises no notice, and the recording is left running.
void ActionHandlers::auto_stop_at_countdown_end(const std::string& id) {
  auto& s = c_.services();
  const char* reason = nullptr;
  auto config = config::load_meeting_detection_config(s.app_data_dir);
  if (!config) {
    CV_WARN(kTarget, "Declining auto-stop: could not read detection config: {}", config.error().message);
    reason = "could not read detection config";
  }
  Result<std::vector<DetectedApp>> probe = std::vector<DetectedApp>{};
  if (!reason) {
    probe = s.detection.probe_mic_usage ? s.detection.probe_mic_usage()
                                        : Result<std::vector<DetectedApp>>(Error::unavailable("Detection failed: meeting detection is not available"));
    if (!probe) {
      CV_WARN(kTarget, "Declining auto-stop: mic probe failed: {}", probe.error().message);
      reason = "mic probe failed";
    }
  }
  if (!reason) {
    std::optional<DetectedApp> tracked = s.detection.tracked_app ? s.detection.tracked_app() : std::nullopt;
    // With nothing tracked there is no app whose absence could be shown, so the stop is declined.
    // With "b" tracked, a probe of {a, c} means gone, and {a, b} means still there.
    bool gone = false;
    if (tracked) {
      gone = true;
      for (const auto& a : *probe) gone = gone && a.bundle_id != tracked->bundle_id;
    }
    const bool switch_on = config->enabled && config->auto_record_end_enabled;
    const bool active = (c_.phase_word() & kSessionRecordingFlag) != 0;
    const auto bound = s.bound_app ? s.bound_app() : std::nullopt;
    // Ties the stop to the recording bound to the tracked app, so a different recording that began
    // during the countdown is not ended. A missing value on either side counts as different.
    const bool same = bound && tracked && *bound == tracked->bundle_id;
    if (!gone) {
      reason = kNoLongerHolds;
    } else if (!switch_on) {
      // Asking for `active` first leaves an idle session to the next branch, which logs that the
      // state forbids it instead of naming the wrong recording.
      reason = kSwitchedOff;
    } else if (active && !same) {
      reason = kNotThisRecording;
    } else if (!active) {
      reason = kStateForbids;
    } else {
      // The stop task logs the "auto-stopped" answer itself, hence the return before the
      // "auto-declined" line.
      stop_recording_from_notification(id, "auto-stopped");
      return;
    }
  }
  CV_INFO(kTarget, "Auto-stop declined at fire time: {}", reason);
  log_ended_toast_answer(id, "auto-declined", std::string(reason));
}

// Tracks the failure before looking for a manager, so it is counted even if no notice can be
// shown. The notice passes the manager's gate like others, and being held back there is not an
// error.
void ActionHandlers::report_auto_record_failure(const std::string& app_name, const std::string& reason_code) {
  c_.track("auto_record_action_failed", {{"kind", "start"}, {"reason", reason_code}});
  auto notice = auto_start_failure_notice(app_name);
  auto manager = c_.managers().get();
  if (!manager) {
    CV_WARN(kTarget, "Notification manager not initialized; automatic-start failure went unreported");
    return;
  }
  if (auto shown = manager->show_notification(std::move(notice)); !shown)
    CV_ERROR(kTarget, "Failed to show automatic-start failure notification: {}", shown.error().message);
}

void ActionHandlers::spawn_readiness_watch() {
  c_.tasks().spawn([this] { watch_start_readiness(); });
}

void ActionHandlers::watch_start_readiness() {
  auto& s = c_.services();
  const auto deadline = std::chrono::steady_clock::now() + s.timings.readiness_watch;
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait comes first, so readiness is tested one poll interval after the spawn at the
    // earliest. A false return ends the watch and leaves the panel alone.
    if (!c_.tasks().wait_for(s.timings.readiness_watch_poll)) return;
    if (c_.window().app_ready()) {
      CV_INFO(kTarget, "[detected-toast] app became ready; enabling Start on the live panel");
      if (auto sent = c_.emit("notification-readiness", true); !sent)
        CV_WARN(kTarget, "[detected-toast] failed to emit notification-readiness: {}", sent.error().message);
      return;
    }
  }
  CV_INFO(kTarget, "[detected-toast] readiness watch expired after {}s; dismissing the stale not-ready panel",
          std::chrono::duration_cast<std::chrono::seconds>(s.timings.readiness_watch).count());
  // Dismisses only if the live notice was of the detected kind, so a notice of another kind that
  // took its place stays on screen.
  if (c_.window().clear_active_of_kind(kKindDetected)) {
    c_.window().dismiss();
  } else {
    CV_DEBUG("app_lib::notifications::custom_window", "No live {} notification window to dismiss", kKindDetected);
  }
}

}  // namespace corvane::notifications
