#pragma once
// The answers of notices: every button of the notification window or of a
// desktop notice, and every end of an offer's countdown, arrives as an
// action text (the deep link) with the notice's id, and becomes a start of a
// recording (through the front end, as the tray's Start does), a stop
// through the session's stop, a logged "keep recording", or a countdown
// answer that first checks again that the offer still holds.
//
// Duplicate clicks are absorbed by two flags (a start in progress, a stop in
// progress); each notice's answer is logged once (a bounded set of answered
// ids); an accepted Start opens a 10 s window in which no new offer is
// raised. An accepted Start is watched until its recording runs, its start
// is refused, or nothing started within the watch's limit. Routing returns at once: waiting work runs on the center's tasks.
// Log target "app_lib::notifications::handlers".
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "notifications/bounded_set.hpp"
#include "notifications/notification.hpp"

namespace corvane::notifications {

class NotificationCenter;

// How many answered notices are remembered.
inline constexpr std::size_t kAnsweredNoticesKept = 256;

class ActionHandlers {
 public:
  explicit ActionHandlers(NotificationCenter& center);

  void handle_notification_action(const std::string& id, const std::string& deep_link);

  void start_recording_from_notification(std::optional<std::string> app_choice, bool automatic);
  // The front end's start for the last accepted Start was refused (why):
  // its watch ends now, and for a countdown the user is told at once.
  void start_refused(const std::string& why);
  void stop_recording_from_notification(const std::string& id, const std::string& answer);

  void mark_start_clicked(std::chrono::milliseconds window);
  bool start_clicked_recently() const;
  void log_ended_toast_answer(const std::string& id, const std::string& answer,
                              const std::optional<std::string>& reason);
  bool mark_notification_answered(const std::string& id) { return answered_.insert(id); }
  const BoundedSet& answered() const { return answered_; }

  // ---- countdowns ----
  void auto_start_at_countdown_end(std::optional<std::string> app_choice);
  void auto_stop_at_countdown_end(const std::string& id);
  void report_auto_record_failure(const std::string& app_name, const std::string& reason_code);
  // Enables Start on a not-ready offer once a recording could start (or
  // withdraws the offer after the watch's limit); runs on a task.
  void spawn_readiness_watch();

  bool start_in_progress() const { return start_in_progress_.load(); }
  bool stop_in_progress() const { return stop_in_progress_.load(); }

 private:
  void watch_start_outcome(std::optional<std::string> app_choice, bool automatic);
  std::optional<std::string> take_refusal();
  void watch_start_readiness();

  NotificationCenter& c_;
  std::atomic<bool> start_in_progress_{false};
  std::atomic<bool> stop_in_progress_{false};
  std::mutex refusal_mu_;
  std::optional<std::string> refusal_;  // guarded by refusal_mu_; for the start in progress
  mutable std::mutex recent_mu_;
  std::optional<std::chrono::steady_clock::time_point> recent_start_until_;  // guarded by recent_mu_
  BoundedSet answered_{kAnsweredNoticesKept};
};

// The auto-start failure notice: "Recording did not start", "<app up to its
// first '|'> was not recorded. Start it from within the app.".
Notification auto_start_failure_notice(const std::string& app_name);

}  // namespace corvane::notifications
