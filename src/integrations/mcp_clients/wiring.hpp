#pragma once
// The MCP client integration as the desktop program wires it: its context
// over the app (data folder, database, events, usage analytics), and the
// host interface's MCP client operations, which the host bridge takes from here.
#include "gateway/host.hpp"
#include "integrations/mcp_clients/service.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::integrations::mcp_clients {

McpContext mcp_context(app::AppContext& ctx);
// Fills detect_mcp_clients, grant_mcp_client, mcp_client_token_status,
// uninstall_mcp_client and refresh_mcp_clients; failures become internal errors.
void fill_mcp_host_operations(gateway::GatewayHost& host, app::AppContext& ctx);

}  // namespace corvane::integrations::mcp_clients
