/*
 * Builds one record per AI client from separate checks: traces of the client on disk, the entry in
 * its configuration, and whether it is supported. detect_mcp_clients drives the other two
 * functions and asks for the entry only once a client counts as installed. Claude Code and Codex
 * take their own branch throughout, judged by their own file and program instead of a JSON
 * configuration. A path or file that cannot be read becomes a negative answer, not an error.
 */
#include "integrations/mcp_clients/detection.hpp"

#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "integrations/mcp_clients/credentials.hpp"

namespace corvane::integrations::mcp_clients {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// An empty file gives an empty string; nothing is returned only when the file cannot be opened.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

bool mcp_client_installed(McpClientId id) {
  if (id == McpClientId::ClaudeCode || id == McpClientId::Codex) {
    if (auto own = cli_client_own_file(id); own && path_exists(*own)) return true;
    // Either trace is enough: the client's own file counts even when its program is not found.
    return find_cli_executable(id == McpClientId::ClaudeCode ? "claude" : "codex").has_value();
  }
  auto path = mcp_client_config_path(id);
  if (!path) {
    CV_WARN("app_lib::gateway::mcp", "mcp detect {}: cannot resolve config path: {}", client_id_text(id), redact_for_log(path.error().message));
    return false;
  }
  // The folder alone counts, so a client that has not written a configuration file yet is still
  // found.
  return path_exists(*path) || path_exists(path->parent_path());
}

EntryStatus mcp_client_entry_status(McpClientId id, const fs::path& app_data_dir) {
  if (id == McpClientId::ClaudeCode || id == McpClientId::Codex) {
    EntryStatus out;
    if (auto own = cli_client_own_file(id))
      if (auto text = read_text(*own)) out.present = mcp_entry_present_in_text(*text, id);
    // Taken from this app's own token path, not from the client's entry, so it can be set while
    // `present` is false.
    if (auto token = mcp_token_path(app_data_dir, id); token && path_exists(*token)) out.token_file = token->string();
    return out;
  }
  auto path = mcp_client_config_path(id);
  if (!path) {
    CV_WARN("app_lib::gateway::mcp", "mcp status {}: cannot resolve config path: {}", client_id_text(id), redact_for_log(path.error().message));
    return {};
  }
  auto config = read_client_config(*path);
  if (!config) return {};
  return mcp_entry_status_in_json(*config, id == McpClientId::VsCode ? "servers" : "mcpServers");
}

std::vector<gateway::DetectedMcpClient> detect_mcp_clients(const std::vector<McpClientId>& ids,
                                                           const fs::path& app_data_dir) {
  std::vector<gateway::DetectedMcpClient> out;
  for (McpClientId id : ids) {
    gateway::DetectedMcpClient d;
    d.id = std::string(client_id_text(id));
    d.name = std::string(client_display_name(id));
    d.installed = mcp_client_installed(id);
    if (d.installed) {
      auto status = mcp_client_entry_status(id, app_data_dir);
      d.entry_present = status.present;
      d.token_file = status.token_file;
    }
    // Independent of `installed`: Claude Code with its own file but no `claude` program is
    // installed yet unsupported.
    switch (id) {
      case McpClientId::ClaudeCode: d.supported = find_cli_executable("claude").has_value(); break;
      case McpClientId::Codex: d.supported = find_cli_executable("codex").has_value(); break;
      case McpClientId::VsCode: d.supported = false; break;
      default: d.supported = true; break;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace corvane::integrations::mcp_clients
