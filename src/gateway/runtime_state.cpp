/*
 * Holds the gateway's process-wide state and decides which run counts as the live one. A run draws
 * a number from assign_runtime_generation and becomes live through publish_runtime;
 * end_live_runtime or withdraw_runtime takes that away again. The newest published number is never
 * lowered, which keeps an older run from returning. The generation pair, the last failure, the
 * local targets, the fingerprint and the pairing hand-off each have their own mutex, while the
 * runtime flags are atomics read without one.
 */
#include "gateway/runtime_state.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace corvane::gateway {

namespace {
std::mutex g_live_mu;
std::uint64_t g_live = 0;       // guarded by g_live_mu; 0 while no run is live
std::uint64_t g_published = 0;  // guarded by g_live_mu: the newest ever published
std::mutex g_failure_mu;
std::optional<IntegrationsFailure> g_failure;
std::mutex g_targets_mu;
// The list is const and replaced as a whole, so a reader keeps a consistent one while a newer is
// published.
std::shared_ptr<const std::vector<std::string>> g_targets;
std::mutex g_fp_mu;
std::optional<std::string> g_fingerprint;
}  // namespace

void to_json(nlohmann::ordered_json& j, const IntegrationsFailure& f) {
  j = nlohmann::ordered_json{{"code", f.code}, {"message", f.message}, {"retryable", f.retryable}};
}

IntegrationsFailure draining_notice() {
  return {"The API is off, but a listener is still draining: it takes no new request and closes once the requests "
          "it took have been answered.",
          false, "other"};
}

// Built on first use, which C++ makes thread-safe, so it does not depend on the initialisation
// order of other globals.
RuntimeFlags& runtime_flags() {
  static RuntimeFlags flags;
  return flags;
}

void set_api_enabled_flag(bool enabled) { runtime_flags().api_enabled.store(enabled); }

nlohmann::ordered_json runtime_status_json(bool persist_failed) {
  auto& f = runtime_flags();
  nlohmann::ordered_json j;
  j["effective_enabled"] = f.gateway_running.load() && f.api_enabled.load();
  j["persist_failed"] = persist_failed;
  return nlohmann::ordered_json::parse(j.dump());
}

// fetch_add answers the value before the addition: the first run gets 1, the next 2. So 0 stays
// free to mean that no run is live.
std::uint64_t assign_runtime_generation() { return runtime_flags().runtime_generation.fetch_add(1); }

// Compares with the newest number ever published and not with the live one. After run 5 has ended,
// g_live is 0 but g_published is still 5: 4 and a second 5 are refused, 6 is accepted.
bool publish_runtime(std::uint64_t generation) {
  std::lock_guard lk(g_live_mu);
  // A run that ended is not live any more, but an older one must still not
  // come back after it.
  if (g_published >= generation) {
    CV_WARN("app_lib::gateway", "gateway: refusing to publish a superseded runtime (generation {} over the live {})",
            generation, g_published);
    return false;
  }
  g_live = g_published = generation;
  return true;
}

void withdraw_runtime(std::uint64_t generation) {
  std::lock_guard lk(g_live_mu);
  // g_published stays as it is, so a withdrawn generation cannot be published again.
  if (g_live == generation) g_live = 0;
}

bool end_live_runtime(std::uint64_t generation) {
  std::lock_guard lk(g_live_mu);
  // The test for 0 keeps a caller that passes 0 from matching the "no run" value.
  if (g_live == 0 || g_live != generation) return false;
  auto& f = runtime_flags();
  f.gateway_running.store(false);
  // compare_exchange_strong clears the LAN marker only if it still carries this generation. On a
  // mismatch it writes the value it found into its first argument, hence the local copy.
  std::uint64_t bound = generation;
  f.lan_bound_generation.compare_exchange_strong(bound, 0);
  g_live = 0;
  return true;
}

// Stays true after the run has ended, unlike is_current_generation: with 7 published and nothing
// live, this answers true for 7 and the other false.
bool is_newest_runtime(std::uint64_t generation) {
  std::lock_guard lk(g_live_mu);
  return g_published == generation;
}

std::uint64_t live_runtime_generation() {
  std::lock_guard lk(g_live_mu);
  return g_live;
}

bool is_current_generation(std::uint64_t generation) {
  std::lock_guard lk(g_live_mu);
  return g_live != 0 && g_live == generation;
}

LiveCheck with_live_generation(std::uint64_t generation, const std::function<void()>& apply) {
  std::lock_guard lk(g_live_mu);
  if (g_live == 0) return LiveCheck::None;
  if (g_live != generation) return LiveCheck::Stale;
  // Runs with g_live_mu held. std::mutex is not recursive, so a call from here into the generation
  // functions would deadlock, and a slow apply holds up every publish and end.
  apply();
  return LiveCheck::Live;
}

// Passing no value clears the last failure.
void set_integrations_failure(std::optional<IntegrationsFailure> failure) {
  std::lock_guard lk(g_failure_mu);
  g_failure = std::move(failure);
}

std::optional<IntegrationsFailure> integrations_failure() {
  std::lock_guard lk(g_failure_mu);
  return g_failure;
}

void publish_local_targets(std::vector<std::string> targets) {
  // The list is built before the lock is taken, so readers wait only for a pointer swap.
  auto p = std::make_shared<const std::vector<std::string>>(std::move(targets));
  std::lock_guard lk(g_targets_mu);
  g_targets = std::move(p);
}

std::shared_ptr<const std::vector<std::string>> current_local_targets() {
  std::lock_guard lk(g_targets_mu);
  // Before the first publish the answer is an empty list, so callers need no null check.
  if (!g_targets) return std::make_shared<const std::vector<std::string>>();
  return g_targets;
}

void set_lan_cert_fingerprint(std::optional<std::string> fingerprint) {
  std::lock_guard lk(g_fp_mu);
  g_fingerprint = std::move(fingerprint);
}

std::optional<std::string> lan_cert_fingerprint() {
  std::lock_guard lk(g_fp_mu);
  return g_fingerprint;
}

PairingHandoff& PairingHandoff::instance() {
  static PairingHandoff h;
  return h;
}

void PairingHandoff::stash(const std::string& id, std::string token, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // A second stash under the same id replaces the token and restarts its age.
  entries_[id] = {now, std::move(token)};
}

std::optional<std::string> PairingHandoff::take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Token and entry go under one lock, so of two callers with the same id only one gets the token.
  std::string t = std::move(it->second.second);
  entries_.erase(it);
  return t;
}

std::vector<std::string> PairingHandoff::purge_older_than(std::chrono::seconds max_age, Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The cast drops fractions of a second: with a limit of 119 s, an entry aged 119.9 s counts as
    // 119 and stays, and it goes at 120 s.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first) > max_age) {
      out.push_back(it->first);
      // erase invalidates the iterator and answers the next one, so the loop advances here or in
      // the else branch, not in its header.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void PairingHandoff::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

}  // namespace corvane::gateway
