#pragma once
// Which desktop AI clients are installed, whether each already holds the
// "corvane" entry and which token file that entry names. Only reads: no
// file is created or changed and no client program is run. Blocking.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gateway/host.hpp"
#include "integrations/mcp_clients/clients.hpp"
#include "integrations/mcp_clients/entry.hpp"

namespace corvane::integrations::mcp_clients {

bool mcp_client_installed(McpClientId id);
EntryStatus mcp_client_entry_status(McpClientId id, const std::filesystem::path& app_data_dir);
// One record per client, in the given order.
std::vector<gateway::DetectedMcpClient> detect_mcp_clients(const std::vector<McpClientId>& ids,
                                                           const std::filesystem::path& app_data_dir);

}  // namespace corvane::integrations::mcp_clients
