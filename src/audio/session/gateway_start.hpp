#pragma once
// A recording started through the gateway: POST /v1/recording/start (scope
// `record`) and the recording control behind it.
//
// The control checks that a named microphone is present (exact name),
// asks the session owner for a start with origin Api (its refusal goes back
// unchanged) and runs the start. The request is answered once the start has
// ended: capture is live ("recording", with the meeting id), or the start
// failed (its reason) — a client is never told that a start succeeded
// before it did. The route refuses callers from another computer unless
// remote recording was pre-armed, and a false `consent_attested`.
//
// The handler answers later (deferred): the start runs as a task on the
// runtime and completes the answer from there; no server thread waits.
// Log target "app_lib::gateway::recording_control".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/session/services.hpp"
#include "audio/session/start_devices.hpp"
#include "core/result.hpp"
#include "gateway/routes.hpp"

namespace corvane::audio::session {

struct RecordingControlError {
  enum class Kind { DeviceNotFound, Refused, StartFailed };
  Kind kind = Kind::StartFailed;
  std::string text;  // the device name as sent, the owner's refusal, or why the start failed
};

struct GatewayStartRequest {
  std::optional<std::string> mic_device_name;
  std::optional<std::string> system_device_name;
  std::optional<std::string> meeting_name;
  std::optional<std::string> client_name;  // the starting client (remote callers)
};

// "{meeting} (started by {client})", "started by {client}", "{meeting}" or none.
std::optional<std::string> notification_label(const std::optional<std::string>& meeting_name,
                                              const std::optional<std::string>& client_name);

class RecordingControl {
 public:
  RecordingControl(std::shared_ptr<SessionServices> services, DeviceDirectory devices);
  // Runs the start to its end (blocks; call from the runtime): the meeting
  // id once capture is live, or why not.
  Result<std::string, RecordingControlError> start(const GatewayStartRequest& request);
  // Runs `task` as a detached task of the runtime.
  void run_detached(std::function<void()> task) const { s_->run_detached(std::move(task)); }

 private:
  std::shared_ptr<SessionServices> s_;
  DeviceDirectory devices_;
};

// The route row of POST /v1/recording/start.
std::vector<gateway::OrderedRoute> recording_start_routes(std::shared_ptr<RecordingControl> control,
                                                          const std::shared_ptr<gateway::GatewayState>& state);

}  // namespace corvane::audio::session
