#pragma once
// Pairing: a device on the network asks for a credential, the user approves
// or denies it, and the device collects the credential once.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gateway/db.hpp"
#include "gateway/http.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

struct GatewayState;

inline constexpr std::chrono::seconds kPairingLifetime{300};

struct PairingRequestRow {
  std::string id;
  std::string client_name;
  std::vector<std::string> requested_scopes;
  std::string status;
  std::optional<std::string> token_id;
  std::optional<std::string> raw_token;
  std::string created_at;
  std::optional<std::string> peer_ip;
  static std::optional<PairingRequestRow> from_row(const DbRow& row);
};
// UI form: id, client_name, requested_scopes, status, created_at, peer_ip.
void to_json(nlohmann::ordered_json& j, const PairingRequestRow& row);

std::optional<TimePoint> pairing_window_deadline(GatewayDb& db);
// Opens the window until `deadline`, or closes it (nothing).
Status set_pairing_window_deadline(GatewayDb& db, std::optional<TimePoint> deadline);
Result<std::vector<PairingRequestRow>> list_pending_pairings_rows(GatewayDb& db, std::chrono::seconds lifetime,
                                                                   TimePoint now);
Result<std::optional<PairingRequestRow>> load_pairing_request(GatewayDb& db, const std::string& id);
bool pairing_request_expired(const PairingRequestRow& row, TimePoint now, std::chrono::seconds lifetime);
bool client_name_is_safe(std::string_view name);

// The UI commands' bodies. Fail with kind InvalidInput (a scope that cannot
// be granted), NotFound (no such request), Conflict (not pending, or another
// approval won) or Failed (the database).
[[nodiscard]] Status approve_pairing(GatewayDb& db, const std::string& pairing_id,
                                     const std::vector<std::string>& scopes);
[[nodiscard]] Status deny_pairing(GatewayDb& db, const std::string& pairing_id);

// POST /v1/pair/request and GET /v1/pair/:id.
HttpResponse pair_request_route(const GatewayState& state, HttpRequest& req);
HttpResponse pair_poll_route(const GatewayState& state, HttpRequest& req);
// Expires approved requests whose credential was not collected in time and
// revokes those credentials.
void purge_unclaimed_pairings(GatewayDb& db);

}  // namespace corvane::gateway
