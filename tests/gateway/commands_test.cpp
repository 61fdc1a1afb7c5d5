// The gateway's UI commands through the dispatcher, on the app's database pool.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "database/sql.hpp"
#include "gateway/config.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/schema.hpp"
#include "gateway/service.hpp"
#include "gateway/token_store.hpp"
#include "gateway/util.hpp"
#include "core/atomic_file.hpp"
#include "gw_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
// Runs the gateway's UI commands by name through the app dispatcher and checks the JSON or error
// text that comes back. The fixture registers the gateway on a context rooted in a temporary
// directory. Tests that need storage then open a pool, publish it as app state and run the startup
// steps, in that order. Test code and gateway work on the same pool and directory, so a seeded row
// or a saved config file shows its effect through a command.
void register_gateway(AppContext& ctx);
}

using namespace corvane;
using namespace corvane::gateway;
using nlohmann::json;

namespace {

// Member order matters: ctx is built from dir, sink and rt, so they must be declared before it,
// and they are destroyed after it.
struct GatewayCommands : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::TempDir dir;
  app::AppContext ctx{dir.path(), sink, rt};
  std::shared_ptr<database::Pool> pool;

  void SetUp() override { app::register_gateway(ctx); }
  // Kept out of SetUp because the pairing test first needs a command to fail while no app state
  // exists.
  void open_database() {
    database::PoolOptions opts;
    opts.connection.create = true;
    auto p = database::Pool::open((dir.path() / "meeting_minutes.sqlite").string(), opts);
    ASSERT_TRUE(p) << p.error().text();
    pool = p.value();
    auto state = std::make_shared<app::AppState>(std::make_shared<database::DatabaseManager>(pool));
    ASSERT_TRUE(app::manage_app_state(ctx, state));
  }
  // On failure the outcome's value holds the error text as a JSON string, which is why tests
  // compare it directly with a literal.
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  }
};

TEST_F(GatewayCommands, GatewayConfigFallsBackToDefaultsAndReadsTheFile) {
  auto cfg = call("get_gateway_config");
  ASSERT_TRUE(cfg.ok);
  EXPECT_EQ(cfg.value["enabled"], false);
  EXPECT_EQ(cfg.value["port"], 8420);
  EXPECT_EQ(cfg.value["tls_port"], 8421);
  const json defaults = cfg.value;
  std::filesystem::create_directories(dir.path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next command reads it.
  auto write = [&](const std::string& text) { std::ofstream(dir.path() / "gateway_config.json") << text; };
  write("{not json");
  EXPECT_EQ(call("get_gateway_config").value, defaults);
  // Only two keys are given: port becomes 9000, while the absent tls_port keeps its default 8421
  // instead of following port.
  write(R"({"enabled":true,"port":9000})");
  cfg = call("get_gateway_config");
  EXPECT_TRUE(cfg.ok);
  EXPECT_EQ(cfg.value["enabled"], true);
  EXPECT_EQ(cfg.value["port"], 9000);
  EXPECT_EQ(cfg.value["tls_port"], 8421);
}

// A database whose gateway tables cannot be made: the start-up says so and goes on.
TEST_F(GatewayCommands, AStartUpThatCannotPrepareTheGatewayTablesSaysSo) {
  test::LogCapture log;
  open_database();
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    // SQLite keeps tables and views in one namespace, so this one-column view stops the schema
    // step from getting a real table of that name.
    ASSERT_TRUE((*conn)->exec("CREATE VIEW gateway_tokens AS SELECT 1 AS id"));
  }
  // The failed schema step does not make run_startup return false; the log line is its only trace
  // here.
  EXPECT_TRUE(ctx.run_startup(false));
  EXPECT_EQ(log.count("gateway: failed to ensure gateway schema at startup: "), 1u) << log.text();
}

TEST_F(GatewayCommands, PairingCommandsNeedTheDatabaseAndWorkOnItsPool) {
  auto early = call("list_pending_pairings");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, "app state not available");
  open_database();
  // The start-up step prepares the gateway tables on the app's pool.
  ASSERT_TRUE(ctx.run_startup(false));
  auto db = ctx.states().get<gateway::GatewayService>()->db();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->pool());
  ASSERT_TRUE(gateway::ensure_pairing_claim_schema(*db).ok());
  ASSERT_TRUE(gateway::set_pairing_window_deadline(*db, gateway::now_utc() + std::chrono::minutes(5)).ok());
  (void)db->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('a', 'tablet', 'read,record', 'pending', ?, '192.168.1.20'), ('b', 'phone', 'read', 'pending', ?, NULL)",
      {gateway::rfc3339_now(), gateway::rfc3339_now()});
  // The insert's result was dropped, so the size check of 2 is what proves that both rows went in.
  auto listed = call("list_pending_pairings");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 2u);
  // Keys are compared as a sequence, so the order of the fields is checked along with their
  // presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : listed.value[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "client_name", "requested_scopes", "status", "created_at", "peer_ip"}));
  // Only row b has a NULL peer_ip, and both rows were stamped almost together, so either list
  // order is accepted.
  EXPECT_TRUE(listed.value[1]["peer_ip"].is_null() || listed.value[0]["peer_ip"].is_null());
  EXPECT_FALSE(listed.value[0].contains("token_id"));

  auto approved = call("approve_pairing", {{"pairingId", "a"}, {"scopes", {"read", "record"}}});
  EXPECT_TRUE(approved.ok) << approved.value.dump();
  EXPECT_TRUE(approved.value.is_null());
  // Approval moved a from pending to pending_claim, and a request can be denied only while it is
  // pending.
  EXPECT_EQ(call("deny_pairing", {{"pairingId", "a"}}).value, "pairing request is not pending (status: pending_claim)");
  EXPECT_TRUE(call("deny_pairing", {{"pairingId", "b"}}).ok);
  EXPECT_EQ(call("deny_pairing", {{"pairingId", "b"}}).value, "pairing request is not pending (status: denied)");
  EXPECT_EQ(call("deny_pairing", {{"pairingId", "zzz"}}).value, "pairing request not found");
  // Request b is already denied, yet the answer names the scope: scopes are checked before the
  // request's status.
  EXPECT_EQ(call("approve_pairing", {{"pairingId", "b"}, {"scopes", {"delete"}}}).value,
            "scope 'delete' cannot be granted to a paired client (admin and delete are loopback-only)");
  EXPECT_TRUE(call("list_pending_pairings").value.empty());
  // The handoff is a process-wide instance that outlives this test, so what the approval left
  // there is cleared.
  gateway::PairingHandoff::instance().clear();
}

TEST_F(GatewayCommands, StartUpStepsServeTheApiOnTheAppDatabase) {
  gateway::GatewayConfig c;
  c.enabled = true;
  c.port = 0;  // an ephemeral port
  // The file must be saved before run_startup, whose gateway step takes the enabled flag and the
  // port from it.
  ASSERT_TRUE(gateway::save_gateway_config(dir.path(), c));
  open_database();
  ASSERT_TRUE(ctx.run_startup(false));
  auto service = ctx.states().get<gateway::GatewayService>();
  // The step posts the start to the runtime; a loaded machine may take a while.
  for (int i = 0; i < 1500 && (gateway::runtime_flags().start_in_flight.load() || !service->runtime()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait ends after at most 1500 rounds of 20 ms, about 30 seconds; a start that never
  // finished fails here.
  ASSERT_TRUE(service->runtime());
  auto token_file = read_file(dir.path() / "gateway-token");
  ASSERT_TRUE(token_file);
  std::string token = *token_file;
  (void)service->db()->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'first-party'");
  // The port comes from the runtime because the config says 0. The update above must come first,
  // since the first-party consumer starts switched off and would get a 403.
  auto r = testutil::http({"GET", "http://127.0.0.1:" + std::to_string(service->runtime()->port()) + "/v1/whoami",
                           {"Authorization: Bearer " + token}});
  EXPECT_EQ(r.status, 200) << r.body;
  ctx.run_exit_steps();
  EXPECT_FALSE(service->runtime());
}

TEST_F(GatewayCommands, DrainLaunchLinksTakesOnlyTheAppChannel) {
  EXPECT_TRUE(call("deeplink_drain_launch_links", {{"channel", "app"}}).ok);
  EXPECT_FALSE(call("deeplink_drain_launch_links", {{"channel", "other"}}).ok);
  gateway::GatewayConfig c;
  c.deeplink_enabled = true;
  ASSERT_TRUE(gateway::save_gateway_config(dir.path(), c));
  auto service = ctx.states().get<gateway::GatewayService>();
  // Parking only stores the link; the drain below turns record/start into a
  // deeplink-record-request event with payload "start".
  service->deep_links().park_launch_links({"corvanepro://record/start"});
  EXPECT_TRUE(call("deeplink_drain_launch_links", {{"channel", "app"}}).ok);
  ASSERT_TRUE(sink->wait_for("deeplink-record-request"));
  EXPECT_EQ(sink->named("deeplink-record-request")[0].payload, "start");
}

}  // namespace
