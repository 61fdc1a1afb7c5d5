#pragma once
// The "corvane" MCP server entry in an AI client's configuration, and the
// operations that put it there and take it out: JSON configuration files
// (read, upsert, rewrite with sorted keys, two spaces, LF, no final newline,
// through a temporary sibling and a rename) and the clients' own programs
// (run by argument vector, never through a shell, 15 s limit), plus
// locating and probing the companion `corvane-pro` beside this program.
//
// Everything here blocks (files, child processes): callers run it off the
// UI thread. Writes of one client's file are serialised by the caller (the
// flows hold that client's lock); against the client itself, which may
// rewrite its file at any time, the writer re-reads the file just before the
// rename and, if it changed, applies the change again to the new content.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "integrations/mcp_clients/clients.hpp"

namespace corvane::integrations::mcp_clients {

inline constexpr const char* kServerName = "corvane";
inline constexpr std::chrono::seconds kClientProgramLimit{15};
inline constexpr std::chrono::seconds kCompanionProbeLimit{5};

// "mcp", "--server", "http://127.0.0.1:<port>", "--token-file", <token file>.
std::vector<std::string> mcp_entry_args(const std::string& token_file, std::uint16_t port);
// {"args": [...], "command": <companion>}.
nlohmann::ordered_json mcp_entry(const std::string& companion, const std::string& token_file, std::uint16_t port);

// A missing file, one holding only white space or a byte-order mark: an
// empty object. Failures: "cannot read {path}: ...", "{path} is not valid JSON: ...".
[[nodiscard]] Result<nlohmann::ordered_json> read_client_config(const std::filesystem::path& path);
// Sets the whole "corvane" entry under `key`. Failures: "config root is not
// a JSON object", "{key} is not a JSON object".
[[nodiscard]] Status upsert_mcp_server_entry(nlohmann::ordered_json& config, const std::string& key, const std::string& companion,
                                             const std::string& token_file, std::uint16_t port);
std::string serialize_client_config(const nlohmann::ordered_json& config);
// The real file written for `path`: a symbolic link's target, resolved
// against the link's own folder when it is relative.
std::filesystem::path config_write_target(const std::filesystem::path& path);

// Reads the file, applies `change` and replaces the file atomically (a
// link stays a link; its target receives the content). Just before the
// rename the file is read again: when the client rewrote it meanwhile, the
// change is applied to the new content instead, so neither change is lost.
using ConfigChange = std::function<Status(nlohmann::ordered_json& config)>;
[[nodiscard]] Status update_client_config(const std::filesystem::path& path, const ConfigChange& change);

struct EntryStatus {
  bool present = false;
  std::optional<std::string> token_file;  // the text after the first "--token-file"
};
EntryStatus mcp_entry_status_in_json(const nlohmann::ordered_json& config, const std::string& key);
// Claude Code: "corvane" under "mcpServers" of .claude.json; Codex: a line
// "[mcp_servers.corvane]" (trimmed) in config.toml; false for the others.
bool mcp_entry_present_in_text(const std::string& text, McpClientId id);

// A client's program: exit 0 is success; a non-zero exit fails with its
// standard error (trimmed); "{path} timed out" after the limit (killed and
// reaped); "failed to run {path}: ..." when it cannot start.
using CommandRunner = std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)>;
[[nodiscard]] Status run_cli_command(const std::filesystem::path& program, const std::vector<std::string>& args);
using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// Registers the entry in the target (the JSON file, or the client's `mcp
// add`, retried once after a `mcp remove`).
[[nodiscard]] Status install_mcp_entry(const McpClientTarget& target, const std::string& companion,
                                       const std::string& token_file, std::uint16_t port, const ProgramLookup& lookup,
                                       const CommandRunner& runner);
// Removes the entry: a missing JSON file is no failure; a CLI client whose
// own file says the entry is absent runs nothing.
[[nodiscard]] Status remove_mcp_entry(const McpClientTarget& target, const std::optional<std::filesystem::path>& own_file,
                                      McpClientId id, const ProgramLookup& lookup, const CommandRunner& runner);

// `corvane-pro` in this program's folder (a fixed name: no environment
// variable can point it elsewhere).
[[nodiscard]] Result<std::string> locate_companion_executable();
// Runs the companion with "--version" (5 s); nothing when it started and
// exited 0, else the failure text the install reports.
std::optional<std::string> probe_companion(const std::string& companion);

}  // namespace corvane::integrations::mcp_clients
