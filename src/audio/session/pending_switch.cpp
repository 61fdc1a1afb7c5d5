/*
 * Keeps at most one pending change: arming overwrites an earlier one, and a take empties the slot
 * under the lock, then checks its age and calls the writers with the lock released.
 */
#include "audio/session/pending_switch.hpp"

#include <utility>

namespace corvane::audio::session {

void PendingSwitchSlot::arm(PendingSwitchChange change) {
  std::lock_guard lk(mu_);
  pending_ = change;
}

PendingTake PendingSwitchSlot::take(std::chrono::steady_clock::time_point now, const SwitchWriters& writers) {
  std::optional<PendingSwitchChange> change;
  {
    std::lock_guard lk(mu_);
    if (!pending_) return PendingTake::NothingPending;
    // Emptied before the age check, so a stale change is dropped too and two racing takes cannot
    // both apply it.
    change = std::exchange(pending_, std::nullopt);
  }
  if (now - change->armed_at > kPendingSwitchWindow) return PendingTake::Stale;
  if (writers.set_api_enabled) writers.set_api_enabled(change->api_enabled);
  if (writers.set_webhooks_enabled) writers.set_webhooks_enabled(change->webhooks_enabled);
  return PendingTake::Applied;
}

PendingSwitchSlot& pending_switch_slot() {
  // Never deleted, so the slot outlives static destruction.
  static PendingSwitchSlot* slot = new PendingSwitchSlot();
  return *slot;
}

PendingTake take_pending_flag_change(const SwitchWriters& writers) {
  return pending_switch_slot().take(std::chrono::steady_clock::now(), writers);
}

}  // namespace corvane::audio::session
