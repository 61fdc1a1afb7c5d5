/*
 * Converts between gateway_config.json and GatewayConfig. parse_gateway_config reports what is
 * wrong with a text, while load_gateway_config turns a read or parse failure into the default
 * record. Saving serializes the whole record and replaces the file. A new setting therefore needs
 * a line in both the parser and the serializer, or it is lost on the next load or save.
 */
#include "gateway/config.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::config";
}

std::filesystem::path gateway_config_path(const std::filesystem::path& dir) { return dir / "gateway_config.json"; }

Result<GatewayConfig> parse_gateway_config(std::string_view text) {
  // One set of seen keys for each object still open, innermost last. The same key in two different
  // objects is fine; twice in one object is a duplicate, at whatever depth.
  std::vector<std::set<std::string>> stack;
  std::string duplicate;
  // The JSON library accepts repeated keys silently, so they have to be caught while parsing. Only
  // the first duplicate is remembered for the message.
  auto cb = [&](int, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (ev == E::object_start) stack.emplace_back();
    else if (ev == E::object_end && !stack.empty()) stack.pop_back();
    else if (ev == E::key && !stack.empty() && !stack.back().insert(parsed.get<std::string>()).second &&
             duplicate.empty())
      duplicate = parsed.get<std::string>();
    // Returning false would make the parser discard the value.
    return true;
  };
  auto fail = [](std::string e) { return Error::invalid(std::move(e)); };
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text, cb);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
  if (!j.is_object()) return fail("expected a JSON object");
  GatewayConfig c;
  // An absent key leaves the default in place and counts as success. A JSON null is present with
  // the wrong type, so it fails.
  auto boolean = [&](const char* key, bool& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto port = [&](const char* key, std::uint16_t& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    // 8420 passes, but 8420.0 is a floating-point number in JSON and is refused.
    if (!it->is_number_unsigned() && !it->is_number_integer()) return false;
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return false;
    auto v = it->get<std::uint64_t>();
    // Checked before the cast, which would wrap 65536 to 0. Both 0 and 65535 are accepted.
    if (v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  };
  // Stops at the first bad member, with one message for all of them. Unknown keys are ignored here
  // and so vanish at the next save.
  if (!boolean("lan_enabled", c.lan_enabled) || !port("port", c.port) || !port("tls_port", c.tls_port) ||
      !boolean("remote_recording_prearmed", c.remote_recording_prearmed) || !boolean("enabled", c.enabled) ||
      !boolean("webhooks_enabled", c.webhooks_enabled) || !boolean("deeplink_enabled", c.deeplink_enabled) ||
      !boolean("lan_off", c.lan_off) || !boolean("webhooks_off", c.webhooks_off))
    return fail("a member has the wrong type or is out of range");
  if (auto it = j.find("webhook_local_allowlist"); it != j.end()) {
    if (!it->is_array()) return fail("webhook_local_allowlist: expected a sequence");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("webhook_local_allowlist: expected strings");
      c.webhook_local_allowlist.push_back(e.get<std::string>());
    }
  }
  return c;
}

std::string serialize_gateway_config(const GatewayConfig& c) {
  // The ordered type keeps insertion order, so the order of these lines is the order in the file.
  nlohmann::ordered_json j;
  j["lan_enabled"] = c.lan_enabled;
  j["port"] = c.port;
  j["tls_port"] = c.tls_port;
  j["remote_recording_prearmed"] = c.remote_recording_prearmed;
  j["enabled"] = c.enabled;
  j["webhooks_enabled"] = c.webhooks_enabled;
  j["deeplink_enabled"] = c.deeplink_enabled;
  j["lan_off"] = c.lan_off;
  j["webhooks_off"] = c.webhooks_off;
  j["webhook_local_allowlist"] = c.webhook_local_allowlist;
  return j.dump(2);
}

// One bad member is enough to lose every setting for this load, and the defaults leave the
// gateway, LAN, webhooks and deep links off. The file itself is not touched.
GatewayConfig load_gateway_config(const std::filesystem::path& dir) {
  auto read = read_file(gateway_config_path(dir));
  if (!read) {
    CV_DEBUG(kLog, "gateway: no gateway_config.json ({}); using default (loopback)", read.error().message);
    return {};
  }
  auto c = parse_gateway_config(*read);
  if (!c) {
    CV_DEBUG(kLog, "gateway: failed to parse gateway_config.json ({}); using default (loopback)", c.error().message);
    return {};
  }
  return std::move(c).value();
}

Status save_gateway_config(const std::filesystem::path& dir, const GatewayConfig& c) {
  if (auto made = create_private_dirs(dir); !made)
    return Error::io("Failed to create config directory: " + made.error().message);
  // Other code rereads this file at any time, and half-written text would load as the defaults,
  // hence the atomic write. Mode 0600 limits it to the owning user.
  if (auto written = write_file_atomically(gateway_config_path(dir), serialize_gateway_config(c), {0600, false});
      !written)
    return Error::io("Failed to finalize gateway config write: " + written.error().message);
  CV_INFO(kLog,
          "Gateway config saved successfully (enabled={}, lan_enabled={}, webhooks_enabled={}, deeplink_enabled={})",
          c.enabled, c.lan_enabled, c.webhooks_enabled, c.deeplink_enabled);
  return {};
}

}  // namespace corvane::gateway
