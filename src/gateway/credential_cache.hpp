#pragma once
// What authentication reads of a bearer token, kept in memory so that a
// request with a known token needs no database read: the token's row and its
// consumer's state, found by the token's SHA-256 hash (the plaintext is never
// kept). An entry is used only while no credential changed since it was read
// and for at most kCredentialMaxAge, which bounds how long a change written
// by another process (a tool beside the program) goes unseen.
//
// Every write to the token or consumer tables through GatewayDb announces
// itself (note_credentials_changed), except the bookkeeping write of a
// token's last use. Any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::gateway {

inline constexpr std::chrono::seconds kCredentialMaxAge{5};
inline constexpr std::size_t kMaxCachedCredentials = 1024;

// A token row and its consumer, as stored.
struct StoredCredential {
  std::string token_id;
  std::string token_hash;
  std::vector<std::string> scopes;      // split at ",", unparsed
  bool token_revoked = false;
  std::optional<std::string> expires_at;  // RFC 3339 text, checked on every use
  std::string reach;                      // "computer" or "network"
  bool has_consumer = false;
  std::string consumer_kind;
  bool consumer_enabled = false;
  bool consumer_revoked = false;
  // The consumer's meeting scope mode as stored (inner nothing: NULL); unset
  // when it could not be read.
  std::optional<std::optional<std::string>> meeting_scope_mode;
  std::optional<std::string> name;  // the consumer's name, else the token's client name
};

// The bookkeeping write of a token's last use (no credential change).
inline constexpr const char* kRecordTokenUseSql = "UPDATE gateway_tokens SET last_used_at = ? WHERE id = ?";

// Whether a statement may change a token or a consumer: a write that names
// their tables (the last-use bookkeeping above excepted).
bool changes_credentials(std::string_view sql);

// Announces that a token or consumer changed: every cached entry is stale.
void note_credentials_changed();
std::uint64_t credentials_epoch();

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The entry for a token hash, when it is still good.
  std::optional<StoredCredential> get(const std::string& token_hash, Clock::time_point now = Clock::now()) const;
  // Stores what was read. `epoch_before_read` is credentials_epoch() taken
  // before the read, so that a change landing during the read is never
  // hidden behind the older row.
  void put(StoredCredential credential, std::uint64_t epoch_before_read, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    StoredCredential credential;
    std::uint64_t epoch;
    Clock::time_point read_at;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace corvane::gateway
