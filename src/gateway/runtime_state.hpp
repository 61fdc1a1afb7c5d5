#pragma once
// Process-wide gateway state shared by the start, the servers, the routes and
// the Integrations commands: flags, the live runtime generation, the last
// failure, local webhook targets and the pairing hand-off.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gateway {

struct IntegrationsFailure {
  std::string message;
  bool retryable = false;
  std::string code;  // port_in_use, tls_cert, db, other
};
void to_json(nlohmann::ordered_json& j, const IntegrationsFailure& f);
// What the state shows while the API is off but a run still answers the
// requests it took before (no new connection is taken).
IntegrationsFailure draining_notice();

struct RuntimeFlags {
  std::atomic<bool> api_enabled{false};
  std::atomic<bool> gateway_running{false};
  std::atomic<bool> webhooks_active{false};
  // The user's webhooks door, switched off by hand (webhooks_off).
  std::atomic<bool> webhooks_off{false};
  std::atomic<std::uint64_t> config_epoch{0};
  std::atomic<bool> start_in_flight{false};
  std::atomic<std::uint64_t> runtime_generation{1};
  std::atomic<std::uint64_t> lan_bound_generation{0};
  // Runs that take no new connection any more but still answer the ones
  // they took (a switch-off, a restart, the program's exit).
  std::atomic<std::uint32_t> draining_runs{0};
  // The LAN listener (the network door) is bound and serving.
  bool lan_bound() const { return lan_bound_generation.load() != 0; }
};
RuntimeFlags& runtime_flags();
void set_api_enabled_flag(bool enabled);
// effective_enabled = running and API enabled.
nlohmann::ordered_json runtime_status_json(bool persist_failed = false);

// The next run's generation.
std::uint64_t assign_runtime_generation();
// Makes `generation` the live one unless a newer or equal one is or was
// live.
bool publish_runtime(std::uint64_t generation);
// The run of `generation` has ended: it is live no more (nothing changes when
// a newer one is live).
void withdraw_runtime(std::uint64_t generation);
// The run of `generation` stops taking connections: when it is the live
// one, its running flag and LAN marker are cleared and it is live no more,
// in one step (a newer run is published before or after, never between).
// Answers whether it was live.
bool end_live_runtime(std::uint64_t generation);
// Whether no run newer than `generation` has been published.
bool is_newest_runtime(std::uint64_t generation);
// The live runtime generation; 0 while no run is live.
std::uint64_t live_runtime_generation();
bool is_current_generation(std::uint64_t generation);
enum class LiveCheck { Live, Stale, None };
// Runs `apply` only when `generation` is the live runtime, holding the lock
// that publish_runtime takes: a newer runtime is published either before
// (then `apply` does not run: Stale) or after `apply` has finished. None when
// no runtime is live. `apply` must not call back into this file's
// generation functions.
LiveCheck with_live_generation(std::uint64_t generation, const std::function<void()>& apply);

void set_integrations_failure(std::optional<IntegrationsFailure> failure);
std::optional<IntegrationsFailure> integrations_failure();

void publish_local_targets(std::vector<std::string> targets);
std::shared_ptr<const std::vector<std::string>> current_local_targets();

// The fingerprint of the LAN certificate in use (replaced when the pair is).
void set_lan_cert_fingerprint(std::optional<std::string> fingerprint);
std::optional<std::string> lan_cert_fingerprint();

// Webhook trouble totals shown by /health (counted by usage analytics,
// read through GatewayState::webhook_totals).
struct WebhookTotals {
  std::uint64_t events_dropped = 0;
  std::uint64_t deliveries_failed = 0;
};

// Freshly minted pairing credentials waiting for their claimant.
class PairingHandoff {
 public:
  using Clock = std::chrono::steady_clock;
  static PairingHandoff& instance();
  void stash(const std::string& pairing_id, std::string token, Clock::time_point now = Clock::now());
  std::optional<std::string> take(const std::string& pairing_id);
  // Removes entries older than `max_age`; answers their pairing ids.
  std::vector<std::string> purge_older_than(std::chrono::seconds max_age, Clock::time_point now = Clock::now());
  void clear();

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<Clock::time_point, std::string>> entries_;
};
inline constexpr std::chrono::seconds kPairingHandoffMaxAge{119};

}  // namespace corvane::gateway
