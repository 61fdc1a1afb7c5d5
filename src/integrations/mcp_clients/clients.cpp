/*
 * Maps each AI client to the place where its MCP server entry is kept, and turns client ids into
 * text and back from one constant table. resolve_mcp_client_target makes the main choice: Claude
 * Code and Codex get a command-line target at once, while the others go through
 * mcp_client_config_path, which builds on the home or config folder. A folder that cannot be
 * resolved comes back to the caller as an error.
 */
#include "integrations/mcp_clients/clients.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/paths.hpp"

namespace corvane::integrations::mcp_clients {

namespace fs = std::filesystem;

namespace {

struct ClientInfo {
  McpClientId id;
  std::string_view text;
  std::string_view name;
};
// Rows must stand in the order of the McpClientId values, because info() uses the id as an index:
// Cursor has the value 3 and reads the fourth row. A new client needs its row at the matching
// position.
constexpr ClientInfo kClients[] = {
    {McpClientId::ClaudeDesktop, "claude-desktop", "Claude Desktop"},
    {McpClientId::ClaudeCode, "claude-code", "Claude Code"},
    {McpClientId::Codex, "codex", "Codex"},
    {McpClientId::Cursor, "cursor", "Cursor"},
    {McpClientId::Windsurf, "windsurf", "Windsurf"},
    {McpClientId::VsCode, "vs-code", "VS Code"},
};

const ClientInfo& info(McpClientId id) { return kClients[static_cast<std::size_t>(id)]; }

// X_OK also succeeds on a folder that may be entered, hence the regular-file test. Both calls
// follow symbolic links, so a linked program counts, and the error_code overload gives false for a
// missing path instead of throwing.
bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<McpClientId> parse_mcp_client(std::string_view text) {
  for (const auto& c : kClients)
    if (c.text == text) return c.id;
  return std::nullopt;
}

std::string_view client_id_text(McpClientId id) { return info(id).text; }
std::string_view client_display_name(McpClientId id) { return info(id).name; }
std::string mcp_client_name(McpClientId id) { return "mcp:" + std::string(info(id).text); }

Result<fs::path> home_folder() {
  auto home = home_dir();
  if (!home) return Error::unavailable("cannot resolve the home directory: neither HOME nor the user database names one");
  return *home;
}

Result<fs::path> config_folder() {
  auto dir = app_config_dir();  // $XDG_CONFIG_HOME/<bundle id>
  if (!dir) return Error::unavailable("cannot resolve the config directory: neither XDG_CONFIG_HOME nor HOME is set");
  // The parent of the app's own folder is the one shared by other programs: ~/.config/<bundle id>
  // gives ~/.config.
  return dir->parent_path();
}

Result<fs::path> mcp_client_config_path(McpClientId id) {
  switch (id) {
    case McpClientId::ClaudeDesktop: {
      CORVANE_TRY(config, config_folder());
      fs::path path = config / "Claude" / "claude_desktop_config.json";
      // A missing file is created by the writer; anything else in its place
      // is no configuration to write into.
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file is accepted and a dangling one
      // counts as missing.
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return path;
        return Error::io(std::string("cannot inspect Claude Desktop config: ") + std::strerror(errno));
      }
      if (!S_ISREG(st.st_mode)) return Error::invalid("Claude Desktop config is not a file: " + path.string());
      return path;
    }
    case McpClientId::Cursor: {
      CORVANE_TRY(home, home_folder());
      return home / ".cursor" / "mcp.json";
    }
    case McpClientId::Windsurf: {
      CORVANE_TRY(home, home_folder());
      return home / ".codeium" / "windsurf" / "mcp_config.json";
    }
    case McpClientId::VsCode: {
      CORVANE_TRY(config, config_folder());
      return config / "Code" / "User" / "mcp.json";
    }
    case McpClientId::ClaudeCode:
    case McpClientId::Codex: break;
  }
  return Error::unsupported("this client is managed via its own CLI, not a JSON file");
}

Result<McpClientTarget> resolve_mcp_client_target(McpClientId id) {
  if (id == McpClientId::ClaudeCode) return McpClientTarget{CliTarget{"claude", {"-s", "user"}}};
  if (id == McpClientId::Codex) return McpClientTarget{CliTarget{"codex", {}}};
  CORVANE_TRY(path, mcp_client_config_path(id));
  return McpClientTarget{JsonFileTarget{path, id == McpClientId::VsCode ? "servers" : "mcpServers"}};
}

// The path is built without looking at the disk, so the file may not exist. An unresolved home
// also gives nothing, just like a client without such a file.
std::optional<fs::path> cli_client_own_file(McpClientId id) {
  if (id != McpClientId::ClaudeCode && id != McpClientId::Codex) return std::nullopt;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return id == McpClientId::ClaudeCode ? *home / ".claude.json" : *home / ".codex" / "config.toml";
}

std::optional<fs::path> find_cli_executable(std::string_view name) {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      // Without a colon, substr takes the whole rest, so the last folder is added before the loop
      // ends. Empty pieces are dropped: "/usr/bin::/bin" gives two folders.
      const auto colon = rest.find(':');
      const auto piece = rest.substr(0, colon);
      if (!piece.empty()) folders.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  // Programs installed per user (npm's user prefix, pipx) land here, which a
  // desktop session's PATH often lacks.
  if (auto home = home_dir()) folders.push_back(*home / ".local" / "bin");
  for (const auto& folder : folders) {
    if (folder.is_relative()) continue;  // never a program of the working directory
    fs::path candidate = folder / std::string(name);
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace corvane::integrations::mcp_clients
