/*
 * Turns sleep, wake and shutdown events into calls on the recording's hooks and tells the UI what
 * happened. PowerWatch owns the logind connection, whose callback passes each event to
 * PowerWatcher::handle(). Before a sleep, the outcome of begin_sleep decides what is announced;
 * after a full wake, the report of end_sleep decides whether a notice is shown. Each class guards
 * its own state with its own mutex.
 */
#include "audio/devices/power_watch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace corvane::audio::devices {

namespace {
constexpr const char* kTarget = "app_lib::audio::power";
using Clock = std::chrono::steady_clock;
}  // namespace

std::string_view to_string(SleepOutcome o) {
  switch (o) {
    case SleepOutcome::NotRecording: return "NotRecording";
    case SleepOutcome::Off: return "Off";
    case SleepOutcome::AlreadyAsleep: return "AlreadyAsleep";
    case SleepOutcome::Paused: return "Paused";
    case SleepOutcome::KeptUserPause: return "KeptUserPause";
  }
  return "NotRecording";
}

std::string format_sleep_duration(std::uint64_t s) {
  if (s < 60) return "less than a minute";
  // Rounds to the nearest minute: 89 s gives 1 and 90 s gives 2.
  std::uint64_t minutes = std::max<std::uint64_t>((s + 30) / 60, 1);
  // The same half minute is added here, so "about 60 min" cannot appear: 3569 s gives "about 59
  // min", while 3570 s rounds to 60 minutes and reads "about 1 h".
  if (s + 30 < 3600) return fmt::format("about {} min", minutes);
  std::uint64_t hours = minutes / 60, rest = minutes % 60;
  if (rest != 0) return fmt::format("about {} h {} min", hours, rest);
  return fmt::format("about {} h", hours);
}

PowerWatcher::PowerWatcher(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}

void PowerWatcher::set_hooks(PowerHooks hooks) {
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so handle() calls the hooks without holding mu_, and a set_hooks() during an
// event takes effect from the next one.
PowerHooks PowerWatcher::hooks() const {
  std::lock_guard lk(mu_);
  return hooks_;
}

void PowerWatcher::handle(const platform::power::PowerEvent& event) {
  // Taken before any hook runs, so time spent in the hooks does not shift the sleep or wake
  // moment.
  const auto now = Clock::now();
  const PowerHooks h = hooks();
  const bool recording = h.has_recording && h.has_recording();
  using Kind = platform::power::PowerEvent::Kind;

  // A wake that is not full leaves the sleep open: end_sleep is not called until a full wake
  // arrives.
  if (event.kind == Kind::Wake && !event.full) {
    CV_INFO(kTarget, "[POWER] wake full=false");
    if (recording && h.is_asleep && h.is_asleep()) CV_INFO(kTarget, "[POWER] dark wake: recording stays paused");
    return;
  }

  if (event.kind == Kind::WillShutdown) {
    // Also during a stop or a start: the hook waits for them.
    if (h.stop_for_shutdown) h.stop_for_shutdown();
    return;
  }

  if (event.kind == Kind::Wake) {
    CV_INFO(kTarget, "[POWER] wake full=true");
    if (!recording || !h.end_sleep) return;
    auto report = h.end_sleep(now);
    // No report means there is nothing to tell, so neither a log line nor a notice follows.
    if (!report) return;
    CV_INFO(kTarget,
            "[POWER] full wake after {}s: restart budgets reset, detectors re-armed, {} deferred error(s) replayed, "
            "kept_paused={}",
            report->slept.count(), report->replayed_tracks, report->kept_paused);
    if (report->kept_paused) {
      // A negative duration is raised to 0 first, since the unsigned cast would turn it into an
      // enormous sleep time.
      const std::string slept = format_sleep_duration(static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, static_cast<std::int64_t>(report->slept.count()))));
      RecordingNotice n;
      n.code = "paused_after_sleep";
      n.severity = NoticeSeverity::Warn;
      n.track = NoticeTrack::None;
      n.reason = fmt::format("Your computer slept for {}. Nothing was recorded.", slept);
      n.detail = slept;
      if (h.emit_notice)
        h.emit_notice(n);
      else
        events_->emit("recording-notice", nlohmann::ordered_json(n));
    }
    return;
  }

  CV_INFO(kTarget, "[POWER] will-sleep");
  // Tested before the recording itself, so that a recording being stopped is not paused halfway
  // through.
  if (h.session_stopping && h.session_stopping()) {
    CV_INFO(kTarget, "[POWER] will-sleep during Stop: nothing to pause (Stop continues at the wake)");
    return;
  }
  if (!recording || !h.begin_sleep) {
    CV_DEBUG(kTarget, "[POWER] will-sleep: no recording");
    return;
  }
  switch (SleepOutcome outcome = h.begin_sleep(now)) {
    case SleepOutcome::Off:
      CV_INFO(kTarget, "[POWER] will-sleep: sleep_pause off, recording continues as before");
      break;
    case SleepOutcome::KeptUserPause:
      CV_INFO(kTarget, "[POWER] will-sleep: already paused by the user");
      break;
    case SleepOutcome::Paused:
      // The pause has already been made by begin_sleep at this point. A failed delivery is
      // therefore just logged, and the tray is still refreshed.
      if (auto sent = events_->deliver("recording-paused", nlohmann::ordered_json{{"message", "Recording paused"}}); !sent)
        CV_WARN(kTarget, "[POWER] {} not emitted: {}", "recording-paused", sent.error().message);
      if (h.refresh_tray_later) h.refresh_tray_later();
      CV_INFO(kTarget, "[POWER] will-sleep: recording paused");
      break;
    // Takes NotRecording and AlreadyAsleep, for which the UI gets no event.
    default:
      CV_DEBUG(kTarget, "[POWER] will-sleep: {}", to_string(outcome));
      break;
  }
}

PowerWatch::PowerWatch(std::shared_ptr<EventSink> events) : watcher_(std::move(events)) {}
PowerWatch::~PowerWatch() { stop(); }

bool PowerWatch::start(const platform::power::LogindWatch::Options& options) {
  std::lock_guard lk(mu_);
  // A second start() keeps the existing connection and ignores the new options.
  if (logind_) return true;
  auto watch = platform::power::LogindWatch::start(
      [this](const platform::power::PowerEvent& ev) { watcher_.handle(ev); }, options);
  if (!watch) {
    CV_WARN(kTarget, "[POWER] power watch not started: {}", watch.error().message);
    return false;
  }
  logind_ = std::move(*watch);
  CV_INFO("app_lib::audio::power::logind", "[POWER] watch started (logind: PrepareForSleep, delay inhibitor {})",
          logind_->inhibitor_held() ? "held" : "not held");
  return true;
}

void PowerWatch::stop() {
  std::unique_ptr<platform::power::LogindWatch> old;
  {
    std::lock_guard lk(mu_);
    // The watch is destroyed after the lock is released, so running() and hold_shutdown() are not
    // held up by its teardown.
    old = std::move(logind_);
  }
}

void PowerWatch::hold_shutdown(bool hold) {
  std::lock_guard lk(mu_);
  // Without a connection the request is dropped; a later start() does not apply it.
  if (logind_) logind_->hold_shutdown(hold);
}

bool PowerWatch::running() const {
  std::lock_guard lk(mu_);
  return logind_ != nullptr;
}

}  // namespace corvane::audio::devices
