#pragma once
// The desktop AI clients that Corvane can register its MCP server with, in
// their fixed order (detection and the start-up refresh visit them so), and
// where each keeps its list of MCP servers on Linux: a JSON file that we
// rewrite (Claude Desktop, Cursor, Windsurf, VS Code) or the client's own
// command-line program that we run (Claude Code, Codex). Nothing is cached:
// every call resolves the folders afresh from HOME and XDG_CONFIG_HOME.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace corvane::integrations::mcp_clients {

enum class McpClientId : std::uint8_t { ClaudeDesktop, ClaudeCode, Codex, Cursor, Windsurf, VsCode };
inline constexpr std::array<McpClientId, 6> kAllClients = {McpClientId::ClaudeDesktop, McpClientId::ClaudeCode,
                                                           McpClientId::Codex,         McpClientId::Cursor,
                                                           McpClientId::Windsurf,      McpClientId::VsCode};

// "claude-desktop", "claude-code", "codex", "cursor", "windsurf", "vs-code"
// (exact, case-sensitive); nothing for any other text.
std::optional<McpClientId> parse_mcp_client(std::string_view text);
std::string_view client_id_text(McpClientId id);
std::string_view client_display_name(McpClientId id);
// "mcp:" + the id text: the client name of the client's tokens.
std::string mcp_client_name(McpClientId id);

struct JsonFileTarget {
  std::filesystem::path path;
  std::string key;  // "mcpServers", or "servers" for VS Code
};
struct CliTarget {
  std::string program;                  // "claude" or "codex"
  std::vector<std::string> extra_args;  // "-s" "user" for claude
};
using McpClientTarget = std::variant<JsonFileTarget, CliTarget>;

// The JSON configuration file of Claude Desktop, Cursor, Windsurf and VS
// Code (whether or not it exists; Claude Desktop's fails when something
// other than a file is in its place); the two CLI clients fail with "this
// client is managed via its own CLI, not a JSON file".
[[nodiscard]] Result<std::filesystem::path> mcp_client_config_path(McpClientId id);
[[nodiscard]] Result<McpClientTarget> resolve_mcp_client_target(McpClientId id);
// The client's own file that tells whether the CLI clients hold the entry:
// ~/.claude.json, ~/.codex/config.toml; nothing for the others.
std::optional<std::filesystem::path> cli_client_own_file(McpClientId id);

// A program of that name: the first executable regular file in a PATH
// folder, then in ~/.local/bin.
std::optional<std::filesystem::path> find_cli_executable(std::string_view name);

// The folders resolved afresh: $HOME and $XDG_CONFIG_HOME (default ~/.config).
[[nodiscard]] Result<std::filesystem::path> home_folder();
[[nodiscard]] Result<std::filesystem::path> config_folder();

}  // namespace corvane::integrations::mcp_clients
