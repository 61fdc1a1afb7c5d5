/*
 * Carries out the Integrations page's commands against the saved configuration, the database and
 * the running gateway. A settings command first makes sure the database is there, then loads,
 * changes and saves the configuration under config_lock, and only after letting go of that lock
 * stops, starts or restarts the gateway. Switching the API, undoing and the engine restart also
 * hold switch_lock from before the change until the answer is built, so that their stops and
 * starts cannot interleave. LAN changes go through reconcile_lan, which compares the bound
 * listener with the saved wish and restarts under the start claim. The answers are cut from a
 * snapshot built after the change, so the page sees what was really reached.
 */
#include "gateway/runtime_commands.hpp"

#include <nlohmann/json.hpp>

#include <future>

#include "core/log.hpp"
#include "gateway/analytics.hpp"
#include "gateway/doors.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/import_lifecycle.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/snapshot.hpp"
#include "gateway/state.hpp"
#include "gateway/webhooks/dispatcher.hpp"
#include "gateway/webhooks/store.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::runtime_commands";
constexpr const char* kApiOff = "Automation API is off. Turn it on to continue?";
constexpr const char* kStillReleasing =
    "Couldn't start: the previous listener is still releasing its port. Try again in a moment.";
// Serves as both the default and the upper bound of a page in list_audit_recent.
constexpr std::int64_t kAuditPageMax = 500;
// A test delivery makes one attempt, bounded by the sender's own limits; this only keeps a stopped sender from holding the command.
constexpr std::chrono::seconds kTestDeliveryLimit{30};

// The lambda copies the directory and keeps no reference to the service, so it stays usable for as
// long as the setter holds it.
SaveConfig saver(GatewayService& s) {
  return [dir = s.app_data_dir()](const GatewayConfig& c) { return save_gateway_config(dir, c); };
}

// Both flags are needed: a run that is up while the API is switched off does not count as running.
// The two loads are separate, so the answer is a momentary view, and callers that act on it still
// have to win the start claim.
bool api_running() {
  auto& f = runtime_flags();
  return f.gateway_running.load() && f.api_enabled.load();
}

bool lan_listener_present() { return runtime_flags().lan_bound(); }

// Turns a missing database into the common "db" error, so that the commands can leave with it
// before they have changed anything.
CommandResult<std::shared_ptr<GatewayDb>> database(GatewayService& s) {
  auto db = s.db();
  if (!db) return app_database_missing();
  return db;
}

// A stop that runs out of time is only logged. The switch-off itself still stands, so the command
// goes on to its normal answer.
void stop_for_api_off(GatewayService& s) {
  if (!s.stop_and_wait())
    CV_WARN(kLog, "gateway: the API is off, but a listener is still draining: {}", kStillReleasing);
}

// Starts the gateway unless it serves, and answers once the start (this one
// or one already in flight) has settled, or its settle wait ran out: the
// answer then shows a start still pending ("enabled", not yet "running",
// no failure).
void start_unless_running(GatewayService& s) {
  // The claim is tried only when the gateway is not running, since && stops at the first false.
  // Losing the claim means that another start holds it, and the wait below then covers that start
  // instead of launching a second one.
  if (!api_running() && s.try_claim_start()) s.spawn_start();
  (void)s.wait_start_settled();
}

// Stops and starts a running gateway; the caller holds the start claim,
// which the start releases (or this, when the stop failed). Answers once
// the new start has settled (bounded).
CommandResult<Unit> restart(GatewayService& s) {
  // The old run must have let go of its port before a new one can bind it, so a stop that did not
  // finish ends the restart here.
  if (!s.stop_and_wait()) {
    // The failure is stored before the event goes out, so whoever reads integrations_failure() in
    // answer to the event already finds it.
    set_integrations_failure(
        IntegrationsFailure{std::string("the gateway could not restart: ") + kStillReleasing, true, "port_in_use"});
    s.emit("integrations-api-state", runtime_status_json());
    // No start was spawned on this path, so nothing else would give the claim back.
    s.release_start_claim();
    return IntegrationsError::make("port_in_use", kStillReleasing);
  }
  s.spawn_start();
  (void)s.wait_start_settled();
  return Unit{};
}

// A running gateway whose LAN listener is not what the saved configuration
// asks for is restarted. A start in flight may not have read the change:
// it is waited for first, and while it stays pending the check is queued
// behind it, so that no change is dropped.
CommandResult<Unit> reconcile_lan(GatewayService& s) {
  if (s.start_in_flight() && !s.wait_start_settled()) {
    // The queued check refers to the service, which must therefore outlive the callback. Its
    // result is dropped because the command has already answered by the time it runs.
    s.after_start([&s] { (void)reconcile_lan(s); });
    return Unit{};
  }
  // Compares what is bound with what is saved. With no LAN generation bound and a configuration
  // that wants LAN, false differs from true and the restart goes ahead; when both agree nothing is
  // touched. The configuration is loaded here and not passed in, so a check that waited in the
  // queue follows the newest saved choice.
  if (!api_running() || lan_listener_present() == load_gateway_config(s.app_data_dir()).lan_wanted()) return Unit{};
  // Another start took the claim after the check above. It may have read the configuration before
  // this change, so the comparison is repeated once it is through.
  if (!s.try_claim_start()) {
    s.after_start([&s] { (void)reconcile_lan(s); });
    return Unit{};
  }
  return restart(s);
}

// Keeps its own handle on the host instead of the service. A failed detection becomes an empty
// list, so it cannot make the whole snapshot fail.
DetectMcpClients detector(GatewayService& s) {
  auto host = s.host();
  return [host]() -> std::vector<DetectedMcpClient> {
    auto found = host->detect_mcp_clients();
    return found ? std::move(found).value() : std::vector<DetectedMcpClient>{};
  };
}

// Builds the complete snapshot to answer one member, so each call costs the database reads and the
// client detection of a full one.
CommandResult<Json> snapshot_member(GatewayService& s, const char* member) {
  CORVANE_TRY(snap, snapshot_of(s));
  return Json(snap[member]);
}

// Brings a host into the form used as the key for consent rows and for comparing subscription
// URLs. Text that webhook_target_host cannot read is only trimmed. Testing and deciding must both
// go through here, or a stored decision would not be found again under another spelling.
std::string destination_key(const std::string& host) {
  if (auto key = webhook_target_host(host)) return *key;
  return trim_unicode(host);
}
}  // namespace

IntegrationsError app_database_missing() {
  return IntegrationsError::make("db", "the app database is not available yet");
}

IntegrationsError integrations_db_error(const std::string& error) {
  return IntegrationsError::make("db", "the integrations database could not be reached: " + error);
}

CommandResult<Json> snapshot_of(GatewayService& s) {
  CORVANE_TRY(db, database(s));
  return build_integrations_snapshot(*db, s.app_data_dir(), detector(s));
}

CommandResult<Json> get_integrations_snapshot(GatewayService& s) { return snapshot_of(s); }

// Without a database the default DoorStates are sent, so the events still go out. Both event names
// carry the same payload.
void publish_doors_changed(GatewayService& s, const GatewayConfig& config) {
  DoorStates d;
  if (auto db = s.db()) d = door_states(*db, config);
  nlohmann::ordered_json payload = {{"loopback", d.loopback_open()}, {"lan", d.lan_open()}, {"webhooks", d.webhooks_open()}};
  s.emit("integrations-doors-changed", payload);
  s.emit("automation-door-changed", payload);
}

CommandResult<Json> set_api_enabled(GatewayService& s, bool enabled) {
  CORVANE_CHECK(database(s));
  // Taken before config_lock, as in undo_integrations_change; taking the two in opposite orders
  // could deadlock.
  std::lock_guard switching(s.switch_lock());
  // Placeholder that the block below overwrites. It is declared out here so that the result
  // outlives config_lock, which must not be held during the slow stop or start.
  Setter<ApiChange> changed = IntegrationsError::make("internal", "not run");
  {
    std::lock_guard lk(s.config_lock());
    changed = set_api_enabled_inner(load_gateway_config(s.app_data_dir()), enabled, saver(s));
  }
  // The stop comes before the save result is looked at: switching off takes effect for the running
  // gateway even when the configuration could not be written, and the error is returned
  // afterwards.
  if (!enabled) stop_for_api_off(s);
  if (!changed) return changed.error();
  if (enabled) start_unless_running(s);
  CORVANE_TRY(api, snapshot_member(s, "api"));
  Json out;
  out["api"] = api;
  return out;
}

CommandResult<Json> undo_integrations_change(GatewayService& s, const std::string& token) {
  CORVANE_CHECK(database(s));
  std::lock_guard switching(s.switch_lock());
  // One moment for both looks at the token, so it cannot pass the first and expire before the
  // second.
  const TimePoint now = now_utc();
  bool switches_off = false;
  Setter<GatewayConfig> undone = IntegrationsError::make("internal", "not run");
  {
    std::lock_guard lk(s.config_lock());
    const GatewayConfig cfg = load_gateway_config(s.app_data_dir());
    // Only an enabled API can be switched off by an undo, so the earlier state matters only then.
    // The token is looked at without being consumed, because undo_integrations_change_inner still
    // needs it. If the API is on now and was off before, switches_off becomes true.
    if (cfg.enabled) {
      auto previous = check_undo_token(token, now, /*consume=*/false);
      if (!previous) return previous.error();
      switches_off = !previous->enabled;
    }
    undone = undo_integrations_change_inner(cfg, token, saver(s), now);
  }
  // As in set_api_enabled, the stop does not depend on whether the undo could be saved.
  if (switches_off) stop_for_api_off(s);
  if (!undone) return undone.error();
  if (undone->enabled) {
    // The undo may also have put the LAN door back: a running gateway follows it.
    if (api_running()) CORVANE_CHECK(reconcile_lan(s));
    else start_unless_running(s);
  }
  CORVANE_TRY(snap, snapshot_of(s));
  Json out;
  out["api"] = snap["api"];
  out["doors"] = snap["doors"];
  return out;
}

CommandResult<Json> set_webhooks_enabled(GatewayService& s, bool enabled) {
  CORVANE_CHECK(database(s));
  GatewayConfig next;
  {
    std::lock_guard lk(s.config_lock());
    auto changed = set_webhooks_enabled_inner(load_gateway_config(s.app_data_dir()), enabled, saver(s));
    if (!changed) return changed.error();
    next = *changed;
    auto& flags = runtime_flags();
    // The flags change while config_lock is still held, so two overlapping commands cannot leave
    // flags that belong to the older configuration. With the API on and webhooks off,
    // webhooks_active becomes false; it needs both. No restart follows, as these are atomics.
    flags.config_epoch.fetch_add(1);
    set_api_enabled_flag(next.enabled);
    flags.webhooks_active.store(next.enabled && next.webhooks_enabled);
  }
  publish_doors_changed(s, next);
  return snapshot_member(s, "doors");
}

CommandResult<Json> set_door_off(GatewayService& s, Door door, bool off) {
  CORVANE_CHECK(database(s));
  GatewayConfig next;
  {
    std::lock_guard lk(s.config_lock());
    const GatewayConfig cfg = load_gateway_config(s.app_data_dir());
    // Refuses a change that would restart the gateway under a running import, before anything is
    // saved. With the listener bound and off true, the wanted state is false, which differs from
    // true, so one active import is enough to refuse. Switching the door on while LAN is enabled
    // and bound changes nothing and passes.
    if (door == Door::Lan && api_running() && lan_listener_present() != (cfg.lan_enabled && !off) &&
        active_gateway_imports() > 0)
      return IntegrationsError::make("import_in_flight",
                                     "An import is still processing — finish or cancel it before changing this setting.");
    auto changed = set_door_off_inner(cfg, door, off, saver(s));
    if (!changed) return changed.error();
    next = *changed;
  }
  // Only the LAN door has a listener to rebind. The choice is already saved here, so a failed
  // restart is reported while the setting stays.
  if (door == Door::Lan) CORVANE_CHECK(reconcile_lan(s));
  publish_doors_changed(s, next);
  return snapshot_member(s, "doors");
}

CommandResult<Json> restart_integrations_engine(GatewayService& s) {
  CORVANE_CHECK(database(s));
  if (!load_gateway_config(s.app_data_dir()).enabled) return IntegrationsError::make("api_off", kApiOff);
  std::lock_guard switching(s.switch_lock());
  // restart expects its caller to hold the claim. A start already in flight is answered with an
  // error at once and not waited for.
  if (!s.try_claim_start()) return IntegrationsError::make("internal", "The engine is already starting. Give it a moment.");
  CORVANE_CHECK(restart(s));
  return snapshot_member(s, "api");
}

CommandResult<Json> set_lan_enabled(GatewayService& s, bool enabled) {
  CORVANE_CHECK(database(s));
  GatewayConfig next;
  {
    std::lock_guard lk(s.config_lock());
    const GatewayConfig cfg = load_gateway_config(s.app_data_dir());
    // The same import guard as in set_door_off, seen from the other setting: lan_off is kept and
    // enabled is new. With no listener bound and lan_off set, enabling LAN compares false with
    // false, so no restart is due and the change passes even during an import.
    if (api_running() && lan_listener_present() != (enabled && !cfg.lan_off) && active_gateway_imports() > 0)
      return IntegrationsError::make("import_in_flight",
                                     "An import is still processing — finish or cancel it before changing this setting.");
    auto changed = set_lan_enabled_inner(cfg, enabled, saver(s));
    if (!changed) return changed.error();
    next = *changed;
  }
  CORVANE_CHECK(reconcile_lan(s));
  publish_doors_changed(s, next);
  return snapshot_member(s, "doors");
}

CommandResult<Json> set_deeplink_enabled(GatewayService& s, bool enabled) {
  CORVANE_CHECK(database(s));
  GatewayConfig next;
  {
    std::lock_guard lk(s.config_lock());
    auto changed = set_deeplink_enabled_inner(load_gateway_config(s.app_data_dir()), enabled, saver(s));
    if (!changed) return changed.error();
    next = *changed;
  }
  // No listener depends on this setting here, so saving and announcing it is enough.
  publish_doors_changed(s, next);
  return snapshot_member(s, "doors");
}

CommandResult<Json> set_webhook_local_targets(GatewayService& s, const std::vector<std::string>& targets) {
  CORVANE_CHECK(database(s));
  GatewayConfig next;
  {
    std::lock_guard lk(s.config_lock());
    auto changed = set_webhook_local_targets_inner(load_gateway_config(s.app_data_dir()), targets, saver(s));
    if (!changed) return changed.error();
    next = *changed;
  }
  publish_doors_changed(s, next);
  return snapshot_member(s, "doors");
}

CommandResult<Json> list_audit_recent(GatewayService& s, std::optional<std::int64_t> limit,
                                      const std::optional<std::string>& before_id) {
  CORVANE_TRY(db, database(s));
  // No limit gives 500 rows, 9000 is cut to 500 and -3 becomes 0.
  const std::int64_t rows = limit ? std::clamp<std::int64_t>(*limit, 0, kAuditPageMax) : kAuditPageMax;
  auto page = recent_audit_entries(*db, rows, before_id);
  if (!page) return integrations_db_error(page.error().message);
  Json out = Json::array();
  // Each entry is a copy, so the masking below leaves the page itself alone.
  for (auto e : *page) {
    // Keeps the low 16 bits of the result: 65736 becomes 200.
    e.result &= 0xFFFF;
    Json j;
    to_json(j, e);
    out.push_back(std::move(j));
  }
  return out;
}

CommandResult<Json> test_destination(GatewayService& s, const std::string& consumer_id, const std::string& host) {
  CORVANE_TRY(db, database(s));
  auto& f = runtime_flags();
  if (!(f.api_enabled.load() && f.webhooks_active.load() && f.gateway_running.load()))
    return IntegrationsError::make("api_off", kApiOff);
  const std::string key = destination_key(host);
  // Consent is checked before any subscription is looked up, and under the normalised key, so an
  // undecided or denied host gets no request.
  if (egress_consent_state(*db, consumer_id, key) != EgressConsentState::Allowed)
    return IntegrationsError::make("invalid_input", key + " is not approved for this app yet, so nothing was sent");
  // Revoked tokens are left out, so their subscriptions cannot be tested. Of the remaining ones
  // the first subscription whose URL has the same key is used; a URL without a readable host
  // yields no value and never matches.
  auto tokens = db->query("SELECT id FROM gateway_tokens WHERE consumer_id = ? AND is_revoked = 0", {consumer_id});
  if (!tokens) return integrations_db_error(tokens.error().message);
  std::optional<std::string> subscription;
  for (const auto& t : *tokens) {
    auto subs = webhooks::list_subscriptions_for_token(*db, t.text("id").value_or(""));
    if (!subs) return integrations_db_error(subs.error().message);
    for (const auto& sub : *subs)
      if (webhook_target_host(sub.url) == std::optional<std::string>(key)) {
        subscription = sub.id;
        break;
      }
    // The break above leaves only the inner loop; this one ends the search over the tokens.
    if (subscription) break;
  }
  const std::string none = "this app has no subscription pointed at " + key;
  if (!subscription) return IntegrationsError::make("invalid_input", none);
  auto row = db->query_one(
      "SELECT id, owner_token_id, url, events, delivery_mode, hmac_secret FROM webhook_subscriptions WHERE id = ?",
      {*subscription});
  if (!row) return integrations_db_error(row.error().message);
  // The subscription may have been deleted since the search, which is answered like having found
  // none.
  if (!*row) return IntegrationsError::make("invalid_input", none);
  const DbRow& r = **row;
  webhooks::WebhookSubscription sub{r.text("id").value_or(""),          r.text("owner_token_id").value_or(""),
                                    r.text("url").value_or(""),         split_commas(r.text("events").value_or("")),
                                    r.text("delivery_mode").value_or(""), r.text("hmac_secret").value_or("")};
  auto state = s.current_state();
  if (state && state->webhooks) {
    // Bounded: a sender stopped by a switch or a restart meanwhile must not hold the command.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    state->webhooks->runner().submit(sub, webhooks::build_test_event("webhook.test"), webhooks::allowlist_snapshot(),
                                     {}, [done] { done->set_value(); });
    if (finished.wait_for(kTestDeliveryLimit) != std::future_status::ready)
      CV_WARN(kLog, "gateway: the test delivery to {} did not end within {}s", key, kTestDeliveryLimit.count());
  }
  // The completion callback carries no result, so the outcome is read from the subscription's
  // newest delivery row.
  auto last = db->query_one(
      "SELECT id, event, status, attempts, last_attempt_at, response_status, created_at FROM webhook_deliveries WHERE "
      "webhook_id = ? ORDER BY created_at DESC LIMIT ?",
      {sub.id, std::int64_t{1}});
  if (!last) return integrations_db_error(last.error().message);
  const bool ok = *last && (*last)->text("status") == std::optional<std::string>("success");
  Json out;
  out["ok"] = ok;
  // Without a row or a stored response status the answer holds JSON null.
  auto status = *last && !(*last)->is_null("response_status") ? (*last)->integer("response_status") : std::nullopt;
  out["status"] = status ? Json(*status) : Json(nullptr);
  out["message"] = ok ? "A test event reached " + key + "." : "The test event did not reach " + key + ".";
  return out;
}

CommandResult<Json> decide_destination(GatewayService& s, const std::string& consumer_id, const std::string& host,
                                       bool allow) {
  CORVANE_TRY(db, database(s));
  const std::string key = destination_key(host);
  // The consent must be stored before the event and the snapshot, since both are meant to show the
  // new decision.
  if (auto set = set_egress_consent(*db, consumer_id, key, allow ? "allowed" : "denied"); !set)
    return integrations_db_error(set.error().message);
  egress_decision_event(allow ? "allowed" : "denied_not_approved");
  s.emit("integrations-consumers-changed", nullptr);
  publish_doors_changed(s, load_gateway_config(s.app_data_dir()));
  CORVANE_TRY(snap, snapshot_of(s));
  // The answer is the destination's entry in the fresh snapshot, found by the same normalised key
  // that the consent was stored under.
  for (const auto& c : snap["consumers"]) {
    if (c["id"] != consumer_id) continue;
    for (const auto& d : c["destinations"])
      if (d["host"] == key) return Json(d);
  }
  return IntegrationsError::make("consumer_not_found", "there is no consumer '" + consumer_id + "' any more");
}

CommandResult<Json> close_pairing_window(GatewayService& s) {
  CORVANE_TRY(db, database(s));
  // The window's table holds at most the row with id 1. If that row is absent the update changes
  // nothing and still succeeds, so closing twice is harmless. A database error returns before the
  // notice and the events are touched.
  if (auto r = db->exec("UPDATE pairing_window SET deadline = NULL WHERE id = 1"); !r)
    return integrations_db_error(r.error().message);
  s.pairing_window_notice().schedule(std::nullopt);
  s.emit("integrations-pairing-window", nullptr);
  publish_doors_changed(s, load_gateway_config(s.app_data_dir()));
  return snapshot_member(s, "doors");
}

}  // namespace corvane::gateway
