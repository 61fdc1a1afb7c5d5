/*
 * Turns the gateway's tables, stored configuration and live flags into the JSON of the
 * Integrations page, either whole or for one consumer. Both entry points gather a ViewContext
 * once, decode joined consumer and token rows, and pass each chosen row through
 * assemble_consumer_view, so a consumer looks the same in the list and on its own. The full build
 * also sorts usable consumers into door holder lists, then adds pending approvals and door
 * history. One now value runs through a whole call, so expiry, the pairing window and the undo
 * offer are judged against the same instant.
 */
#include "gateway/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "core/log.hpp"
#include "gateway/integrations.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/types.hpp"
#include "gateway/webhooks/store.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::snapshot";
// Caps the rows read from the table, not the entries shown: rows that are filtered out afterwards
// still count towards the 200.
constexpr std::int64_t kHistoryLimit = 200;

using ojson = nlohmann::ordered_json;

// Writes an absent value as an explicit JSON null, so the key stays in the object.
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The LEFT JOIN gives one row per token, and a single row with null token columns for a consumer
// without one. The peer address comes from a subquery with LIMIT 1, so several pairing requests
// for one token cannot multiply the rows. The text ends without WHERE or ORDER BY because callers
// append their own.
const char* kConsumerQuery =
    "SELECT gc.id AS id, gc.kind AS kind, gc.name AS name, gc.created_at AS created_at, gc.revoked_at AS revoked_at, "
    "gc.enabled AS enabled, gt.id AS token_id, gt.scopes AS scopes, gt.reach AS reach, gt.created_at AS "
    "token_created_at, gt.expires_at AS expires_at, gt.last_used_at AS last_used_at, gt.is_revoked AS token_revoked, "
    "(SELECT pr.peer_ip FROM pairing_requests pr WHERE pr.token_id = gt.id LIMIT 1) AS peer_ip FROM "
    "gateway_consumers gc LEFT JOIN gateway_tokens gt ON gt.consumer_id = gc.id";
// Callers keep only the first row of each consumer, so this order decides which token represents
// it: unrevoked before revoked, then newest first. With a revoked token from May and a live one
// from March, the March token is shown.
const char* kConsumerOrder = " ORDER BY gc.created_at DESC, gt.is_revoked ASC, gt.created_at DESC";

// One consumer joined with one of its tokens. The optional token columns are all empty when the
// consumer has no token.
struct ConsumerRow {
  std::string id, kind, name, created_at;
  std::optional<std::string> revoked_at;
  bool enabled = false;
  std::optional<std::string> token_id, scopes, reach, token_created_at, expires_at, last_used_at, peer_ip;
  bool token_revoked = false;
};

// Gives nothing if a column the view cannot do without is missing or has the wrong type; callers
// turn that into an "internal" error. Token columns may be null.
std::optional<ConsumerRow> decode_consumer_row(const DbRow& r) {
  auto id = r.text("id"), kind = r.text("kind"), name = r.text("name"), created = r.text("created_at");
  auto enabled = r.integer("enabled");
  if (!id || !kind || !name || !created || !enabled) return std::nullopt;
  // Positional initialisation: the values must follow the order in which the struct declares its
  // first four members.
  ConsumerRow c{*id, *kind, *name, *created};
  c.revoked_at = r.is_null("revoked_at") ? std::nullopt : r.text("revoked_at");
  c.enabled = *enabled != 0;
  auto text = [&](const char* col) { return r.is_null(col) ? std::nullopt : r.text(col); };
  c.token_id = text("token_id");
  c.scopes = text("scopes");
  c.reach = text("reach");
  c.token_created_at = text("token_created_at");
  c.expires_at = text("expires_at");
  c.last_used_at = text("last_used_at");
  c.peer_ip = text("peer_ip");
  auto rev = r.is_null("token_revoked") ? std::nullopt : r.integer("token_revoked");
  // Null means there is no token row and reads as not revoked, so token_id has to be tested as
  // well before a token is taken to exist.
  c.token_revoked = rev && *rev != 0;
  return c;
}

// Decides by the wording of the message, case-sensitively: "closed" or "timed out" anywhere in it
// fails the whole call, while other errors only empty the section. A change to the database
// layer's messages would change that split.
bool unreachable(const Error& e) {
  const auto& m = e.message;
  return m.find("closed") != std::string::npos || m.find("timed out") != std::string::npos;
}

struct Destination {
  std::string host;
  std::string state;  // as the page shows it: approved, denied, pending
  std::optional<std::string> decided_at;
  // Number of the consumer's webhook subscriptions whose target URL has this host.
  std::uint32_t subscriptions = 0;
};

// What every consumer view needs besides its own rows.
struct ViewContext {
  GatewayConfig config;
  bool running = false;
  // Set when integrations_failure() holds something. The draining notice that api_state_json may
  // add is not counted here.
  bool failure = false;
  DoorStates doors;
  // Stays empty without a detector or without an unrevoked assistant. Views keep pointers into
  // this vector while they are built, so it must not change during that time.
  std::vector<DetectedMcpClient> mcp;
  TimePoint now;
};

// No expiry date means the token does not expire; a date that cannot be parsed counts as expired.
// The limit itself is already too late: a token expiring at 12:00:00 is expired when now is
// 12:00:00.
bool expired(const std::optional<std::string>& expires_at, TimePoint now) {
  if (!expires_at) return false;
  auto t = parse_rfc3339(*expires_at);
  return !t || !(*t > now);
}

// The finished JSON plus the facts the snapshot needs to place the consumer in the door holder
// lists, so they need not be read back out of the JSON.
struct BuiltView {
  ojson json;
  bool usable = false;  // may hold a door open
  // Chooses between the LAN list and the loopback list; a usable consumer appears in exactly one
  // of them.
  bool network = false;
  bool webhook_holder = false;
};

// Drops a leading "mcp:" and returns the first client whose id equals the rest exactly or whose
// name equals it regardless of case: "mcp:Editor" matches a client named "editor", but not one
// whose id alone is "editor". The pointer refers into the given vector and is null when nothing
// matches.
const DetectedMcpClient* match_mcp_client(const std::string& consumer_name, const std::vector<DetectedMcpClient>& mcp) {
  std::string key = consumer_name;
  if (key.size() >= 4 && key.compare(0, 4, "mcp:") == 0) key = key.substr(4);
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& c : mcp)
    if (c.id == key || lower(c.name) == lower(key)) return &c;
  return nullptr;
}

// Works in order: subscriptions and destinations from the database, then the reason for a pause,
// then the evidence that depends on it, and finally the JSON. A failed read here leaves its list
// empty, and the consumer is still reported.
BuiltView assemble_consumer_view(GatewayDb& db, const ConsumerRow& row, const ViewContext& ctx) {
  std::vector<webhooks::SubscriptionRow> subs;
  // Subscriptions belong to a token, so a consumer without one has none to read.
  if (row.token_id) {
    auto s = webhooks::list_subscriptions_for_token(db, *row.token_id);
    if (s) subs = std::move(*s);
    else CV_DEBUG(kLog, "gateway snapshot: subscription read for {} failed ({}); reporting none", *row.token_id, s.error().message);
  }
  std::vector<Destination> dests;
  auto consent = db.query("SELECT host, state, decided_at FROM gateway_egress_consent WHERE consumer_id = ? ORDER BY host",
                          {row.id});
  if (!consent.ok()) {
    CV_DEBUG(kLog, "gateway snapshot: destination read for {} failed ({}); reporting none", row.id, consent.error().message);
  } else {
    for (const auto& r : *consent) {
      Destination d;
      d.host = r.text("host").value_or("");
      // Any stored state other than "allowed" or "denied", including a missing one, is shown as
      // pending.
      auto st = r.text("state");
      // Stored "allowed" is shown as "approved".
      d.state = st == std::optional<std::string>("allowed") ? "approved"
                : st == std::optional<std::string>("denied") ? "denied"
                                                              : "pending";
      d.decided_at = r.is_null("decided_at") ? std::nullopt : r.text("decided_at");
      for (const auto& s : subs)
        if (webhook_target_host(s.url) == std::optional<std::string>(d.host)) ++d.subscriptions;
      dests.push_back(std::move(d));
    }
  }
  // Union of the events of all subscriptions in first-seen order: lists of a, b and b, c give a,
  // b, c.
  std::vector<std::string> events;
  for (const auto& s : subs)
    for (const auto& e : s.events)
      if (std::find(events.begin(), events.end(), e) == events.end()) events.push_back(e);

  // A kind that is not recognised is treated as a plain key instead of failing the view.
  const auto kind = parse_consumer_kind(row.kind).value_or(ConsumerKind::Key);
  const bool network = row.reach == std::optional<std::string>("network");
  const bool is_expired = row.token_id && expired(row.expires_at, ctx.now);
  // The first matching reason wins, so the order ranks them from the consumer's own state outwards
  // to the doors. A revoked consumer whose token has also expired reports "revoked". A disabled
  // consumer stops the chain without a reason, so it is not blamed on a closed door.
  std::optional<std::string> paused;
  if (row.revoked_at) paused = "revoked";
  else if (is_expired) paused = "expired";
  else if (!row.enabled) paused = std::nullopt;
  else if (!ctx.running) paused = "api_off";
  else if (ctx.failure) paused = "engine_down";
  else if (network && (!ctx.doors.lan_open() || ctx.config.lan_off)) paused = "lan_off";
  else if (!events.empty() && (!ctx.doors.webhooks_open() || ctx.config.webhooks_off)) paused = "webhooks_off";
  const bool active = row.enabled && !row.revoked_at && !is_expired && !paused;
  // Prefers the token's creation date, so a consumer given a newer token shows the date of that
  // token.
  const std::string created = row.token_created_at.value_or(row.created_at);

  const DetectedMcpClient* client = kind == ConsumerKind::Assistant ? match_mcp_client(row.name, ctx.mcp) : nullptr;
  ojson evidence;
  // Dereferences last_used_at without a check; call it only where that value is known to be set.
  auto verified = [&] {
    evidence = ojson::object();
    evidence["state"] = "verified";
    evidence["at"] = *row.last_used_at;
    evidence["via"] = "http";
  };
  // A pause outranks everything else: even a consumer that has been used shows as paused while the
  // reason lasts. Only the verified and configured states carry an "at" time.
  if (paused) {
    evidence["state"] = "paused";
    evidence["reason"] = *paused;
  } else if (!row.enabled) {
    evidence["state"] = "not_configured";
  } else if (kind == ConsumerKind::Assistant) {
    // An assistant needs a detected client with its entry present. A recorded use then makes it
    // verified, and a token file alone makes it configured. A recorded use without the entry still
    // gives not_configured.
    if (client && client->entry_present && (row.last_used_at || client->token_file)) {
      if (row.last_used_at) {
        verified();
      } else {
        evidence["state"] = "configured";
        evidence["at"] = created;
      }
    } else {
      evidence["state"] = "not_configured";
    }
  } else if (row.last_used_at) {
    verified();
  } else {
    evidence["state"] = "not_configured";
  }

  // Keys keep the order in which they are assigned, because ojson is the ordered variant.
  ojson j;
  j["id"] = row.id;
  j["kind"] = std::string(consumer_kind_name(kind));
  j["name"] = consumer_display_name(row.kind, row.name);
  j["peerIp"] = opt(row.peer_ip);
  ojson scopes = ojson::array();
  for (auto s : parse_scope_list(row.scopes)) scopes.push_back(std::string(scope_name(s)));
  j["scopes"] = scopes;
  j["reach"] = network ? "network" : "computer";
  j["enabled"] = row.enabled;
  j["pausedBy"] = opt(paused);
  j["active"] = active;
  j["createdAt"] = created;
  j["expiresAt"] = opt(row.expires_at);
  j["lastUsedAt"] = opt(row.last_used_at);
  j["revokedAt"] = opt(row.revoked_at);
  j["eventSubscriptions"] = events;
  ojson dj = ojson::array();
  // One approved destination is enough to count the consumer as a webhook holder, even with no
  // subscribed events.
  bool allowed_destination = false;
  for (const auto& d : dests) {
    ojson o;
    o["host"] = d.host;
    o["state"] = d.state;
    o["decidedAt"] = opt(d.decided_at);
    o["subscriptions"] = d.subscriptions;
    dj.push_back(o);
    allowed_destination = allowed_destination || d.state == "approved";
  }
  j["destinations"] = dj;
  j["evidence"] = evidence;
  // The key is left out, not null, for other kinds and for assistants without a detected client.
  if (client) {
    ojson c;
    c["entryPresent"] = client->entry_present;
    c["tokenFile"] = opt(client->token_file);
    c["configPath"] = nullptr;
    c["supported"] = client->supported;
    j["clientConfig"] = c;
  }
  BuiltView v;
  v.json = std::move(j);
  // Leaves out the doors and the API switch on purpose of meaning: a consumer paused by "lan_off"
  // or "api_off" is still usable and still listed as a holder. It does require an existing,
  // unrevoked and unexpired token.
  v.usable = row.enabled && !row.revoked_at && row.token_id && !row.token_revoked && !expired(row.expires_at, ctx.now);
  v.network = network;
  v.webhook_holder = !events.empty() || allowed_destination;
  return v;
}

// Collects what is the same for every consumer of one call, so a list of fifty consumers loads the
// configuration and detects clients once.
ViewContext make_context(GatewayDb& db, const std::filesystem::path& dir, const DetectMcpClients& detect,
                         TimePoint now) {
  ViewContext ctx;
  ctx.config = load_gateway_config(dir);
  auto& f = runtime_flags();
  // Both flags must be set: a gateway that is up with its API switched off does not count as
  // running.
  ctx.running = f.gateway_running.load() && f.api_enabled.load();
  ctx.failure = integrations_failure().has_value();
  ctx.doors = door_states(db, ctx.config);
  ctx.now = now;
  if (detect) {
    // Detection is skipped unless at least one unrevoked assistant exists. If the count itself
    // fails, the client list stays empty and assistants are shown without a client.
    auto n = db.query_one("SELECT COUNT(*) AS n FROM gateway_consumers WHERE kind = 'assistant' AND revoked_at IS NULL");
    if (n.ok() && *n && (*n)->integer("n").value_or(0) > 0) ctx.mcp = detect();
  }
  return ctx;
}

// Expects a view made by assemble_consumer_view. Reading a missing key through a const JSON object
// is undefined in nlohmann::json, so these three keys must remain in the view.
ojson holder(const ojson& view) {
  ojson h;
  h["id"] = view["id"];
  h["name"] = view["name"];
  h["kind"] = view["kind"];
  return h;
}
}  // namespace

std::vector<Scope> parse_scope_list(const std::optional<std::string>& text) {
  std::vector<Scope> out;
  // Null text, as in the row of a consumer without a token, gives an empty list.
  if (!text) return out;
  for (const auto& piece : split_commas(*text)) {
    auto s = parse_scope(trim_unicode(piece));
    if (s && std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
  }
  return out;
}

// Sets the stored wish ("enabled") beside the live state ("running"), so the two can differ while
// the gateway starts, stops or has failed. The failure and undo keys are always present and null
// when there is nothing to tell.
nlohmann::ordered_json api_state_json(const GatewayConfig& config, bool persist_failed, TimePoint now) {
  auto& f = runtime_flags();
  ojson j;
  j["enabled"] = config.enabled;
  const bool running = f.gateway_running.load() && f.api_enabled.load();
  j["running"] = running;
  j["persistFailed"] = persist_failed;
  auto failure = integrations_failure();
  // A switch-off answers before a listener that still answers the requests
  // it took has closed: the state says so until it has.
  if (!failure && !running && f.draining_runs.load() > 0) failure = draining_notice();
  if (failure) {
    ojson fj;
    fj["code"] = failure->code;
    fj["message"] = failure->message;
    fj["retryable"] = failure->retryable;
    j["failure"] = fj;
  } else {
    j["failure"] = nullptr;
  }
  if (auto undo = current_undo_offer(now)) {
    ojson u;
    u["token"] = undo->token;
    u["expiresAt"] = undo->expires_at;
    j["undo"] = u;
  } else {
    j["undo"] = nullptr;
  }
  return j;
}

// Runs the sections one after another. Only the consumer read can fail the call, through an
// unreachable database or an unreadable row; the later reads log and leave their section empty.
Result<nlohmann::ordered_json, IntegrationsError> build_integrations_snapshot(GatewayDb& db,
                                                                            const std::filesystem::path& dir,
                                                                            const DetectMcpClients& detect,
                                                                            TimePoint now) {
  const ViewContext ctx = make_context(db, dir, detect, now);
  const GatewayConfig& cfg = ctx.config;

  std::vector<ConsumerRow> consumers;
  auto rows = db.query(std::string(kConsumerQuery) + kConsumerOrder);
  if (!rows.ok()) {
    if (unreachable(rows.error()))
      return IntegrationsError::make("db", "the integrations database is unreachable: " + rows.error().message);
    CV_DEBUG(kLog, "gateway snapshot: consumer read failed ({}); reporting no consumers", rows.error().message);
  } else {
    std::set<std::string> seen;
    for (const auto& r : *rows) {
      auto c = decode_consumer_row(r);
      if (!c) return IntegrationsError::make("internal", "unreadable gateway_consumers row");
      // The query's order puts the preferred token first, so the first row of an id is kept and
      // later ones are dropped. The set holds its own copy of the id, which lets the row be moved
      // afterwards.
      if (seen.insert(c->id).second) consumers.push_back(std::move(*c));
    }
  }

  ojson views = ojson::array();
  ojson loopback_holders = ojson::array(), lan_holders = ojson::array(), webhook_holders = ojson::array();
  for (const auto& c : consumers) {
    BuiltView v = assemble_consumer_view(db, c, ctx);
    // A usable consumer goes into the LAN or the loopback list by its reach, and additionally into
    // the webhook list if it holds that door.
    if (v.usable) {
      (v.network ? lan_holders : loopback_holders).push_back(holder(v.json));
      if (v.webhook_holder) webhook_holders.push_back(holder(v.json));
    }
    // The JSON is moved away here, so this has to come after the holder entries have been copied
    // from it.
    views.push_back(std::move(v.json));
  }

  ojson doors;
  ojson lo;
  lo["port"] = cfg.port;
  lo["open"] = ctx.doors.loopback_open();
  lo["holders"] = loopback_holders;
  doors["loopback"] = lo;
  ojson wh;
  wh["enabled"] = cfg.webhooks_enabled;
  wh["manualOff"] = cfg.webhooks_off;
  wh["open"] = ctx.doors.webhooks_open();
  wh["holders"] = webhook_holders;
  wh["localTargets"] = cfg.webhook_local_allowlist;
  doors["webhooks"] = wh;
  ojson lan;
  // Four separate facts: the stored setting, whether the listener is bound in this process, the
  // switch-off by hand, and the resulting door state.
  lan["enabled"] = cfg.lan_enabled;
  lan["bound"] = runtime_flags().lan_bound();
  lan["manualOff"] = cfg.lan_off;
  lan["open"] = ctx.doors.lan_open();
  lan["holders"] = lan_holders;
  lan["tlsPort"] = cfg.tls_port;
  lan["certFingerprintSha256"] = opt(lan_cert_fingerprint());
  // A deadline equal to now already counts as closed. Code and host are null in this object; only
  // the expiry is filled in.
  if (auto deadline = pairing_window_deadline(db); deadline && *deadline > now) {
    ojson w;
    w["code"] = nullptr;
    w["expiresAt"] = format_rfc3339(*deadline);
    w["host"] = nullptr;
    lan["pairingWindow"] = w;
  } else {
    lan["pairingWindow"] = nullptr;
  }
  doors["lan"] = lan;
  ojson dl;
  dl["enabled"] = cfg.deeplink_enabled;
  doors["deeplinks"] = dl;

  ojson approvals = ojson::array();
  auto pending = list_pending_pairings_rows(db, kPairingLifetime, now);
  if (!pending.ok()) {
    CV_DEBUG(kLog, "gateway snapshot: pending-pairing read failed ({}); reporting none", pending.error().message);
  } else {
    for (const auto& p : *pending) {
      ojson a;
      a["id"] = p.id;
      a["kind"] = "device";
      a["consumerId"] = nullptr;
      a["who"] = p.client_name;
      a["what"] = p.client_name;
      std::string joined;
      // Joined with commas only to pass through parse_scope_list, which drops unknown and repeated
      // names: "read", "read", "foo" becomes "read,read,foo" and ends as just read.
      for (std::size_t i = 0; i < p.requested_scopes.size(); ++i) joined += (i ? "," : "") + p.requested_scopes[i];
      ojson scopes = ojson::array();
      for (auto s : parse_scope_list(joined)) scopes.push_back(std::string(scope_name(s)));
      a["requestedScopes"] = scopes;
      a["peerIp"] = opt(p.peer_ip);
      a["createdAt"] = p.created_at;
      auto created = parse_rfc3339(p.created_at);
      // The request stores no expiry, so it is computed as creation time plus kPairingLifetime; an
      // unparseable creation time gives null.
      a["expiresAt"] = created ? ojson(format_rfc3339(*created + kPairingLifetime)) : ojson(nullptr);
      approvals.push_back(a);
    }
  }
  // The null test on revoked_at hides requests of revoked consumers, yet keeps those whose
  // consumer row no longer exists, since the LEFT JOIN fills its columns with nulls. Those are
  // named by their id below.
  auto egress = db.query(
      "SELECT ec.consumer_id AS consumer_id, ec.host AS host, ec.decided_at AS decided_at, gc.name AS name, "
      "gc.kind AS kind FROM gateway_egress_consent ec LEFT JOIN gateway_consumers gc ON gc.id = ec.consumer_id "
      "WHERE ec.state = 'pending' "
      "AND gc.revoked_at IS NULL ORDER BY ec.decided_at DESC");
  if (!egress.ok()) {
    CV_DEBUG(kLog, "gateway snapshot: pending-egress read failed ({}); reporting none", egress.error().message);
  } else {
    for (const auto& r : *egress) {
      auto consumer = r.text("consumer_id").value_or(""), host = r.text("host").value_or("");
      ojson a;
      // The query supplies no id for a request, so one is composed from consumer id and host.
      a["id"] = consumer + ":" + host;
      a["kind"] = "webhook";
      a["consumerId"] = consumer;
      // Named as the consumer list names it (the built-in key by its one name).
      a["who"] = r.is_null("name") ? consumer
                                   : consumer_display_name(r.text("kind").value_or(""), r.text("name").value_or(consumer));
      a["what"] = host;
      a["requestedScopes"] = ojson::array();
      a["peerIp"] = nullptr;
      a["createdAt"] = opt(r.is_null("decided_at") ? std::nullopt : r.text("decided_at"));
      a["expiresAt"] = nullptr;
      approvals.push_back(a);
    }
  }

  ojson history = ojson::array();
  auto events = db.query(
      "SELECT id, timestamp, consumer_id, actor, event, cause FROM gateway_door_events ORDER BY timestamp DESC LIMIT ?",
      {kHistoryLimit});
  if (!events.ok()) {
    CV_DEBUG(kLog, "gateway snapshot: door-history read failed ({}); reporting none", events.error().message);
  } else {
    for (const auto& r : *events) {
      auto e = DoorEvent::from_row(r);
      // An unreadable history row is skipped, whereas an unreadable consumer row fails the
      // snapshot.
      if (!e) continue;
      // Splits at the last dash: "lan-opened" gives door "lan" and action "opened". Events without
      // a dash, or with another door or action, are left out of the history.
      const auto dash = e->event.rfind('-');
      if (dash == std::string::npos) continue;
      const std::string door = e->event.substr(0, dash), action = e->event.substr(dash + 1);
      if ((door != "api" && door != "loopback" && door != "webhooks" && door != "lan") ||
          (action != "opened" && action != "closed"))
        continue;
      ojson h;
      h["at"] = e->timestamp;
      h["door"] = door;
      h["opened"] = action == "opened";
      // "user" and "you" both become "you"; an absent or unknown actor is shown as "system".
      h["actor"] = e->actor == std::optional<std::string>("you") || e->actor == std::optional<std::string>("user")
                       ? "you"
                   : e->actor == std::optional<std::string>("consumer") ? "consumer"
                                                                         : "system";
      h["consumerId"] = opt(e->consumer_id);
      // Falls back to the raw event name when no cause was recorded.
      h["text"] = e->cause.value_or(e->event);
      history.push_back(h);
    }
  }

  ojson snap;
  snap["api"] = api_state_json(cfg, api_switch_unsaved(), now);
  snap["doors"] = doors;
  snap["consumers"] = views;
  snap["approvals"] = approvals;
  snap["history"] = history;
  snap["generation"] = live_runtime_generation();
  return snap;
}

// Separates three outcomes: an error for an unreachable database or unreadable row, an empty
// optional for an unknown id or any other failed read, and otherwise the view.
Result<std::optional<nlohmann::ordered_json>, IntegrationsError> load_consumer_view(GatewayDb& db,
                                                                                  const std::filesystem::path& dir,
                                                                                  const std::string& consumer_id,
                                                                                  const DetectMcpClients& detect,
                                                                                  TimePoint now) {
  // The shared order makes the first row the same token the full snapshot would pick for this
  // consumer.
  auto rows = db.query(std::string(kConsumerQuery) + " WHERE gc.id = ?" + kConsumerOrder, {consumer_id});
  if (!rows.ok()) {
    if (unreachable(rows.error()))
      return IntegrationsError::make("db", "the integrations database is unreachable: " + rows.error().message);
    CV_DEBUG(kLog, "gateway consumer view: read of {} failed ({}); reporting none", consumer_id, rows.error().message);
    return std::optional<ojson>();
  }
  if (rows->empty()) return std::optional<ojson>();
  auto row = decode_consumer_row(rows->front());
  if (!row) return IntegrationsError::make("internal", "unreadable gateway_consumers row");
  // The stored configuration and the real doors: a door switched off by hand shows as off here too.
  const ViewContext ctx = make_context(db, dir, detect, now);
  return std::optional<ojson>(assemble_consumer_view(db, *row, ctx).json);
}

}  // namespace corvane::gateway
