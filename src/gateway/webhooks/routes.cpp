/*
 * Serves the HTTP routes that create, list, show, delete and test webhook subscriptions and list
 * their deliveries. The table in webhook_routes binds each path to a handler that takes the
 * gateway state and the request. Creation runs in two stages: create_webhook makes the checks that
 * need no name lookup, then create_checked resolves the host, stores the row and raises the
 * approval request, on the delivery runner when the webhook service exists. Handlers for a single
 * subscription first load it by path id and calling token, so the database work after that uses an
 * id already matched to its owner.
 */
#include "gateway/webhooks/routes.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/extract.hpp"
#include "gateway/types.hpp"
#include "gateway/util.hpp"
#include "gateway/webhooks/dispatcher.hpp"
#include "gateway/webhooks/envelope.hpp"
#include "gateway/webhooks/resolve.hpp"

namespace corvane::gateway::webhooks {

namespace {

constexpr const char* kRoutesLog = "app_lib::gateway::routes::webhooks";

// The decoded body of a creation. An absent delivery_mode stays empty here and becomes
// "at-least-once" in create_webhook, which also checks the values.
struct CreateWebhookRequest {
  std::string url;
  std::vector<std::string> events;
  std::optional<std::string> delivery_mode;
};

// Asks the running service's own hook when there is one and falls back to the free function
// otherwise, so a state without a webhook service still gets an answer.
bool door_open(const GatewayState& state) {
  return state.webhooks ? state.webhooks->hooks().door_open() : webhooks_door_open();
}

// One conflict answer shared by creation and the test send. Listing, reading and deleting do not
// ask for the door, so existing subscriptions stay manageable while webhooks are disabled.
GatewayError door_closed() {
  return GatewayError::coded_conflict("webhooks_disabled", "webhooks are disabled; enable them in Settings > Integrations");
}

// A scope other than Delete counts as read access: {Read, Delete} passes, while {Delete} alone or
// an empty set does not.
bool holds_read(const AuthContext& auth) {
  for (auto s : auth.scopes)
    if (s != Scope::Delete) return true;
  return false;
}

// Starts from an explicit array so that an empty vector is written as [] and not as null.
nlohmann::ordered_json string_array(const std::vector<std::string>& v) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Raises the user's approval request for the owner's consumer and the
// destination, once per consumer and origin.
void request_approval(GatewayState& state, const std::string& token_id, const std::string& url) {
  GatewayDb& db = *state.db;
  auto origin = webhook_target_host(url);
  auto token = db.query_one("SELECT consumer_id FROM gateway_tokens WHERE id = ?", {token_id});
  // Without a destination, a token row or a consumer there is nobody to ask about, so the request
  // is dropped quietly. The subscription is already stored by then and its creation still
  // succeeds.
  if (!origin || !token.ok() || !*token || (*token)->is_null("consumer_id")) return;
  auto consumer = (*token)->text("consumer_id");
  if (!consumer) return;
  // The consumer's id stands in as the label when the name lookup fails, finds no row or finds a
  // null name.
  std::string who = *consumer;
  // Named as the consumer list names it (the built-in key by its one name).
  if (auto name = db.query_one("SELECT name, kind FROM gateway_consumers WHERE id = ?", {*consumer});
      name.ok() && *name && !(*name)->is_null("name"))
    who = consumer_display_name((*name)->text("kind").value_or(""), (*name)->text("name").value_or(*consumer));
  std::string now = rfc3339_now();
  // OR IGNORE leaves an existing row for this consumer and destination as it is, so a decision the
  // user already made is not set back to pending.
  auto ins = db.exec(
      "INSERT OR IGNORE INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES (?, ?, 'pending', ?)",
      {*consumer, *origin, now});
  if (!ins.ok()) {
    CV_WARN(kRoutesLog, "gateway: egress consent request for {} failed: {}", *origin, ins.error().message);
    return;
  }
  // An ignored insert reports 0 changed rows. Returning here is what keeps a second webhook to the
  // same destination from prompting the user again.
  if (*ins != 1) return;
  // The payload lists its members by name (unlike the same approval in the
  // snapshot's approvals, which keeps the record's order).
  nlohmann::json p;
  // The id joins both halves of the pair: consumer "c1" and destination "d1" give "c1:d1".
  p["id"] = *consumer + ":" + *origin;
  p["kind"] = "webhook";
  p["consumerId"] = *consumer;
  p["who"] = who;
  p["what"] = *origin;
  p["requestedScopes"] = nlohmann::ordered_json::array();
  p["peerIp"] = nullptr;
  p["createdAt"] = now;
  p["expiresAt"] = nullptr;
  // `p` is a plain json object, which sorts its keys; converting it keeps that sorted order
  // (createdAt, expiresAt, id, ...). Building it as ordered_json from the start would change the
  // member order.
  state.emit("integrations-egress-approval-request", nlohmann::ordered_json(p));
}

// What creation has checked before the destination's name is looked up.
struct Creation {
  // Owner of the new row, copied from the request's auth because the second stage may run after
  // the request is gone.
  std::string token_id;
  std::string url;
  std::vector<std::string> events;
  std::string mode;
  UrlTarget target;
};

// The name lookup's verdict (holding a permit), then the stored
// subscription and its answer. Runs where a wait is harmless: a delivery
// runner thread, never a thread that serves requests.
HttpResponse create_checked(GatewayState& state, const Creation& in, std::optional<PermitPool::Permit> permit) {
  {
    // The permit lives only as long as this block: it goes back to the pool before the database
    // work, and also on the early return for a blocked address.
    std::optional<PermitPool::Permit> held = std::move(permit);
    // The path without a runner brings no permit, so this thread blocks here until one is free.
    if (!held) held.emplace(egress_permits().acquire());
    // The target's host has brackets around IPv6, while resolve_host takes literals without them,
    // so a literal is passed in its parsed address's text form.
    std::string host = in.target.ip ? in.target.ip->to_string() : in.target.host;
    auto resolved = resolve_host(host, in.target.port);
    // A lookup that fails or exceeds resolve_host's default limit of five seconds does not refuse
    // the creation; the block rule is applied here to addresses that were actually found.
    if (resolved) {
      // Taken after the lookup, so a list published during the wait counts, and one snapshot
      // judges all addresses. A single refused address rejects the URL, even when the others are
      // public.
      auto list = allowlist_snapshot();
      for (const auto& ip : *resolved)
        if (address_refused(in.target, ip, *list))
          return GatewayError::bad_request("url resolves to a blocked local/private address");
    }
  }
  GatewayDb& db = *state.db;
  std::string id = uuid_v4(), secret, joined, created_at = rfc3339_now();
  try {
    // 32 random bytes become 43 characters of unpadded base64url. The generator may throw, and the
    // exception is turned into an internal error here so that it does not escape into the runner.
    secret = base64url_nopad(random_bytes(32));
  } catch (const std::exception& e) {
    return GatewayError::internal(std::string("webhook secret: ") + e.what());
  }
  // Stored as one comma-separated text: {"a", "b"} becomes "a,b", with no comma before the first
  // name.
  for (std::size_t i = 0; i < in.events.size(); ++i) joined += (i ? "," : "") + in.events[i];
  // Counting and inserting in one statement makes the limit hold under concurrent creations. With
  // one slot left, two requests can both pass the earlier count in create_webhook; the second
  // insert then selects no row and changes 0 rows.
  auto ins = db.exec(
      "INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
      "SELECT ?, ?, ?, ?, ?, ?, ? WHERE (SELECT COUNT(*) FROM webhook_subscriptions WHERE owner_token_id = ?) < ?",
      {id, in.token_id, in.url, joined, in.mode, secret, created_at, in.token_id,
       std::int64_t{kMaxSubscriptionsPerToken}});
  if (!ins.ok()) return GatewayError::internal("webhook insert failed: " + ins.error().message);
  if (*ins == 0) return GatewayError::bad_request("webhook limit reached");
  auto egress = subscription_egress_state(db, id);
  if (!egress.ok()) {
    // Nobody would ever learn this subscription's secret: take it back.
    if (auto del = db.exec("DELETE FROM webhook_subscriptions WHERE id = ?", {id}); !del.ok())
      CV_ERROR(kRoutesLog, "gateway: could not remove webhook {} after a failed creation: {}", id, del.error().message);
    return GatewayError::internal("webhook approval state read failed: " + egress.error().message);
  }
  // The state was read before request_approval runs, and a missing one is answered as pending, the
  // same state that function inserts for a new destination.
  EgressConsentState approval = *egress ? (*egress)->state : EgressConsentState::Pending;
  request_approval(state, in.token_id, in.url);
  nlohmann::ordered_json j;
  j["id"] = id;
  j["url"] = in.url;
  j["events"] = string_array(in.events);
  j["delivery_mode"] = in.mode;
  j["created_at"] = created_at;
  // This answer carries the secret; the list and detail answers leave it out, so the client has to
  // keep it from here.
  j["hmac_secret"] = secret;
  j["approval_state"] = std::string(egress_state_name(approval));
  return HttpResponse::json(j, 201);
}

// Takes the shared pointer, not a reference, because the deferred answer may be produced after
// this call has returned. The checks run from cheap to costly, and the first failure decides the
// answer. The request must already carry its auth.
HttpResponse create_webhook(const std::shared_ptr<GatewayState>& shared, HttpRequest& req) {
  GatewayState& state = *shared;
  const AuthContext& auth = *req.auth;
  const BodyShape shape{"CreateWebhookRequest", {"url", "events", "delivery_mode"}};
  auto body = read_json_as<CreateWebhookRequest>(req, shape, [](const nlohmann::ordered_json& j) {
    require_object(j);
    return CreateWebhookRequest{require_string(j, "url"), require_string_array(j, "events"),
                                optional_string(j, "delivery_mode")};
  });
  if (!body) return body.error();
  auto& in = *body;
  // Checked after the body is decoded, so a malformed body gets its own error even while webhooks
  // are disabled.
  if (!door_open(state)) return door_closed();
  if (in.events.empty()) return GatewayError::bad_request("events must not be empty");
  for (const auto& name : in.events)
    if (!event_required_scope(name)) return GatewayError::bad_request("unknown event: " + name);
  if (!holds_read(auth)) return GatewayError::insufficient_scope();
  if (!in.url.starts_with("http://") && !in.url.starts_with("https://"))
    return GatewayError::bad_request("url must start with http:// or https://");
  auto target = parse_url_target(in.url);
  if (!target && port_out_of_range(in.url)) return GatewayError::bad_request("url port is out of range (the highest port is 65535)");
  if (!target) return GatewayError::bad_request("url must include a host");
  // Judges IP literals without a lookup. Host names pass here and are judged by their resolved
  // addresses in create_checked.
  if (literal_host_refused(in.url, *allowlist_snapshot()))
    return GatewayError::bad_request("url host is not allowed (loopback/private)");
  std::string mode = in.delivery_mode.value_or("at-least-once");
  if (mode != "at-least-once" && mode != "at-most-once")
    return GatewayError::bad_request("delivery_mode must be one of [\"at-least-once\", \"at-most-once\"]");
  // An early refusal that saves the permit and the lookup. The count can be outdated by the time
  // the row is stored, so the insert in create_checked repeats the limit.
  auto count = state.db->query_one("SELECT COUNT(*) AS n FROM webhook_subscriptions WHERE owner_token_id = ?",
                                   {auth.token_id});
  if (!count.ok()) return GatewayError::internal("webhook count failed: " + count.error().message);
  if (*count && (*count)->integer("n").value_or(0) >= kMaxSubscriptionsPerToken)
    return GatewayError::bad_request("webhook limit reached");
  // The body's strings and the target are moved out, so `in` and `target` must not be read below.
  // The callbacks copy the shared pointer, which keeps the values alive until the answer is made.
  auto creation = std::make_shared<Creation>(
      Creation{auth.token_id, std::move(in.url), std::move(in.events), std::move(mode), std::move(*target)});
  // The name lookup waits for an egress permit and then for the resolver:
  // the delivery runner does both, and the request's thread goes back to
  // serving others while they take their time.
  auto service = state.webhooks;
  // With no service there is no runner to hand the work to, so the lookup and its waits happen on
  // the calling thread.
  if (!service) return create_checked(state, *creation, std::nullopt);
  HttpResponse deferred;
  // Capturing the state and the service by shared pointer keeps both alive until this callback has
  // been run and released, whatever happens to the request.
  deferred.deferred = [shared, service, creation](HttpResponse::Complete done) {
    service->runner().submit_task([shared, creation, done](std::optional<PermitPool::Permit> permit) {
      // The runner passes an empty permit when it is stopping. Answering here completes the
      // waiting request and keeps create_checked from blocking in acquire().
      if (!permit) return done(GatewayError::service_unavailable("the gateway is stopping"));
      done(create_checked(*shared, *creation, std::move(permit)));
    });
  };
  return deferred;
}

// Lists the calling token's own subscriptions, or everybody's with all=true. The wider list needs
// both the Delete scope and a first-party consumer; the scope is tested first, so a caller lacking
// both gets the insufficient-scope error.
HttpResponse list_webhooks(GatewayState& state, HttpRequest& req) {
  const AuthContext& auth = *req.auth;
  auto query = Query::parse(req.query);
  if (!query) return query.error();
  auto all = query->boolean("all");
  if (!all) return all.error();
  // An absent parameter means false; a value that does not parse has already been answered with an
  // error.
  bool every_owner = all->value_or(false);
  Result<std::vector<SubscriptionRow>> rows;
  if (every_owner) {
    if (std::find(auth.scopes.begin(), auth.scopes.end(), Scope::Delete) == auth.scopes.end())
      return GatewayError::insufficient_scope();
    if (auth.consumer_kind != ConsumerKind::FirstParty) return GatewayError::forbidden();
    rows = list_all_subscriptions(*state.db);
  } else {
    rows = list_subscriptions_for_token(*state.db, auth.token_id);
  }
  if (!rows.ok()) return GatewayError::internal("webhook list failed: " + rows.error().message);
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["url"] = r.url;
    j["events"] = string_array(r.events);
    j["delivery_mode"] = r.delivery_mode;
    j["created_at"] = r.created_at;
    out.push_back(std::move(j));
  }
  return HttpResponse::json(out);
}

// Couples a subscription with the approval state and status read right after it, for the detail
// and test handlers.
struct OwnedSubscription {
  WebhookSubscription subscription;
  SubscriptionEgress egress;
};
// The caller's subscription of the path with its approval state and status.
Result<OwnedSubscription, GatewayError> owned_with_egress(GatewayState& state, HttpRequest& req) {
  // Ownership is settled before the approval state is read, and the loader's error goes to the
  // caller unchanged.
  auto sub = load_owned_subscription(*state.db, req.path_params["id"], req.auth->token_id);
  if (!sub) return sub.error();
  auto& s = *sub;
  auto egress = subscription_egress_state(*state.db, s.id);
  if (!egress.ok()) return GatewayError::internal("webhook approval state read failed: " + egress.error().message);
  if (!*egress) return GatewayError::not_found();  // deleted meanwhile
  // The first star opens the result and the second the optional inside it; both were checked
  // above.
  return OwnedSubscription{std::move(s), **egress};
}

HttpResponse get_webhook(GatewayState& state, HttpRequest& req) {
  auto owned = owned_with_egress(state, req);
  if (!owned) return owned.error();
  const auto& [s, egress] = *owned;
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["url"] = s.url;
  j["events"] = string_array(s.events);
  j["delivery_mode"] = s.delivery_mode;
  j["approval_state"] = std::string(egress_state_name(egress.state));
  // A missing status is sent as null, so the member is present in each successful answer.
  j["status"] = egress.status ? nlohmann::ordered_json(*egress.status) : nullptr;
  return HttpResponse::json(j);
}

// The ownership load comes first because the DELETE itself matches by id alone. The number of
// deleted rows is not looked at, so a row that vanishes between the two statements still gives
// 200.
HttpResponse delete_webhook(GatewayState& state, HttpRequest& req) {
  auto sub = load_owned_subscription(*state.db, req.path_params["id"], req.auth->token_id);
  if (!sub) return sub.error();
  auto del = state.db->exec("DELETE FROM webhook_subscriptions WHERE id = ?", {sub->id});
  if (!del.ok()) return GatewayError::internal("webhook delete failed: " + del.error().message);
  return HttpResponse::empty(200);
}

HttpResponse list_webhook_deliveries(GatewayState& state, HttpRequest& req) {
  auto sub = load_owned_subscription(*state.db, req.path_params["id"], req.auth->token_id);
  if (!sub) return sub.error();
  // Newest first and capped at kDeliveriesShown, so older deliveries drop out of the answer.
  auto rows = state.db->query(
      "SELECT id, event, status, attempts, last_attempt_at, response_status, created_at FROM webhook_deliveries "
      "WHERE webhook_id = ? ORDER BY created_at DESC LIMIT ?",
      {sub->id, std::int64_t{kDeliveriesShown}});
  if (!rows.ok()) return GatewayError::internal("webhook deliveries read failed: " + rows.error().message);
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) {
    nlohmann::ordered_json j;
    j["id"] = r.text("id").value_or("");
    j["event"] = r.text("event").value_or("");
    j["status"] = r.text("status").value_or("");
    j["attempts"] = r.integer("attempts").value_or(0);
    // SQL null stays JSON null here and for response_status below, which lets a client tell "no
    // value yet" from an empty text or a 0.
    j["last_attempt_at"] = r.is_null("last_attempt_at") ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(r.text("last_attempt_at").value_or(""));
    j["response_status"] = r.is_null("response_status") ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(r.integer("response_status").value_or(0));
    j["created_at"] = r.text("created_at").value_or("");
    out.push_back(std::move(j));
  }
  return HttpResponse::json(out);
}

// Queues a test event for one subscription. It passes the same door as creation and then requires
// an approved destination, so a test cannot reach a host the user has not allowed.
HttpResponse test_webhook(GatewayState& state, HttpRequest& req) {
  if (!door_open(state)) return door_closed();
  auto owned = owned_with_egress(state, req);
  if (!owned) return owned.error();
  auto& [s, e] = *owned;
  // A missing status counts as active: Allowed with no status or with "active" goes on, while
  // Allowed with another status, or another consent state, is a conflict.
  if (e.state != EgressConsentState::Allowed || (e.status && *e.status != "active"))
    return GatewayError::coded_conflict("host_not_approved",
                                        "this host is not approved for delivery; approve it in Settings > Integrations");
  if (!state.webhooks) return GatewayError::internal("webhook deliveries are not running");
  // The subscription is moved into the runner together with the allow-list as it is now. The 202
  // confirms the hand-over, not the outcome of the delivery.
  state.webhooks->runner().submit(std::move(s), build_test_event("webhook.test"), allowlist_snapshot(), {});
  return HttpResponse::empty(202);
}

using HandlerFn = HttpResponse (*)(GatewayState&, HttpRequest&);
using SharedHandlerFn = HttpResponse (*)(const std::shared_ptr<GatewayState>&, HttpRequest&);

// One line of the route table: how to call the handler and what the route's description says.
// Exactly one of the two handler pointers is set in each row, and webhook_routes picks the call
// form by testing shared_handler.
struct WebhookRow {
  HttpMethod method;
  const char* path;
  HandlerFn handler;
  SharedHandlerFn shared_handler;  // instead of `handler`: keeps the state for a deferred answer
  RequestBodyKind request_body;
  const char* request_text;
  ResponseKind response;
  const char* response_text;
  std::vector<QueryParamSpec> query;
  std::vector<ErrorKind> errors;
  bool read_only, idempotent, destructive;
  // Placed last with a default so that rows answering 200 can omit it; creation gives 201 and the
  // test send 202, matching what their handlers return.
  int success = 200;  // the status of a successful answer
};

}  // namespace

// Turns the table into route specs. The returned handlers share ownership of the gateway state, so
// it lives at least as long as the routes do.
std::vector<OrderedRoute> webhook_routes(const std::shared_ptr<GatewayState>& state) {
  using K = ErrorKind;
  using B = RequestBodyKind;
  using R = ResponseKind;
  const WebhookRow table[] = {
      {HttpMethod::POST, "/v1/webhooks", nullptr, create_webhook, B::JsonType, "CreateWebhookRequest", R::JsonType,
       "CreatedWebhook", {},
       {K::BadRequest, K::InvalidRequest, K::InsufficientScope, K::CodedConflict, K::ServiceUnavailable, K::Internal},
       false, false, false, 201},
      {HttpMethod::GET, "/v1/webhooks", list_webhooks, nullptr, B::None, "", R::JsonList, "WebhookSummary",
       {{"all", ParamType::Boolean, false}}, {K::BadRequest, K::InsufficientScope, K::Internal}, true, true, false},
      {HttpMethod::GET, "/v1/webhooks/:id", get_webhook, nullptr, B::None, "", R::Described,
       "the subscription plus its egress approval state (WebhookDetailDto)", {}, {K::NotFound, K::Forbidden, K::Internal},
       true, true, false},
      {HttpMethod::DELETE, "/v1/webhooks/:id", delete_webhook, nullptr, B::None, "", R::NoContent, "", {},
       {K::NotFound, K::Forbidden, K::Internal}, false, true, true},
      {HttpMethod::GET, "/v1/webhooks/:id/deliveries", list_webhook_deliveries, nullptr, B::None, "", R::JsonList, "DeliveryDto",
       {}, {K::NotFound, K::Forbidden, K::Internal}, true, true, false},
      {HttpMethod::POST, "/v1/webhooks/:id/test", test_webhook, nullptr, B::None, "", R::NoContent, "", {},
       {K::NotFound, K::Forbidden, K::CodedConflict, K::Internal}, false, false, false, 202},
  };
  std::vector<OrderedRoute> rows;
  // Rows are numbered in table order from this base: the first gets kWebhookRouteOrder, the sixth
  // that plus 5. Inserting or moving a row therefore shifts the numbers of those after it.
  int order = kWebhookRouteOrder;
  for (const auto& t : table) {
    RouteSpec r;
    r.method = t.method;
    r.path = t.path;
    r.scope = Scope::Read;  // every webhook route; the handlers check ownership
    // The function pointer is copied into the lambda because the table is local and gone once this
    // function returns; capturing `t` by reference would leave the handler dangling.
    if (t.shared_handler)
      r.handler = [state, fn = t.shared_handler](HttpRequest& req) { return fn(state, req); };
    else
      r.handler = [state, fn = t.handler](HttpRequest& req) { return fn(*state, req); };
    r.request_body = t.request_body;
    r.request_text = t.request_text;
    r.response = t.response;
    r.response_text = t.response_text;
    r.query = t.query;
    r.errors = t.errors;
    r.read_only = t.read_only;
    r.idempotent = t.idempotent;
    r.destructive = t.destructive;
    r.success_status = t.success;
    rows.push_back({order++, std::move(r)});
  }
  return rows;
}

}  // namespace corvane::gateway::webhooks
