// The real gateway on an ephemeral loopback port, driven with libcurl.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/atomic_file.hpp"
#include "database/manager.hpp"
#include "gateway/config.hpp"
#include "gateway/gateway.hpp"
#include "gateway/hardening.hpp"
#include "gateway/import_lifecycle.hpp"
#include "gateway/loopback.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/tls_cert.hpp"
#include "gateway/util.hpp"
#include "gateway/write_behind.hpp"
#include "gw_test_util.hpp"
#include "support/background_process.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;

namespace {

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> named(const std::string& n) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [name, p] : events)
      if (name == n) out.push_back(p.dump());
    return out;
  }
};

struct GatewayFlow : ::testing::Test {
  GatewayDbFixture fx;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  Recorder rec;
  std::unique_ptr<GatewayRuntime> rt;
  std::string base;
  std::function<WebhookTotals()> webhook_totals;  // what /health reads

  void SetUp() override {
    hub->subscribe([this](std::string_view n, const json& p) {
      std::lock_guard lk(rec.mu);
      rec.events.emplace_back(std::string(n), p);
    });
  }
  void TearDown() override {
    if (rt) rt->stop();
  }
  void start(GatewayConfig cfg = {}, std::vector<OrderedRoute> extra = {}, std::size_t threads = 2) {
    GatewayStartOptions o = loopback_start(fx, cfg, hub);
    o.tls_port_override = 0;
    o.lan_address = "127.0.0.1";
    o.extra_routes = std::move(extra);
    o.server_threads = threads;
    o.webhook_totals = webhook_totals;
    rt = GatewayRuntime::start(o);
    ASSERT_TRUE(rt) << (integrations_failure() ? integrations_failure()->message : "no failure stored");
    base = "http://127.0.0.1:" + std::to_string(rt->port());
  }
  HttpResult get(const std::string& path, std::vector<std::string> headers = {}) {
    return http({"GET", base + path, std::move(headers)});
  }
  static std::string bearer(const std::string& t) { return "Authorization: Bearer " + t; }
};

const std::string kUnauthorizedBody =
    R"({"error":{"code":"unauthorized","message":"Unauthorized: this credential is not accepted. Mint and allow one in Settings > Integrations.","retryable":false}})";

TEST_F(GatewayFlow, HealthShowsTheWebhookTotalsOfItsCounterAtEachRequest) {
  std::atomic<std::uint64_t> dropped{5};
  webhook_totals = [&dropped] { return WebhookTotals{dropped.load(), 2}; };
  start();
  EXPECT_EQ(get("/health").body,
            R"({"status":"ok","version":"1.11.2","webhooks":{"events_dropped":5,"deliveries_failed":2}})");
  dropped = 7;
  EXPECT_EQ(get("/health").body,
            R"({"status":"ok","version":"1.11.2","webhooks":{"events_dropped":7,"deliveries_failed":2}})");
}

TEST_F(GatewayFlow, HealthAnswersWithoutCredentialAndHardeningRefusesOriginsAndForeignHosts) {
  start();
  auto r = get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","version":"1.11.2","webhooks":{"events_dropped":0,"deliveries_failed":0}})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  const std::string forbidden = R"({"error":{"code":"forbidden","message":"Forbidden","retryable":false}})";
  for (auto h : {"Origin: http://127.0.0.1", "Host: evil.example", "Host: 192.168.1.5:8420", "Host: ::1"}) {
    auto refused = get("/health", {h});
    EXPECT_EQ(refused.status, 403) << h;
    EXPECT_EQ(refused.body, forbidden) << h;
  }
  EXPECT_EQ(get("/health", {"Host: LOCALHOST"}).status, 200);

  EXPECT_EQ(get("/health", {"Host: [::1]:8420"}).status, 200);
  // A HEAD request is served by the GET route without a body.
  auto head = http({"HEAD", base + "/health"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(GatewayFlow, WhoamiWithValidRevokedWrongScopeDisabledAndMissingTokens) {
  start();
  auto good = fx.mint("cli", {Scope::Read, Scope::Write});
  auto r = get("/v1/whoami", {bearer(good.token), "x-corvane-client-version: 1.10.9"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"token_id":")" + good.id +
                R"(","scopes":["read","write"],"server_version":"1.11.2","name":"cli-client","expires_at":null})");
  // A key with a lifetime tells when it ends, so that a client can warn before it does.
  auto expiring = fx.mint("app", {Scope::Read}, true, ConsumerKind::Key, Reach::Computer, std::chrono::hours(24 * 10));
  auto dated = get("/v1/whoami", {bearer(expiring.token)});
  ASSERT_EQ(dated.status, 200);
  EXPECT_EQ(nlohmann::json::parse(dated.body)["expires_at"], *expiring.expires_at) << dated.body;

  auto revoked = fx.mint("gone", {Scope::Read});
  (void)fx.db->exec("UPDATE gateway_tokens SET is_revoked = 1 WHERE id = ?", {revoked.id});
  auto deleter = fx.mint("deleter", {Scope::Delete});
  auto off = fx.mint("first-party", {Scope::Read}, /*enable=*/false, ConsumerKind::FirstParty);
  auto off2 = fx.mint("assistant-x", {Scope::Read}, /*enable=*/false, ConsumerKind::Assistant);

  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  std::vector<Case> cases = {
      {{}, 401, kUnauthorizedBody},
      {{bearer(revoked.token)}, 401, kUnauthorizedBody},
      {{"Authorization: bearer " + good.token}, 401, kUnauthorizedBody},
      {{"Authorization: Bearer  " + good.token}, 401, kUnauthorizedBody},
      {{"Authorization: Bearer"}, 401, kUnauthorizedBody},
      {{bearer(deleter.token)}, 403,
       R"({"error":{"code":"insufficient_scope","message":"Token lacks the required scope","retryable":false}})"},
      {{bearer(off.token)}, 403,
       R"({"error":{"code":"consumer_disabled","message":"Corvane Pro CLI is switched off on this computer. Turn it on in Settings > Integrations.","retryable":false}})"},
      {{bearer(off2.token)}, 403,
       R"({"error":{"code":"consumer_disabled","message":"This connection is turned off. Turn it on in Settings > Integrations.","retryable":false}})"},
  };
  for (const auto& c : cases) {
    auto res = get("/v1/whoami", c.headers);
    EXPECT_EQ(res.status, c.status) << (c.headers.empty() ? "no header" : c.headers[0]);
    EXPECT_EQ(res.body, c.body);
  }
  // Unknown paths are authenticated first, then 404 with the error object.
  EXPECT_EQ(get("/v1/nothing-here").status, 401);
  auto nf = get("/v1/nothing-here", {bearer(good.token)});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"error":{"code":"not_found","message":"Not found","retryable":false}})");
  auto wrong_method = http({"POST", base + "/v1/whoami", {bearer(good.token)}, std::string("")});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers["allow"], "GET,HEAD");
}

TEST_F(GatewayFlow, AuditRowsRecordRefusalsAndNonGetRequests) {
  start();
  auto good = fx.mint("cli", {Scope::Read});
  auto other = fx.mint("app", {Scope::Read});
  get("/v1/whoami");                                               // refused: 401 row without token
  get("/v1/whoami", {bearer(good.token)});                         // an unaudited GET
  http({"DELETE", base + "/v1/whoami", {bearer(good.token)}});     // audited: 405 with the caller
  get("/v1/meetings/has%20space/transcript", {bearer("nope")});    // refused, path kept as sent
  // Callers of one batch each keep their own client name.
  http({"DELETE", base + "/v1/whoami", {bearer(other.token)}});
  http({"DELETE", base + "/v1/whoami", {bearer(good.token)}});
  // The rows are written behind the answers.
  ASSERT_TRUE(rt->state()->writes->flush(std::chrono::seconds(10)));
  auto rows = fx.db->query("SELECT token_id, client_name, operation, resource_id, result FROM gateway_audit_log ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 5u);
  auto& v = *rows;
  EXPECT_TRUE(v[0].is_null("token_id"));
  EXPECT_TRUE(v[0].is_null("client_name"));
  EXPECT_EQ(v[0].text("operation"), "GET /v1/whoami");
  EXPECT_EQ(v[0].integer("result"), 401);
  EXPECT_EQ(v[1].text("token_id"), good.id);
  EXPECT_EQ(v[1].text("client_name"), "cli-client");
  EXPECT_EQ(v[1].text("operation"), "DELETE /v1/whoami");
  EXPECT_EQ(v[1].integer("result"), 405);
  EXPECT_EQ(v[2].text("operation"), "GET /v1/meetings/has%20space/transcript");
  EXPECT_EQ(v[2].integer("result"), 401);
  EXPECT_EQ(v[3].text("client_name"), "app-client");
  EXPECT_EQ(v[4].text("client_name"), "cli-client");
}

// Another writer holds the app's database for seconds: /health and requests
// with known credentials still answer at once; the audit rows and the token's
// last use are written once the database is free again.
TEST(GatewayDatabaseStall, AnswersWhileAWriterHoldsTheDatabase) {
  using namespace std::chrono;
  constexpr auto kHold = seconds(6);
  constexpr auto kPrompt = seconds(2);  // "well before the lock is released"
  test::TempDir dir;
  const auto path = (dir.path() / "meeting_minutes.sqlite").string();
  auto manager = database::open_database(path, (dir.path() / "none.sqlite").string());
  ASSERT_TRUE(manager) << manager.error().text();
  auto db = GatewayDb::over_pool(manager.value()->pool());
  ASSERT_TRUE(ensure_gateway_schema(*db).ok());
  ASSERT_TRUE(ensure_pairing_claim_schema(*db).ok());
  auto good = mint_consumer_credential(*db, "cli", "cli-client", {Scope::Read}, ConsumerKind::Key, Reach::Computer,
                                       std::nullopt);
  ASSERT_TRUE(good.ok()) << good.error().message;
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'cli'").ok());
  auto off = mint_consumer_credential(*db, "off", "off-client", {Scope::Read}, ConsumerKind::FirstParty,
                                      Reach::Computer, std::nullopt);
  ASSERT_TRUE(off.ok()) << off.error().message;

  GatewayConfig cfg;
  cfg.enabled = true;
  ASSERT_TRUE(save_gateway_config(dir.path(), cfg));
  GatewayStartOptions o;
  o.app_data_dir = dir.path();
  o.db = db;
  o.port_override = 0;
  auto rt = GatewayRuntime::start(o);
  ASSERT_TRUE(rt);
  const std::string base = "http://127.0.0.1:" + std::to_string(rt->port());
  auto whoami = [&](const std::string& token) {
    return http({"GET", base + "/v1/whoami", {"Authorization: Bearer " + token}});
  };
  // Both tokens have been seen once.
  ASSERT_EQ(whoami(good->token).status, 200);
  ASSERT_EQ(whoami(off->token).status, 403);
  ASSERT_TRUE(rt->state()->writes->flush(seconds(10)));
  ASSERT_TRUE(db->exec("UPDATE gateway_tokens SET last_used_at = NULL").ok());

  // The writer: its own connection, holding the write lock.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE gateway_consumers SET name = name;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const auto locked_at = steady_clock::now();
  // Callers that fill the server's threads while the lock is held.
  std::vector<std::pair<long, std::future<long>>> crowd;
  for (int i = 0; i < 6; ++i) {
    const bool switched_off = i % 2 == 1;
    crowd.emplace_back(switched_off ? 403 : 200, std::async(std::launch::async, [&, switched_off] {
                         return whoami((switched_off ? off : good)->token).status;
                       }));
  }
  struct Probe {
    std::string what;
    std::function<long()> call;
    long status;
  };
  for (const auto& p : std::vector<Probe>{
           {"health", [&] { return http({"GET", base + "/health"}).status; }, 200},
           {"authenticated", [&] { return whoami(good->token).status; }, 200},
           {"switched-off consumer", [&] { return whoami(off->token).status; }, 403},
       }) {
    const auto t0 = steady_clock::now();
    EXPECT_EQ(p.call(), p.status) << p.what;
    EXPECT_LT(steady_clock::now() - t0, kPrompt) << p.what;
  }
  for (auto& [status, answer] : crowd) EXPECT_EQ(answer.get(), status);
  EXPECT_LT(steady_clock::now() - locked_at, kHold - seconds(1));
  std::this_thread::sleep_until(locked_at + kHold);
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);

  // The bookkeeping catches up: uses and the refusal rows reach the database.
  // A batch that met the lock is written on its retry a second later (a flush
  // returns once each batch was tried, so it is not waited for alone).
  ASSERT_TRUE(rt->state()->writes->flush(seconds(10)));
  auto count = [&](const char* sql) -> std::int64_t {
    auto r = db->query_one(sql);
    return r.ok() ? (*r)->integer("n").value_or(-1) : -1;
  };
  const char* used = "SELECT COUNT(*) AS n FROM gateway_tokens WHERE last_used_at IS NOT NULL";
  const char* refusals = "SELECT COUNT(*) AS n FROM gateway_audit_log WHERE result = 401";
  EXPECT_TRUE(test::eventually([&] { return count(used) == 2 && count(refusals) >= 5; }));
  EXPECT_EQ(count(used), 2);
  EXPECT_GE(count(refusals), 5);  // one before the lock, four during it
  rt->stop();
}

TEST_F(GatewayFlow, ApiSwitchedOffAnswers503BeforeHardening) {
  start();
  rt->state()->api_enabled = [] { return false; };
  auto r = get("/health", {"Origin: http://evil.example"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"api_disabled","message":"The Automation API is off. Enable it in Settings > Integrations.","retryable":false}})");
}

TEST_F(GatewayFlow, ListenersCloseWhenTheApiFlagDrops) {
  start();
  ASSERT_EQ(get("/health").status, 200);
  set_api_enabled_flag(false);
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = http({"GET", base + "/health", {}, {}, {}, 1000}).code == CURLE_COULDNT_CONNECT;
  }
  EXPECT_TRUE(closed);
  for (int i = 0; i < 300 && runtime_flags().gateway_running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(runtime_flags().gateway_running.load());
}

// Shuts down, from outside the server, the listening socket of this process
// bound to 127.0.0.1:`port`: from then on it accepts nothing (accept fails
// with EINVAL). False when there is no such socket.
bool shut_down_listener(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port && ntohl(addr.sin_addr.s_addr) == INADDR_LOOPBACK)
      return ::shutdown(fd, SHUT_RD) == 0;
  }
  return false;
}

// A listener that stops serving unasked is reported: the LAN one as a stored
// failure while the loopback one goes on; the loopback one retires the run
// (its error stored, the API and serving flags cleared), and the
// Integrations page learns that the API is no longer on.
TEST_F(GatewayFlow, AListenerThatEndsUnaskedIsReported) {
  GatewayConfig cfg;
  cfg.lan_enabled = true;
  start(cfg);
  ASSERT_TRUE(rt->tls_port());
  ASSERT_EQ(runtime_flags().lan_bound_generation.load(), rt->generation());
  const auto states_before = rec.named("integrations-api-state").size();

  ASSERT_TRUE(shut_down_listener(*rt->tls_port()));
  ASSERT_TRUE(test::eventually([] { return runtime_flags().lan_bound_generation.load() == 0; }));
  auto failure = integrations_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "the LAN TLS listener stopped: accept failed: Invalid argument");
  EXPECT_EQ(failure->code, "tls_cert");
  EXPECT_FALSE(failure->retryable);
  ASSERT_TRUE(test::eventually([&] { return rec.named("integrations-api-state").size() > states_before; }));
  EXPECT_EQ(rec.named("integrations-api-state").back(), R"({"effective_enabled":true,"persist_failed":false})");
  EXPECT_TRUE(runtime_flags().gateway_running.load());
  EXPECT_EQ(get("/health").status, 200) << "the loopback listener goes on";

  // The loopback listener ending unasked retires the run: its error is what
  // the Integrations page shows, and the API counts as off.
  const auto states_lan = rec.named("integrations-api-state").size();
  ASSERT_TRUE(shut_down_listener(rt->port()));
  ASSERT_TRUE(test::eventually([] { return !runtime_flags().gateway_running.load(); }));
  ASSERT_TRUE(test::eventually([&] { return rec.named("integrations-api-state").size() > states_lan; }));
  EXPECT_EQ(rec.named("integrations-api-state").back(), R"({"effective_enabled":false,"persist_failed":false})");
  auto retired = integrations_failure();
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->message, "accept failed: Invalid argument");
  EXPECT_EQ(retired->code, "other");
  EXPECT_FALSE(retired->retryable);
  EXPECT_FALSE(runtime_flags().api_enabled.load());
  EXPECT_FALSE(runtime_flags().webhooks_active.load());
}

TEST_F(GatewayFlow, LoopbackTokenFileIsOwnerOnlyAndAuthenticatesOnceAllowed) {
  start();
  auto path = loopback_token_path(fx.dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fx.dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto token_file = read_file(path);
  ASSERT_TRUE(token_file);
  std::string token = *token_file;
  EXPECT_EQ(token.size(), 43u);
  // The first-party consumer starts switched off.
  EXPECT_EQ(get("/v1/whoami", {bearer(token)}).status, 403);
  (void)fx.db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'first-party'");
  auto r = get("/v1/whoami", {bearer(token)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["scopes"], json::array({"read"}));
  // A restart keeps a valid file untouched and mints nothing.
  rt->stop();
  rt.reset();
  auto before = fx.count("SELECT COUNT(*) FROM gateway_tokens");
  set_api_enabled_flag(true);
  start();
  auto again_file = read_file(path);
  ASSERT_TRUE(again_file);
  std::string again = *again_file;
  EXPECT_EQ(again, token);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens"), before);
}

TEST_F(GatewayFlow, PairingApproveClaimOnceThenUseTheCredential) {
  start();
  // A request filed by a peer; the poll must come from the same address.
  (void)fx.db->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('p1', 'laptop', 'read,write', 'pending', ?, '127.0.0.1'), "
      "('p2', 'phone', 'read', 'pending', ?, '192.168.1.20')",
      {rfc3339_now(), rfc3339_now()});
  EXPECT_EQ(json::parse(get("/v1/pair/p1").body)["status"], "pending");
  EXPECT_EQ(get("/v1/pair/p2").status, 404) << "another peer's request stays invisible";
  ASSERT_TRUE(approve_pairing(*fx.db, "p1", {"read"}));
  auto first = json::parse(get("/v1/pair/p1").body);
  EXPECT_EQ(first["status"], "active");
  ASSERT_TRUE(first.contains("token"));
  auto second = json::parse(get("/v1/pair/p1").body);
  EXPECT_EQ(second, json({{"status", "active"}}));
  std::string token = first["token"];
  EXPECT_EQ(get("/v1/whoami", {bearer(token)}).status, 200) << "the approval allowed the device";
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM pairing_requests WHERE id = 'p2' AND status = 'pending' AND token_id IS NULL"), 1)
      << "a request nobody approved stays pending, with no credential";
  // Pair requests from this computer are refused.
  auto local = http({"POST", base + "/v1/pair/request", {"Content-Type: application/json"},
                     std::string(R"({"client_name":"x","scopes":["read"]})")});
  EXPECT_EQ(local.status, 400);
  EXPECT_NE(local.body.find("loopback callers must use the auto-token"), std::string::npos);
}

// One local process holding more idle connections than the per-address
// limit locks nobody out: connections that never authenticated give way, and
// those that send no request are closed soon.
TEST_F(GatewayFlow, IdleConnectionsThatNeverAuthenticateCannotFillTheLimit) {
  start();
  auto minted = fx.mint("cli", {Scope::Read});
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) {
    int fd = connect_to(rt->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto health = http({"GET", base + "/health", {}, {}, {}, 1000});
  EXPECT_EQ(health.status, 200) << health.body;
  auto whoami = http({"GET", base + "/v1/whoami", {bearer(minted.token)}, {}, {}, 1000});
  EXPECT_EQ(whoami.status, 200) << whoami.body;
  // Each idle socket is closed: at once to make room, or when its first
  // request did not come in time.
  for (int fd : idle) {
    auto [data, closed] = read_until_closed(fd, 8000);
    EXPECT_TRUE(closed);
    EXPECT_EQ(data.find("HTTP/1.1 200"), std::string::npos) << data;
    ::close(fd);
  }
  // Nor connections that sent a request head and hold back its body: no
  // handler runs for them, so they give way too. Each waits for its "100
  // Continue", so the server has read its head before the next one comes.
  std::vector<int> stalled;
  const std::string head = "POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n";
  for (int i = 0; i < 70; ++i) {
    int fd = connect_to(rt->port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (i < 64) ASSERT_EQ(got.rfind("HTTP/1.1 100", 0), 0u) << i << ": " << got;
    stalled.push_back(fd);
  }
  health = http({"GET", base + "/health", {}, {}, {}, 1000});
  EXPECT_EQ(health.status, 200) << health.body;
  whoami = http({"GET", base + "/v1/whoami", {bearer(minted.token)}, {}, {}, 1000});
  EXPECT_EQ(whoami.status, 200) << whoami.body;
  for (int fd : stalled) ::close(fd);
}

// A burst of clients, far past the per-address limit: each connection sends
// its authenticated request at once, and every one is answered, served or
// turned away with a 503 that says when to come back. None is closed with
// its request unanswered.
TEST_F(GatewayFlow, EveryConnectionOfABurstPastTheLimitGetsAnAnswer) {
  start();
  auto minted = fx.mint("cli", {Scope::Read});
  const std::string request = "GET /v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + minted.token +
                              "\r\nConnection: close\r\n\r\n";
  constexpr int kClients = 200;
  constexpr int kBatches = 7;
  int served = 0, turned_away = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::string> answers(kClients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        const int fd = connect_to(rt->port());
        if (fd < 0) {
          answers[i] = "(no connection)";
          return;
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          answers[i] = "(request not sent)";
        } else {
          answers[i] = read_until_closed(fd, 20000).first;
        }
        ::close(fd);
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    go = true;
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) {
      const std::string& a = answers[i];
      if (a.rfind("HTTP/1.1 200", 0) == 0) {
        ++served;
      } else if (a.rfind("HTTP/1.1 503", 0) == 0 && a.find("\r\nRetry-After: ") != std::string::npos) {
        ++turned_away;
      } else {
        ADD_FAILURE() << "batch " << batch << ", client " << i << " got: [" << a << "]";
      }
    }
  }
  std::printf("[BURST] %d connections: %d served, %d turned away with a 503\n", kClients * kBatches, served,
              turned_away);
  EXPECT_GT(served, 0);
  EXPECT_EQ(served + turned_away, kClients * kBatches);
}

// A flood of audited requests while another writer holds the database, past
// the number of rows the gateway keeps waiting: once the database is free,
// every request has its row, or a row that counts it, and the rows of the
// first requests are all there.
TEST_F(GatewayFlow, AFloodPastTheAuditBacklogLosesNoRow) {
  start();
  const std::string path = (fx.dir.path() / "meeting_minutes.sqlite").string();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE gateway_consumers SET name = name;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Refused requests (no credential) on kept-alive connections: each one is
  // audited, and its answer reads no database.
  auto send_requests = [&](int count, int first_number, std::atomic<int>& answered) {
    const int fd = connect_to(rt->port());
    if (fd < 0) return;
    std::string buffer;
    for (int n = first_number; n < first_number + count; ++n) {
      const std::string request = "POST /v1/flood/" + std::to_string(n) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
      std::size_t end = std::string::npos;
      std::size_t need = 0;
      while (end == std::string::npos || buffer.size() < end + 4 + need) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (end == std::string::npos && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
          const auto at = buffer.find("Content-Length: ");
          if (at != std::string::npos && at < end) need = std::stoul(buffer.substr(at + 16));
        }
      }
      if (end == std::string::npos || buffer.rfind("HTTP/1.1 401", 0) != 0) break;
      buffer.erase(0, end + 4 + need);
      answered.fetch_add(1);
    }
    ::close(fd);
  };
  constexpr int kClients = 8;
  constexpr int kFill = static_cast<int>(kMaxQueuedAudit) / kClients;
  constexpr int kPast = 40;  // requests beyond what the gateway keeps waiting
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(send_requests, kFill, c * kFill, std::ref(answered));
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), kFill * kClients);
  clients.clear();
  for (int c = 0; c < 4; ++c)
    clients.emplace_back(send_requests, kPast / 4, kFill * kClients + c * (kPast / 4), std::ref(answered));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  for (auto& t : clients) t.join();
  constexpr int kTotal = kFill * kClients + kPast;
  ASSERT_EQ(answered.load(), kTotal);

  // A batch that met the lock is written on its retry: wait for the rows, not only for the flush.
  ASSERT_TRUE(rt->state()->writes->flush(std::chrono::seconds(30)));
  std::int64_t recorded = 0, counted = 0;
  auto tally = [&] {
    recorded = fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE operation LIKE 'POST /v1/flood/%'");
    counted = 0;
    auto counting = fx.db->query("SELECT operation FROM gateway_audit_log WHERE operation LIKE '% not recorded: %'");
    if (!counting.ok()) return false;
    for (const auto& row : *counting) counted += std::stoll(row.text("operation").value_or("0"));
    return recorded + counted == kTotal;
  };
  EXPECT_TRUE(test::eventually(tally));
  std::printf("[AUDIT_FLOOD] %d requests: %lld rows, %lld counted as not recorded\n", kTotal,
              static_cast<long long>(recorded), static_cast<long long>(counted));
  EXPECT_EQ(recorded + counted, kTotal);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE operation = 'POST /v1/flood/0'"), 1)
      << "the first request's row was pushed out";
}

// Pairing belongs to the network listener: with LAN access off, a request
// from another address of this machine that reaches the loopback listener is
// refused, even with the window open, and nothing waits for the user.
// The peer's address does not open pairing on the loopback listener: a
// connection from an address outside 127.0.0.0/8 is refused too. The address
// is one of the test's own, in a network namespace of its own, so that the
// check holds where loopback is the only network; a machine's own address
// serves where no namespace can be made.
TEST_F(GatewayFlow, PairingIsRefusedOnTheLoopbackListenerFromAnyAddress) {
  auto pair_from = [&](const std::string& from) {
    start();
    ASSERT_TRUE(set_pairing_window_deadline(*fx.db, now_utc() + std::chrono::minutes(5)).ok());
    int fd = connect_to(rt->port(), from);
    ASSERT_GE(fd, 0) << "no connection from " << from;
    const std::string body = R"({"client_name":"phone","scopes":["read"]})";
    const std::string request = "POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    auto [answer, closed] = read_until_closed(fd, 5000);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM pairing_requests"), 0);
    EXPECT_TRUE(rec.named("pairing-request").empty());
  };
  const std::string own = "198.51.100.7";  // a documentation address, in no real network
  if (const auto no_namespace = in_own_network(own, [&] { pair_from(own); })) {
    const auto from = non_loopback_address();
    ASSERT_TRUE(from) << "no network namespace of the test's own (" << *no_namespace
                      << ") and no network address of this machine outside 127.0.0.0/8";
    pair_from(*from);
  }
}

// corvane-pro pairing with this machine's network listener from an address
// outside the ranges it serves is told why, in the gateway's answer and in
// its own line: the address refused and the ranges accepted. The address is
// one of the test's own, in a network namespace of its own.
TEST_F(GatewayFlow, APairingRefusedForItsAddressSaysWhichAddressesAreServed) {
  const std::string own = "198.51.100.7";  // a documentation address, outside every range served
  const auto no_namespace = in_own_network(own, [&] {
    test::IsolatedHome home;
    GatewayConfig cfg;
    cfg.lan_enabled = true;
    GatewayStartOptions o = loopback_start(fx, cfg, hub);
    o.tls_port_override = 0;
    o.lan_address = own;
    rt = GatewayRuntime::start(o);
    ASSERT_TRUE(rt && rt->tls_port() && rt->fingerprint());
    ASSERT_TRUE(set_pairing_window_deadline(*fx.db, now_utc() + std::chrono::minutes(5)).ok());
    const std::string url = "https://" + own + ":" + std::to_string(*rt->tls_port());
    auto r = test::run_process({(test::bin_dir() / "corvane-pro").string(), "pair", url, "--fingerprint",
                                *rt->fingerprint(), "--client-name", "laptop", "--scopes", "read"});
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_EQ(r.err, "error: access denied (HTTP 403): " + peer_refusal_text(*IpAddress::parse(own)) + "\n");
    EXPECT_NE(r.err.find("192.168.0.0/16"), std::string::npos) << r.err;
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM pairing_requests"), 0);
  });
  ASSERT_FALSE(no_namespace) << *no_namespace;
}

TEST_F(GatewayFlow, PairingDenyAndExpiryOverHttp) {
  start();
  auto old = format_rfc3339(now_utc() - std::chrono::seconds(301));
  (void)fx.db->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('d1', 'a', 'read', 'pending', ?, '127.0.0.1'), ('e1', 'b', 'read', 'pending', ?, '127.0.0.1')",
      {rfc3339_now(), old});
  ASSERT_TRUE(deny_pairing(*fx.db, "d1"));
  EXPECT_EQ(json::parse(get("/v1/pair/d1").body)["status"], "denied");
  EXPECT_EQ(failure_text(approve_pairing(*fx.db, "d1", {"read"})), "pairing request is not pending (status: denied)");
  EXPECT_EQ(json::parse(get("/v1/pair/e1").body)["status"], "expired");
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM pairing_requests WHERE id = 'e1' AND status = 'expired'"), 1);
}

// On the network listener too, a connection that made room for a newer one
// is answered over its TLS session: a 503 with Retry-After.
TEST_F(GatewayFlow, AConnectionDisplacedOnTheHttpsListenerIsToldToComeBack) {
  GatewayConfig cfg;
  cfg.lan_enabled = true;
  start(cfg);
  ASSERT_TRUE(rt->tls_port());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  struct Client {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  constexpr int kPerPeer = 64;  // the listener's limit per address
  std::vector<Client> idle;
  for (int i = 0; i < kPerPeer; ++i) {
    Client c;
    c.fd = connect_to(*rt->tls_port());
    ASSERT_GE(c.fd, 0);
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    ASSERT_EQ(SSL_connect(c.ssl), 1) << i;  // then silent: no request
    idle.push_back(c);
  }
  const std::string cert = read_file(gateway_tls_paths(fx.dir.path()).cert).value_or("");
  auto served = http({"GET", "https://127.0.0.1:" + std::to_string(*rt->tls_port()) + "/health", {}, {}, cert});
  EXPECT_EQ(served.status, 200) << curl_easy_strerror(served.code);
  std::string answer;
  char buf[1024];
  for (int n; (n = SSL_read(idle.front().ssl, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
  for (auto& c : idle) {
    SSL_free(c.ssl);
    ::close(c.fd);
  }
  SSL_CTX_free(ctx);
}

TEST_F(GatewayFlow, HttpsListenerServesWithTheGeneratedCertificateAndItsFingerprint) {
  GatewayConfig cfg;
  cfg.lan_enabled = true;
  start(cfg);
  ASSERT_TRUE(rt->tls_port());
  auto paths = gateway_tls_paths(fx.dir.path());
  auto cert_file = read_file(paths.cert);
  ASSERT_TRUE(cert_file);
  std::string cert = *cert_file;
  auto r = http({"GET", "https://127.0.0.1:" + std::to_string(*rt->tls_port()) + "/health", {}, {}, cert});
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  // Without trusting the certificate the handshake fails.
  auto untrusted = http({"GET", "https://127.0.0.1:" + std::to_string(*rt->tls_port()) + "/health"});
  EXPECT_NE(untrusted.code, CURLE_OK);
  // The fingerprint is the SHA-256 of the DER, as openssl computes it.
  auto fp = test::run_process({"openssl", "x509", "-in", paths.cert.string(), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(fp.exit_code, 0) << fp.err;
  std::string hex;
  for (char c : fp.out.substr(fp.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  EXPECT_EQ(rt->fingerprint(), hex);
  EXPECT_EQ(lan_cert_fingerprint(), hex);
  auto san = test::run_process({"openssl", "x509", "-in", paths.cert.string(), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(san.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
      << san.out;
  struct stat st {};
  ASSERT_EQ(::stat(paths.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restart reuses the pair.
  rt->stop();
  rt.reset();
  set_api_enabled_flag(true);
  start(cfg);
  EXPECT_EQ(rt->fingerprint(), hex);
}

TEST_F(GatewayFlow, LanDoorSwitchedOffByHandStartsNoHttpsListener) {
  GatewayConfig cfg;
  cfg.lan_enabled = true;
  cfg.lan_off = true;
  start(cfg);
  EXPECT_FALSE(rt->tls_port());
  EXPECT_FALSE(std::filesystem::exists(gateway_tls_paths(fx.dir.path()).cert));
}


TEST_F(GatewayFlow, EventBusDeliversToALongPollWithoutHoldingAThread) {
  std::shared_ptr<GatewayState> state_ref;
  RouteSpec spec;
  spec.method = HttpMethod::GET;
  spec.path = "/v1/test/wait";
  spec.scope = Scope::Read;
  auto state_slot = std::make_shared<std::shared_ptr<GatewayState>>();
  spec.handler = [state_slot](HttpRequest& req) -> HttpResponse {
    auto sub = (*state_slot)->bus->subscribe();
    auto sched = req.scheduler;
    HttpResponse r;
    r.deferred = [sub, sched](HttpResponse::Complete done) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto finish = [once, done](HttpResponse resp) {
        if (!once->exchange(true)) done(std::move(resp));
      };
      auto cancel = sched->call_after(std::chrono::seconds(5), [finish] { finish(HttpResponse::empty(204)); });
      sub->notify_when_ready([sub, finish, cancel] {
        auto got = sub->try_recv();
        cancel();
        nlohmann::ordered_json j;
        j["event"] = got.event.event;
        j["resource_id"] = got.event.resource_id.value_or("");
        finish(HttpResponse::json(j));
      });
    };
    return r;
  };
  start({}, {{100, spec}}, /*threads=*/1);
  *state_slot = rt->state();
  auto token = fx.mint("waiter", {Scope::Read}).token;
  // The webhook fan-out reads the bus too.
  const std::size_t readers = rt->state()->bus->receiver_count();
  auto waiting = std::async(std::launch::async, [&] { return get("/v1/test/wait", {bearer(token)}); });
  // The single server thread still answers others while the poll waits.
  for (int i = 0; i < 1500 && rt->state()->bus->receiver_count() == readers; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rt->state()->bus->receiver_count(), readers + 1);
  EXPECT_EQ(get("/health").status, 200);
  hub->emit("job-completed", json{{"id", "job-42"}});
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"event":"job.completed","resource_id":"job-42"})");
}

}  // namespace

namespace {

TEST_F(GatewayFlow, LoopbackPortInUseIsReportedAndSwitchesTheApiOff) {
  start();
  auto busy_port = rt->port();
  GatewayStartOptions o;
  o.app_data_dir = fx.dir.path();
  o.db = fx.db;
  o.events = hub;
  o.port_override = busy_port;
  auto second = GatewayRuntime::start(o);
  EXPECT_FALSE(second);
  auto f = integrations_failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, "port_in_use");
  EXPECT_FALSE(runtime_flags().api_enabled.load());
  auto states = rec.named("integrations-api-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), R"({"effective_enabled":false,"persist_failed":false})");
}

// A start that a newer run overtook (its generation is no longer the newest)
// binds nothing, and leaves the live run's imports folder and in-flight count.
TEST_F(GatewayFlow, AStartOvertakenByANewerRunBindsNothingAndLeavesTheLiveRunsImports) {
  const auto imports = fx.dir.path() / "agent-imports";
  std::filesystem::create_directories(imports);
  std::ofstream(imports / "upload-1.mp3") << "bytes being received";
  auto live = ImportLifecycle::create();
  std::optional<ImportReservation> held;
  ASSERT_FALSE(live->reserve("mp3", 20, held));
  publish_import_lifecycle(live);
  // The newer run is published with the generation this start will take.
  ASSERT_TRUE(publish_runtime(runtime_flags().runtime_generation.load()));

  auto overtaken = GatewayRuntime::start(loopback_start(fx, {}, hub));
  EXPECT_FALSE(overtaken) << "an overtaken start serves on port " << overtaken->port();
  EXPECT_TRUE(std::filesystem::exists(imports / "upload-1.mp3"));
  EXPECT_EQ(active_gateway_imports(), 1u);
}

TEST_F(GatewayFlow, EventStreamAnswerSendsChunksAsTheyCome) {
  RouteSpec spec;
  spec.method = HttpMethod::GET;
  spec.path = "/v1/test/stream";
  spec.scope = Scope::Read;
  spec.handler = [](HttpRequest& req) -> HttpResponse {
    HttpResponse r;
    r.headers.set("Content-Type", "text/event-stream");
    auto sched = req.scheduler;
    r.stream = [sched](std::shared_ptr<StreamWriter> w) {
      w->send(": keep-alive\n\n");
      sched->call_after(std::chrono::milliseconds(100), [w] {
        w->send("event: job.completed\ndata: {\"id\":\"job-1\"}\n\n");
        w->finish();
      });
    };
    return r;
  };
  start({}, {{101, spec}}, 1);
  auto token = fx.mint("streamer", {Scope::Read}).token;
  auto r = get("/v1/test/stream", {bearer(token)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_EQ(r.body, ": keep-alive\n\nevent: job.completed\ndata: {\"id\":\"job-1\"}\n\n");
}

}  // namespace
