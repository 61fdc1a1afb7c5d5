#pragma once
// The central managed state: the open database and the cache of hosted
// summary credits. Managed once the database is open (at launch, or after a
// first launch by onboarding or the legacy import) and never replaced.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvane::database {
class DatabaseManager;
}

namespace corvane::app {

class AppContext;

// What the hosted summary service last reported for the user.
struct SummaryCredits {
  std::string plan_type;
  std::int32_t free_remaining = 0;
  std::int32_t total_allowed = 0;
  bool allow_infinity = false;
  bool operator==(const SummaryCredits&) const = default;
};

class AppState {
 public:
  explicit AppState(std::shared_ptr<database::DatabaseManager> db);

  const std::shared_ptr<database::DatabaseManager>& db() const { return db_; }

  // A copy of the cached credits; empty until the first update.
  std::optional<SummaryCredits> read_summary_credits_cache() const;
  // The cached credits when they belong to `owner` (the user's e-mail) and
  // were stored less than `max_age` ago; empty otherwise.
  std::optional<SummaryCredits> read_summary_credits_cache(const std::string& owner,
                                                           std::chrono::steady_clock::duration max_age) const;
  // Replaces the cached record (of `owner`, when given); the later of two
  // overlapping updates wins.
  void update_summary_credits_cache(SummaryCredits credits, std::string owner = {});

 private:
  struct CreditsCache {
    mutable std::shared_mutex mu;
    std::optional<SummaryCredits> value;  // guarded by mu, like the two below
    std::string owner;
    std::chrono::steady_clock::time_point stored_at;
  };
  std::shared_ptr<database::DatabaseManager> db_;
  std::shared_ptr<CreditsCache> credits_;
};

// Registers `state` unless an AppState is already managed. Returns false when
// one was (the first stays; the caller still owns what it built for `state`,
// e.g. a freshly opened database it should close).
bool manage_app_state(AppContext& ctx, std::shared_ptr<AppState> state);

// Message of commands that need the database before it exists.
inline constexpr const char* kAppStateNotManaged = "AppState not yet managed";

}  // namespace corvane::app
