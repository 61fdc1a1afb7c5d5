#pragma once
// The whole back end started headless on a fresh database of an isolated
// home, its gateway on with the given settings, ready once the gateway runs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/process.hpp"
#include "gateway/service.hpp"
#include "gw_test_util.hpp"
#include "support/test_support.hpp"

namespace corvane::gateway::testutil {

struct HeadlessGateway {
  std::unique_ptr<app::RunningApp> app;
  std::shared_ptr<GatewayService> service;
  std::shared_ptr<GatewayDb> db;
};

// Use with ASSERT_NO_FATAL_FAILURE.
inline void start_headless_gateway(const test::IsolatedHome& home, GatewayConfig config,
                                   std::shared_ptr<EventSink> events, HeadlessGateway& out) {
  auto init = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  config.enabled = true;
  config.port = 0;
  ASSERT_TRUE(save_gateway_config(home.app_data(), config));
  out.app = app::start_headless(std::move(events));
  ASSERT_TRUE(out.app);
  out.service = out.app->ctx->states().get<GatewayService>();
  ASSERT_TRUE(out.service);
  for (int i = 0; i < 1500 && !out.service->runtime(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(out.service->runtime()) << "the gateway did not start";
  out.db = out.service->db();
  ASSERT_TRUE(out.db);
}

}  // namespace corvane::gateway::testutil
