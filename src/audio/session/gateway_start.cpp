#include "audio/session/gateway_start.hpp"

#include <nlohmann/json.hpp>

#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "gateway/extract.hpp"
#include "gateway/path_redaction.hpp"
#include "gateway/state.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::gateway::recording_control";
constexpr int kStartRouteOrder = 29;  // the route table's row of the recording start

bool is_loopback_peer(const std::optional<gateway::PeerAddress>& peer) {
  if (!peer) return false;
  const auto& ip = peer->ip;
  if (!ip.v6) return ip.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

nlohmann::ordered_json state_dto(std::string state, const std::optional<std::string>& meeting_id) {
  nlohmann::ordered_json j;
  j["state"] = std::move(state);
  j["active_meeting_id"] = meeting_id ? nlohmann::ordered_json(*meeting_id) : nlohmann::ordered_json(nullptr);
  j["last_error"] = nullptr;
  return j;
}

gateway::HttpResponse answer(const Result<std::string, RecordingControlError>& r) {
  if (r) return gateway::HttpResponse::json(state_dto("recording", *r));
  const auto& e = r.error();
  switch (e.kind) {
    case RecordingControlError::Kind::DeviceNotFound:
      return gateway::GatewayError::bad_request("requested audio device not found: " + e.text);
    case RecordingControlError::Kind::Refused:
      return gateway::GatewayError::conflict(e.text);
    case RecordingControlError::Kind::StartFailed:
      return gateway::GatewayError::service_unavailable("Recording start failed: " +
                                                        gateway::redact_message_paths(first_line(e.text)));
  }
  return gateway::GatewayError::internal("unknown recording control error");
}
}  // namespace

std::optional<std::string> notification_label(const std::optional<std::string>& meeting_name,
                                              const std::optional<std::string>& client_name) {
  if (meeting_name && client_name) return *meeting_name + " (started by " + *client_name + ")";
  if (client_name) return "started by " + *client_name;
  return meeting_name;
}

RecordingControl::RecordingControl(std::shared_ptr<SessionServices> services, DeviceDirectory devices)
    : s_(std::move(services)), devices_(std::move(devices)) {}

Result<std::string, RecordingControlError> RecordingControl::start(const GatewayStartRequest& request) {
  if (request.mic_device_name) {
    auto present = devices_.input_present ? devices_.input_present(*request.mic_device_name) : Result<bool>(true);
    if (!present)
      CV_WARN(kLog, "mic device enumeration failed ({}); skipping presence check for requested device '{}'",
              present.error().message, pseudonymize_device_name(*request.mic_device_name));
    else if (!*present)
      return RecordingControlError{RecordingControlError::Kind::DeviceNotFound, *request.mic_device_name};
  }
  auto ticket = s_->owner->begin_start(StartOrigin::Api, std::nullopt);
  if (!ticket) return RecordingControlError{RecordingControlError::Kind::Refused, ticket.error().message};
  const std::string meeting_id = *ticket;
  const auto label = notification_label(request.meeting_name, request.client_name);

  SessionStartArgs args;
  args.origin = StartOrigin::Api;
  args.meeting_name = request.meeting_name;
  args.started_by = request.client_name;
  args.devices = std::make_pair(request.mic_device_name, request.system_device_name);
  auto started = run_start_after_ticket(*s_, args);
  if (!started) {
    CV_WARN(kLog, "gateway recording start failed: {}", started.error().message);
    return RecordingControlError{RecordingControlError::Kind::StartFailed, started.error().message};
  }
  if (s_->shell.show_recording_started_notification) {
    if (auto st = s_->shell.show_recording_started_notification(label); !st)
      CV_WARN(kLog, "Failed to show recording started notification: {}", st.error().message);
  }
  if (s_->shell.show_recording_overlay) (void)s_->shell.show_recording_overlay();
  CV_INFO(kLog, "gateway recording start: capture is live for {}", meeting_id);
  return meeting_id;
}

std::vector<gateway::OrderedRoute> recording_start_routes(std::shared_ptr<RecordingControl> control,
                                                          const std::shared_ptr<gateway::GatewayState>& state) {
  gateway::RouteSpec spec;
  spec.method = gateway::HttpMethod::POST;
  spec.path = "/v1/recording/start";
  spec.scope = gateway::Scope::Record;
  spec.request_body = gateway::RequestBodyKind::JsonType;
  spec.request_text = "StartRecordingRequest";
  spec.response = gateway::ResponseKind::JsonType;
  spec.response_text = "RecordingStateDto";
  spec.errors = {gateway::ErrorKind::BadRequest, gateway::ErrorKind::InvalidRequest, gateway::ErrorKind::NotPrearmed,
                 gateway::ErrorKind::Conflict, gateway::ErrorKind::ServiceUnavailable, gateway::ErrorKind::Internal};
  std::weak_ptr<gateway::GatewayState> weak_state = state;
  spec.handler = [control, weak_state](gateway::HttpRequest& req) -> gateway::HttpResponse {
    struct Body {
      GatewayStartRequest request;
      std::optional<bool> consent;
    };
    auto body = gateway::read_json_as<Body>(req, [](const nlohmann::ordered_json& j) {
      gateway::require_object(j);
      Body b;
      b.request.meeting_name = gateway::optional_string(j, "meeting_name");
      b.request.mic_device_name = gateway::optional_string(j, "mic_device_name");
      b.request.system_device_name = gateway::optional_string(j, "system_device_name");
      b.consent = gateway::optional_bool(j, "consent_attested");
      return b;
    });
    if (!body) return body.error();
    Body parsed = std::move(body).value();
    GatewayStartRequest request = std::move(parsed.request);
    const std::optional<bool> consent = parsed.consent;
    auto st = weak_state.lock();
    const bool local = is_loopback_peer(req.peer);
    if (!local) {
      if (!st || !st->remote_recording_prearmed) return gateway::GatewayError::not_prearmed();
      if (req.auth && st->db) {
        auto row = st->db->query_one("SELECT client_name FROM gateway_tokens WHERE id = ?", {req.auth->token_id});
        if (!row.ok())
          CV_WARN(kLog, "gateway token_store::client_name query failed for token_id {}: {}", req.auth->token_id, row.error().message);
        else if (*row)
          request.client_name = (*row)->text("client_name");
      }
    }
    if (consent && !*consent) return gateway::GatewayError::bad_request("consent_attested must be true to start a recording");
    if (!control) return gateway::GatewayError::service_unavailable("Recording is not available");
    gateway::HttpResponse deferred;
    deferred.deferred = [control, request](gateway::HttpResponse::Complete complete) {
      control->run_detached([control, request, complete] { complete(answer(control->start(request))); });
    };
    return deferred;
  };
  return {gateway::OrderedRoute{kStartRouteOrder, std::move(spec)}};
}

}  // namespace corvane::audio::session
