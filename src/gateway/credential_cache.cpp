/*
 * Keeps credentials in memory by token hash and decides when they must be read again. A
 * process-wide epoch stands for the state of the token and consumer tables: a write raises it, and
 * an entry counts only under the epoch it was read in, so one increment outdates every entry
 * without touching the map.
 */
#include "gateway/credential_cache.hpp"

#include <cctype>

namespace corvane::gateway {

namespace {
std::atomic<std::uint64_t> g_epoch{1};
}

bool changes_credentials(std::string_view sql) {
  std::size_t b = 0;
  while (b < sql.size() && (sql[b] == ' ' || sql[b] == '\n' || sql[b] == '\t' || sql[b] == '\r')) ++b;
  std::string word;
  for (std::size_t i = b; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  // The text must start with the verb, in any case. WITH is included because a write can follow
  // it; a plain read written that way merely causes extra reloads.
  if (word != "INSERT" && word != "UPDATE" && word != "DELETE" && word != "REPLACE" && word != "WITH") return false;
  // An exact match: a bookkeeping statement worded differently would outdate the cache on each
  // request.
  if (sql == kRecordTokenUseSql) return false;
  return sql.find("gateway_tokens") != std::string_view::npos || sql.find("gateway_consumers") != std::string_view::npos;
}

void note_credentials_changed() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t credentials_epoch() { return g_epoch.load(std::memory_order_acquire); }

std::optional<StoredCredential> CredentialCache::get(const std::string& token_hash, Clock::time_point now) const {
  const std::uint64_t epoch = credentials_epoch();
  std::shared_lock lk(mu_);
  auto it = entries_.find(token_hash);
  // An entry exactly 5 seconds old is already too old. It stays in the map, since only a shared
  // lock is held; put clears it out later.
  if (it == entries_.end() || it->second.epoch != epoch || now - it->second.read_at >= kCredentialMaxAge)
    return std::nullopt;
  return it->second.credential;
}

void CredentialCache::put(StoredCredential credential, std::uint64_t epoch_before_read, Clock::time_point now) {
  if (epoch_before_read != credentials_epoch()) return;  // changed meanwhile: read again next time
  std::unique_lock lk(mu_);
  // Stale entries go first; a cache still full of live tokens starts over.
  for (auto it = entries_.begin(); entries_.size() >= kMaxCachedCredentials && it != entries_.end();)
    it = (it->second.epoch != epoch_before_read || now - it->second.read_at >= kCredentialMaxAge) ? entries_.erase(it)
                                                                                                  : std::next(it);
  // At 1024 entries the loop above stops after removing one stale entry, which makes room for this
  // one. Only when none was stale is the map emptied.
  if (entries_.size() >= kMaxCachedCredentials) entries_.clear();
  // Copied first, because the move below empties the credential's own string.
  const std::string key = credential.token_hash;
  entries_[key] = Entry{std::move(credential), epoch_before_read, now};
}

}  // namespace corvane::gateway
