// The webhook routes on the real gateway, driven with libcurl, delivering
// app events to a receiver on 127.0.0.1 that verifies the signature.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "core/event_sink.hpp"
#include "gateway/config.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/gateway.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/util.hpp"
#include "gateway/webhooks/envelope.hpp"
#include "gateway/webhooks/guard.hpp"
#include "gw_test_util.hpp"
#include "receiver.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// What a receiver does: HMAC-SHA-256 of "timestamp.body" under the secret.
bool signature_verifies(const std::string& secret, const test::SeenRequest& r) {
  // header_of lower-cases the name it is given and finds it in a map keyed by lower-case names. A
  // missing header comes back as an empty string, so an unsigned request ends as a failed
  // comparison and not as an exception.
  std::string ts = header_of(r.headers, "X-Corvane-Timestamp");
  std::string data = ts + "." + r.body;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The header holds the text "sha256=" followed by the digest that to_hex renders from the raw
  // bytes. The timestamp is part of the signed data, so changing either it or the body breaks the
  // match.
  return header_of(r.headers, "X-Corvane-Signature") ==
         "sha256=" + to_hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Gives each test its own database, event hub, receiver and running gateway. Members are destroyed
// in reverse order, so the gateway goes before the receiver, the hub and the database it works
// with; keep rt below them.
struct WebhookRoutes : ::testing::Test {
  GatewayDbFixture fx;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  // Guards approvals and approval_keys: the hub callback fills them on whichever thread emits the
  // event, while the test body reads them.
  std::mutex mu;
  std::vector<json> approvals;
  // Kept apart from approvals because plain json sorts an object's members by name. The order in
  // which they were written survives only in the ordered_json the callback receives.
  std::vector<std::vector<std::string>> approval_keys;  // each payload's members as written
  // Atomic because a test changes it while the receiver's handler reads it. It is declared before
  // rx so that it exists before the handler can run.
  std::atomic<int> answer{204};
  test::HttpServer rx{[this](const auto&) { return reply(answer.load(), 0); }};
  std::unique_ptr<GatewayRuntime> rt;
  std::string base;
  std::string key;  // the consumer's token

  void SetUp() override {
    // Subscribes before the gateway starts, so no approval request can be emitted unseen. The
    // tests' own job events pass through the same hub and are dropped by the name check.
    hub->subscribe([this](std::string_view n, const nlohmann::ordered_json& p) {
      std::lock_guard lk(mu);
      if (n != "integrations-egress-approval-request") return;
      approvals.push_back(p);
      std::vector<std::string> keys;
      for (const auto& [k, v] : p.items()) keys.push_back(k);
      approval_keys.push_back(keys);
    });
    GatewayConfig cfg;
    cfg.webhooks_enabled = true;
    cfg.webhook_local_allowlist = {rx.base().substr(7)};
    GatewayStartOptions o = loopback_start(fx, cfg, hub);
    // Five waits between tries allow six attempts in all: the first one plus one retry after each
    // wait. At 20 ms each, a delivery that fails to the end finishes quickly.
    o.webhook_retry_schedule = std::vector<std::chrono::milliseconds>{20ms, 20ms, 20ms, 20ms, 20ms};
    rt = GatewayRuntime::start(o);
    ASSERT_TRUE(rt);
    base = "http://127.0.0.1:" + std::to_string(rt->port());
    // The token has Read and Write but not Delete, and several expectations below depend on that.
    // The consumer id is "robot", while the client name stored with it is "robot-client".
    key = fx.mint("robot", {Scope::Read, Scope::Write}).token;
  }
  void TearDown() override {
    // rt is null when SetUp failed at its assertion, so it is checked first. The off switch is
    // reached through a free function and not through the fixture, so it is reset here in case a
    // test ended early with it on.
    if (rt) rt->stop();
    runtime_flags().webhooks_off.store(false);
  }
  // An empty token means the robot's own key. Without a body, neither a payload nor a content type
  // is sent.
  HttpResult call(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt,
                  const std::string& token = "") {
    HttpCall c{method, base + path, {"Authorization: Bearer " + (token.empty() ? key : token)}};
    if (body) {
      c.body = body->dump();
      c.headers.push_back("Content-Type: application/json");
    }
    return http(c);
  }
  // The status check does not stop the test, so after a refusal the caller gets the parsed error
  // object and its later lookups fail on missing members.
  json create(const std::string& path = "/hook", std::vector<std::string> events = {"job.failed"}) {
    auto r = call("POST", "/v1/webhooks", json{{"url", (rx.base() + path)}, {"events", events}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body);
  }
  // Consent is stored per consumer and origin (scheme, host and port), not per path. One call
  // therefore covers /a, /b, /c and any other hook on this receiver.
  void allow() { ASSERT_TRUE(set_egress_consent(*fx.db, "robot", *webhook_target_host((rx.base() + "/")), "allowed").ok()); }
  // Polls the delivery log until at least at_least rows have left "pending" and the first row, the
  // newest, has final_status. The id must belong to the robot, whose token is used. After 30
  // seconds it returns the log as it stands, so the caller's own checks report what was there.
  json deliveries(const std::string& id, std::size_t at_least, const std::string& final_status) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = json::parse(call("GET", "/v1/webhooks/" + id + "/deliveries").body);
      std::size_t done = 0;
      for (auto& d : r)
        if (d["status"] != "pending") ++done;
      // The size test comes before r[0] because indexing an empty non-const json array would add
      // an element to it. The row count keeps an earlier delivery with the same final status from
      // ending the wait too soon.
      if (done >= at_least && r.size() && r[0]["status"] == final_status) return r;
      std::this_thread::sleep_for(25ms);
    }
    return json::parse(call("GET", "/v1/webhooks/" + id + "/deliveries").body);
  }
};

// A creation waiting for its name lookup (here: for an egress permit, all
// taken) holds none of the threads that serve requests: more of them than
// the gateway has such threads still leave the other routes answering.
TEST_F(WebhookRoutes, CreationsWaitingForTheirNameLookupLeaveRequestsAnswered) {
  std::vector<webhooks::PermitPool::Permit> held;
  // The gateway runs inside the test process, so taking all the permits here leaves its creations
  // none to take.
  for (int i = 0; i < webhooks::kEgressPermits; ++i) held.push_back(webhooks::egress_permits().acquire());
  std::vector<std::future<HttpResult>> creations;
  // Each creation needs a thread of its own because the HTTP call blocks until it is answered. The
  // index is captured by value since the loop goes on changing it.
  for (int i = 0; i < 10; ++i)
    creations.push_back(std::async(std::launch::async, [&, i] {
      return call("POST", "/v1/webhooks", json{{"url", rx.base() + "/c" + std::to_string(i)}, {"events", {"job.failed"}}});
    }));
  std::this_thread::sleep_for(300ms);
  // A zero wait only asks whether the future is ready. A timeout shows that the creation is still
  // waiting for a permit.
  for (auto& c : creations) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "answered without a lookup";
  HttpCall list{"GET", base + "/v1/webhooks", {"Authorization: Bearer " + key}};
  // Bounds the wait, so that if the list request is stuck behind the creations it fails the check
  // below and does not hang the test.
  list.timeout_ms = 10000;
  auto listed = http(list);
  // The permits must go back before any get() below, or the creations could not finish. Leaving it
  // to scope end would not do either: creations is destroyed before held, and the destructor of an
  // async future waits for its thread.
  held.clear();
  EXPECT_EQ(listed.status, 200) << "the other routes waited behind the lookups";
  for (auto& c : creations) EXPECT_EQ(c.get().status, 201);
}

TEST_F(WebhookRoutes, CreateListReadAndDeleteWithOwnershipAndOneApprovalRequest) {
  // The repeated event name is deliberate: the list is kept as sent, with its order and
  // duplicates.
  json made = create("/a", {"job.failed", "meeting.created", "job.failed"});
  EXPECT_EQ(made["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(made["hmac_secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(made["events"], json({"job.failed", "meeting.created", "job.failed"}));
  EXPECT_EQ(made["delivery_mode"], "at-least-once");
  EXPECT_EQ(made["approval_state"], "pending");
  EXPECT_TRUE(made["created_at"].get<std::string>().ends_with("+00:00"));
  json second = create("/b");  // same origin: no second approval request
  {
    std::lock_guard lk(mu);
    // An assertion, because the lines below index the first element. Two subscriptions exist by
    // now, but they share one origin and so raised one request.
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["kind"], "webhook");
    EXPECT_EQ(approvals[0]["consumerId"], "robot");
    EXPECT_EQ(approvals[0]["who"], "robot-client");
    EXPECT_EQ(approvals[0]["what"], *webhook_target_host((rx.base() + "/")));
    // The event's payload lists its members by name.
    EXPECT_EQ(approval_keys[0], (std::vector<std::string>{"consumerId", "createdAt", "expiresAt", "id", "kind", "peerIp",
                                                          "requestedScopes", "what", "who"}));
  }
  const std::string id = made["id"];
  auto list = json::parse(call("GET", "/v1/webhooks").body);
  ASSERT_EQ(list.size(), 2u);
  // The list runs newest first, so the subscription made first is at index 1.
  EXPECT_EQ(list[1]["events"], json({"job.failed", "meeting.created", "job.failed"}));
  EXPECT_FALSE(list[0].contains("hmac_secret"));
  auto detail = call("GET", "/v1/webhooks/" + id);
  // Compares the raw text and not parsed json, which pins the member order, the explicit null
  // status and the absence of the secret.
  EXPECT_EQ(detail.body, R"({"id":")" + id + R"(","url":")" + (rx.base() + "/a") +
                             R"(","events":["job.failed","meeting.created","job.failed"],"delivery_mode":"at-least-once","approval_state":"pending","status":null})");
  allow();
  // The approval state follows the consent in force when it is read: this subscription was created
  // as "pending" and changes without being touched.
  EXPECT_EQ(json::parse(call("GET", "/v1/webhooks/" + id).body)["approval_state"], "allowed");
  EXPECT_EQ(create("/c")["approval_state"], "allowed");

  // Another token: not its subscriptions; the operator view needs delete and first-party.
  auto other = fx.mint("other", {Scope::Read, Scope::Write, Scope::Delete}).token;
  EXPECT_EQ(json::parse(call("GET", "/v1/webhooks", std::nullopt, other).body), json::array());
  // The other token holds Read, Write and Delete, so these 403 answers come from ownership and not
  // from a missing scope.
  for (auto [m, p] : {std::pair{"GET", ""}, {"DELETE", ""}, {"GET", "/deliveries"}, {"POST", "/test"}})
    EXPECT_EQ(call(m, "/v1/webhooks/" + id + p, std::nullopt, other).status, 403) << m << p;
  EXPECT_EQ(call("GET", "/v1/webhooks?all=true", std::nullopt, other).status, 403);
  EXPECT_EQ(json::parse(call("GET", "/v1/webhooks?all=true", std::nullopt, other).body)["error"]["code"], "forbidden");
  // The two refusals have different codes: a token with Delete that is not first-party gets
  // "forbidden", while the robot, which lacks Delete, gets "insufficient_scope".
  EXPECT_EQ(json::parse(call("GET", "/v1/webhooks?all=true").body)["error"]["code"], "insufficient_scope");
  auto first = fx.mint("first", {Scope::Read, Scope::Delete}, true, ConsumerKind::FirstParty).token;
  EXPECT_EQ(json::parse(call("GET", "/v1/webhooks?all=true", std::nullopt, first).body).size(), 3u);
  // The same token gets insufficient_scope for all=true, so the 400 here shows that the value is
  // parsed before the scope is judged.
  EXPECT_EQ(call("GET", "/v1/webhooks?all=maybe").status, 400);

  // The robot has no Delete scope: owners may remove their own subscriptions without it. A second
  // delete finds nothing and answers 404.
  EXPECT_EQ(call("DELETE", "/v1/webhooks/" + id).status, 200);
  EXPECT_EQ(call("DELETE", "/v1/webhooks/" + id).status, 404);
  EXPECT_EQ(json::parse(call("GET", "/v1/webhooks").body).size(), 2u);
}

TEST_F(WebhookRoutes, CreationRefusals) {
  struct Case {
    json body;
    int status;
    // Empty means that just the status is compared, as for the body with no events member.
    std::string message;
  };
  // The receiver's port as text, taken after the last colon because the scheme holds one too. It
  // lets the cases aim at the allow-listed port under another spelling of the host.
  const std::string port = rx.base().substr(rx.base().rfind(':') + 1);
  const Case cases[] = {
      {{{"url", (rx.base() + "/")}, {"events", json::array()}}, 400, "events must not be empty"},
      {{{"url", (rx.base() + "/")}, {"events", {"job.failed", "nope", "also-bad"}}}, 400, "unknown event: nope"},
      {{{"url", "HTTP://example.com/hook"}, {"events", {"job.failed"}}}, 400, "url must start with http:// or https://"},
      {{{"url", "http://"}, {"events", {"job.failed"}}}, 400, "url must include a host"},
      {{{"url", "http://127.0.0.1:112985/"}, {"events", {"job.failed"}}}, 400,
       "url port is out of range (the highest port is 65535)"},
      {{{"url", "https://example.com:70000/hook"}, {"events", {"job.failed"}}}, 400,
       "url port is out of range (the highest port is 65535)"},
      {{{"url", "https://192.168.1.20/hook"}, {"events", {"job.failed"}}}, 400, "url host is not allowed (loopback/private)"},
      {{{"url", "http://[::ffff:169.254.169.254]/"}, {"events", {"job.failed"}}}, 400,
       "url host is not allowed (loopback/private)"},
      // Special-purpose addresses, and a name that spells one once decoded, are refused at creation.
      {{{"url", "http://%31%32%37.0.0.1:5000/"}, {"events", {"job.failed"}}}, 400,
       "url host is not allowed (loopback/private)"},
      {{{"url", "http://[::ffff:0:127.0.0.1]:" + port + "/"}, {"events", {"job.failed"}}}, 400,
       "url host is not allowed (loopback/private)"},
      {{{"url", "http://192.0.0.8/"}, {"events", {"job.failed"}}}, 400, "url host is not allowed (loopback/private)"},
      {{{"url", "http://[2001:db8::1]/"}, {"events", {"job.failed"}}}, 400, "url host is not allowed (loopback/private)"},
      {{{"url", "http://[100::1]/"}, {"events", {"job.failed"}}}, 400, "url host is not allowed (loopback/private)"},
      {{{"url", "http://[fec0::1]/"}, {"events", {"job.failed"}}}, 400, "url host is not allowed (loopback/private)"},
      {{{"url", "http://localhost:" + port + "/"}, {"events", {"job.failed"}}}, 400,
       "url resolves to a blocked local/private address"},
      {{{"url", (rx.base() + "/")}, {"events", {"job.failed"}}, {"delivery_mode", "At-Least-Once"}}, 400,
       R"(delivery_mode must be one of ["at-least-once", "at-most-once"])"},
      {{{"url", (rx.base() + "/")}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/webhooks", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message) << c.body.dump();
    }
  }
  // None of the refused bodies may leave a row behind. The cap check below also relies on this, as
  // it starts counting from an empty table.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_subscriptions"), 0);
  auto only_delete = fx.mint("deleter", {Scope::Delete}).token;
  auto r = call("POST", "/v1/webhooks", json{{"url", (rx.base() + "/")}, {"events", {"recording.started"}}}, only_delete);
  EXPECT_EQ(r.status, 403);

  // The cap: 50 per token, others unaffected.
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(fx.db->exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, "
                "created_at) SELECT ?, id, 'https://x.example/', 'job.failed', 'at-least-once', 's', '2025' FROM "
                "gateway_tokens WHERE client_name = 'robot-client'",
                {"cap-" + std::to_string(i)}).ok());
  // The 50 rows above were written straight to the table under the robot's token, so this
  // otherwise valid creation would be its 51st.
  EXPECT_EQ(json::parse(call("POST", "/v1/webhooks", json{{"url", (rx.base() + "/")}, {"events", {"job.failed"}}}).body)
                ["error"]["message"],
            "webhook limit reached");
  auto fresh = fx.mint("fresh", {Scope::Read, Scope::Write}).token;
  EXPECT_EQ(call("POST", "/v1/webhooks", json{{"url", (rx.base() + "/")}, {"events", {"job.failed"}}}, fresh).status, 201);
}

// One subscription runs through all the phases and the counts build up: six requests after the
// retries, seven after the test delivery, still seven while switched off; log rows go from none to
// one, two and three. Adding or moving a step shifts the indexes used later.
TEST_F(WebhookRoutes, AppEventsReachAnAllowedDestinationSignedWithRetries) {
  json made = create("/in", {"job.failed", "job.completed"});
  const std::string id = made["id"], secret = made["hmac_secret"];
  // No consent yet: nothing leaves.
  hub->emit("job-failed", json{{"id", "job-1"}, {"error", "boom"}});
  // Nothing signals that a delivery did not happen, so the test pauses for a fixed time before
  // checking that no request or row appeared.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rx.requests().empty());
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_deliveries"), 0);

  allow();
  answer = 500;
  // The event held back before consent is not sent afterwards: the first request the receiver sees
  // carries job-2.
  hub->emit("job-failed", json{{"id", "job-2"}, {"error", "boom"}});
  auto log = deliveries(id, 1, "failed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["attempts"], 6);
  EXPECT_EQ(log[0]["response_status"], 500);
  EXPECT_EQ(log[0]["event"], "job.failed");
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 6u);
  json body = json::parse(reqs[0].body);
  // The delivery id in the body is the id of the log row. All attempts send identical bytes, so a
  // receiver can recognise a retry by it.
  EXPECT_EQ(body["delivery_id"], log[0]["id"]);
  EXPECT_EQ(body["resource"], json({{"id", "job-2"}, {"kind", "job"}}));
  EXPECT_EQ(body["schema_version"], "corvane.gateway.event.v1");
  EXPECT_EQ(reqs[0].body, webhooks::serialize_envelope(body));  // sorted, compact
  for (const auto& r : reqs) {
    EXPECT_TRUE(signature_verifies(secret, r));
    EXPECT_EQ(r.body, reqs[0].body);
  }
  // A receiver that checks the signature refuses a changed body.
  auto forged = reqs[0];
  // Flips one bit in the character before the closing brace. The length and both headers stay as
  // they were, so the body alone decides the result.
  forged.body[forged.body.size() - 2] ^= 1;
  EXPECT_FALSE(signature_verifies(secret, forged));

  // The test delivery: 202, one attempt whatever the mode.
  EXPECT_EQ(call("POST", "/v1/webhooks/" + id + "/test").status, 202);
  // Asks for two finished rows because the job-2 row is already "failed" and would satisfy a wait
  // for one.
  log = deliveries(id, 2, "failed");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["event"], "webhook.test");
  EXPECT_EQ(log[0]["attempts"], 1);
  // Makes sure the seventh request has been recorded before index 6 is read.
  ASSERT_TRUE(rx.wait_for(7));
  EXPECT_EQ(json::parse(rx.requests()[6].body)["resource"], json({{"id", nullptr}, {"kind", "subscription"}}));

  // The user's webhooks door switched off by hand: no delivery, no row; creation and tests refused.
  answer = 204;
  // Takes effect on the running gateway, with no restart or new configuration.
  runtime_flags().webhooks_off.store(true);
  hub->emit("job-completed", json{{"id", "job-3"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rx.requests().size(), 7u);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_deliveries"), 2);
  EXPECT_EQ(json::parse(call("POST", "/v1/webhooks/" + id + "/test").body)["error"]["code"], "webhooks_disabled");
  // Both the url and the events are invalid, yet the answer is 409 and not 400: the switch is
  // checked before the body.
  EXPECT_EQ(call("POST", "/v1/webhooks", json{{"url", "nope"}, {"events", json::array()}}).status, 409);
  runtime_flags().webhooks_off.store(false);
  hub->emit("job-completed", json{{"id", "job-4"}});
  log = deliveries(id, 3, "success");
  EXPECT_EQ(log[0]["attempts"], 1);
  EXPECT_EQ(log[0]["response_status"], 204);
}

TEST_F(WebhookRoutes, TestDeliveryNeedsAnApprovedHost) {
  json made = create("/t");
  const std::string id = made["id"];
  auto r = call("POST", "/v1/webhooks/" + id + "/test");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "host_not_approved");
  // A recorded denial is refused with the same status as a consent still pending. An unknown id
  // gives 404, and none of the three calls writes a log row.
  ASSERT_TRUE(set_egress_consent(*fx.db, "robot", *webhook_target_host((rx.base() + "/")), "denied").ok());
  EXPECT_EQ(call("POST", "/v1/webhooks/" + id + "/test").status, 409);
  EXPECT_EQ(call("POST", "/v1/webhooks/no-such-id/test").status, 404);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_deliveries"), 0);
}

}  // namespace

namespace {

// A creation that fails after its row was written takes the row back: no
// subscription may exist whose secret nobody was told.
TEST_F(WebhookRoutes, ACreationFailingAfterItsInsertLeavesNoSubscription) {
  // The approval read after the insert fails on a row whose url became unreadable.
  auto& db = *fx.db;
  ASSERT_TRUE(db.exec("DROP TABLE webhook_subscriptions").ok());
  // Recreates the table with a url column that accepts NULL, which the trigger needs. The column
  // names stay the same so the gateway's own insert still works.
  ASSERT_TRUE(db.exec("CREATE TABLE webhook_subscriptions (id TEXT PRIMARY KEY, owner_token_id TEXT NOT NULL, url TEXT, "
                      "events TEXT NOT NULL, delivery_mode TEXT NOT NULL, hmac_secret TEXT NOT NULL, created_at TEXT NOT "
                      "NULL, status TEXT, last_delivery_at TEXT)")
                  .ok());
  // The trigger runs within the insert statement itself, so the insert succeeds and the url is
  // already NULL when the gateway next reads the row.
  ASSERT_TRUE(db.exec("CREATE TRIGGER garble AFTER INSERT ON webhook_subscriptions BEGIN UPDATE webhook_subscriptions "
                      "SET url = NULL WHERE id = NEW.id; END")
                  .ok());
  auto r = call("POST", "/v1/webhooks", json{{"url", rx.base() + "/x"}, {"events", {"job.failed"}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("hmac_secret"), std::string::npos);
  // The insert had succeeded, so an empty table shows that the row was removed again on the
  // failure path.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_subscriptions"), 0);
}

}  // namespace
