/*
 * Turns a user's grant into gateway scopes, mints a client's token with them and stores that token
 * in a file of its own, named after the client. Ids, consumer names and paths all derive from the
 * client's id text, so changing that text would detach existing tokens from their client. Both the
 * folder and the file steps end in restrict_to_owner, which confirms the final mode and owner.
 */
#include "integrations/mcp_clients/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace corvane::integrations::mcp_clients {

namespace fs = std::filesystem;
using gateway::Scope;

// Read is put in whatever grant.read says; the other three follow their flags. A grant with only
// write set gives Read and Write.
std::vector<Scope> grant_scopes(const McpGrant& grant) {
  std::vector<Scope> out{Scope::Read};
  if (grant.record) out.push_back(Scope::Record);
  if (grant.write) out.push_back(Scope::Write);
  if (grant.del) out.push_back(Scope::Delete);
  return out;
}

// Bits above the lowest four are ignored: 22 (binary 10110) sets record and write, and grant_bits
// turns that back into 6.
McpGrant grant_from_bits(std::uint32_t bits) {
  McpGrant g;
  g.read = (bits & 1u) != 0;
  g.record = (bits & 2u) != 0;
  g.write = (bits & 4u) != 0;
  g.del = (bits & 8u) != 0;
  return g;
}

std::uint32_t grant_bits(const McpGrant& g) {
  return (g.read ? 1u : 0u) | (g.record ? 2u : 0u) | (g.write ? 4u : 0u) | (g.del ? 8u : 0u);
}

// The client name already has its own prefix, so Cursor becomes "mcp-mcp:cursor".
std::string mcp_consumer_id(McpClientId id) { return "mcp-" + mcp_client_name(id); }

Result<fs::path> mcp_token_path(const fs::path& app_data_dir, McpClientId id) {
  if (app_data_dir.empty()) return Error::unavailable("cannot resolve the app data directory: unknown app data folder");
  return app_data_dir / "mcp-tokens" / std::string(client_id_text(id));
}

Status restrict_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Error::io("cannot restrict " + path.string() + " to its owner: " + std::strerror(errno));
  // chmod follows symbolic links and would change the target's mode, so a link is refused first.
  if (S_ISLNK(st.st_mode)) return Error::io("cannot restrict " + path.string() + " to its owner: it is a symbolic link");
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 0777) != wanted && ::chmod(path.c_str(), wanted) != 0)
    return Error::io("cannot restrict " + path.string() + " to its owner: " + std::strerror(errno));
  // A second look proves the result, since a file system may accept chmod without applying it. The
  // owner must also be the effective user: root can chmod another user's file, yet that user would
  // still own it.
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != wanted || st.st_uid != ::geteuid())
    return Error::io("cannot restrict " + path.string() + " to its owner: it stays readable by others");
  return ok_status();
}

Status prepare_token_folder(const fs::path& token_path) {
  if (!token_path.has_parent_path()) return Error::invalid("the credential path has no parent directory");
  const fs::path folder = token_path.parent_path();
  if (auto made = create_private_dirs(folder); !made)
    return Error::io("cannot create " + folder.string() + ": " + made.error().message);
  // Runs even when the folder was there before, so one left at 0755 is tightened to 0700.
  return restrict_to_owner(folder);
}

Result<gateway::MintedCredential> mint_mcp_credential(gateway::GatewayDb& db, McpClientId id,
                                                      const std::vector<Scope>& scopes) {
  // (The scope type has no admin scope: an MCP token can never carry one.)
  const std::string consumer = mcp_consumer_id(id);
  // Checked before minting, so a revoked client gets this conflict and no new token is created for
  // it.
  if (gateway::consumer_revoked_at(db, consumer))
    return Error::conflict(
        "This assistant was revoked in Settings > Integrations. A revoke is final, so it cannot be reconnected.");
  auto minted = gateway::mint_consumer_credential(db, consumer, mcp_client_name(id), scopes,
                                                  gateway::ConsumerKind::Assistant, gateway::Reach::Computer,
                                                  kMcpTokenLifetime, gateway::NewConsumer::On);
  if (!minted) return Error::failed("Failed to create MCP client token: " + minted.error().message);
  return std::move(minted).value();
}

Status write_token_file(const fs::path& token_path, const std::string& token, McpClientId id) {
  if (token_path.has_parent_path()) {
    if (auto made = create_private_dirs(token_path.parent_path()); !made)
      return Error::io("Failed to create token directory: " + made.error().message);
  }
  AtomicWriteOptions options;
  options.mode = 0600;  // set before the first byte is written
  // Each client has its own temporary name, such as "cursor.tmp", so writes for two clients do not
  // share one.
  options.temp_name = std::string(client_id_text(id)) + ".tmp";
  if (auto written = write_file_atomically(token_path, token, options); !written)
    return Error::io("Failed to write MCP client token file: " + written.error().message);
  if (auto restricted = restrict_to_owner(token_path); !restricted) {
    // A secret that others could read is worse than none.
    std::error_code ec;
    // The new token is already in place here, so removal leaves the client with no token file. A
    // failed removal is ignored, and the caller gets the restriction error.
    fs::remove(token_path, ec);
    return Error::io("Failed to protect MCP client token file: " + restricted.error().message);
  }
  return ok_status();
}

}  // namespace corvane::integrations::mcp_clients
