#pragma once
// The bodies of the Integrations page's runtime commands: the API switch
// and its undo, the webhook switch, the doors (LAN, deep links, manual door
// switches, local webhook targets), the engine restart, the activity page,
// destination tests and decisions, the pairing window's close. Each loads
// the configuration afresh, changes it under the service's config lock,
// adjusts the runtime (start, stop, LAN restart), announces the change and
// answers a fresh part of the snapshot. Block on the database and on stops
// (at most 8 s): call from a runtime thread.
//
// "LAN off" (lan_enabled false, or lan_off) closes a bound LAN listener at
// once and keeps it closed across restarts: every change that flips what the
// LAN door should be restarts a running gateway.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "gateway/integrations.hpp"
#include "gateway/service.hpp"

namespace corvane::gateway {

template <class T>
using CommandResult = Result<T, IntegrationsError>;
using Json = nlohmann::ordered_json;

CommandResult<Json> set_api_enabled(GatewayService& s, bool enabled);
CommandResult<Json> undo_integrations_change(GatewayService& s, const std::string& undo_token);
CommandResult<Json> set_webhooks_enabled(GatewayService& s, bool enabled);
CommandResult<Json> set_door_off(GatewayService& s, Door door, bool off);
CommandResult<Json> restart_integrations_engine(GatewayService& s);
CommandResult<Json> set_lan_enabled(GatewayService& s, bool enabled);
CommandResult<Json> set_deeplink_enabled(GatewayService& s, bool enabled);
CommandResult<Json> set_webhook_local_targets(GatewayService& s, const std::vector<std::string>& targets);

CommandResult<Json> list_audit_recent(GatewayService& s, std::optional<std::int64_t> limit,
                                      const std::optional<std::string>& before_id);
CommandResult<Json> test_destination(GatewayService& s, const std::string& consumer_id, const std::string& host);
CommandResult<Json> decide_destination(GatewayService& s, const std::string& consumer_id, const std::string& host,
                                       bool allow);
CommandResult<Json> close_pairing_window(GatewayService& s);
CommandResult<Json> get_integrations_snapshot(GatewayService& s);

// Shared by the command bodies.
IntegrationsError app_database_missing();  // db "the app database is not available yet"
IntegrationsError integrations_db_error(const std::string& error);
CommandResult<Json> snapshot_of(GatewayService& s);
// Emits "integrations-doors-changed" then "automation-door-changed" with {loopback, lan, webhooks}.
void publish_doors_changed(GatewayService& s, const GatewayConfig& config);

}  // namespace corvane::gateway
