// The Integrations page's commands against a real gateway service: a real
// database in a temporary folder, real listeners on loopback ports (the LAN
// listener too, bound to 127.0.0.1), requests through libcurl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/runtime.hpp"
#include "database/sql.hpp"
#include "gateway/admin.hpp"
#include "gateway/analytics.hpp"
#include "gateway/app_hooks.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/gateway.hpp"
#include "gateway/import_cleanup.hpp"
#include "gateway/integrations.hpp"
#include "gateway/loopback.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_commands.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/service.hpp"
#include "gateway/snapshot.hpp"
#include "gateway/tls_cert.hpp"
#include "gateway/webhooks/delivery.hpp"
#include "gateway/webhooks/dispatcher.hpp"
#include "fake_host.hpp"
#include "gw_test_util.hpp"
#include "support/http_server.hpp"
#include "support/background_process.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

void reset_process_state() {
  auto& f = runtime_flags();
  f.api_enabled = false;
  f.gateway_running = false;
  f.webhooks_active = false;
  f.webhooks_off = false;
  f.start_in_flight = false;
  f.lan_bound_generation = 0;
  set_integrations_failure(std::nullopt);
  clear_undo_slot();
  clear_api_switch_unsaved();
}

struct Usage {
  std::mutex mu;
  std::vector<std::pair<std::string, UsageProps>> events;
  std::vector<UsageProps> named(const std::string& n) {
    std::lock_guard lk(mu);
    std::vector<UsageProps> out;
    for (auto& [name, p] : events)
      if (name == n) out.push_back(p);
    return out;
  }
};

struct IntegrationsCommands : ::testing::Test {
  GatewayDbFixture fx;
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::unique_ptr<GatewayService> svc;
  Usage usage;

  void SetUp() override {
    reset_process_state();
    set_automation_event_sink([this](const std::string& n, const UsageProps& p) {
      std::lock_guard lk(usage.mu);
      usage.events.emplace_back(n, p);
    });
    svc = make_service();
  }
  void TearDown() override {
    svc->stop_and_wait();
    svc.reset();
    set_automation_event_sink({});
    reset_process_state();
  }
  std::unique_ptr<GatewayService> make_service(std::optional<std::uint16_t> tls_port = 0) {
    auto s = std::make_unique<GatewayService>(fx.dir.path(), sink);
    s->set_db(fx.db);
    GatewayStartOptions o;
    o.port_override = 0;
    o.tls_port_override = tls_port;
    o.lan_address = "127.0.0.1";
    s->set_start_options(o);
    return s;
  }
  json ok(const CommandResult<Json>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().code + ": " + r.error().message);
    return r ? json::parse(r->dump()) : json();
  }
  // Starts run as tasks on a runtime of their own, as in the program.
  void start_on_a_runtime() {
    auto runtime = std::make_shared<Runtime>(2);
    svc->set_spawner([runtime](std::function<void()> task) { runtime->post(std::move(task)); });
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(svc->runtime()->port()); }
  // The API and webhooks on, the consumer "hooks" subscribed to `receiver`:
  // the destination's host, waiting for the user's approval ("" on a failure).
  std::string pending_destination(const test::HttpServer& receiver, const std::string& consumer = "hooks",
                                  ConsumerKind kind = ConsumerKind::Key) {
    const std::string target = receiver.base().substr(std::string("http://").size());  // 127.0.0.1:port
    ok(set_api_enabled(*svc, true));
    ok(set_webhooks_enabled(*svc, true));
    ok(set_webhook_local_targets(*svc, {target}));
    auto key = fx.mint(consumer, {Scope::Read, Scope::Write}, true, kind);
    auto created = http({"POST", base() + "/v1/webhooks",
                         {"Authorization: Bearer " + key.token, "Content-Type: application/json"},
                         json({{"url", receiver.base() + "/hook"}, {"events", {"job.completed"}}}).dump()});
    EXPECT_EQ(created.status, 201) << created.body;
    auto snap = ok(get_integrations_snapshot(*svc));
    if (snap["approvals"].size() != 1 || snap["approvals"][0]["kind"] != "webhook") {
      ADD_FAILURE() << snap["approvals"].dump();
      return "";
    }
    return snap["approvals"][0]["what"];
  }
  HttpResult get(const std::string& path, const std::string& token = "") {
    std::vector<std::string> h;
    if (!token.empty()) h.push_back("Authorization: Bearer " + token);
    return http({"GET", base() + path, h});
  }
  GatewayConfig config() { return load_gateway_config(fx.dir.path()); }
};

TEST_F(IntegrationsCommands, ApiSwitchStartsStopsAndUndoes) {
  auto on = ok(set_api_enabled(*svc, true));
  EXPECT_EQ(on["api"]["enabled"], true);
  EXPECT_EQ(on["api"]["running"], true);
  ASSERT_TRUE(on["api"]["undo"].is_object());
  EXPECT_TRUE(config().enabled);
  ASSERT_TRUE(svc->runtime());
  const std::string url = base();
  EXPECT_EQ(get("/health").status, 200);
  ASSERT_FALSE(usage.named("automation_enabled_changed").empty());
  EXPECT_EQ(usage.named("automation_enabled_changed").back().at("enabled"), "true");

  const std::uint64_t served = svc->runtime()->generation();
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["generation"], served);

  auto off = ok(set_api_enabled(*svc, false));
  EXPECT_EQ(off["api"]["running"], false);
  EXPECT_FALSE(config().enabled);
  EXPECT_NE(http({"GET", url + "/health"}).code, CURLE_OK) << "the listener is closed at once";
  // No run serves: the snapshot says so, and the stopped run is current no
  // more, so a late report of it changes nothing.
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["generation"], 0);
  EXPECT_EQ(retire_failed_gateway_server(served, "a late failure", false), RetireOutcome::None);
  EXPECT_FALSE(integrations_failure());

  // The undo of "off" switches the API on again, on a new listener.
  const std::string token = off["api"]["undo"]["token"];
  auto undone = ok(undo_integrations_change(*svc, token));
  EXPECT_EQ(undone["api"]["running"], true);
  EXPECT_TRUE(undone["api"]["undo"].is_null());
  EXPECT_TRUE(undone.contains("doors"));
  EXPECT_TRUE(config().enabled);
  EXPECT_EQ(get("/health").status, 200);
  auto again = undo_integrations_change(*svc, token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "There is nothing to undo any more.");

  // An offer replaced by a later change; an offer past its expiry.
  auto first = ok(set_api_enabled(*svc, true));
  ok(set_api_enabled(*svc, true));
  auto stale = undo_integrations_change(*svc, first["api"]["undo"]["token"]);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "That undo is no longer the pending one.");
  auto pending = current_undo_offer();
  ASSERT_TRUE(pending);
  auto late = check_undo_token(pending->token, now_utc() + 9s, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "That undo has expired.");
  EXPECT_FALSE(current_undo_offer());
}

// A POST of `key` on 127.0.0.1:`port` (a webhook subscription, unless a
// target, type and body are given) whose head and first half of the body
// are sent now; `finish` sends the rest and answers what came back ("" when
// the connection was cut).
struct SlowUpload {
  int fd = -1;
  std::string rest;
  SlowUpload(std::uint16_t port, const std::string& key, const std::string& target = "/v1/webhooks",
             const std::string& type = "application/json", std::optional<std::string> content = std::nullopt)
      : fd(connect_to(port)) {
    // A request answered first on the same connection: the server has taken
    // it, so a listener that closes after this cannot turn it away unread.
    send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    if (!answered(30000)) {
      ::close(fd);
      fd = -1;
      return;
    }
    const std::string body =
        content.value_or(json({{"url", "http://127.0.0.1:9/hook"}, {"events", {"job.completed"}}}).dump());
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + key + "\r\nContent-Type: " + type + "\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    send(head + body.substr(0, body.size() / 2));
    rest = body.substr(body.size() / 2);
  }
  ~SlowUpload() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& bytes) const {
    return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads one whole answer (its head and Content-Length bytes of body).
  bool answered(int timeout_ms) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        const std::size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
        if (got.size() >= end + 4 + length) return got.rfind("HTTP/1.1 200 ", 0) == 0;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string finish() const {
    if (!send(rest)) return "";
    return read_until_closed(fd, 30000).first;
  }
};

// Switched off while uploads are on their way: no new connection is taken,
// each upload is answered however long it takes, longer than a stop of the
// program may wait, and the switch answers once the listener has let go.
// What the answer is depends on how far the request came: an import whose
// handler already takes its streamed body is taken (202); a request whose
// body was still arriving is told that the API is off (503).
TEST_F(IntegrationsCommands, AnUploadInFlightWhenTheApiGoesOffIsAnswered) {
  auto fake = std::make_shared<FakeHost>();
  svc->set_host(*fake->host());
  // The import reads the transcription settings (there are none) through the app's pool.
  ASSERT_TRUE(fx.db->exec("CREATE TABLE transcript_settings (id TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT "
                          "NOT NULL)"));
  auto pool = database::Pool::open((fx.dir.path() / "meeting_minutes.sqlite").string());
  ASSERT_TRUE(pool) << pool.error().text();
  svc->set_db(GatewayDb::over_pool(*pool));
  ok(set_api_enabled(*svc, true));
  const auto key = fx.mint("uploader", {Scope::Read, Scope::Write});
  const std::uint16_t port = svc->runtime()->port();
  SlowUpload upload(port, key.token);
  ASSERT_GE(upload.fd, 0);
  SlowUpload import(port, key.token, "/v1/jobs/import?filename=talk.mp3", "application/octet-stream",
                    std::string(64 * 1024, 'm'));
  ASSERT_GE(import.fd, 0);
  auto off = std::async(std::launch::async, [&] { return set_api_enabled(*svc, false); });
  EXPECT_TRUE(test::eventually([&] {
    const int fd = connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  })) << "new connections are refused";
  // The clients take longer with their bodies than the program's exit waits.
  std::this_thread::sleep_for(kExitDrainLimit + 1s);
  const std::string imported = import.finish();
  EXPECT_EQ(imported.rfind("HTTP/1.1 202 ", 0), 0u) << "the import was not taken: '" << imported << "'";
  EXPECT_EQ(fake->last_import().value_or(ImportJobRequest{}).title, "talk.mp3");
  const std::string answer = upload.finish();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << "the upload was cut: '" << answer << "'";
  EXPECT_NE(answer.find(R"("code":"api_disabled")"), std::string::npos) << answer;
  auto switched = ok(off.get());
  EXPECT_EQ(switched["api"]["running"], false);
  EXPECT_FALSE(runtime_flags().gateway_running.load());
  EXPECT_EQ(sink->named("integrations-api-state").back().payload,
            (json{{"effective_enabled", false}, {"persist_failed", false}}));
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["generation"], 0);
}

// Switched off while an upload outlasts the switch's drain limit (8 s): the
// switch answers that the API is off, that a listener still answers what it
// took, and that no run is live. A switch-on then starts a new run, which
// serves; the end of the old run changes nothing of it.
TEST_F(IntegrationsCommands, ASwitchOnWhileTheSwitchedOffRunStillDrainsServesAgain) {
  ok(set_api_enabled(*svc, true));
  const auto key = fx.mint("uploader", {Scope::Read, Scope::Write});
  SlowUpload upload(svc->runtime()->port(), key.token);
  ASSERT_GE(upload.fd, 0);
  auto off = ok(set_api_enabled(*svc, false));
  EXPECT_EQ(off["api"]["running"], false);
  ASSERT_TRUE(off["api"]["failure"].is_object()) << off.dump();
  EXPECT_NE(off["api"]["failure"]["message"].get<std::string>().find("still draining"), std::string::npos);
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["generation"], 0) << "no run takes requests";

  auto on = ok(set_api_enabled(*svc, true));
  EXPECT_EQ(on["api"]["running"], true);
  EXPECT_TRUE(on["api"]["failure"].is_null()) << on.dump();
  ASSERT_TRUE(svc->runtime()) << "the switch-on started a run";
  const std::uint64_t serving = svc->runtime()->generation();
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["generation"], serving);

  // The old run answers its upload and ends; the new one goes on serving.
  EXPECT_EQ(upload.finish().rfind("HTTP/1.1 ", 0), 0u);
  std::this_thread::sleep_for(500ms);
  auto after = ok(get_integrations_snapshot(*svc));
  EXPECT_EQ(after["api"]["running"], true);
  EXPECT_TRUE(after["api"]["failure"].is_null()) << after.dump();
  EXPECT_EQ(after["generation"], serving);
  EXPECT_TRUE(runtime_flags().gateway_running.load());
  EXPECT_EQ(get("/health").status, 200);
}

// The request-outcome window starts with the first counted request, not
// with the gateway's start: the first report comes one window after it.
TEST_F(IntegrationsCommands, TheOutcomeReportComesAWindowAfterTheFirstCountedRequest) {
  constexpr auto kWindow = 1500ms;
  svc->set_request_outcome_window(kWindow);
  flush_request_outcomes();  // what earlier tests counted
  // When the first report came and what it counted (the sink outlives the test body).
  struct Report {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> at;  // guarded by mu
    std::string ok;                                           // guarded by mu
  };
  auto report = std::make_shared<Report>();
  set_automation_event_sink([report](const std::string& name, const UsageProps& props) {
    if (name != "automation_request_outcome") return;
    std::lock_guard lk(report->mu);
    if (!report->at) report->at = std::chrono::steady_clock::now(), report->ok = props.at("ok");
  });
  ok(set_api_enabled(*svc, true));
  std::this_thread::sleep_for(kWindow / 2);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/health").status, 200);
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lk(report->mu);
        return report->at.has_value();
      },
      10 * kWindow));
  std::lock_guard lk(report->mu);
  EXPECT_GE(*report->at - asked, kWindow);
  EXPECT_EQ(report->ok, "1");
}

// The program's exit does not wait for a client that never finishes.
TEST_F(IntegrationsCommands, TheExitClosesAConnectionThatNeverFinishes) {
  ok(set_api_enabled(*svc, true));
  const auto key = fx.mint("uploader", {Scope::Read, Scope::Write});
  SlowUpload upload(svc->runtime()->port(), key.token);
  ASSERT_GE(upload.fd, 0);
  svc->stop_runtime();
  auto [got, closed] = read_until_closed(upload.fd, 30000);
  EXPECT_TRUE(closed) << got;
  EXPECT_FALSE(runtime_flags().gateway_running.load());
}

// Switching the API off takes effect even when gateway_config.json cannot be
// written; the snapshots say so until a save of the switch succeeds.
TEST_F(IntegrationsCommands, AnUnsavedApiSwitchIsReportedUntilASaveSucceeds) {
  ok(set_api_enabled(*svc, true));
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["api"]["persistFailed"], false);
  // A folder with content where the file goes: the rename over it fails.
  const auto file = fx.dir.path() / "gateway_config.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  auto off = set_api_enabled(*svc, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message,
            "Off now, but the change could not be saved. Corvane will start the API again next launch.");
  auto snap = ok(get_integrations_snapshot(*svc));
  EXPECT_EQ(snap["api"]["running"], false);
  EXPECT_EQ(snap["api"]["persistFailed"], true);
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["api"]["persistFailed"], true) << "it stays until a save succeeds";

  std::filesystem::remove_all(file);
  auto off_saved = ok(set_api_enabled(*svc, false));
  EXPECT_EQ(off_saved["api"]["persistFailed"], false);
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["api"]["persistFailed"], false);
}

TEST_F(IntegrationsCommands, RestartRefusalsAndTheDatabaseGate) {
  auto off = restart_integrations_engine(*svc);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, "api_off");
  ok(set_api_enabled(*svc, true));
  ASSERT_TRUE(svc->try_claim_start());
  auto busy = restart_integrations_engine(*svc);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "The engine is already starting. Give it a moment.");
  svc->release_start_claim();
  auto restarted = ok(restart_integrations_engine(*svc));
  EXPECT_EQ(restarted["running"], true);
  EXPECT_EQ(get("/health").status, 200);

  GatewayService no_db(fx.dir.path(), sink);
  auto missing = set_api_enabled(no_db, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "db");
  EXPECT_EQ(missing.error().message, "the app database is not available yet");
}

// The LAN door: on and off take effect on a running gateway at once, "off"
// survives a relaunch, and the reported fingerprint is the certificate's.
TEST_F(IntegrationsCommands, LanDoorOpensClosesAndStaysClosedAcrossRestarts) {
  ok(set_api_enabled(*svc, true));
  auto doors = ok(set_lan_enabled(*svc, true));
  ASSERT_TRUE(svc->runtime());
  ASSERT_TRUE(svc->runtime()->tls_port());
  EXPECT_EQ(doors["lan"]["bound"], true);
  const std::string lan = "https://127.0.0.1:" + std::to_string(*svc->runtime()->tls_port());
  const auto cert = read_file(gateway_tls_paths(fx.dir.path()).cert);
  ASSERT_TRUE(cert);
  EXPECT_EQ(http({"GET", lan + "/health", {}, {}, *cert}).status, 200);
  const std::string fingerprint = doors["lan"]["certFingerprintSha256"];
  EXPECT_EQ(fingerprint, certificate_fingerprint(*decode_pem_body(*cert)));
  EXPECT_EQ(usage.named("automation_door_changed").back().at("door"), "http");

  // LAN off by hand: the bound listener goes away, the loopback one stays.
  doors = ok(set_door_off(*svc, Door::Lan, true));
  EXPECT_EQ(doors["lan"]["bound"], false);
  EXPECT_EQ(doors["lan"]["manualOff"], true);
  EXPECT_EQ(doors["lan"]["open"], false);
  EXPECT_NE(http({"GET", lan + "/health", {}, {}, *cert}).code, CURLE_OK);
  EXPECT_EQ(get("/health").status, 200);

  // A relaunch keeps it closed.
  svc->stop_and_wait();
  svc = make_service();
  svc->launch_if_enabled();
  ASSERT_TRUE(svc->runtime());
  EXPECT_FALSE(svc->runtime()->tls_port());
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["doors"]["lan"]["bound"], false);

  // Back on; then a regenerated certificate is the one reported.
  doors = ok(set_door_off(*svc, Door::Lan, false));
  EXPECT_EQ(doors["lan"]["bound"], true);
  std::filesystem::remove(gateway_tls_paths(fx.dir.path()).cert);
  std::filesystem::remove(gateway_tls_paths(fx.dir.path()).key);
  ok(restart_integrations_engine(*svc));
  const auto fresh = read_file(gateway_tls_paths(fx.dir.path()).cert);
  ASSERT_TRUE(fresh);
  const std::string now_reported = ok(get_integrations_snapshot(*svc))["doors"]["lan"]["certFingerprintSha256"];
  EXPECT_NE(now_reported, fingerprint);
  EXPECT_EQ(now_reported, certificate_fingerprint(*decode_pem_body(*fresh)));

  // lan_enabled off closes it too.
  doors = ok(set_lan_enabled(*svc, false));
  EXPECT_EQ(doors["lan"]["bound"], false);
}

// Each switch answers the state its start produced, not the one before the
// start bound (the start runs on another thread).
TEST_F(IntegrationsCommands, SwitchesAnswerTheStateTheirStartProduced) {
  start_on_a_runtime();
  EXPECT_EQ(ok(set_api_enabled(*svc, true))["api"]["running"], true);
  // The undo of "off" answers the start it made.
  const std::string token = ok(set_api_enabled(*svc, false))["api"]["undo"]["token"];
  EXPECT_EQ(ok(undo_integrations_change(*svc, token))["api"]["running"], true);
  EXPECT_EQ(ok(set_lan_enabled(*svc, true))["lan"]["bound"], true);
  EXPECT_EQ(ok(set_door_off(*svc, Door::Lan, true))["lan"]["bound"], false);
  EXPECT_EQ(ok(set_door_off(*svc, Door::Lan, false))["lan"]["bound"], true);
  // A restart answers its own start, not the failure of the one before.
  set_integrations_failure(IntegrationsFailure{"the gateway could not restart: still releasing", true, "port_in_use"});
  auto restarted = ok(restart_integrations_engine(*svc));
  EXPECT_EQ(restarted["running"], true);
  EXPECT_TRUE(restarted["failure"].is_null()) << restarted.dump();
}

// A start that hangs before it binds does not keep the claim: after the bind
// limit a restart goes ahead, and the late start, when it returns, leaves
// the newer runtime serving.
TEST_F(IntegrationsCommands, AStartThatHangsBeforeBindingGivesUpItsClaim) {
  test::LogCapture log;
  start_on_a_runtime();
  svc->set_start_bind_limit(300ms);
  auto gate = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  GatewayHost host;
  host.fetch_jobs = [released, calls]() -> HostResult<std::vector<jobs::JobSnapshot>> {
    if (calls->fetch_add(1) == 0) released.wait();  // only the first start hangs
    return std::vector<jobs::JobSnapshot>{};
  };
  svc->set_host(std::move(host));
  struct Release {
    std::shared_ptr<std::promise<void>> gate;
    ~Release() { gate->set_value(); }
  } release{gate};

  auto pending = ok(set_api_enabled(*svc, true))["api"];
  EXPECT_EQ(pending["enabled"], true);
  EXPECT_EQ(pending["running"], false) << "the start is still pending";
  EXPECT_TRUE(pending["failure"].is_null());
  EXPECT_FALSE(svc->start_in_flight()) << "the watchdog released the claim";
  EXPECT_EQ(log.count("gateway: a start neither bound nor returned within 300ms; releasing the start claim"), 1u);
  // Only the held start needs the short limit: the restart's own start binds
  // at whatever pace the machine allows.
  svc->set_start_bind_limit(kStartBindLimit);

  auto restarted = ok(restart_integrations_engine(*svc));
  EXPECT_EQ(restarted["running"], true) << restarted.dump();
  ASSERT_TRUE(svc->runtime());
  const std::string serving = base();
  gate->set_value();
  release.gate = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(log.wait_for("a start that outlived its bind limit finished after a newer one; stopping it"));
  EXPECT_EQ(base(), serving);
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(ok(get_integrations_snapshot(*svc))["api"]["running"], true);
}

// A LAN switch made while a start is in flight is applied once that start
// has settled, never dropped because it held the claim.
TEST_F(IntegrationsCommands, ALanChangeDuringAStartIsApplied) {
  // The start stops right after its loopback listener bound, before it
  // returns, until released.
  struct HoldingSink final : EventSink {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true, holding = false, released = false;
    void emit(std::string_view name, const nlohmann::ordered_json&) noexcept override {
      if (name != "integrations-api-state") return;
      std::unique_lock lk(mu);
      if (!armed) return;
      armed = false;
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    void release() {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto holding = std::make_shared<HoldingSink>();
  svc = std::make_unique<GatewayService>(fx.dir.path(), holding);
  svc->set_db(fx.db);
  GatewayStartOptions o;
  o.port_override = 0;
  o.tls_port_override = 0;
  o.lan_address = "127.0.0.1";
  svc->set_start_options(o);
  start_on_a_runtime();
  auto switched_on = std::async(std::launch::async, [&] { return set_api_enabled(*svc, true); });
  {
    std::unique_lock lk(holding->mu);
    ASSERT_TRUE(holding->cv.wait_for(lk, 10s, [&] { return holding->holding; }));
  }
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    holding->release();
  });
  auto doors = set_lan_enabled(*svc, true);
  later.join();
  ASSERT_TRUE(switched_on.get());
  ASSERT_TRUE(doors) << doors.error().message;
  EXPECT_EQ(json::parse(doors->dump())["lan"]["bound"], true);
  ASSERT_TRUE(svc->runtime());
  EXPECT_TRUE(svc->runtime()->tls_port());
}

// The test delivery answers even when the sender stopped meanwhile.
TEST_F(IntegrationsCommands, ATestDeliveryToAStoppedSenderEnds) {
  test::HttpServer receiver([](const test::SeenRequest&) { return test::Reply{}; });
  const std::string host = pending_destination(receiver);
  ASSERT_FALSE(host.empty());
  ok(decide_destination(*svc, "hooks", receiver.base(), true));
  svc->current_state()->webhooks->stop();
  // Run on a thread of its own: a command that never answers must fail the test, not hang it.
  auto answer = std::make_shared<std::promise<json>>();
  auto answered = answer->get_future();
  std::thread([this, host, answer] { answer->set_value(ok(test_destination(*svc, "hooks", host))); }).detach();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "test_destination never answered";
  auto sent = answered.get();
  EXPECT_EQ(sent["ok"], false) << sent.dump();
  EXPECT_EQ(sent["message"], "The test event did not reach " + host + ".");
}

// A destination waiting for approval names its consumer as the consumer list
// does, in the snapshot and in the event that asks the user: the built-in key
// by its one name.
TEST_F(IntegrationsCommands, AWaitingDestinationNamesItsConsumerAsTheListDoes) {
  test::HttpServer receiver([](const test::SeenRequest&) { return test::Reply{}; });
  ASSERT_FALSE(pending_destination(receiver, "first-party", ConsumerKind::FirstParty).empty());
  auto snap = ok(get_integrations_snapshot(*svc));
  ASSERT_EQ(snap["consumers"].size(), 1u);
  EXPECT_EQ(snap["consumers"][0]["name"], std::string(kBuiltInKeyName));
  EXPECT_EQ(snap["approvals"][0]["who"], std::string(kBuiltInKeyName));
  auto asked = sink->named("integrations-egress-approval-request");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].payload["who"], std::string(kBuiltInKeyName));
}

// A certificate that cannot be prepared is not pinned by an old fingerprint.
TEST_F(IntegrationsCommands, ALanCertificateThatCannotBePreparedReportsNoFingerprint) {
  ok(set_api_enabled(*svc, true));
  auto doors = ok(set_lan_enabled(*svc, true));
  ASSERT_TRUE(doors["lan"]["certFingerprintSha256"].is_string());
  const auto paths = gateway_tls_paths(fx.dir.path());
  std::filesystem::remove(paths.cert);
  std::filesystem::remove(paths.key);
  std::filesystem::create_directories(paths.cert);  // nothing can be written there
  ok(restart_integrations_engine(*svc));
  auto snap = ok(get_integrations_snapshot(*svc));
  ASSERT_TRUE(snap["api"]["failure"].is_object()) << snap["api"].dump();
  EXPECT_EQ(snap["api"]["failure"]["code"], "tls_cert");
  EXPECT_TRUE(snap["doors"]["lan"]["certFingerprintSha256"].is_null()) << snap["doors"]["lan"].dump();
}

TEST_F(IntegrationsCommands, LanBindFailureIsReportedAsTheBindFailure) {
  test::LoopbackListener taken;
  svc = make_service(static_cast<std::uint16_t>(taken.port()));
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  ok(set_api_enabled(*svc, true));
  ok(set_lan_enabled(*svc, true));
  // The listening line comes before the bind, so that it stands before the failure.
  const std::string lan = "127.0.0.1:" + std::to_string(taken.port());
  ASSERT_TRUE(log.wait_for("gateway failed to bind " + lan));
  const std::string text = log.text();
  const auto listening = text.find("gateway listening (TLS) on " + lan);
  ASSERT_NE(listening, std::string::npos) << text;
  EXPECT_LT(listening, text.find("gateway failed to bind " + lan));
  auto api = ok(get_integrations_snapshot(*svc))["api"];
  EXPECT_EQ(api["running"], true) << "the loopback listener serves on";
  ASSERT_TRUE(api["failure"].is_object());
  EXPECT_EQ(api["failure"]["code"], "port_in_use");
  EXPECT_EQ(api["failure"]["retryable"], true);
  EXPECT_NE(api["failure"]["message"].get<std::string>().find("could not bind"), std::string::npos);
}

TEST_F(IntegrationsCommands, WebhookSwitchesAndTheDispatchGate) {
  ok(set_api_enabled(*svc, true));
  auto doors = ok(set_webhooks_enabled(*svc, true));
  EXPECT_EQ(doors["webhooks"]["enabled"], true);
  EXPECT_TRUE(config().webhooks_enabled);
  EXPECT_TRUE(webhooks::webhooks_door_open());
  EXPECT_FALSE(sink->named("integrations-doors-changed").empty());
  doors = ok(set_door_off(*svc, Door::Webhooks, true));
  EXPECT_EQ(doors["webhooks"]["manualOff"], true);
  EXPECT_FALSE(webhooks::webhooks_door_open()) << "webhooks switched off by hand deliver nothing";
  ok(set_door_off(*svc, Door::Webhooks, false));
  EXPECT_TRUE(webhooks::webhooks_door_open());
  ok(set_webhooks_enabled(*svc, false));
  EXPECT_FALSE(webhooks::webhooks_door_open());
  // Local targets: checked, saved, answered.
  auto bad = set_webhook_local_targets(*svc, {"127.0.0.1:5678", "127.0.0.1:5678"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "target_already_allowed");
  doors = ok(set_webhook_local_targets(*svc, {"127.0.0.1:5678"}));
  EXPECT_EQ(doors["webhooks"]["localTargets"], json::array({"127.0.0.1:5678"}));
  doors = ok(set_deeplink_enabled(*svc, true));
  EXPECT_EQ(doors["deeplinks"]["enabled"], true);
}

// Keys: created on (the user made them), switched off and on, narrowed and
// widened, revoked; each change holds from the next request on.
TEST_F(IntegrationsCommands, KeyGrantsAndRevocationTakeEffectOnTheNextRequest) {
  ok(set_api_enabled(*svc, true));
  for (auto [key, code] : std::vector<std::pair<NewAppKey, std::string>>{
           {{" ", {"read"}}, "name_required"},
           {{"k", {"Read"}}, "invalid_input"},
           {{"k", {"read", "delete"}, Reach::Network}, "invalid_input"},
           {{"k", {"read"}, Reach::Computer, 3651}, "invalid_input"}}) {
    auto r = create_app_key(*svc, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code);
  }
  auto created = ok(create_app_key(*svc, {" notes ", {"read", "read"}, Reach::Computer, 30}));
  const std::string id = created["consumer"]["id"], secret = created["secret"];
  EXPECT_EQ(created["consumer"]["name"], " notes ");
  EXPECT_EQ(created["consumer"]["scopes"], json::array({"read"}));
  EXPECT_EQ(created["consumer"]["enabled"], true);
  EXPECT_EQ(created["consumer"]["active"], true);
  EXPECT_TRUE(created["consumer"]["expiresAt"].is_string());
  EXPECT_EQ(usage.named("automation_consumer_granted").back().at("scope_count"), "2");
  EXPECT_TRUE(created["consumer"]["lastUsedAt"].is_null());
  sink->clear();
  auto who = get("/v1/whoami", secret);
  ASSERT_EQ(who.status, 200) << "a key made in the window works at once: " << who.body;
  // Its use is written behind the answer, and the page hears of it then.
  ASSERT_TRUE(sink->wait_for("integrations-consumers-changed", 1, 10000)) << "the window is not told of the key's use";
  auto consumers = ok(get_integrations_snapshot(*svc))["consumers"];
  auto it = std::find_if(consumers.begin(), consumers.end(), [&](const json& c) { return c["id"] == id; });
  ASSERT_NE(it, consumers.end());
  EXPECT_TRUE((*it)["lastUsedAt"].is_string()) << it->dump();
  ok(set_consumer_enabled(*svc, id, false));
  EXPECT_EQ(get("/v1/whoami", secret).status, 403);

  auto view = ok(set_consumer_enabled(*svc, id, true));
  EXPECT_EQ(view["active"], true);
  who = get("/v1/whoami", secret);
  ASSERT_EQ(who.status, 200);
  EXPECT_EQ(json::parse(who.body)["scopes"], json::array({"read"}));

  auto refused = update_key_grants(*svc, {id, std::vector<std::string>{"read", "write"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "scope_widen_refused");
  view = ok(update_key_grants(*svc, {id, std::vector<std::string>{"read", "write"}, std::nullopt, 7, true}));
  EXPECT_EQ(view["scopes"], json::array({"read", "write"}));
  EXPECT_EQ(json::parse(get("/v1/whoami", secret).body)["scopes"], json::array({"read", "write"}))
      << "the token reports what it may really do";
  // A network grant needs consent, never holds delete and shows why it is paused.
  auto with_delete = update_key_grants(*svc, {id, std::vector<std::string>{"delete"}, Reach::Network, {}, true});
  ASSERT_FALSE(with_delete);
  EXPECT_EQ(with_delete.error().code, "invalid_input");
  ok(set_door_off(*svc, Door::Lan, true));
  view = ok(update_key_grants(*svc, {id, std::nullopt, Reach::Network, {}, true}));
  EXPECT_EQ(view["reach"], "network");
  EXPECT_EQ(view["pausedBy"], "lan_off") << "the view reads the stored doors";

  // Disabled, then revoked: refused from the next request on.
  ok(set_consumer_enabled(*svc, id, false));
  EXPECT_EQ(get("/v1/whoami", secret).status, 403);
  ok(set_consumer_enabled(*svc, id, true));
  view = ok(revoke_consumer(*svc, id));
  EXPECT_EQ(view["pausedBy"], "revoked");
  EXPECT_EQ(get("/v1/whoami", secret).status, 401);
  auto enable_tombstone = set_consumer_enabled(*svc, id, true);
  ASSERT_FALSE(enable_tombstone);
  EXPECT_EQ(enable_tombstone.error().code, "consumer_not_found");
  EXPECT_EQ(usage.named("automation_consumer_revoked").back().at("reason"), "operator");

  EXPECT_TRUE(ok(delete_consumer(*svc, id)).is_null());
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens WHERE consumer_id = ?", {id}), 0);
  EXPECT_EQ(delete_consumer(*svc, id).error().code, "consumer_not_found");
}

// Approving one request and denying another through the window; a denial
// racing an approval never leaves a usable token behind a "denied" row.
// Devices pair through the LAN listener: without it no window opens.
TEST_F(IntegrationsCommands, PairingWindowApprovalDenialAndRace) {
  EXPECT_EQ(open_pairing_window(*svc, 5).error().code, "api_off");
  ok(set_api_enabled(*svc, true));
  for (std::int64_t bad : {0, -1, 61}) EXPECT_EQ(open_pairing_window(*svc, bad).error().code, "invalid_input");
  auto refused = open_pairing_window(*svc, 5);
  ASSERT_FALSE(refused) << "a window opened with the network door off";
  EXPECT_EQ(refused.error().code, "lan_off");
  EXPECT_EQ(refused.error().message, kPairingNeedsLan);
  ASSERT_EQ(ok(set_lan_enabled(*svc, true))["lan"]["bound"], true);
  ok(set_door_off(*svc, Door::Lan, true));
  EXPECT_EQ(open_pairing_window(*svc, 5).error().code, "lan_off") << "the door closed by hand";
  EXPECT_TRUE(ok(get_integrations_snapshot(*svc))["doors"]["lan"]["pairingWindow"].is_null()) << "nothing was stored";
  ASSERT_EQ(ok(set_door_off(*svc, Door::Lan, false))["lan"]["bound"], true);
  auto window = ok(open_pairing_window(*svc, 5));
  EXPECT_TRUE(window["code"].is_null());
  EXPECT_TRUE(window["host"].is_null());
  (void)fx.db->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('a', 'phone', 'read', 'pending', ?, '127.0.0.1'), ('b', 'tablet', 'read', 'pending', ?, '127.0.0.1')",
      {rfc3339_now(), rfc3339_now()});
  auto snap = ok(get_integrations_snapshot(*svc));
  EXPECT_EQ(snap["approvals"].size(), 2u);
  EXPECT_TRUE(snap["doors"]["lan"]["pairingWindow"].is_object());
  ASSERT_TRUE(approve_pairing(*fx.db, "a", {"read"}));
  ASSERT_TRUE(deny_pairing(*fx.db, "b"));
  auto claimed = json::parse(get("/v1/pair/a").body);
  EXPECT_EQ(claimed["status"], "active");
  EXPECT_EQ(json::parse(get("/v1/pair/b").body)["status"], "denied");
  EXPECT_EQ(usage.named("automation_pairing_outcome").size(), 2u);
  // A request that ran out of time is reported once, when a poll finds it so.
  (void)fx.db->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('old', 'watch', 'read', 'pending', '2020-01-01T00:00:00Z', '127.0.0.1')");
  EXPECT_EQ(json::parse(get("/v1/pair/old").body)["status"], "expired");
  EXPECT_EQ(json::parse(get("/v1/pair/old").body)["status"], "expired");
  ASSERT_EQ(usage.named("automation_pairing_outcome").size(), 3u);
  EXPECT_EQ(usage.named("automation_pairing_outcome").back().at("outcome"), "expired");

  for (int i = 0; i < 40; ++i) {
    const std::string id = "race-" + std::to_string(i);
    (void)fx.db->exec(
        "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
        "(?, 'x', 'read', 'pending', ?, '10.0.0.9')",
        {id, rfc3339_now()});
    std::atomic<bool> go{false};
    std::thread approver([&] {
      while (!go) std::this_thread::yield();
      (void)approve_pairing(*fx.db, id, {"read"});
    });
    std::thread denier([&] {
      while (!go) std::this_thread::yield();
      (void)deny_pairing(*fx.db, id);
    });
    go = true;
    approver.join();
    denier.join();
    auto row = load_pairing_request(*fx.db, id);
    ASSERT_TRUE(row && *row);
    if ((*row)->status == "denied") {
      EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens t JOIN gateway_consumers c ON c.id = t.consumer_id "
                         "WHERE c.name = 'x' AND t.is_revoked = 0 AND t.id NOT IN (SELECT token_id FROM "
                         "pairing_requests WHERE status = 'pending_claim' AND token_id IS NOT NULL)"),
                0)
          << id;
    } else {
      EXPECT_EQ((*row)->status, "pending_claim") << id;
    }
  }

  auto doors = ok(close_pairing_window(*svc));
  EXPECT_TRUE(doors["lan"]["pairingWindow"].is_null());
}

// An approved request whose credential is no longer held in memory (the
// program restarted between the approval and the poll) expires at its next
// poll: the minted credential is revoked, the outcome is recorded and the
// window hears of it.
TEST_F(IntegrationsCommands, AnUndeliverablePairingCredentialExpires) {
  ok(set_api_enabled(*svc, true));
  ok(set_lan_enabled(*svc, true));
  ok(open_pairing_window(*svc, 5));
  (void)fx.db->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('lost', 'phone', 'read', 'pending', ?, '127.0.0.1')",
      {rfc3339_now()});
  ASSERT_TRUE(approve_pairing(*fx.db, "lost", {"read"}));
  ASSERT_TRUE(PairingHandoff::instance().take("lost"));  // what a restart leaves
  sink->clear();
  auto polled = json::parse(get("/v1/pair/lost").body);
  EXPECT_EQ(polled, json({{"status", "expired"}}));
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens t JOIN pairing_requests p ON p.token_id = t.id "
                     "WHERE p.id = 'lost' AND p.status = 'expired' AND t.is_revoked = 1"),
            1);
  auto outcomes = usage.named("automation_pairing_outcome");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].at("outcome"), "approved");
  EXPECT_EQ(outcomes[1].at("outcome"), "expired");
  auto window = sink->named("integrations-pairing-window");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].ordered_text, R"({"pairing_id":"lost","status":"expired"})");
  // Later polls answer the final status and record nothing more.
  EXPECT_EQ(json::parse(get("/v1/pair/lost").body)["status"], "expired");
  EXPECT_EQ(usage.named("automation_pairing_outcome").size(), 2u);
}

// A destination the user allows receives a test event; the decision shows as
// "approved" (stored as "allowed"), in the answer and in the snapshot.
TEST_F(IntegrationsCommands, DestinationDecisionAndTestDelivery) {
  test::HttpServer receiver([](const test::SeenRequest&) { return test::Reply{}; });
  const std::string host = pending_destination(receiver);
  ASSERT_FALSE(host.empty());

  auto refused = test_destination(*svc, "hooks", host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, host + " is not approved for this app yet, so nothing was sent");
  auto view = ok(decide_destination(*svc, "hooks", receiver.base(), true));
  EXPECT_EQ(view["host"], host);
  EXPECT_EQ(view["state"], "approved");
  EXPECT_EQ(view["subscriptions"], 1);
  EXPECT_EQ(usage.named("automation_egress_decision").back().at("decision"), "allowed");
  auto sent = ok(test_destination(*svc, "hooks", host));
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["status"], 200);
  EXPECT_EQ(sent["message"], "A test event reached " + host + ".");
  ASSERT_TRUE(receiver.wait_for(1));
  EXPECT_NE(receiver.requests()[0].body.find("webhook.test"), std::string::npos);
  const json snap = ok(get_integrations_snapshot(*svc));
  EXPECT_EQ(snap["doors"]["webhooks"]["open"], true);
  bool listed = false;
  for (const auto& c : snap["consumers"])
    if (c["id"] == "hooks")
      for (const auto& d : c["destinations"])
        if (d["host"] == host) listed = d["state"] == "approved";
  EXPECT_TRUE(listed) << snap["consumers"].dump();

  auto gone = decide_destination(*svc, "nobody", host, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "consumer_not_found");
}

TEST(PairingWindowNoticeTest, AClosedOrShortenedWindowSendsNoLateNotice) {
  auto sink = std::make_shared<test::CapturingSink>();
  PairingWindowNotice notice(sink);
  notice.schedule(now_utc() + 1s);
  notice.schedule(std::nullopt);  // closed, well before that deadline
  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(sink->named("integrations-pairing-window").empty());
  notice.schedule(now_utc() + 10s);
  notice.schedule(now_utc() + 100ms);  // shortened: one notice, at the new deadline
  EXPECT_TRUE(sink->wait_for("integrations-pairing-window", 1, 3000));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->named("integrations-pairing-window").size(), 1u);
}

TEST_F(IntegrationsCommands, AuditPageListsRequestsNewestFirst) {
  ok(set_api_enabled(*svc, true));
  // The built-in key: listed by its one name, waiting for its switch; once
  // on, its requests are listed under that name too.
  json builtin;
  ASSERT_TRUE(test::eventually([&] {
    const json snap = ok(get_integrations_snapshot(*svc));
    for (const auto& c : snap["consumers"])
      if (c["kind"] == "first_party") builtin = c;
    return builtin.is_object();
  }));
  EXPECT_EQ(builtin["name"], "Corvane Pro CLI") << builtin.dump();
  EXPECT_EQ(builtin["enabled"], false);
  ok(set_consumer_enabled(*svc, "first-party", true));
  const auto own = read_file(loopback_token_path(fx.dir.path()));
  ASSERT_TRUE(own);
  EXPECT_EQ(get("/v1/whoami", *own).status, 200);
  EXPECT_EQ(http({"POST", base() + "/v1/webhooks", {"Authorization: Bearer " + *own, "Content-Type: application/json"},
                  std::string("{}")})
                .status,
            403)
      << "the built-in key only reads";
  auto key = fx.mint("auditor", {Scope::Read, Scope::Write});
  for (int i = 0; i < 3; ++i) {
    http({"POST", base() + "/v1/webhooks", {"Authorization: Bearer " + key.token, "Content-Type: application/json"},
          std::string("{}")});
    std::this_thread::sleep_for(5ms);
  }
  get("/v1/whoami", "not-a-token");
  std::vector<json> page;
  ASSERT_TRUE(test::eventually([&] {
    auto r = list_audit_recent(*svc, std::nullopt, std::nullopt);
    page.clear();
    if (r)
      for (const auto& e : *r) page.push_back(json::parse(e.dump()));
    return page.size() >= 5;
  }));
  EXPECT_EQ(page.front()["result"], 401) << "the newest entry first";
  for (std::size_t i = 1; i < page.size(); ++i)
    EXPECT_GE(page[i - 1]["timestamp"].get<std::string>(), page[i]["timestamp"].get<std::string>());
  EXPECT_EQ(page[1]["clientName"], "auditor-client");
  EXPECT_EQ(page.back()["clientName"], "Corvane Pro CLI");
  auto older = ok(list_audit_recent(*svc, 2, page[1]["id"].get<std::string>()));
  EXPECT_EQ(older.size(), 2u);
  EXPECT_TRUE(ok(list_audit_recent(*svc, 0, std::nullopt)).empty());
  EXPECT_TRUE(ok(list_audit_recent(*svc, std::nullopt, std::string("no-such-id"))).empty());
}

TEST_F(IntegrationsCommands, ALoopbackTokenMintedByAFailedStartIsRevoked) {
  GatewayConfig cfg;
  cfg.enabled = true;
  ASSERT_TRUE(save_gateway_config(fx.dir.path(), cfg));
  std::filesystem::create_directories(loopback_token_path(fx.dir.path()));  // the token file cannot be written
  svc->launch_if_enabled();
  EXPECT_FALSE(svc->runtime());
  ASSERT_TRUE(integrations_failure());
  EXPECT_EQ(integrations_failure()->code, "other");
  EXPECT_GE(fx.count("SELECT COUNT(*) FROM gateway_tokens WHERE client_name = 'loopback'"), 1);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens WHERE client_name = 'loopback' AND is_revoked = 0"), 0);
}

TEST(ImportCleanupTask, EndedJobsReleaseTheirFilesAndALagReconciles) {
  test::TempDir dir;
  auto write = [&](const char* name) {
    auto p = dir.path() / name;
    std::ofstream(p) << "x";
    return p;
  };
  auto lifecycle = ImportLifecycle::create();
  const auto a = write("a.wav"), b = write("b.wav"), c = write("c.wav");
  lifecycle->attach(0, "job-a", a, 1);
  lifecycle->attach(0, "job-b", b, 1);
  lifecycle->attach(0, "job-c", c, 1);
  std::vector<std::string> tracked;
  ImportCleanupHooks hooks;
  hooks.live_import_jobs = [] { return std::optional<std::set<std::string>>({"job-c"}); };
  hooks.track_event = [&](const std::string& n, const std::map<std::string, std::string>& p) {
    tracked.push_back(n + " " + p.at("released"));
  };
  ImportCleanup cleanup(nullptr, lifecycle, hooks);
  BusReceive ended;
  ended.kind = BusReceive::Kind::Event;
  ended.event.event = "job.completed";
  ended.event.resource_id = "job-a";
  cleanup.handle(ended);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(lifecycle->has_claim("job-a"));
  cleanup.handle(ended);  // a second ending changes nothing
  BusReceive paused = ended;
  paused.event.event = "job.paused";
  paused.event.resource_id = "job-b";
  cleanup.handle(paused);
  EXPECT_TRUE(std::filesystem::exists(b));
  BusReceive lag;
  lag.kind = BusReceive::Kind::Lagged;
  lag.skipped = 7;
  cleanup.handle(lag);
  EXPECT_FALSE(std::filesystem::exists(b)) << "job-b ended unseen";
  EXPECT_TRUE(std::filesystem::exists(c)) << "job-c is still live";
  EXPECT_EQ(tracked, std::vector<std::string>{"import_reservation_reconciled 1"});
}

TEST(AutomationAnalytics, OutcomeCountsBucketsAndVersionReports) {
  Usage usage;
  set_automation_event_sink([&](const std::string& n, const UsageProps& p) {
    std::lock_guard lk(usage.mu);
    usage.events.emplace_back(n, p);
  });
  flush_request_outcomes();
  usage.events.clear();
  flush_request_outcomes();
  EXPECT_TRUE(usage.events.empty()) << "an empty window sends nothing";
  count_request_outcome(302, std::nullopt);
  count_request_outcome(403, std::nullopt);
  count_request_outcome(401, DenialKind::Unauthorized);
  count_request_outcome(404, std::nullopt);
  flush_request_outcomes();
  auto sent = usage.named("automation_request_outcome");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("ok"), "1");
  EXPECT_EQ(sent[0].at("denied"), "2");
  EXPECT_EQ(sent[0].at("failed"), "1");
  EXPECT_EQ(sent[0].at("denied_unauthorized"), "1");
  EXPECT_EQ(sent[0].at("denied_insufficient_scope"), "0");
  EXPECT_EQ(sent[0].at("window_minutes"), "15");

  struct Case {
    std::chrono::milliseconds waited;
    std::string bucket;
  };
  for (const auto& c : std::vector<Case>{{4900ms, "under_5s"}, {5000ms, "under_1m"}, {300000ms, "longer"}})
    EXPECT_EQ(waited_bucket(c.waited), c.bucket);
  EXPECT_EQ(import_size_bucket(10485759), "under_10mb");
  EXPECT_EQ(import_size_bucket(10485760), "under_100mb");
  EXPECT_EQ(import_size_bucket(1073741824), "larger");
  EXPECT_EQ(import_size_bucket(std::nullopt), "unknown");

  for (const auto& [client, direction] : std::vector<std::pair<std::string, std::string>>{
           {"1.12.77", "client_newer"},
           {"1.10.77", "client_older"},
           {"1.11.2-rc.77", "unrecognized"},
           {"no-version-77", "unrecognized"}})
    client_incompatible_event(client, "1.11.2");
  client_incompatible_event("1.12.77", "1.11.2");  // reported once per text
  auto reports = usage.named("automation_client_incompatible");
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].at("direction"), "client_newer");
  EXPECT_EQ(reports[1].at("direction"), "client_older");
  EXPECT_EQ(reports[2].at("direction"), "unrecognized");
  EXPECT_EQ(reports[3].at("server_version"), "1.11.2");
  EXPECT_EQ(client_version_core("2"), (std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{2, 0, 0}));
  EXPECT_FALSE(client_version_core("1..2"));
  EXPECT_FALSE(client_version_core("4294967296.0.0"));
  set_automation_event_sink({});
}

}  // namespace
