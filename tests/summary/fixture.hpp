#pragma once
// The summary area in-process: a real database in a temporary app data
// folder, the area registered on a runtime of its own, events captured, and
// the provider addresses pointed at loopback stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "database/manager.hpp"
#include "database/sql.hpp"
#include "settings/api_keys.hpp"
#include "summary/service.hpp"
#include "summary/services.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
void register_summary(AppContext& ctx);
}

namespace corvane::test {

class SummaryApp : public ::testing::Test {
 protected:
  static constexpr int kRuntimeThreads = 2;
  void SetUp() override {
    data = tmp / "data";
    runtime = std::make_shared<Runtime>(kRuntimeThreads);
    events = std::make_shared<CapturingSink>();
    ctx = std::make_unique<app::AppContext>(data, events, runtime);
    app::register_summary(*ctx);
    auto db = database::open_database_with_wal_recovery(data);
    ASSERT_TRUE(db.ok()) << db.error().text();
    manager = *db;
    ASSERT_TRUE(app::manage_app_state(*ctx, std::make_shared<app::AppState>(manager)));
    ASSERT_TRUE(ctx->run_startup(false));
    // The launch's tasks (the credits warm-up reads the hooks a test sets)
    // were posted before this one: once it has run they have been taken up.
    // Not a meeting of both threads: a launch task may wait for work queued
    // behind it.
    auto reached = std::make_shared<std::promise<void>>();
    runtime->post([reached] { reached->set_value(); });
    reached->get_future().wait_for(std::chrono::seconds(30));
  }
  void TearDown() override {
    service().stop();
    manager->pool()->close(std::chrono::seconds(5));
  }

  summary::SummaryService& service() { return *ctx->states().get<summary::SummaryService>(); }
  summary::SummaryServices& hooks() { return *ctx->states().get<summary::SummaryServices>(); }
  std::shared_ptr<app::AppState> state() { return ctx->states().get<app::AppState>(); }

  app::Outcome invoke(const std::string& name, nlohmann::json payload = nlohmann::json::object()) {
    return ctx->dispatcher().invoke(name, std::move(payload));
  }
  std::string sql(const std::string& statement) {
    return sqlite_query(data / "meeting_minutes.sqlite", statement);
  }
  void add_meeting(const std::string& id, const std::string& title,
                   const std::string& created = "2025-03-07T14:05:09+00:00") {
    sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + id + "', '" + title + "', '" + created +
        "', '" + created + "')");
  }
  // The stored summary value of a meeting.
  nlohmann::json stored_result(const std::string& id) {
    auto text = sql("SELECT result FROM summary_processes WHERE meeting_id = '" + id + "'");
    return nlohmann::json::parse(text.substr(0, text.size() - 1));
  }
  // Every provider address (and the hosted service, with keys) at `base`.
  void point_providers_at(const std::string& base, bool hosted = false) {
    nlohmann::json j = {{"openai_base_url", base},     {"anthropic_base_url", base}, {"groq_base_url", base},
                        {"openrouter_base_url", base}, {"ollama_endpoint", base}};
    if (hosted) {
      j["hosted_base_url"] = base;
      j["hosted_anon_key"] = "anon.key.jwt";
      j["hosted_api_key"] = "summary-api-key";
    }
    std::ofstream(data / "summary_providers.json") << j.dump();
  }
  void save_key(const std::string& provider, const std::string& key) {
    settings::ProviderSettings stored(manager->pool(), data);
    ASSERT_TRUE(stored.save_model_config(provider, "model", "", std::nullopt, key));
  }
  // Starts a summary through the UI command and waits until it has ended.
  nlohmann::json summarize(nlohmann::json payload) {
    auto started = invoke("api_process_transcript", std::move(payload));
    EXPECT_TRUE(started.ok) << started.value;
    EXPECT_TRUE(service().wait_idle(std::chrono::seconds(30)));
    return started.value;
  }

  TempDir tmp;
  std::filesystem::path data;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<CapturingSink> events;
  std::unique_ptr<app::AppContext> ctx;
  std::shared_ptr<database::DatabaseManager> manager;
};

}  // namespace corvane::test
