#pragma once
// Recording notices: short messages for the user interface about the health
// of the running recording (the pipeline stopped, both tracks stopped, an
// error the recording survives, the recordings folder cannot be written,
// the computer slept, the saved audio). Whoever builds one hands it to the
// one emitter, which logs it, keeps the same notice from coming more than
// once a minute and sends it as "recording-notice".
//
// The throttle is keyed by (code, track); "paused_after_sleep" is never
// throttled. Every start granted by the session owner empties it
// (`clear_sent_recording_notices`). One emitter per process; tests build
// their own with a clock. Any thread; the throttle's lock is held only for
// the lookup. Log target "app_lib::audio::recording_notice".
//
// The notices that tell of a failure the recording met also go, throttled
// or not, to the emitter's failure observer: the session owner keeps the
// last one for the recording route (see SessionOwner::last_error).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "audio/devices/recording_notices.hpp"
#include "core/event_sink.hpp"

namespace corvane::audio::session {

using devices::NoticeSeverity;
using devices::NoticeTrack;
using devices::RecordingNotice;
// Hands a notice to the emitter (the saver and the pipeline have no event sink of their own).
using NoticeSink = std::function<void(const RecordingNotice&)>;

inline constexpr std::chrono::seconds kNoticeThrottle{60};

class NoticeEmitter {
 public:
  explicit NoticeEmitter(std::function<std::chrono::steady_clock::time_point()> now = {});
  // Logs and emits the notice unless the same (code, track) went out less
  // than 60 whole seconds ago; true when it was let through.
  bool emit(EventSink& events, const RecordingNotice& notice);
  void clear();
  // Called with each notice that tells of a failure, on the emitting thread
  // and with no lock held; must not block. Replaces an earlier one.
  void on_failure(std::function<void(const RecordingNotice&)> observer);

 private:
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::pair<std::string, NoticeTrack>, std::chrono::steady_clock::time_point> sent_;  // guarded by mu_
  std::function<void(const RecordingNotice&)> on_failure_;                                      // guarded by mu_
};

// Whether a notice tells of a failure the recording met: every notice but
// the warning ahead of one ("disk_low": space runs short, nothing failed
// yet) and the computer's sleep ("paused_after_sleep").
bool tells_of_failure(const RecordingNotice& notice);
// The failure in words: the notice's reason, then its detail in brackets.
std::string failure_text(const RecordingNotice& notice);

NoticeEmitter& recording_notices();
void emit_recording_notice(EventSink& events, const RecordingNotice& notice);
void clear_sent_recording_notices();
// A sink that passes each notice to `emit_recording_notice` on `events`.
NoticeSink make_notice_sink(std::shared_ptr<EventSink> events);

// "Cannot write to the recordings folder. The transcript continues." (warn, no track, no detail)
RecordingNotice audio_folder_unwritable_notice();
// The computer's sound moved to another output than the one the system
// track records (warn, track system): the other side is no longer recorded,
// and how to record it again. The detail names both outputs (the reason,
// which the log line carries, names none).
RecordingNotice output_moved_notice(const std::string& recorded, const std::string& now_playing);

}  // namespace corvane::audio::session
