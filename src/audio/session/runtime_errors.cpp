/*
 * Each failure report passes through one function, which first sorts it by two facts, whether it
 * names a track and whether the recording is stopping, and then acts in a fixed order: event,
 * reopen task, notice, stop task. The two factories wrap their targets in closures. The
 * runtime-error closure shares ownership of the services but holds the recording state weakly, so
 * a stored sink does not keep the recording alive.
 */
#include "audio/session/runtime_errors.hpp"

#include <nlohmann/json.hpp>

#include "audio/session/notices.hpp"
#include "core/log.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kTrackLog = "app_lib::audio::recording_state::track";
}

TrackStatusSink make_track_status_sink(std::shared_ptr<EventSink> events) {
  return [events = std::move(events)](const TrackStatusEvent& status) {
    // Without an event sink the status is dropped with no log line.
    if (!events) return;
    if (auto sent = events->deliver("recording-track-status", nlohmann::ordered_json(status)); !sent)
      CV_WARN(kTrackLog, "[TRACK] {} event emit failed: {}", "recording-track-status", sent.error().message);
  };
}

void report_recording_runtime_error(SessionServices& s, const std::weak_ptr<RecordingState>& state, AudioError kind,
                                    const RuntimeErrorReport& report) {
  enum class Code { None, PipelineLost, BothTracksFailed, SessionAudioError };
  Code code = Code::None;
  // A report that names a track while the recording goes on matches no branch: the code stays None
  // and no notice is sent from here.
  if (!report.track && report.stopping)
    code = Code::PipelineLost;
  else if (report.stopping)
    code = Code::BothTracksFailed;
  else if (!report.track)
    code = Code::SessionAudioError;

  std::optional<TrackKind> restart;
  if (report.track && report.status && report.status->state == capture::TrackRestartStatus::Restarting)
    restart = report.track;

  // A repeated pipeline loss adds nothing: no event, no notice.
  if (code == Code::PipelineLost && !report.first) return;
  // The first flag limits only this event; a repeated report that got past the return above can
  // still reopen a track, send a notice and start the stop.
  if (report.first && s.events)
    s.events->emit("recording-runtime-error", nlohmann::ordered_json(std::string(user_message(kind))));
  if (restart && s.flows.reopen_track_stream) {
    // The task gets its own copies because it may run after this call has returned.
    auto reopen = s.flows.reopen_track_stream;
    s.run_detached([reopen, state, track = *restart] { reopen(state, track); });
  }
  if (code != Code::None && s.events) {
    RecordingNotice n;
    n.severity = report.stopping ? NoticeSeverity::Error : NoticeSeverity::Warn;
    n.track = NoticeTrack::None;
    switch (code) {
      case Code::PipelineLost:
        n.code = "pipeline_lost";
        n.reason = "Audio processing stopped. Saving what was captured.";
        break;
      case Code::BothTracksFailed:
        n.code = "both_tracks_failed";
        n.reason = "Microphone and system audio both stopped. Saving what was captured.";
        break;
      default:
        n.code = "session_audio_error";
        n.reason = kind == AudioError::ProcessingFailed ? std::string("Audio processing failed. Stop and check what was saved.")
                                                        : std::string(user_message(kind)) + ". Recording continues.";
        break;
    }
    emit_recording_notice(*s.events, n);
  }
  // Started last, so that the notice goes out before the stop begins, even when tasks run inline.
  if (report.stopping && s.flows.stop_after_runtime_error) s.run_detached(s.flows.stop_after_runtime_error);
}

RuntimeErrorSink make_runtime_error_sink(std::shared_ptr<SessionServices> services,
                                         std::weak_ptr<RecordingState> state) {
  return [services = std::move(services), state = std::move(state)](AudioError kind, const RuntimeErrorReport& r) {
    if (services) report_recording_runtime_error(*services, state, kind, r);
  };
}

}  // namespace corvane::audio::session
