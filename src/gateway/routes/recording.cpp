// The recording control routes: read the state, start, stop, pause and
// resume the program's one recording through the host's recording control.
// A start answers "starting" once the session owner granted it; its outcome
// shows in GET /v1/recording (or the recording wait).
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/log.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/path_redaction.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"

namespace corvane::gateway::routes {

namespace {
constexpr const char* kLog = "app_lib::gateway::routes::recording";

// On this computer for the recording start: 127.0.0.0/8 or exactly ::1. An
// IPv4-mapped loopback address and a request without a peer count as remote.
bool on_this_computer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  const IpAddress& ip = peer->ip;
  if (!ip.v6) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

// The live meeting as this caller may see it: null outside its scope or when
// the scope cannot be read.
std::optional<std::string> visible_meeting(const GatewayState& state, const HttpRequest& req,
                                           const std::optional<std::string>& meeting) {
  if (!meeting || !state.db) return std::nullopt;
  const MeetingScope scope = meeting_scope_for_token(*state.db, caller(req).token_id);
  if (scope.kind == MeetingScope::Kind::Unresolved || !scope_allows_meeting(scope, meeting)) return std::nullopt;
  return meeting;
}

HttpResponse state_reply(const GatewayState& state, const HttpRequest& req, std::string name) {
  api::RecordingStateDto dto;
  dto.state = std::move(name);
  dto.active_meeting_id = visible_meeting(state, req, state.host().recording.snapshot().active_meeting_id);
  return HttpResponse::json(api::to_json(dto));
}

// What the recording met, as any caller reads it: the failure and the
// system's words on it, without a path. A meeting's folder is named after
// its title, which a caller scoped to other meetings may not see: a path
// into a folder of the recordings folder names it "the meeting folder"; any
// other path shows its file name alone.
std::string shown_last_error(const GatewayState& state, const std::string& raw) {
  std::string text = raw;
  if (state.host().recordings_root) {
    const std::filesystem::path root = state.host().recordings_root();
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(root, ec);
    for (const std::filesystem::path& r : {root, ec ? root : resolved}) {
      std::string prefix = r.string();
      if (prefix.empty()) continue;
      if (prefix.back() != '/') prefix += '/';
      for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
        // The folder's name runs to the next separator, or to where the
        // system's words begin.
        std::size_t end = text.find('/', at + prefix.size());
        const std::size_t words = text.find(": ", at + prefix.size());
        if (words < end) end = words;
        if (end == std::string::npos) end = text.size();
        text.replace(at, end - at, "the meeting folder");
        at += std::string_view("the meeting folder").size();
      }
    }
  }
  return message_file_names(text);
}

std::optional<std::string> client_name_for_token(GatewayDb& db, const std::string& token_id) {
  auto row = db.query_one("SELECT client_name FROM gateway_tokens WHERE id = ?", {token_id});
  if (!row.ok()) {
    CV_WARN(kLog, "gateway token_store::client_name query failed for token_id {}: {}", token_id, row.error().message);
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return (*row)->text("client_name");
}
}  // namespace

HttpResponse get_recording_state_handler(GatewayState& state, HttpRequest& req) {
  const RecordingSnapshot snap = state.host().recording.snapshot();
  api::RecordingStateDto dto;
  dto.state = snap.state;
  dto.active_meeting_id = visible_meeting(state, req, snap.active_meeting_id);
  if (snap.last_error) dto.last_error = shown_last_error(state, *snap.last_error);
  return HttpResponse::json(api::to_json(dto));
}

HttpResponse start_recording_handler(GatewayState& state, HttpRequest& req) {
  struct Body {
    RecordingStartRequest request;
    std::optional<bool> consent;
  };
  const BodyShape shape{"StartRecordingRequest",
                        {"meeting_name", "mic_device_name", "system_device_name", "consent_attested"}};
  auto body = read_json_as<Body>(req, shape, [](const nlohmann::ordered_json& j) {
    require_object(j);
    Body b;
    b.request.meeting_name = optional_string(j, "meeting_name");
    b.request.mic_device_name = optional_string(j, "mic_device_name");
    b.request.system_device_name = optional_string(j, "system_device_name");
    b.consent = optional_bool(j, "consent_attested");
    return b;
  });
  if (!body) return body.error();
  RecordingStartRequest request = std::move(body->request);
  if (!on_this_computer(req.peer)) {
    if (!state.remote_recording_prearmed) return GatewayError::not_prearmed();
    if (state.db) request.client_name = client_name_for_token(*state.db, caller(req).token_id);
  }
  if (body->consent && !*body->consent)
    return GatewayError::bad_request("consent_attested must be true to start a recording");
  auto started = state.host().recording.start(request);
  if (!started) return started.error().to_gateway_error();
  api::RecordingStateDto dto;
  dto.state = "starting";
  dto.active_meeting_id = *started;  // the caller created it: shown whatever its scope
  return HttpResponse::json(api::to_json(dto));
}

HttpResponse stop_recording_handler(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  auto outcome = state.host().recording.stop(q.text("session"));
  if (!outcome) return outcome.error().to_gateway_error();
  api::OJson j = api::OJson::object();
  j["state"] = outcome->stopping ? "stopping" : "idle";
  auto meeting = visible_meeting(state, req, state.host().recording.snapshot().active_meeting_id);
  j["active_meeting_id"] = meeting ? api::OJson(*meeting) : api::OJson(nullptr);
  j["capture_session"] =
      outcome->stopping && outcome->capture_session ? api::OJson(*outcome->capture_session) : api::OJson(nullptr);
  j["last_error"] = nullptr;
  return HttpResponse::json(j);
}

HttpResponse pause_recording_handler(GatewayState& state, HttpRequest& req) {
  if (auto st = state.host().recording.pause(); !st) return st.error().to_gateway_error();
  return state_reply(state, req, "paused");
}

HttpResponse resume_recording_handler(GatewayState& state, HttpRequest& req) {
  if (auto st = state.host().recording.resume(); !st) return st.error().to_gateway_error();
  return state_reply(state, req, "recording");
}

}  // namespace corvane::gateway::routes
