#pragma once
// An AI client's own credential: the consumer "mcp-mcp:<id>" (kind
// assistant, created switched off), a 90-day token holding the scopes of
// the user's grant (read always), and the token file `mcp-tokens/<id>` in
// the app data folder, whose content is the 43-character token alone. The
// folder is 0700 and the file 0600 from the moment it is created; when that
// cannot be ensured the install fails rather than leave a readable secret.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/db.hpp"
#include "gateway/host.hpp"
#include "gateway/token_store.hpp"
#include "gateway/types.hpp"
#include "integrations/mcp_clients/clients.hpp"

namespace corvane::integrations::mcp_clients {

// read, record, write, delete (what the user allows a client).
using McpGrant = gateway::McpScope;
inline constexpr std::chrono::seconds kMcpTokenLifetime{90 * 24 * 3600};

// "read" first, whatever the read flag says, then record, write, delete as set.
std::vector<gateway::Scope> grant_scopes(const McpGrant& grant);
// The grant bits the host interface carries: 1 read, 2 record, 4 write, 8 delete.
McpGrant grant_from_bits(std::uint32_t bits);
std::uint32_t grant_bits(const McpGrant& grant);

std::string mcp_consumer_id(McpClientId id);  // "mcp-mcp:<id>"
[[nodiscard]] Result<std::filesystem::path> mcp_token_path(const std::filesystem::path& app_data_dir, McpClientId id);

// Makes `path` owner-only (0700 for a folder, 0600 for a file) and checks
// that it is so and belongs to this user.
[[nodiscard]] Status restrict_to_owner(const std::filesystem::path& path);
// The token folder, created and restricted (every install).
[[nodiscard]] Status prepare_token_folder(const std::filesystem::path& token_path);
// Refuses a revoked consumer, then mints consumer and token together.
[[nodiscard]] Result<gateway::MintedCredential> mint_mcp_credential(gateway::GatewayDb& db, McpClientId id,
                                                                    const std::vector<gateway::Scope>& scopes);
// Writes the token file 0600 through a temporary sibling and checks the result.
[[nodiscard]] Status write_token_file(const std::filesystem::path& token_path, const std::string& token, McpClientId id);

}  // namespace corvane::integrations::mcp_clients
