// The webhook totals that analytics counts, on the gateway's /health, as the
// running app wires them.
#include <gtest/gtest.h>

#include "analytics/analytics.hpp"
#include "analytics/service.hpp"
#include "app_api/app_context.hpp"
#include "app/wiring.hpp"
#include "core/runtime.hpp"
#include "gateway/config.hpp"
#include "gateway/gw_test_util.hpp"
#include "gateway/service.hpp"

namespace corvane::app {
// Both registration functions are declared by hand, so they must keep matching their definitions
// in namespace and signature.
void register_gateway(AppContext& ctx);
void register_analytics(AppContext& ctx);
}  // namespace corvane::app

using namespace corvane;

// Follows the totals from the analytics functions to the JSON of a gateway that is really
// listening, over HTTP.
TEST(AnalyticsHealth, TheGatewayHealthShowsTheWebhookTotals) {
  gateway::testutil::GatewayDbFixture fx;
  test::TempDir dir;
  app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(2)};
  app::register_gateway(ctx);
  app::register_analytics(ctx);
  // Comes after both areas have registered and before the gateway starts.
  app::wire_areas(ctx);

  gateway::GatewayConfig config;
  config.enabled = true;
  // Saved in the directory the context was built on, before the service starts.
  ASSERT_TRUE(gateway::save_gateway_config(dir.path(), config));
  auto service = ctx.states().get<gateway::GatewayService>();
  service->set_db(fx.db);
  gateway::GatewayStartOptions options;
  options.port_override = 0;
  options.tls_port_override = 0;
  options.lan_address = "127.0.0.1";
  service->start_runtime(options);
  ASSERT_TRUE(service->runtime());
  // Each call makes a new request and reads the port back from the running service, as the options
  // only pass 0.
  auto health = [&] {
    auto r = gateway::testutil::http({"GET", "http://127.0.0.1:" + std::to_string(service->runtime()->port()) + "/health"});
    return nlohmann::json::parse(r.body, nullptr, false)["webhooks"];
  };

  // The totals are process-wide and may not start at zero, so the test compares two readings: 5
  // more dropped events and 1 more failed delivery.
  const auto before = health();
  analytics::track_webhook_events_dropped(5);  // analytics is off: counted all the same
  analytics::track_webhook_delivery_failed("wh-1");
  const auto after = health();
  EXPECT_EQ(after["events_dropped"].get<std::uint64_t>() - before["events_dropped"].get<std::uint64_t>(), 5u);
  EXPECT_EQ(after["deliveries_failed"].get<std::uint64_t>() - before["deliveries_failed"].get<std::uint64_t>(), 1u);
  ctx.run_exit_steps();
  service->stop_runtime();
}
