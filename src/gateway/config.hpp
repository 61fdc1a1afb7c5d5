#pragma once
// gateway_config.json: the gateway's one settings file, read afresh by every
// user and never cached.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::gateway {

struct GatewayConfig {
  bool lan_enabled = false;
  std::uint16_t port = 8420;
  std::uint16_t tls_port = 8421;
  bool remote_recording_prearmed = false;
  bool enabled = false;
  bool webhooks_enabled = false;
  bool deeplink_enabled = false;
  bool lan_off = false;
  bool webhooks_off = false;
  std::vector<std::string> webhook_local_allowlist;

  // The LAN listener runs only when wanted and not switched off by hand.
  bool lan_wanted() const { return lan_enabled && !lan_off; }
  bool operator==(const GatewayConfig&) const = default;
};

std::filesystem::path gateway_config_path(const std::filesystem::path& app_data_dir);
// Strict reading: any fault (duplicate key, wrong type, port out of range,
// trailing text) fails with kind InvalidInput.
[[nodiscard]] Result<GatewayConfig> parse_gateway_config(std::string_view text);
// Pretty-printed, keys in declaration order, no trailing newline.
std::string serialize_gateway_config(const GatewayConfig& config);
// Never fails: a missing or unreadable file gives the default record.
GatewayConfig load_gateway_config(const std::filesystem::path& app_data_dir);
// Fails with kind Io.
[[nodiscard]] Status save_gateway_config(const std::filesystem::path& app_data_dir, const GatewayConfig& config);

}  // namespace corvane::gateway
