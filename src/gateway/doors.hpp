#pragma once
// The facts behind the gateway's doors (is the API live, is the LAN door
// held open by a live network credential or a pending pairing, do webhooks
// have a live subscriber), the egress consent read, and the audit page.
// Each call reads the flags and the database afresh; any thread (blocks on
// the database).
#include <optional>
#include <string>
#include <vector>

#include "gateway/audit.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/egress_consent.hpp"

namespace corvane::gateway {

struct DoorStates {
  bool api_live = false;  // running flag and API flag
  bool lan_off = false;
  bool webhooks_off = false;
  bool network_consumer_live = false;
  bool pairing_pending = false;
  bool subscription_live = false;

  // The doors as the UI shows them open.
  bool loopback_open() const { return api_live; }
  bool lan_open() const { return api_live && !lan_off && (network_consumer_live || pairing_pending); }
  bool webhooks_open() const { return api_live && !webhooks_off && subscription_live; }
};

// Never fails: a failed lookup clears its flag (a debug line).
DoorStates door_states(GatewayDb& db, const GatewayConfig& config);

// Every failed or missing read counts as pending.
EgressConsentState egress_consent_state(GatewayDb& db, const std::string& consumer_id, const std::string& host);

// One page of the audit log, newest first; with `before_id` only entries
// strictly older than that entry's (none when it does not exist). A
// negative limit returns every matching row.
Result<std::vector<AuditEntry>> recent_audit_entries(GatewayDb& db, std::int64_t limit,
                                                     const std::optional<std::string>& before_id);

}  // namespace corvane::gateway
