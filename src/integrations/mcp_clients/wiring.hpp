#pragma once
// The MCP client integration as the desktop program wires it: its context
// over the app (data folder, database, events, usage analytics), and the
// host interface's MCP client operations, which registering the area puts in
// the app's state registry for the host bridge.
#include "gateway/host.hpp"
#include "integrations/mcp_clients/service.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::integrations::mcp_clients {

McpContext mcp_context(app::AppContext& ctx);
// The host interface's MCP client operations; failures become internal errors.
gateway::McpClientOperations mcp_host_operations(app::AppContext& ctx);

}  // namespace corvane::integrations::mcp_clients
