/*
 * Keeps the last reported summary credits in one record behind a shared mutex: readers take copies
 * side by side, and an update replaces the record under an exclusive lock. manage_app_state places
 * the whole state in the context's registry.
 */
#include "app_api/app_state.hpp"

#include <mutex>

#include "app_api/app_context.hpp"
#include "core/log.hpp"

namespace corvane::app {

AppState::AppState(std::shared_ptr<database::DatabaseManager> db)
    : db_(std::move(db)), credits_(std::make_shared<CreditsCache>()) {}

std::optional<SummaryCredits> AppState::read_summary_credits_cache() const {
  std::shared_lock lk(credits_->mu);
  return credits_->value;
}

std::optional<SummaryCredits> AppState::read_summary_credits_cache(const std::string& owner,
                                                                   std::chrono::steady_clock::duration max_age) const {
  std::shared_lock lk(credits_->mu);
  if (!credits_->value || credits_->owner != owner) return std::nullopt;
  // The limit is exclusive: with a max_age of 60 s, a record exactly 60 s old is already refused.
  // The steady clock keeps the age right when the system time is changed.
  if (std::chrono::steady_clock::now() - credits_->stored_at >= max_age) return std::nullopt;
  return credits_->value;
}

void AppState::update_summary_credits_cache(SummaryCredits credits, std::string owner) {
  {
    // All three fields change under one lock, so no reader can pair new credits with the previous
    // owner or time.
    std::unique_lock lk(credits_->mu);
    credits_->value = credits;
    credits_->owner = std::move(owner);
    credits_->stored_at = std::chrono::steady_clock::now();
  }
  CV_INFO("app_lib::state", "[SummaryCredits] Cache updated: free_remaining={}, allow_infinity={}",
          credits.free_remaining, credits.allow_infinity);
}

bool manage_app_state(AppContext& ctx, std::shared_ptr<AppState> state) {
  if (ctx.states().manage<AppState>(std::move(state))) return true;
  CV_WARN("app_lib::state", "AppState is already managed; the new one is discarded");
  return false;
}

}  // namespace corvane::app
