#pragma once
// The Integrations page's view of the gateway: one snapshot ("api", "doors",
// "consumers", "approvals", "history", "generation") built on demand from
// the stored configuration, the process-wide flags and slots and the
// gateway tables, and the view of one consumer that the consumer commands
// answer with. Read-only, except that reading an expired undo offer clears
// it. Blocks on the database (runtime threads).
//
// Failed reads of one section degrade it to empty with a debug line (target
// app_lib::gateway::snapshot); only an unreachable database fails the call.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/doors.hpp"
#include "gateway/host.hpp"
#include "gateway/integrations.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

// {enabled, running, persistFailed, failure, undo}
nlohmann::ordered_json api_state_json(const GatewayConfig& config, bool persist_failed = false, TimePoint now = now_utc());

// read, record, write, delete: trimmed pieces, each once, first-seen order; others dropped.
std::vector<Scope> parse_scope_list(const std::optional<std::string>& text);

// What the snapshot reads besides the database: the MCP clients installed on
// this computer (only asked when assistant consumers exist).
using DetectMcpClients = std::function<std::vector<DetectedMcpClient>()>;

// The whole snapshot.
[[nodiscard]] Result<nlohmann::ordered_json, IntegrationsError> build_integrations_snapshot(
    GatewayDb& db, const std::filesystem::path& app_data_dir, const DetectMcpClients& detect = {},
    TimePoint now = now_utc());

// One consumer's view with the stored configuration and the real doors
// (nothing when there is no such consumer).
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>, IntegrationsError> load_consumer_view(
    GatewayDb& db, const std::filesystem::path& app_data_dir, const std::string& consumer_id,
    const DetectMcpClients& detect = {}, TimePoint now = now_utc());

}  // namespace corvane::gateway
