/*
 * Keeps the local credential as a token file backed by a row in the gateway's database. At
 * start-up a stored token that still validates is kept; otherwise, unless the consumer was
 * revoked, a new token is minted, older ones are revoked and the file is written. The file comes
 * last, so a failure after minting has to revoke the new token again.
 */
#include "gateway/loopback.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "gateway/file_safety.hpp"
#include "gateway/token_store.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway";
}

std::filesystem::path loopback_token_path(const std::filesystem::path& dir) { return dir / "gateway-token"; }

Status write_loopback_token(const std::filesystem::path& path, const std::string& token) {
  auto parent = path.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to prepare.
  if (!parent.empty()) {
    if (auto made = ensure_private_dir(parent); !made)
      return Error::io("Failed to create app data directory: " + made.error().message);
  }
  if (auto written = write_owner_only_file(path, token); !written)
    return Error::io("Failed to write loopback token file: " + written.error().message);
  return {};
}

std::optional<std::string> read_loopback_token(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::string t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<LoopbackOutcome> prepare_loopback_credential(GatewayDb& db, const std::filesystem::path& dir) {
  auto path = loopback_token_path(dir);
  if (auto existing = read_loopback_token(path)) {
    if (validate_token(db, *existing)) return LoopbackOutcome::Kept;
  }
  // Must come before minting: otherwise a restart would hand a working credential back to a
  // consumer that was revoked.
  if (consumer_revoked_at(db, "first-party")) {
    CV_INFO(kLog, "gateway: the built-in local credential ('{}') was revoked; starting without it", "first-party");
    return LoopbackOutcome::ConsumerRevoked;
  }
  auto grant = ensure_consumer(db, std::nullopt, "first-party", "loopback", {Scope::Read}, Reach::Computer,
                               ConsumerKind::FirstParty);
  if (!grant.ok()) return Error::failed("Failed to create loopback token: " + grant.error().message);
  // A token that nobody will hold must not stay valid: a later failure of
  // this step revokes the one just minted.
  auto abandon = [&](Error e) -> Error {
    if (auto r = revoke_token(db, grant->token_id); !r.ok())
      CV_WARN(kLog, "gateway: failed to revoke the unused loopback token {}: {}", grant->token_id, r.error().message);
    return e;
  };
  // If this fails, the file has not been touched yet and the new token is revoked again.
  auto rev = revoke_superseded_client_tokens(db, "loopback", grant->token_id);
  if (!rev.ok()) return abandon(Error::failed("Failed to revoke prior loopback tokens: " + rev.error().message));
  if (auto written = write_loopback_token(path, grant->raw_token); !written) return abandon(written.error());
  return LoopbackOutcome::Minted;
}

}  // namespace corvane::gateway
