#pragma once
// The gateway's recording control over the program's one recording session:
// a start through the session owner (origin Api) that answers once the
// owner granted it and finishes in a background task, a stop that names the
// current recording or exactly one capture session, pause and resume, and
// the quick questions the routes ask.
//
// The start task waits (bounded) for a paused or cancelled batch job to let
// go of the local engine, then starts, also when the wait ran out; it
// announces the recording (a notice and the overlay: a recording another
// program started is never silent) and reports the outcome as a usage event
// carrying a reason code, never the error text. Log target
// "app_lib::gateway::recording_control".
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/session/services.hpp"
#include "audio/session/start_devices.hpp"
#include "gateway/host.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::gateway::host {

inline constexpr std::chrono::seconds kGatewayEngineWait{60};

struct RecordingControlDeps {
  std::shared_ptr<audio::session::SessionServices> session;
  audio::session::DeviceDirectory devices;
  // The job manager's worker flags when it exists (looked up at each start).
  std::function<std::shared_ptr<jobs::WorkerControl>()> workers;
  std::chrono::milliseconds engine_wait = kGatewayEngineWait;
  std::chrono::milliseconds engine_poll{100};
  // A detached task on the runtime (unset: inline).
  std::function<void(std::function<void()>)> spawn;
  // The announcement of a start and of a stop, and the overlay.
  std::function<Status(const std::optional<std::string>& label)> started_notice;
  std::function<Status()> stopped_notice;
  std::function<Status()> show_overlay;
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> track_event;
};

RecordingControl make_recording_control(RecordingControlDeps deps);

// "cs-" and the canonical lower-case hyphenated UUID; nothing for any other text.
std::optional<std::array<std::uint8_t, 16>> parse_capture_session_key(const std::string& key);

}  // namespace corvane::gateway::host
