/*
 * Turns changes in microphone use into events and offers, and ties a recording begun from an offer
 * to the application whose meeting it covers. A start of detection builds a detector from the
 * stored configuration, and its callback updates the shared DetectionState, emits "mic-detection"
 * and leaves the offers to tasks. A Start click runs track_after_start, which arms the tracking
 * the meeting-ended offer depends on. Tasks and callback hold a bare `this`, so both must have
 * ended before the object goes.
 */
#include "detection/service.hpp"

#include <nlohmann/json.hpp>

#include "config/config_files.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "detection/pulse_detector.hpp"
#include "detection/state.hpp"
#include "notifications/center.hpp"
#include "notifications/custom_window.hpp"
#include "notifications/handlers.hpp"
#include "notifications/settings.hpp"
#include "notifications/tasks.hpp"

namespace corvane::detection {

namespace {

constexpr const char* kTarget = "app_lib::detection::commands";
constexpr const char* kHandlers = "app_lib::notifications::handlers";
constexpr const char* kWindowTarget = "app_lib::notifications::custom_window";
constexpr const char* kNotReady = "Finishing the last recording";
// Three reads of current_app with a wait after the first and the second, so about 200 ms at the
// default retry of 100 ms.
constexpr int kCurrentAppTries = 3;
// start_if_wanted compares its `why` with this text to choose the log wording, so the launch path
// has to pass this constant.
constexpr const char* kAtLaunch = "on app startup";

using notifications::Notification;
using notifications::NotificationKind;
using notifications::NotificationPriority;
using notifications::NotificationTimeout;
using notifications::NotificationType;

// "A|B" gives "A". Without a bar, find returns npos and substr keeps the whole text.
std::string before_bar(const std::string& text) { return text.substr(0, text.find('|')); }

// The title shows the first application alone, while the type carries the full "A|B" text. The
// notice has no timeout of its own; a countdown exists only when the caller sets
// auto_fire_after_seconds.
Notification meeting_detected_notification(const std::string& apps) {
  Notification n;
  n.title = before_bar(apps) + " - Meeting Detected";
  n.body = "Start recording this meeting?";
  n.notification_type = NotificationType::with_text(NotificationKind::MeetingDetected, apps);
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout::never();
  n.sound = true;
  return n;
}

Notification meeting_ended_notification(const std::string& name) {
  Notification n;
  n.title = before_bar(name) + " - Meeting Ended";
  n.body = "Stop recording this meeting?";
  n.notification_type = NotificationType::with_text(NotificationKind::MeetingEnded, name);
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout::never();
  n.sound = true;
  return n;
}

std::string log_name(const std::string& s) { return sanitize_log_value(s, "-"); }

}  // namespace

// With first A and a poll of B, A, C the result is "A|B|C". The first application is skipped by
// bundle id, not by name, so two applications that share a name but not an id are both listed.
std::string offer_apps_text(const DetectedAppInfo& first, const std::vector<DetectedAppInfo>& all_apps) {
  std::string out = first.name;
  for (const auto& a : all_apps)
    if (a.bundle_id != first.bundle_id) out += "|" + a.name;
  return out;
}

Detection::Detection(std::shared_ptr<DetectionServices> services, std::shared_ptr<DetectionState> state,
                     std::shared_ptr<notifications::TaskGroup> tasks)
    : s_(std::move(services)), state_(std::move(state)), tasks_(std::move(tasks)) {}

// Tasks end first because they use this object. The detector is stopped explicitly because the
// shared state may outlive this object, and its callback would then call into freed memory.
Detection::~Detection() {
  tasks_->stop();
  if (auto d = state_->detector()) d->stop();
}

// Read afresh on each call, so a task that waits sees the phase as it is now and not as it was
// when the task was queued.
std::uint64_t Detection::phase_word() const { return s_->phase_word ? s_->phase_word() : SESSION_PHASE.load(); }

// False means the task group did not take the task. Only start_tracking_after_start acts on that;
// the other callers let the work drop.
bool Detection::spawn(std::function<void()> task) { return tasks_->spawn(std::move(task)); }

Status Detection::deliver(const std::string& name, const nlohmann::ordered_json& payload) {
  // Having no event sink counts as success, so callers log no failure for it.
  if (!s_->events) return {};
  return s_->events->deliver(name, payload);
}

void Detection::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  if (auto sent = deliver(name, payload); !sent)
    CV_ERROR(kTarget, "Failed to emit {} event: {}", name, sent.error().message);
}

// The callback reads these values at each change, so new settings apply from the next change
// without restarting the detector. Tasks already queued keep the delay they were given.
void Detection::store_switches(const config::MeetingDetectionConfig& config) {
  const auto v = config::detection_runtime_values(config);
  state_->auto_start_delay_secs.store(v.auto_start_delay_secs);
  state_->auto_end_delay_secs.store(v.auto_end_delay_secs);
  state_->show_notifications.store(v.show_detection_notifications);
}

std::shared_ptr<MeetingDetector> Detection::ensure_detector(const config::MeetingDetectionConfig& config) {
  std::shared_ptr<PlatformDetector> platform;
  if (s_->make_platform) {
    platform = s_->make_platform();
  } else {
    PulseDetectorOptions options;
    options.phase_word = s_->phase_word;
    platform = std::make_shared<PulseDetector>(std::move(options));
  }
  auto detector = std::make_shared<MeetingDetector>(std::move(platform), s_->detector_timings);
  detector->update_config(config.ignored_apps);
  detector->set_check_interval(config.check_interval_seconds);
  // The ignored list, the interval and the callback are all set before the detector is handed out,
  // so its first poll already works with them.
  detector->set_callback([this](MicUsageEvent event) { on_mic_apps_changed(std::move(event)); });
  return detector;
}

// The order of checks decides the answer: an unreadable configuration is an error, a disabled one
// is a conflict even while a detector runs, and only then does a running detector make the call a
// successful no-op.
Status Detection::start_detection_from_config() {
  std::lock_guard lifecycle(state_->lifecycle_mutex());
  auto config = config::load_meeting_detection_config(s_->app_data_dir);
  if (!config) return config.error();
  if (!config->enabled) return Error::conflict(kDetectionDisabled);
  if (state_->detection_active.load()) {
    CV_INFO(kTarget, "Meeting detection already running - treating start as a no-op success");
    return {};
  }
  auto detector = ensure_detector(*config);
  // Stored before the start, because the polling thread may report a change at once and the
  // callback decides on offers from these values.
  store_switches(*config);
  detector->start();
  state_->detection_active.store(true);
  // The callback does not read this slot, so a change reported before the detector is stored is
  // still handled.
  state_->set_detector(std::move(detector));
  CV_INFO(kTarget, "Meeting detection started successfully");
  return {};
}

void Detection::stop_detection() {
  std::lock_guard lifecycle(state_->lifecycle_mutex());
  CV_INFO(kTarget, "Stopping meeting detection");
  if (!state_->detection_active.load()) {
    CV_INFO(kTarget, "Meeting detection already stopped - treating stop as a no-op success");
    return;
  }
  if (auto d = state_->detector()) d->stop();
  state_->detection_active.store(false);
  state_->set_detector(nullptr);
  // Cleared after the detector has stopped, so that a last poll cannot set it again. The tracking
  // is not touched here, and a recording under way keeps its tracked application.
  state_->set_current_app(std::nullopt);
  CV_INFO(kTarget, "Meeting detection stopped successfully");
}

// Works whether detection is running, stopped or disabled. A live detector lends its platform;
// otherwise one is built for this call and never started.
Result<std::vector<DetectedAppInfo>> Detection::probe_mic_usage() {
  auto config = config::load_meeting_detection_config(s_->app_data_dir);
  if (!config) return config.error();
  std::shared_ptr<PlatformDetector> platform;
  if (auto d = state_->detector()) {
    platform = d->platform();
  } else {
    // The temporary detector is gone after this statement; the shared pointer keeps its platform
    // alive for the check below.
    platform = ensure_detector(*config)->platform();
  }
  auto apps = platform->detect_mic_apps(config->ignored_apps);
  if (!apps) return Error::failed("Detection failed: " + apps.error().message);
  return apps;
}

Result<std::string> Detection::platform_name_for_test() {
  auto config = config::load_meeting_detection_config(s_->app_data_dir);
  if (!config) return config.error();
  return ensure_detector(*config)->platform()->platform_name();
}

void Detection::auto_start_at_launch() {
  CV_INFO("app_lib", "Checking meeting detection configuration for auto-start...");
  // Run as a task so that reading the configuration and starting the detector do not hold up the
  // launch.
  spawn([this] { start_if_wanted(kAtLaunch); });
}

void Detection::start_when_notices_allowed() {
  // A shortcut taken without the lifecycle mutex. Two callers may both pass it, and
  // start_detection_from_config settles the matter under the lock.
  if (state_->detection_active.load()) return;
  start_if_wanted("now that notifications are allowed");
}

// Each unmet condition logs its reason and returns without an error. The configuration is loaded
// again inside start_detection_from_config, so a change between the two reads is judged by the
// later one.
void Detection::start_if_wanted(const char* why) {
  auto config = config::load_meeting_detection_config(s_->app_data_dir);
  if (!config) {
    CV_ERROR("app_lib", "Failed to load meeting detection config: {}", config.error().message);
    return;
  }
  if (!config->enabled) {
    CV_INFO("app_lib", "Meeting detection is disabled in config, skipping auto-start");
    return;
  }
  if (s_->library_open && !s_->library_open()) {
    CV_WARN("app_lib",
            "Meeting detection auto-start skipped: AppState not yet managed (first launch deferred to "
            "onboarding). Detection will activate once notifications are allowed in onboarding.");
    return;
  }
  // Nothing is detected before the user agreed to the offers.
  auto store = notifications::NotificationSettingsStore::create();
  // A settings store that cannot be created counts as no consent.
  if (!store || !store->has_consent()) {
    CV_INFO("app_lib", "Meeting detection waits for the user's consent to notifications, skipping auto-start");
    return;
  }
  CV_INFO(kTarget, "Starting meeting detection {}", why);
  const bool at_launch = std::string_view(why) == kAtLaunch;
  if (auto st = start_detection_from_config(); st) {
    if (at_launch)
      CV_INFO("app_lib", "Meeting detection started successfully on app startup.");
    else
      CV_INFO("app_lib", "Meeting detection started successfully {}", why);
  } else if (at_launch) {
    CV_ERROR("app_lib", "Failed to start meeting detection on startup: {}", st.error().message);
  } else {
    CV_ERROR("app_lib", "Failed to start meeting detection {}: {}", why, st.error().message);
  }
}

// False means no detector is running and nothing was changed; the next start reads the stored
// configuration anyway. The `enabled` switch is not looked at, so this call neither starts nor
// stops detection.
bool Detection::apply_meeting_detection_config(const config::MeetingDetectionConfig& config) {
  auto d = state_->detector();
  if (!d) return false;
  d->update_config(config.ignored_apps);
  d->set_check_interval(config.check_interval_seconds);
  store_switches(config);
  return true;
}

// ---- the detector's callback ----

void Detection::on_mic_apps_changed(MicUsageEvent event) {
  // The switches are read once, so the whole event is judged by the same values even if a save
  // changes them meanwhile.
  const std::uint64_t start_delay = state_->auto_start_delay_secs.load();
  const std::uint64_t end_delay = state_->auto_end_delay_secs.load();
  const bool show = state_->show_notifications.load();
  if (event.kind == MicUsageEvent::Kind::MicStarted) {
    if (event.apps.empty()) return;
    const DetectedAppInfo first = event.apps.front();
    CV_INFO(kTarget, "Detected microphone usage by: {} (total apps: {})", log_name(first.name), event.all_apps.size());
    // Without an end delay the ended offer has no countdown that could stop a recording whose
    // application came back, so the check is skipped.
    if (end_delay > 0 && state_->is_tracking.load())
      spawn([this, all = event.all_apps] { withdraw_ended_offer_if_reacquired(all); });
    // Both records are written before the event and the offer go out, so a Start click on that
    // offer can find the application.
    state_->set_current_app(first);
    state_->set_current_apps(event.all_apps);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["all_apps"] = to_json_value(event.all_apps);
    payload["app"] = to_json_value(first);
    payload["type"] = "mic_started";
    emit("mic-detection", payload);
    // The automatic start runs on the offer's own countdown, so a delay of 5 shows the offer even
    // with notifications switched off. Only switched off together with a delay of 0 means no
    // offer.
    if (show || start_delay > 0)
      spawn([this, apps = offer_apps_text(first, event.all_apps), icon = first.icon_path, start_delay] {
        show_meeting_detected_offer(apps, icon, start_delay);
      });
    return;
  }
  const DetectedAppInfo stopped = event.apps.front();
  CV_INFO(kTarget, "App '{}' stopped using microphone ({} apps remaining)", log_name(stopped.name),
          event.all_apps.size());
  // The task compares the stopped id with the tracked application and not with the current ones,
  // so it does not matter whether it runs before or after the update below.
  if (state_->is_tracking.load() && (show || end_delay > 0))
    spawn([this, id = stopped.bundle_id, end_delay] { show_meeting_ended_offer(id, end_delay); });
  state_->record_stopped_app(event.all_apps, stopped.bundle_id);
  // The countdown ends only when the last microphone user has gone: if A stops while B continues,
  // the offer stays. The window is dismissed only if a meeting-detected notice was live, which
  // leaves an ended offer alone.
  if (start_delay > 0 && event.all_apps.empty()) {
    CV_INFO(kTarget, "[start-countdown] cancelled — nothing is using the microphone any more");
    if (s_->notifications && s_->notifications->window().clear_active_of_kind(notifications::kKindDetected))
      s_->notifications->window().dismiss();
    else
      CV_DEBUG(kWindowTarget, "No live {} notification window to dismiss", notifications::kKindDetected);
  }
  // The front end hears "mic_stopped" once nobody uses the microphone; one of two applications
  // stopping sends nothing.
  if (event.all_apps.empty()) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["type"] = "mic_stopped";
    emit("mic-detection", payload);
  }
}

void Detection::show_meeting_detected_offer(std::string apps, std::optional<std::string> icon, std::uint64_t delay) {
  auto center = s_->notifications;
  if (!center) return;
  if (center->handlers().start_clicked_recently()) {
    CV_INFO(kTarget, "Skipping meeting detected notification - Start Recording recently clicked");
    return;
  }
  // Either flag is enough: a start still in flight makes the offer as pointless as a running
  // recording.
  if (phase_word() & (kSessionRecordingFlag | kSessionStartInFlightFlag)) {
    CV_INFO(kTarget, "Skipping meeting detected notification - recording already active or starting");
    return;
  }
  CV_INFO(kTarget, "Showing meeting detected notification for: {}", log_name(apps));
  // Read once, so that the look of the notice and the readiness watch at the end agree even if
  // readiness changes in between.
  const bool ready = center->window().app_ready();
  auto notice = meeting_detected_notification(apps);
  if (icon) notice.icon = icon;
  if (!ready) {
    notice.not_ready_reason = kNotReady;
    CV_INFO(kTarget, "[detected-toast] app not ready for a new recording; showing the offer with Start disabled");
  } else if (delay > 0) {
    // Set only when the app is ready, so no countdown can fire a start that is not possible yet.
    // With a delay of 0 the notice waits for the user.
    notice.auto_fire_after_seconds = delay;
  }
  auto manager = center->managers().get();
  if (!manager) {
    CV_ERROR(kTarget, "Notification manager not initialized");
    return;
  }
  if (auto shown = manager->show_notification(std::move(notice)); !shown) {
    CV_ERROR(kTarget, "Failed to show meeting detected notification: {}", shown.error().message);
    return;
  }
  CV_INFO(kTarget, "Meeting detected notification shown successfully");
  // Begun only after the notice was shown with Start disabled.
  if (!ready) center->handlers().spawn_readiness_watch();
}

// The offer needs all three: armed tracking, a recording that is active and not merely starting,
// and the tracked application being the one that stopped.
void Detection::show_meeting_ended_offer(std::string stopped_bundle_id, std::uint64_t delay) {
  auto center = s_->notifications;
  if (!center) return;
  const bool active = (phase_word() & kSessionRecordingFlag) != 0;
  if (!state_->is_tracking.load()) return;
  if (!active) {
    CV_INFO(kTarget, "Skipping meeting ended notification - no active recording to stop");
    return;
  }
  auto tracked = state_->tracked_app();
  // The flag and the application are read separately, so the tracking may have ended since the
  // check above.
  if (!tracked) return;
  // If A is tracked and B stops, the meeting in A goes on and no offer appears.
  if (tracked->bundle_id != stopped_bundle_id) {
    CV_INFO(kTarget, "Non-tracked app stopped using mic, tracked app still active");
    return;
  }
  CV_INFO(kTarget, "Showing meeting ended notification for: {}", log_name(tracked->name));
  auto notice = meeting_ended_notification(tracked->name);
  if (tracked->icon_path) notice.icon = tracked->icon_path;
  if (delay > 0) notice.auto_fire_after_seconds = delay;
  auto manager = center->managers().get();
  if (!manager) {
    CV_ERROR(kTarget, "Notification manager not initialized");
    return;
  }
  if (auto shown = manager->show_notification(std::move(notice)); !shown) {
    CV_ERROR(kTarget, "Failed to show meeting ended notification: {}", shown.error().message);
    return;
  }
  CV_INFO(kTarget, "Meeting ended notification shown successfully");
  CV_INFO(kTarget, "[ended-toast] answer=shown app={}", log_name(tracked->name));
}

void Detection::withdraw_ended_offer_if_reacquired(std::vector<DetectedAppInfo> all_apps) {
  if (!state_->is_tracking.load()) return;
  auto tracked = state_->tracked_app();
  if (!tracked) return;
  bool back = false;
  // The whole list of users is searched, not just those that have newly started.
  for (const auto& a : all_apps) back = back || a.bundle_id == tracked->bundle_id;
  if (!back) return;
  CV_INFO(kTarget,
          "[ended-toast] answer=cancelled-reacquired app={} — tracked app is using the microphone again; end "
          "countdown cancelled, recording continues",
          log_name(tracked->name));
  auto center = s_->notifications;
  if (center && center->window().clear_active_of_kind(notifications::kKindEnded))
    center->window().dismiss();
  else
    CV_DEBUG(kWindowTarget, "No live {} notification window to dismiss", notifications::kKindEnded);
}

// ---- tracking after a Start ----

void Detection::start_tracking_after_start(std::optional<std::string> app_choice) {
  // If the group refuses the task, the event carries `true` instead of a generation, and no
  // tracking is armed.
  if (!spawn([this, app_choice = std::move(app_choice)] { track_after_start(app_choice); })) {
    // The program is closing: the request still reaches the front end.
    emit("tray-start-recording", true);
  }
}

// Finds the application, arms the tracking, asks the front end to start, then watches until a
// recording runs or the time is up. It can last minutes, which is why it runs as a task.
void Detection::track_after_start(std::optional<std::string> app_choice) {
  std::optional<DetectedAppInfo> app;
  if (app_choice) {
    // Matched by the name shown in the offer; when two applications share it, the first in the
    // list wins.
    for (const auto& a : state_->current_apps())
      if (a.name == *app_choice) {
        app = a;
        break;
      }
    if (app)
      CV_INFO(kHandlers, "Resolved selected app '{}' from current_apps list", log_name(*app_choice));
    else
      CV_WARN(kHandlers, "Selected app '{}' not found in current_apps, falling back to current_app", log_name(*app_choice));
  }
  // Also the fallback when the chosen name was not found. A wait that returns false ends the tries
  // early.
  for (int attempt = 1; !app && attempt <= kCurrentAppTries; ++attempt) {
    app = state_->current_app();
    if (app || attempt == kCurrentAppTries) break;
    CV_INFO(kHandlers, "⏳ current_app not set yet, waiting... (attempt {})", attempt);
    if (!tasks_->wait_for(s_->tracking_timings.current_app_retry)) break;
  }
  if (!app) {
    CV_WARN(kHandlers, "No current_app available when starting recording - meeting end detection won't work");
    CV_WARN(kHandlers, "   This means the meeting app stopped using mic before user clicked Start Recording");
    CV_INFO(kHandlers, "Emitting tray-start-recording event to frontend");
    // `true` in place of a generation tells that nothing was armed, so there is nothing to release
    // if this start is refused.
    if (auto sent = deliver("tray-start-recording", true); !sent)
      CV_ERROR(kHandlers, "Failed to emit tray-start-recording (no current_app): {}", sent.error().message);
    return;
  }
  CV_INFO(kHandlers, "Starting to track app: {} ({})", log_name(app->name), log_name(app->bundle_id));
  // Armed before the event goes out, because binding_for_start yields the application only if the
  // generation the start carries is already current.
  const std::uint64_t generation = state_->start_tracking(*app);
  CV_INFO(kHandlers, "Emitting tray-start-recording event to frontend");
  // A failed delivery is only logged; the watch below then releases the tracking when no recording
  // appears.
  if (auto sent = deliver("tray-start-recording", generation); !sent)
    CV_ERROR(kHandlers, "Failed to emit tray-start-recording (arm generation {}): {}", generation,
             sent.error().message);
  CV_INFO(kHandlers, "Tracking state set - is_tracking: {}", state_->is_tracking.load());

  // By default 150 s, looked at every 250 ms, so at most about 600 rounds. The steady clock keeps
  // a change of the system time from shortening or stretching it.
  const auto deadline = std::chrono::steady_clock::now() + s_->tracking_timings.revoke_after;
  for (;;) {
    if (phase_word() & kSessionRecordingFlag) return;
    // Released since (its start was refused) or already over: nothing to revoke.
    if (!state_->is_tracking.load() && state_->detection_generation.load() == generation) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!tasks_->wait_for(s_->tracking_timings.recording_poll)) return;
  }
  // A start still in flight at the deadline keeps its tracking, so a slow start does not lose its
  // meeting-ended offer.
  if (phase_word() & (kSessionRecordingFlag | kSessionStartInFlightFlag)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s_->tracking_timings.revoke_after).count();
  // If this click armed generation 4 and a later one armed 5, the call returns false and leaves 5
  // in place.
  if (state_->revoke_tracking(generation)) {
    CV_WARN(kHandlers,
            "Recording never became active within {}s of notification Start click - revoked meeting-end tracking for {}",
            seconds, log_name(app->name));
  } else {
    CV_INFO(kHandlers, "Recording never became active for {}, but tracking was re-armed since - leaving it alone",
            log_name(app->name));
  }
}

void Detection::start_refused(std::optional<std::uint64_t> generation) {
  if (!generation) return;
  // Read before the revoke, which clears it; the value serves only the log line.
  const auto tracked = state_->tracked_app();
  if (state_->revoke_tracking(*generation))
    CV_WARN(kHandlers, "The recording did not start - released meeting-end tracking for {}",
            log_name(tracked ? tracked->name : std::string("-")));
}

}  // namespace corvane::detection
