#pragma once
// The Integrations switches' inner setters: each builds the new settings
// record, saves it through the given callable and applies its side effects.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/config.hpp"
#include "gateway/http.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

struct IntegrationsError {
  std::string code;
  std::string message;
  bool retryable = false;
  static IntegrationsError make(std::string code, std::string message);
};
void to_json(nlohmann::ordered_json& j, const IntegrationsError& e);

// Saves the record (save_gateway_config, or a stand-in in tests).
using SaveConfig = std::function<Status(const GatewayConfig&)>;

// A setter's answer: the new record, or the refusal shown to the user.
template <class T>
using Setter = Result<T, IntegrationsError>;

struct ApiChange {
  GatewayConfig config;
  std::string undo_token;
  std::string expires_at;  // RFC 3339
};

enum class Door { Lan, Webhooks };

Setter<ApiChange> set_api_enabled_inner(const GatewayConfig& current, bool enabled, const SaveConfig& save,
                                        TimePoint now = now_utc());
Setter<GatewayConfig> set_lan_enabled_inner(const GatewayConfig& current, bool enabled, const SaveConfig& save);
Setter<GatewayConfig> set_deeplink_enabled_inner(const GatewayConfig& current, bool enabled, const SaveConfig& save);
Setter<GatewayConfig> set_webhooks_enabled_inner(const GatewayConfig& current, bool enabled, const SaveConfig& save);
Setter<GatewayConfig> set_door_off_inner(const GatewayConfig& current, Door door, bool off, const SaveConfig& save);
Setter<GatewayConfig> set_webhook_local_targets_inner(const GatewayConfig& current,
                                                      const std::vector<std::string>& targets, const SaveConfig& save);
Setter<GatewayConfig> undo_integrations_change_inner(const GatewayConfig& current, const std::string& token,
                                                     const SaveConfig& save, TimePoint now = now_utc());
// Whether the API switch's last change took effect without being saved
// (the snapshot's persistFailed); a later successful save of the switch
// clears it.
bool api_switch_unsaved();
void clear_api_switch_unsaved();  // tests
// Empties the undo slot (tests, restarts).
void clear_undo_slot();
// The pending undo offer (token, expiry as RFC 3339); an offer whose expiry
// has passed is cleared and not shown (an expiry equal to now still is).
struct UndoOffer {
  std::string token;
  std::string expires_at;
};
std::optional<UndoOffer> current_undo_offer(TimePoint now = now_utc());
// The previous values an undo restores, when `token` is the pending offer's
// and it has not expired; the refusal otherwise (`consume` removes the offer).
struct UndoValues {
  bool enabled = false, lan_off = false, webhooks_off = false;
};
Result<UndoValues, IntegrationsError> check_undo_token(const std::string& token, TimePoint now, bool consume);

}  // namespace corvane::gateway
