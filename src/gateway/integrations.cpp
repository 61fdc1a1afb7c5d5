/*
 * Applies changes to the integration switches: each setter copies the given record, changes the
 * copy, saves it through the callable and only then touches runtime flags or sends events. A
 * failed save stops the change, except when the API is being switched off: that takes effect
 * anyway and is marked in g_api_switch_unsaved. A successful API switch also leaves one undo offer
 * in g_undo, valid for eight seconds. undo_integrations_change_inner spends that offer and applies
 * the old values itself, while check_undo_token hands them to its caller.
 */
#include "gateway/integrations.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "gateway/analytics.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/webhooks/guard.hpp"

namespace corvane::gateway {

namespace {
const char* kPersistFailed = "Off now, but the change could not be saved. Corvane will start the API again next launch.";

// The values from before the API switch changed, not the ones it set.
struct UndoRecord {
  std::string token;
  TimePoint expiry;
  bool enabled, lan_off, webhooks_off;
};
std::mutex g_undo_mu;
// Guarded by g_undo_mu. There is one slot, so a newer API change replaces the earlier offer and
// its token stops working.
std::optional<UndoRecord> g_undo;
// The API switch's last change took effect but its save failed: the
// running program and gateway_config.json disagree until a save succeeds.
std::atomic<bool> g_api_switch_unsaved{false};

// The API-off text promises a restart next launch; it fits only that case.
IntegrationsError persist_failed(bool api_off = false) {
  return IntegrationsError::make("persist_failed",
                                 api_off ? kPersistFailed : "The change could not be saved. Please try again.");
}

Setter<GatewayConfig> save_door(GatewayConfig next, const SaveConfig& save) {
  if (!save(next)) return persist_failed();
  return next;
}
}  // namespace

IntegrationsError IntegrationsError::make(std::string code, std::string message) {
  // Worked out before code is moved from in the return. Refusals of the input itself, such as
  // "invalid_host_port", are not retryable, since the same input would fail again.
  bool retryable = code == "db" || code == "persist_failed" || code == "revoke_failed" || code == "internal";
  return {std::move(code), std::move(message), retryable};
}

void to_json(nlohmann::ordered_json& j, const IntegrationsError& e) {
  j = nlohmann::ordered_json{{"code", e.code}, {"message", e.message}, {"retryable", e.retryable}};
}

Setter<ApiChange> set_api_enabled_inner(const GatewayConfig& current, bool enabled, const SaveConfig& save,
                                        TimePoint now) {
  GatewayConfig next = current;
  next.enabled = enabled;
  bool failed = !save(next);
  // Switching on needs the save and stops here with no flag changed. Switching off goes on, so the
  // API does not keep running because of a failed write.
  if (enabled && failed) return persist_failed();
  auto& flags = runtime_flags();
  flags.config_epoch.fetch_add(1);
  set_api_enabled_flag(enabled);
  // With the API off webhooks are inactive too, whatever webhooks_enabled says; switching it on
  // again brings the saved choice back.
  flags.webhooks_active.store(enabled ? next.webhooks_enabled : false);
  enabled_changed_event(enabled);
  // Stored on success as well, which clears the mark of an earlier failed save.
  g_api_switch_unsaved.store(failed);
  if (failed) return persist_failed(/*api_off=*/true);
  // Built from current, not next. A change at 12:00:00 can be undone up to and including 12:00:08,
  // because the checks refuse only a time after the expiry.
  UndoRecord rec{uuid_v4(), now + std::chrono::seconds(8), current.enabled, current.lan_off, current.webhooks_off};
  ApiChange out{next, rec.token, format_rfc3339(rec.expiry)};
  std::lock_guard lk(g_undo_mu);
  g_undo = std::move(rec);
  return out;
}

Setter<GatewayConfig> set_lan_enabled_inner(const GatewayConfig& c, bool enabled, const SaveConfig& save) {
  GatewayConfig n = c;
  n.lan_enabled = enabled;
  auto saved = save_door(n, save);
  if (saved) door_changed_event(AutomationDoor::Http, enabled);
  return saved;
}
Setter<GatewayConfig> set_deeplink_enabled_inner(const GatewayConfig& c, bool enabled, const SaveConfig& save) {
  GatewayConfig n = c;
  n.deeplink_enabled = enabled;
  auto saved = save_door(n, save);
  if (saved) door_changed_event(AutomationDoor::Deeplink, enabled);
  return saved;
}
Setter<GatewayConfig> set_webhooks_enabled_inner(const GatewayConfig& c, bool enabled, const SaveConfig& save) {
  GatewayConfig n = c;
  n.webhooks_enabled = enabled;
  auto saved = save_door(n, save);
  if (saved) door_changed_event(AutomationDoor::Webhooks, enabled);
  return saved;
}
// off is the reverse of what the event reports, so it is passed on negated. Only the webhooks door
// has a runtime flag to set here, and only after the save succeeded.
Setter<GatewayConfig> set_door_off_inner(const GatewayConfig& c, Door door, bool off, const SaveConfig& save) {
  GatewayConfig n = c;
  (door == Door::Lan ? n.lan_off : n.webhooks_off) = off;
  auto saved = save_door(n, save);
  if (!saved) return saved;
  if (door != Door::Lan) runtime_flags().webhooks_off.store(off);
  door_changed_event(door == Door::Lan ? AutomationDoor::Http : AutomationDoor::Webhooks, !off);
  return saved;
}

// The new list replaces the old one whole, and one bad entry refuses it before anything is saved.
// An empty list removes all targets.
Setter<GatewayConfig> set_webhook_local_targets_inner(const GatewayConfig& c, const std::vector<std::string>& targets,
                                                      const SaveConfig& save) {
  std::vector<std::string> list;
  for (const auto& raw : targets) {
    std::string e = trim_unicode(raw);
    for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The last colon splits off the port, so "[::1]:5678" gives host "[::1]" and port 5678.
    auto colon = e.rfind(':');
    if (colon == std::string::npos) return IntegrationsError::make("invalid_host_port", "Enter host:port, e.g. 127.0.0.1:5678");
    std::string host = e.substr(0, colon), port_text = e.substr(colon + 1);
    std::string digits = !port_text.empty() && port_text[0] == '+' ? port_text.substr(1) : port_text;
    // At most five digits, so stoul cannot overflow; 99999 passes here and is refused by the range
    // test below.
    bool port_ok = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    unsigned long port = port_ok ? std::stoul(digits) : 0;
    if (!port_ok || port < 1 || port > 65535 || host.empty())
      return IntegrationsError::make("invalid_host_port", "Enter host:port, e.g. 127.0.0.1:5678");
    // The address parser gets the host without its brackets: "[::1]" becomes "::1".
    std::string bare = host;
    while (!bare.empty() && bare.front() == '[') bare.erase(bare.begin());
    while (!bare.empty() && bare.back() == ']') bare.pop_back();
    if (auto ip = IpAddress::parse(bare); ip && webhooks::is_blocked_address(*ip)) {
      // A blocked address must also be written plainly: port "05678" is read as 5678, the rebuilt
      // text differs from the entry, and it is refused.
      bool matches = e == host + ":" + std::to_string(port);
      if (!webhooks::is_allowlist_eligible(*ip) || !matches)
        return IntegrationsError::make("target_never_allowed", "Link-local and metadata addresses can never be allowed.");
    }
    // Compared after trimming and lower-casing, so " LocalHost:80" and "localhost:80" count as the
    // same target.
    if (std::find(list.begin(), list.end(), e) != list.end())
      return IntegrationsError::make("target_already_allowed", "That target is already allowed");
    list.push_back(e);
  }
  GatewayConfig n = c;
  n.webhook_local_allowlist = list;
  if (!save(n)) return persist_failed();
  // Published only after the save, so a failed one leaves the running list as it was.
  publish_local_targets(list);
  return n;
}

Setter<GatewayConfig> undo_integrations_change_inner(const GatewayConfig& c, const std::string& token,
                                                     const SaveConfig& save, TimePoint now) {
  UndoRecord rec;
  {
    std::lock_guard lk(g_undo_mu);
    if (!g_undo) return IntegrationsError::make("invalid_input", "There is nothing to undo any more.");
    // A wrong token leaves the pending offer in place for the right one.
    if (g_undo->token != token) return IntegrationsError::make("invalid_input", "That undo is no longer the pending one.");
    if (g_undo->expiry < now) {
      g_undo.reset();
      return IntegrationsError::make("invalid_input", "That undo has expired.");
    }
    rec = *g_undo;
    // Emptied under the same lock that checked the token, so two calls with one token cannot both
    // apply it.
    g_undo.reset();
  }
  GatewayConfig n = c;
  // All three values go back to what they were at the API change, even if a door was switched in
  // between; other settings stay as in c.
  n.enabled = rec.enabled;
  n.lan_off = rec.lan_off;
  n.webhooks_off = rec.webhooks_off;
  bool failed = !save(n);
  // The same rule as in set_api_enabled_inner: going back to on needs the save, going back to off
  // does not.
  if (rec.enabled && failed) return persist_failed();
  auto& flags = runtime_flags();
  flags.config_epoch.fetch_add(1);
  set_api_enabled_flag(rec.enabled);
  flags.webhooks_active.store(c.webhooks_enabled && rec.enabled);
  if (!failed) flags.webhooks_off.store(rec.webhooks_off);
  g_api_switch_unsaved.store(failed);
  if (failed) return persist_failed(/*api_off=*/true);
  return n;
}

bool api_switch_unsaved() { return g_api_switch_unsaved.load(); }

void clear_api_switch_unsaved() { g_api_switch_unsaved.store(false); }

void clear_undo_slot() {
  std::lock_guard lk(g_undo_mu);
  g_undo.reset();
}

std::optional<UndoOffer> current_undo_offer(TimePoint now) {
  std::lock_guard lk(g_undo_mu);
  if (!g_undo) return std::nullopt;
  // Just asking for the offer removes it once it has expired.
  if (now > g_undo->expiry) {
    g_undo.reset();
    return std::nullopt;
  }
  return UndoOffer{g_undo->token, format_rfc3339(g_undo->expiry)};
}

Result<UndoValues, IntegrationsError> check_undo_token(const std::string& token, TimePoint now, bool consume) {
  std::lock_guard lk(g_undo_mu);
  if (!g_undo) return IntegrationsError::make("invalid_input", "There is nothing to undo any more.");
  if (g_undo->token != token) return IntegrationsError::make("invalid_input", "That undo is no longer the pending one.");
  if (now > g_undo->expiry) {
    g_undo.reset();
    return IntegrationsError::make("invalid_input", "That undo has expired.");
  }
  UndoValues v{g_undo->enabled, g_undo->lan_off, g_undo->webhooks_off};
  // Without consume the offer stays, so a caller can check the token first and spend it in a later
  // call.
  if (consume) g_undo.reset();
  return v;
}

}  // namespace corvane::gateway
