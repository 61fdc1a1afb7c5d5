// The configuration section routes: read one of eight JSON configuration
// files (secret-looking members withheld) and replace it whole. The host
// reads and saves through the configuration area; a replace answers what
// was stored, read back after the save (bounded values included), not the
// body as sent. Arming meeting detection's automatic recording start needs
// the record scope, and pre-arming for a caller on another computer.
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/records.hpp"
#include "core/record_reader.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"

namespace corvane::gateway::routes {

namespace {
constexpr std::array<std::string_view, 8> kSections = {"vad",          "diarization",   "speaker-identification",
                                                       "meeting-detection", "global-shortcut", "audio-player",
                                                       "custom-words", "initial-prompt"};
constexpr const char* kWithheld = "[withheld]";
constexpr std::size_t kMaxBodyDepth = 128;

bool known_section(const std::string& s) {
  for (auto k : kSections)
    if (k == s) return true;
  return false;
}

GatewayError unknown_section(const std::string& s) {
  std::string names;
  for (auto k : kSections) names += (names.empty() ? "" : ", ") + std::string(k);
  return GatewayError::invalid_request("unknown config section '" + s + "'; valid sections: " + names);
}

// Replaces secret-looking members by "[withheld]", depth first, collecting
// their paths ("a.b", "list[0].c").
void withhold(nlohmann::ordered_json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {  // already in ascending key order
      const std::string p = path.empty() ? it.key() : path + "." + it.key();
      if (is_secret_key_name(it.key())) {
        out.push_back(p);
        it.value() = kWithheld;
      } else {
        withhold(it.value(), p, out);
      }
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) withhold(v[i], path + "[" + std::to_string(i) + "]", out);
  }
}

// The section's value as a generic object: members in ascending byte order
// at every level.
HttpResponse config_dto(const std::string& section, const nlohmann::ordered_json& value, bool withhold_secrets) {
  nlohmann::ordered_json sorted = with_sorted_keys(value);
  std::vector<std::string> withheld;
  if (withhold_secrets) withhold(sorted, "", withheld);
  nlohmann::ordered_json j;
  j["section"] = section;
  j["config"] = std::move(sorted);
  j["withheld"] = withheld;
  return HttpResponse::json(j);
}

// One JSON value, at most kMaxBodyDepth deep, white space after it only. A
// member given twice in one object is refused: the parsed value would keep
// only one of the two.
RouteResult<nlohmann::ordered_json> parse_body(const std::string& body) {
  std::vector<std::set<std::string>> keys;  // the member names of each open object
  std::optional<std::string> repeated;
  auto cb = [&](int, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
        !repeated)
      repeated = parsed.get<std::string>();
    return true;
  };
  try {
    // Syntax errors, numbers too large for a double (1e400) and nesting past
    // the limit fail with the reader's words and their line and column.
    auto v = rec::parse_json(body, cb, kMaxBodyDepth);
    // The record's reader refuses a member given twice, as it does any other misfit: without a place.
    if (repeated) return GatewayError::invalid_request("duplicate field `" + *repeated + "`");
    return v;
  } catch (const RecordError& e) {
    return GatewayError::invalid_request(e.what());
  }
}

bool holds_record(const AuthContext& auth) {
  for (auto s : auth.scopes)
    if (s == Scope::Record) return true;
  return false;
}

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address does not count).
bool on_this_computer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  const IpAddress& ip = peer->ip;
  if (!ip.v6) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}
}  // namespace

HttpResponse get_config_section(GatewayState& state, HttpRequest& req) {
  const std::string section = path_param(req, "section");
  if (!known_section(section)) {
    state.host().capture_usage_event("config_section_miss", {});
    return unknown_section(section);
  }
  CORVANE_TRY(value, state.host().read_config_section(section));
  return config_dto(section, value, true);
}

HttpResponse put_config_section(GatewayState& state, HttpRequest& req) {
  const std::string section = path_param(req, "section");
  if (!known_section(section)) return unknown_section(section);
  CORVANE_TRY(body, parse_body(req.body));
  // A read's answer can be sent back whole: its "config" object is the section.
  if (body.is_object()) {
    auto inner = body.find("config");
    if (inner != body.end() && inner->is_object()) body = nlohmann::ordered_json(*inner);
  }
  if (section == "global-shortcut") {
    if (!body.is_object()) return GatewayError::invalid_request("config body must be a JSON object");
    for (const char* key :
         {"enabled", "custom_shortcut", "floating_button_position", "pill_position_pt", "pill_enabled"})
      if (!body.contains(key))
        return GatewayError::invalid_request(std::string("full-object-replace: missing required field '") + key + "'");
  }
  if (section == "meeting-detection") {
    // The body is decoded before the guard: a malformed one is refused as
    // such, and a well-formed one (object or array form) arms only through
    // the member the record reads.
    auto decoded = corvane::config::from_json_value<corvane::config::MeetingDetectionPutDto>(body);
    if (!decoded) return GatewayError::invalid_request(decoded.error().message);
    if (decoded->auto_record_start_enabled) {
      CORVANE_TRY(current, state.host().read_config_section("meeting-detection"));
      auto now = current.find("auto_record_start_enabled");
      const bool armed = now != current.end() && now->is_boolean() && now->get<bool>();
      if (!armed) {
        if (!holds_record(caller(req)))
          return GatewayError::scope_denied("arming meeting-detection auto-record requires the Record scope");
        if (!on_this_computer(req.peer) && !state.remote_recording_prearmed) return GatewayError::not_prearmed();
      }
    }
  }
  CORVANE_TRY(stored, state.host().replace_config_section(section, body));
  return config_dto(section, stored, false);
}

}  // namespace corvane::gateway::routes
