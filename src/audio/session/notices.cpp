/*
 * Takes a notice through `emit` in a fixed order: the failure observer, then the throttle, then
 * the log line and the event, so a repeat that the throttle drops still reaches the observer.
 * `mu_` guards the observer and the table of send times, and is released before the observer, the
 * log or the event sink is called. The free functions build notices or route them to the
 * process-wide emitter.
 */
#include "audio/session/notices.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_notice";
constexpr const char* kPausedAfterSleep = "paused_after_sleep";
}  // namespace

NoticeEmitter::NoticeEmitter(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// Notices of Info severity are left out too, whatever their code.
bool tells_of_failure(const RecordingNotice& n) {
  return n.code != "disk_low" && n.code != kPausedAfterSleep && n.severity != NoticeSeverity::Info;
}

std::string failure_text(const RecordingNotice& n) {
  if (!n.detail || n.detail->empty()) return n.reason;
  return n.reason + " (" + *n.detail + ")";
}

void NoticeEmitter::on_failure(std::function<void(const RecordingNotice&)> observer) {
  std::lock_guard lk(mu_);
  on_failure_ = std::move(observer);
}

bool NoticeEmitter::emit(EventSink& events, const RecordingNotice& n) {
  if (tells_of_failure(n)) {
    std::function<void(const RecordingNotice&)> observer;
    {
      std::lock_guard lk(mu_);
      observer = on_failure_;
    }
    if (observer) observer(n);
  }
  const auto now = now_();
  if (n.code != kPausedAfterSleep) {
    std::lock_guard lk(mu_);
    const auto key = std::make_pair(n.code, n.track);
    auto it = sent_.find(key);
    // The cast drops fractions: after 59.9 s the count is 59 and the notice is held back, at 60 s
    // it passes. A held-back notice does not renew its time, so one repeated every 20 s goes out
    // at 0 s and 60 s.
    if (it != sent_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kNoticeThrottle)
      return false;
    sent_[key] = now;
  }
  const auto level = n.severity == NoticeSeverity::Error  ? log::Level::Error
                     : n.severity == NoticeSeverity::Warn ? log::Level::Warn
                                                          : log::Level::Info;
  CV_LOG(level, kLog, "[NOTICE] code={} severity={} track={} reason={}", n.code, devices::to_string(n.severity),
         devices::to_string(n.track), n.reason);
  // A failed delivery is only logged; the notice still counts as sent for the throttle.
  if (auto sent = events.deliver("recording-notice", nlohmann::ordered_json(n)); !sent)
    CV_WARN(kLog, "[NOTICE] code={} event emit failed: {}", n.code, sent.error().message);
  return true;
}

void NoticeEmitter::clear() {
  std::lock_guard lk(mu_);
  sent_.clear();
}

NoticeEmitter& recording_notices() {
  static NoticeEmitter* emitter = new NoticeEmitter();
  return *emitter;
}

void emit_recording_notice(EventSink& events, const RecordingNotice& notice) {
  recording_notices().emit(events, notice);
}

void clear_sent_recording_notices() { recording_notices().clear(); }

NoticeSink make_notice_sink(std::shared_ptr<EventSink> events) {
  // The sink shares ownership of `events`; with a null one a notice is dropped before it reaches
  // the log or the failure observer.
  return [events = std::move(events)](const RecordingNotice& n) {
    if (events) emit_recording_notice(*events, n);
  };
}

RecordingNotice audio_folder_unwritable_notice() {
  RecordingNotice n;
  n.code = "audio_folder_unwritable";
  n.severity = NoticeSeverity::Warn;
  n.track = NoticeTrack::None;
  n.reason = "Cannot write to the recordings folder. The transcript continues.";
  return n;
}

RecordingNotice output_moved_notice(const std::string& recorded, const std::string& now_playing) {
  RecordingNotice n;
  n.code = "system_output_moved";
  n.severity = NoticeSeverity::Warn;
  n.track = NoticeTrack::System;
  n.reason =
      "The sound now plays on another output, so the other side of the call is no longer recorded. Switch the sound "
      "back to the output this recording started on, or stop and start a new recording to record the new one.";
  n.detail = "recording " + recorded + ", now playing on " + now_playing;
  return n;
}

}  // namespace corvane::audio::session
