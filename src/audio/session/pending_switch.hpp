#pragma once
// The pending change of the gateway's two run-time switches (automation API
// enabled, webhooks enabled), valid for 8 seconds: a take applies a fresh
// one and drops a stale one. Nothing in the program makes a change pending,
// so the slot stays empty and a take answers "nothing pending"; the undo of
// the last integrations change (gateway/integrations.cpp) therefore has no
// pending change to consume before it restores its values, and does not ask.
//
// One slot per process; its lock is held only while it is read and emptied.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane::audio::session {

inline constexpr std::chrono::seconds kPendingSwitchWindow{8};

struct PendingSwitchChange {
  std::chrono::steady_clock::time_point armed_at;
  bool api_enabled = false;
  bool webhooks_enabled = false;
};

// The two process-wide switches (the gateway's); written after the lock is released.
struct SwitchWriters {
  std::function<void(bool)> set_api_enabled;
  std::function<void(bool)> set_webhooks_enabled;
};

enum class PendingTake : int { Applied = 0, Stale = 1, NothingPending = 2 };

class PendingSwitchSlot {
 public:
  void arm(PendingSwitchChange change);
  // Applies a change made pending at most 8 s before `now` (exactly 8 s
  // counts), drops an older one; the slot is empty afterwards.
  PendingTake take(std::chrono::steady_clock::time_point now, const SwitchWriters& writers);

 private:
  std::mutex mu_;
  std::optional<PendingSwitchChange> pending_;  // guarded by mu_
};

PendingSwitchSlot& pending_switch_slot();
PendingTake take_pending_flag_change(const SwitchWriters& writers);

}  // namespace corvane::audio::session
