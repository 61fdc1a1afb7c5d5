#pragma once
// The bodies of the Integrations page's consumer commands: the kill switch,
// revoking and deleting consumers, changing a key's grants, creating an app
// key and opening the pairing window. Each writes the gateway tables (one
// transaction per command where it writes more than one row), announces the
// change ("integrations-consumers-changed", "integrations-pairing-window"),
// records its usage event and answers the consumer's fresh view. Blocks on
// the database: call from a runtime thread.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "gateway/runtime_commands.hpp"

namespace corvane::gateway {

inline constexpr std::int64_t kMaxKeyLifetimeDays = 3650;
inline constexpr std::int64_t kMaxPairingWindowMinutes = 60;
// open_pairing_window's refusal (lan_off) while the LAN listener is not serving.
inline constexpr const char* kPairingNeedsLan =
    "The network door is off, and devices ask to pair through it. Turn it on before opening a pairing window.";

// The texts must be read, record, write or delete (exact); the first other
// text is refused with invalid_input "`{text}` is not a permission this app can grant".
CommandResult<std::vector<Scope>> check_requested_scopes(const std::vector<std::string>& texts);
// No value: no expiry; 1..3650 days; anything else invalid_input.
CommandResult<std::optional<std::chrono::seconds>> key_lifetime(std::optional<std::int64_t> days);

CommandResult<Json> set_consumer_enabled(GatewayService& s, const std::string& consumer_id, bool enabled);
CommandResult<Json> revoke_consumer(GatewayService& s, const std::string& consumer_id);
CommandResult<Json> delete_consumer(GatewayService& s, const std::string& consumer_id);

struct KeyGrantChange {
  std::string consumer_id;
  std::optional<std::vector<std::string>> scopes;
  std::optional<Reach> reach;
  std::optional<std::int64_t> expires_in_days;
  bool widen_consent = false;
};
CommandResult<Json> update_key_grants(GatewayService& s, const KeyGrantChange& change);

struct NewAppKey {
  std::string name;
  std::vector<std::string> scopes;
  Reach reach = Reach::Computer;
  std::optional<std::int64_t> expires_in_days;
};
// {"consumer": view, "secret": the token, shown this once}
CommandResult<Json> create_app_key(GatewayService& s, const NewAppKey& key);

// {code: null, expiresAt, host: null}; the close notice follows the window.
CommandResult<Json> open_pairing_window(GatewayService& s, std::int64_t minutes);

}  // namespace corvane::gateway
