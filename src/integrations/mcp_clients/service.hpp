#pragma once
// The MCP client integration's flows: install (and re-grant), detection,
// the grant query, uninstall and the start-up refresh of existing entries.
// They back the UI commands `mcp_detect_clients`, `mcp_install`,
// `mcp_client_grant` and `mcp_uninstall`, the host interface's MCP client
// operations and the start-up step.
//
// Every flow blocks (files, child programs, the database): callers run them
// on a worker. Installs and uninstalls of one client are serialised (one
// lock per client), so two of them can neither race on the client's
// configuration file nor retire each other's new token.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "gateway/db.hpp"
#include "gateway/host.hpp"
#include "integrations/mcp_clients/credentials.hpp"
#include "integrations/mcp_clients/entry.hpp"

namespace corvane::integrations::mcp_clients {

// What the flows need of the program.
struct McpContext {
  std::filesystem::path app_data_dir;
  // The app database; null before it is open ("app state is not available").
  std::function<std::shared_ptr<gateway::GatewayDb>()> db;
  std::function<void(const std::string& name, const nlohmann::ordered_json& payload)> emit_ui_event;
  // Usage events sent as they are ("mcp_detect", "mcp_revoke_failed"); the
  // automation_* ones go through the gateway's automation sink.
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> usage_event;
  ProgramLookup lookup = find_cli_executable;
  CommandRunner runner = run_cli_command;
  std::function<Result<std::string>()> locate_companion = locate_companion_executable;
};

[[nodiscard]] Status install_mcp_client(const McpContext& ctx, std::string_view client_id, const McpGrant& grant);
// Empty while the Integrations switch is off.
[[nodiscard]] Result<std::vector<gateway::DetectedMcpClient>> mcp_detect(const McpContext& ctx);
// What the client's token grants now; nothing without a usable token. A
// read-only look-up: opening the grant view does not count as a use.
[[nodiscard]] Result<std::optional<McpGrant>> mcp_client_grant(const McpContext& ctx, std::string_view client_id);
[[nodiscard]] Status mcp_uninstall(const McpContext& ctx, std::string_view client_id);
// Brings existing JSON entries to the current companion path and port;
// never adds or removes one. Logs its problems; never fails.
void mcp_refresh_clients(const McpContext& ctx);

// The `grant` argument of `mcp_install`: an object of up to four booleans
// (read, record, write, delete; missing ones false, others ignored) or an
// array of at most four booleans in that order. Throws std::invalid_argument.
McpGrant grant_from_json(const nlohmann::ordered_json& value);

}  // namespace corvane::integrations::mcp_clients
