#include "integrations/mcp_clients/service.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "gateway/analytics.hpp"
#include "gateway/config.hpp"
#include "gateway/credential_cache.hpp"
#include "gateway/token_store.hpp"
#include "gateway/util.hpp"
#include "integrations/mcp_clients/detection.hpp"

namespace corvane::integrations::mcp_clients {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLogTarget = "app_lib::gateway::mcp";
constexpr const char* kConsumersChanged = "integrations-consumers-changed";

// One lock per client: installs and uninstalls of a client run one at a
// time, and the start-up refresh writes a client's file under it too.
std::mutex& client_lock(McpClientId id) {
  static std::array<std::mutex, kAllClients.size()> locks;
  return locks[static_cast<std::size_t>(id)];
}

void setup_event(const char* step, bool succeeded) {
  gateway::emit_gateway_automation_event("automation_assistant_setup",
                                         {{"step", step}, {"outcome", succeeded ? "succeeded" : "failed"}});
}

void usage(const McpContext& ctx, const std::string& name, std::map<std::string, std::string> props) {
  if (ctx.usage_event) ctx.usage_event(name, props);
}

void consumers_changed(const McpContext& ctx) {
  if (ctx.emit_ui_event) ctx.emit_ui_event(kConsumersChanged, nullptr);
}

// The token file's text; nothing when there is no file, the reason when it
// cannot be read (a folder in its place, no permission).
Result<std::optional<std::string>> read_token_text(const fs::path& path) {
  auto text = read_whole_file(path);
  if (text) return std::optional<std::string>(std::move(text).value());
  if (text.error().os_error == ENOENT) return std::optional<std::string>();
  return Error::io(std::strerror(text.error().os_error));
}

// Takes back a credential an install minted and never put to use: its
// token row goes, and the consumer too when the install created it.
void withdraw_minted(gateway::GatewayDb& db, McpClientId id, const std::string& token_id, bool consumer_existed) {
  auto gone = db.exec("DELETE FROM gateway_tokens WHERE id = ?", {token_id});
  if (!gone) {
    CV_WARN(kLogTarget, "mcp: could not remove the key of a failed install ({}); revoking it",
            redact_for_log(gone.error().message));
    if (auto revoked = gateway::revoke_token(db, token_id); !revoked)
      CV_WARN(kLogTarget, "mcp: could not revoke the key of a failed install: {}",
              redact_for_log(revoked.error().message));
  }
  if (consumer_existed) return;
  if (auto left = db.exec("DELETE FROM gateway_consumers WHERE id = ? AND NOT EXISTS (SELECT 1 FROM gateway_tokens "
                          "WHERE consumer_id = gateway_consumers.id)",
                          {mcp_consumer_id(id)});
      !left)
    CV_WARN(kLogTarget, "mcp: could not remove the assistant of a failed install: {}",
            redact_for_log(left.error().message));
}

// Puts the token file back as it was before a failed install: the earlier
// token, or no file.
void restore_token_file(const fs::path& path, const std::optional<std::string>& before, McpClientId id) {
  if (!before) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) CV_WARN(kLogTarget, "mcp: could not remove the token file of a failed install: {}", ec.message());
    return;
  }
  if (auto put = write_token_file(path, *before, id); !put)
    CV_WARN(kLogTarget, "mcp: could not put the earlier token file back: {}", redact_for_log(put.error().message));
}

// Every step from the companion check on; the closing events are the caller's.
Status install_steps(const McpContext& ctx, McpClientId id, gateway::GatewayDb& db, const McpGrant& grant) {
  CORVANE_TRY(companion, ctx.locate_companion());
  if (auto probe = probe_companion(companion)) return Error::unavailable(*probe);
  CORVANE_TRY(target, resolve_mcp_client_target(id));
  const auto scopes = grant_scopes(grant);
  CORVANE_TRY(token_path, mcp_token_path(ctx.app_data_dir, id));
  const std::string client = mcp_client_name(id);
  CORVANE_CHECK(prepare_token_folder(token_path));
  // The file as it was: an earlier install's entry reads its token there
  // (a file that cannot be read is left to the write to report).
  const auto before = read_token_text(token_path);
  const bool consumer_existed = gateway::consumer_kind(db, mcp_consumer_id(id)).has_value();
  CORVANE_TRY(minted, mint_mcp_credential(db, id, scopes));
  // From here on a failure takes back what this install made: no key is
  // left that nothing uses, and the earlier install keeps working.
  auto take_back = [&](Error why) -> Status {
    withdraw_minted(db, id, minted.id, consumer_existed);
    if (before) restore_token_file(token_path, *before, id);
    return why;
  };
  if (auto written = write_token_file(token_path, minted.token, id); !written) return take_back(written.error());
  gateway::consumer_granted_event("mcp", scopes.size());
  const std::uint16_t port = gateway::load_gateway_config(ctx.app_data_dir).port;
  if (auto entry = install_mcp_entry(target, companion, token_path.string(), port, ctx.lookup, ctx.runner); !entry)
    return take_back(entry.error());

  // The entry names the new token's file: retire the client's older tokens and their webhooks.
  auto revoked = gateway::revoke_superseded_client_tokens(db, client, minted.id);
  auto hooks = db.exec(
      "DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens WHERE client_name = ? "
      "AND id != ?)",
      {client, minted.id});
  if (!hooks)
    CV_WARN(kLogTarget, "mcp: failed to delete superseded webhooks for {}: {}", client, redact_for_log(hooks.error().message));
  if (!revoked) {
    CV_WARN(kLogTarget, "mcp: failed to revoke prior tokens for {}: {}", client, redact_for_log(revoked.error().message));
    usage(ctx, "mcp_revoke_failed", {{"op", "regrant"}});
    return Error::failed(
        "Updated, but the previous broader access could not be fully revoked; the client may still have access. Retry.");
  }
  return ok_status();
}

}  // namespace

McpGrant grant_from_json(const json& value) {
  McpGrant g;
  bool* flags[] = {&g.read, &g.record, &g.write, &g.del};
  if (value.is_object()) {
    const char* names[] = {"read", "record", "write", "delete"};
    for (int i = 0; i < 4; ++i) {
      if (!value.contains(names[i])) continue;
      if (!value[names[i]].is_boolean())
        throw std::invalid_argument(std::string("invalid type for `") + names[i] + "`, expected a boolean");
      *flags[i] = value[names[i]].get<bool>();
    }
    return g;
  }
  if (value.is_array()) {
    if (value.size() > 4) throw std::invalid_argument("invalid length " + std::to_string(value.size()) + ", expected at most 4 elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) throw std::invalid_argument("invalid type: expected a boolean");
      *flags[i] = value[i].get<bool>();
    }
    return g;
  }
  throw std::invalid_argument("invalid type: expected struct McpGrant");
}

Status install_mcp_client(const McpContext& ctx, std::string_view client_id, const McpGrant& grant) {
  auto id = parse_mcp_client(client_id);
  if (!id) return Error::invalid("unknown MCP client: " + std::string(client_id));
  auto db = ctx.db ? ctx.db() : nullptr;
  if (!db) return Error::unavailable("app state is not available");
  Status result = ok_status();
  {
    std::lock_guard lk(client_lock(*id));
    result = install_steps(ctx, *id, *db, grant);
  }
  setup_event("install", result.ok());
  consumers_changed(ctx);
  return result;
}

Result<std::vector<gateway::DetectedMcpClient>> mcp_detect(const McpContext& ctx) {
  if (!gateway::load_gateway_config(ctx.app_data_dir).enabled) return std::vector<gateway::DetectedMcpClient>{};
  auto records = detect_mcp_clients({kAllClients.begin(), kAllClients.end()}, ctx.app_data_dir);
  std::size_t found = 0;
  for (const auto& r : records) found += r.entry_present ? 1 : 0;
  usage(ctx, "mcp_detect", {{"clients_found", std::to_string(found)}});
  return records;
}

Result<std::optional<McpGrant>> mcp_client_grant(const McpContext& ctx, std::string_view client_id) {
  auto id = parse_mcp_client(client_id);
  if (!id) return Error::invalid("unknown MCP client: " + std::string(client_id));
  auto db = ctx.db ? ctx.db() : nullptr;
  if (!db) return Error::unavailable("app state is not available");
  CORVANE_TRY(path, mcp_token_path(ctx.app_data_dir, *id));
  auto text = read_token_text(path);
  if (!text) {
    CV_WARN(kLogTarget, "mcp: could not read the token file for a connected client: {}",
            redact_for_log(text.error().message));
    return std::optional<McpGrant>{};
  }
  if (!*text) return std::optional<McpGrant>{};
  const std::string token(text::trim(**text));
  // A look-up only: unlike a request, reading the grant is no use of the token.
  auto stored = gateway::load_credential(*db, gateway::hash_token(token));
  if (!stored || !*stored || !gateway::token_usable(**stored, gateway::now_utc())) return std::optional<McpGrant>{};
  // Every client token reads: its grant says so whatever its stored scopes.
  McpGrant g;
  g.read = true;
  for (const auto& s : (*stored)->scopes) {
    if (s == "record") g.record = true;
    if (s == "write") g.write = true;
    if (s == "delete") g.del = true;
  }
  return std::optional<McpGrant>(g);
}

Status mcp_uninstall(const McpContext& ctx, std::string_view client_id) {
  auto id = parse_mcp_client(client_id);
  if (!id) return Error::invalid("unknown MCP client: " + std::string(client_id));
  auto db = ctx.db ? ctx.db() : nullptr;
  if (!db) return Error::unavailable("app state is not available");
  const std::string client = mcp_client_name(*id);
  Status result = ok_status();
  {
    std::lock_guard lk(client_lock(*id));
    auto target = resolve_mcp_client_target(*id);
    const auto own_file = cli_client_own_file(*id);
    auto token_path = mcp_token_path(ctx.app_data_dir, *id);
    Status config = target ? remove_mcp_entry(*target, own_file, *id, ctx.lookup, ctx.runner) : Status(target.error());
    auto revoked = db->exec("UPDATE gateway_tokens SET is_revoked = 1 WHERE client_name = ?", {client});
    auto hooks = db->exec(
        "DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens WHERE client_name = ?)",
        {client});
    if (!hooks)
      CV_WARN(kLogTarget, "mcp: failed to delete webhooks on uninstall for {}: {}", client, redact_for_log(hooks.error().message));
    if (!revoked) {
      CV_WARN(kLogTarget, "mcp: failed to revoke token on uninstall for {}: {}", client, redact_for_log(revoked.error().message));
      usage(ctx, "mcp_revoke_failed", {{"op", "uninstall"}});
    }
    if (token_path) {
      std::error_code ec;
      fs::remove(*token_path, ec);
      if (ec)
        CV_WARN(kLogTarget, "mcp: failed to remove token file on uninstall for {}: {}", client, redact_for_log(ec.message()));
    }
    // The answer says what happened to both halves: the configuration entry
    // (not found, or not removable) and the client's tokens.
    if (!config) {
      const std::string& why = config.error().message;
      result = revoked ? Status(Error::failed("Access revoked, but the client configuration could not be removed: " + why))
                       : Status(Error::failed("Could not remove the client configuration: " + why +
                                              ". The token could not be revoked; the client may still have access. Retry."));
    } else if (!revoked) {
      result = Error::failed("Disconnected, but the token could not be revoked; the client may still have access. Retry.");
    }
  }
  setup_event("uninstall", result.ok());
  consumers_changed(ctx);
  return result;
}

void mcp_refresh_clients(const McpContext& ctx) {
  const auto config = gateway::load_gateway_config(ctx.app_data_dir);
  if (!config.enabled) {
    CV_DEBUG(kLogTarget, "mcp refresh skipped: Integrations is off (no client config is read)");
    return;
  }
  auto companion = ctx.locate_companion();
  if (!companion) {
    CV_DEBUG(kLogTarget, "mcp refresh skipped: {}", redact_for_log(companion.error().message));
    return;
  }
  for (McpClientId id : kAllClients) {
    if (id == McpClientId::ClaudeCode || id == McpClientId::Codex) continue;
    auto path = mcp_client_config_path(id);
    if (!path) {
      CV_WARN(kLogTarget, "mcp refresh {}: cannot resolve config path: {}", client_id_text(id), redact_for_log(path.error().message));
      continue;
    }
    std::error_code ec;
    if (!fs::exists(*path, ec) || ec) continue;
    const std::string key = id == McpClientId::VsCode ? "servers" : "mcpServers";
    std::lock_guard lk(client_lock(id));
    auto current = read_client_config(*path);
    if (!current) {
      CV_DEBUG(kLogTarget, "mcp refresh {}: {}", client_id_text(id), redact_for_log(current.error().message));
      continue;
    }
    const auto status = mcp_entry_status_in_json(*current, key);
    if (!status.present || !status.token_file) continue;
    // Compared as values: the order of an object's members does not matter.
    if (with_sorted_keys((*current)[key][kServerName]) ==
        with_sorted_keys(mcp_entry(*companion, *status.token_file, config.port)))
      continue;
    // Written against the file as it is just before the replace (the client may have changed it meanwhile).
    auto written = update_client_config(*path, [&](json& latest) -> Status {
      const auto now = mcp_entry_status_in_json(latest, key);
      if (!now.present || !now.token_file) return Error::cancelled("the entry is gone");
      return upsert_mcp_server_entry(latest, key, *companion, *now.token_file, config.port);
    });
    if (!written && !written.error().is(ErrorKind::Cancelled))
      CV_DEBUG(kLogTarget, "mcp refresh write {}: {}", client_id_text(id), redact_for_log(written.error().message));
  }
}

}  // namespace corvane::integrations::mcp_clients
