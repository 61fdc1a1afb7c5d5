/*
 * Decides how a capture track reacts to trouble on its stream and builds the event that reports
 * each change. An error passes through the fatal check, then the restart budget, which prunes old
 * grants and sets the back-off. The outcome moves the track to Restarting or Failed; a recovery or
 * a resume brings it back to Active. A call that does not fit the current status returns nothing
 * and changes nothing.
 */
#include "audio/capture/supervisor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {
constexpr const char* kLog = "app_lib::audio::capture::supervisor";
constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kMaxBackoff{8000};
}  // namespace

std::string_view to_string(TrackRestartStatus s) {
  switch (s) {
    case TrackRestartStatus::Restarting: return "restarting";
    case TrackRestartStatus::Recovered: return "recovered";
    case TrackRestartStatus::Failed: return "failed";
  }
  return "failed";
}

namespace {
template <class Json>
Json event_json(const TrackStatusEvent& e) {
  Json j;
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  j["track"] = track_label(e.track);
  j["state"] = to_string(e.state);
  j["reason"] = e.reason;
  // Tests whether a gap is present, not its value: a gap of 0 is written as 0, not null.
  j["gap_ms"] = e.gap_ms ? Json(*e.gap_ms) : Json(nullptr);
  return j;
}
}  // namespace

nlohmann::ordered_json to_json_value(const TrackStatusEvent& e) { return event_json<nlohmann::ordered_json>(e); }
void to_json(nlohmann::ordered_json& j, const TrackStatusEvent& e) { j = event_json<nlohmann::ordered_json>(e); }

bool is_fatal(AudioError kind) {
  return kind == AudioError::PermissionDenied || kind == AudioError::StreamOpenTimedOut;
}

std::chrono::milliseconds restart_backoff(std::uint32_t attempt) {
  // Attempt 0 counts as 1, and the cap of 16 keeps the shift within 64 bits. Attempt 3 shifts by 2
  // and gives 2000 ms; attempt 6 would give 16000 ms and is cut to 8000.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  return std::min(kFirstBackoff * (std::int64_t{1} << shift), kMaxBackoff);
}

std::optional<RestartGrant> restart_budget(std::deque<std::chrono::steady_clock::time_point>& history,
                                           std::chrono::steady_clock::time_point now) {
  while (!history.empty() && now - history.front() >= kRestartWindow) history.pop_front();
  // A refusal is not stored, so it does not prolong the wait. With grants at 0, 1, 2, 3 and 4 s, a
  // call at 100 s is refused; at 600 s the first has expired and the new grant is again number 5.
  if (history.size() >= kMaxRestarts) return std::nullopt;
  history.push_back(now);
  const auto n = static_cast<std::uint32_t>(history.size());
  return RestartGrant{n, restart_backoff(n)};
}

std::optional<TrackStatusEvent> TrackSupervisor::on_error(AudioError kind, Clock::time_point now) {
  if (status_ == TrackSupervisorStatus::Failed) return std::nullopt;
  const std::string reason(audio_error_name(kind));
  std::optional<RestartGrant> grant;
  // A fatal kind leaves the grant empty without spending budget, and so shares the failure path
  // below.
  if (!is_fatal(kind)) grant = restart_budget(history_, now);
  if (!grant) {
    CV_ERROR(kLog, "[TRACK] {} failed reason={}", track_label(kind_), reason);
    status_ = TrackSupervisorStatus::Failed;
    restart_pending_ = false;
    return TrackStatusEvent{std::nullopt, reason, kind_, TrackRestartStatus::Failed};
  }
  CV_WARN(kLog, "[TRACK] {} restart {}/{} backoff={}ms reason={}", track_label(kind_), grant->number, kMaxRestarts,
          grant->backoff.count(), reason);
  status_ = TrackSupervisorStatus::Restarting;
  attempt_ = grant->number;
  restart_pending_ = true;
  return TrackStatusEvent{std::nullopt, reason, kind_, TrackRestartStatus::Restarting};
}

std::optional<TrackStatusEvent> TrackSupervisor::on_resumed() {
  // The history is kept, so an error soon after a resume can still find the budget spent.
  if (status_ != TrackSupervisorStatus::Failed) return std::nullopt;
  CV_INFO(kLog, "[TRACK] {} resumed: its stream delivers audio again", track_label(kind_));
  status_ = TrackSupervisorStatus::Active;
  return TrackStatusEvent{std::nullopt, "resumed", kind_, TrackRestartStatus::Recovered};
}

std::optional<TrackStatusEvent> TrackSupervisor::on_recovered(std::uint64_t gap_ms) {
  if (status_ != TrackSupervisorStatus::Restarting) return std::nullopt;
  CV_INFO(kLog, "[TRACK] {} recovered gap={}ms", track_label(kind_), gap_ms);
  status_ = TrackSupervisorStatus::Active;
  restart_pending_ = false;
  return TrackStatusEvent{gap_ms, "recovered", kind_, TrackRestartStatus::Recovered};
}

std::optional<TrackStatusEvent> TrackSupervisor::on_open_failed() {
  if (status_ == TrackSupervisorStatus::Failed) return std::nullopt;
  CV_ERROR(kLog, "[TRACK] {} failed reason=open_failed (its stream did not open at Start)", track_label(kind_));
  status_ = TrackSupervisorStatus::Failed;
  restart_pending_ = false;
  return TrackStatusEvent{std::nullopt, "open_failed", kind_, TrackRestartStatus::Failed};
}

}  // namespace corvane::audio::capture
