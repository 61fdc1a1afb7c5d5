#pragma once
// The gateway's tables in the app database, created and upgraded in place.
#include "gateway/db.hpp"

namespace corvane::gateway {

// Creates the nine gateway tables and their indexes when missing, adds later
// columns, writes the schema version rows and merges duplicate assistant
// consumers. Answers whether consumer rows changed, or the first error.
Result<bool> ensure_gateway_schema(GatewayDb& db);
// Adds `pending_claim_hash` to pairing_requests and creates pairing_window.
Status ensure_pairing_claim_schema(GatewayDb& db);
// Adds one column when the table lacks it.
Status ensure_gateway_column(GatewayDb& db, const std::string& table, const std::string& column,
                             const std::string& declaration);

}  // namespace corvane::gateway
