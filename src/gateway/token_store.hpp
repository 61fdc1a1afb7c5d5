#pragma once
// Bearer tokens and their consumers: tokens are stored only as SHA-256
// hashes; a consumer owns tokens and can switch all of them off at once.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gateway/credential_cache.hpp"
#include "gateway/db.hpp"
#include "gateway/types.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

struct ValidatedToken {
  std::string id;
  std::vector<std::string> scopes;  // split at ",", unparsed
};

struct MintedCredential {
  std::string id;
  std::string token;  // the plaintext, returned only here
  std::string created_at;
  std::optional<std::string> expires_at;
};

enum class ConsumerState { Active, Blocked, NoConsumer };

std::string hash_token(std::string_view token);
std::string generate_bearer_token();
// Absent for unknown, revoked, expired or unreadable tokens and on any
// database failure. Records the use in last_used_at.
std::optional<ValidatedToken> validate_token(GatewayDb& db, std::string_view token);
// The token whose hash this is, with its consumer, in one read; nothing when
// no token has the hash. What authentication caches.
Result<std::optional<StoredCredential>> load_credential(GatewayDb& db, const std::string& token_hash);
// Whether a stored token is usable now: not revoked, and its expiry (when it
// has one) readable and still ahead.
bool token_usable(const StoredCredential& credential, TimePoint now);
// Records a use of the token in last_used_at (bookkeeping: no credential change).
Status record_token_use(GatewayDb& db, const std::string& token_id, const std::string& when);
// True when the consumer exists and is revoked; false on a missing row or failure.
bool consumer_revoked_at(GatewayDb& db, const std::string& consumer_id);
// Blocked also for a failed query and a missing token row.
ConsumerState consumer_state_for_token(GatewayDb& db, const std::string& token_id);
// How a consumer that does not exist yet starts. What the user creates or
// approves in the window (an app key, an assistant, a paired device) is on
// at once; the built-in key waits for its switch. An existing consumer
// keeps its switch either way.
enum class NewConsumer { SwitchedOff, On };
// Creates or refreshes the consumer and adds one token, in one transaction.
// Refuses a revoked consumer (kind Conflict).
Result<MintedCredential> mint_consumer_credential(GatewayDb& db, const std::string& consumer_id,
                                                    const std::string& name, const std::vector<Scope>& scopes,
                                                    ConsumerKind kind, Reach reach,
                                                    std::optional<std::chrono::seconds> lifetime,
                                                    NewConsumer start = NewConsumer::SwitchedOff);

// The thin wrappers used by the start sequence and the pairing approval.
struct TokenGrant {
  std::string token_id;
  std::string raw_token;
};
Result<TokenGrant> ensure_consumer(GatewayDb& db, std::optional<std::chrono::seconds> lifetime,
                                     const std::string& consumer_id, const std::string& name,
                                     const std::vector<Scope>& scopes, Reach reach, ConsumerKind kind);
Result<std::int64_t> revoke_superseded_client_tokens(GatewayDb& db, const std::string& client_name,
                                                       const std::string& keep_token_id);
std::vector<std::string> latest_consumer_scopes(GatewayDb& db, const std::string& consumer_id);
std::optional<ConsumerKind> consumer_kind(GatewayDb& db, const std::string& consumer_id);
Status revoke_token(GatewayDb& db, const std::string& token_id);
// Tombstones a consumer with its tokens, subscriptions and consent rows.
Status tombstone_consumer_with_tokens(GatewayDb& db, const std::string& consumer_id);

}  // namespace corvane::gateway
