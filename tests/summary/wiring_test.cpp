// The running app's wiring of summary generation to the LLM providers area:
// the built-in engine's generation call, the two context sizes and the
// addresses the cloud model lists ask.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "app/wiring.hpp"
#include "core/runtime.hpp"
#include "stand_in.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/services.hpp"

namespace corvane::app {
void register_summary(AppContext& ctx);
void register_summary_llm(AppContext& ctx);
}  // namespace corvane::app

using namespace corvane;

TEST(SummaryWiring, TheLocalEngineAndTheContextSizesReachSummaryGeneration) {
  test::TempDir dir;
  app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(1)};
  app::register_summary_llm(ctx);
  app::register_summary(ctx);
  app::wire_areas(ctx);
  auto services = ctx.states().get<summary::SummaryServices>();
  ASSERT_TRUE(services);

  ASSERT_TRUE(services->builtin_context_size);
  const auto model = summary::llm::builtin_model_catalog().front();
  EXPECT_EQ(services->builtin_context_size(model.name), model.context_size);
  EXPECT_EQ(services->builtin_context_size("no-such-model"), std::nullopt);

  // The engine's own refusal comes back: no model file has been downloaded here.
  ASSERT_TRUE(services->builtin_generate);
  auto text = services->builtin_generate(dir.path(), model.name, "system", "user", std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message.rfind("Model file not found: ", 0), 0u) << text.error().message;

  test::HttpServer ollama([](const test::SeenRequest& r) -> test::Reply {
    if (r.target != "/api/show") return {.status = 404};
    return {.body = R"({"details":{"family":"llama"},"model_info":{"llama.context_length":32768}})"};
  });
  ASSERT_TRUE(services->ollama_context_size);
  auto ctx_size = services->ollama_context_size("llama3:8b", ollama.base());
  ASSERT_TRUE(ctx_size) << ctx_size.error().message;
  EXPECT_EQ(*ctx_size, 32768u);
}

// The settings screen's cloud model lists go to the provider addresses of
// the settings, as the summaries do; settings that cannot be read fail the
// list with their reason.
TEST(SummaryWiring, CloudModelListsAskTheConfiguredAddresses) {
  test::TempDir dir;
  app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(1)};
  app::register_summary_llm(ctx);
  app::register_summary(ctx);
  app::wire_areas(ctx);

  test::HttpServer service([](const test::SeenRequest& r) -> test::Reply {
    if (r.target != "/v1/models") return {.status = 404};
    return {.body = R"({"data":[{"id":"gpt-4o","object":"model","owned_by":"openai"}]})"};
  });
  std::ofstream(dir.path() / "summary_providers.json") << nlohmann::json{{"openai_base_url", service.base()}}.dump();
  auto models = ctx.dispatcher().invoke("get_openai_models", {{"apiKey", "sk-test"}});
  ASSERT_TRUE(models.ok) << models.value;
  EXPECT_EQ(models.value, (nlohmann::json::array({{{"id", "gpt-4o"}}})));
  ASSERT_EQ(service.requests().size(), 1u);

  std::ofstream(dir.path() / "summary_providers.json") << "[]";
  auto broken = ctx.dispatcher().invoke("get_groq_models", {{"apiKey", "gsk-test"}});
  ASSERT_FALSE(broken.ok);
  EXPECT_EQ(broken.value.get<std::string>().rfind(
                "Failed to fetch Groq models: Failed to read summary provider settings: ", 0),
            0u)
      << broken.value;
  EXPECT_EQ(service.requests().size(), 1u);
}

// The user the hosted services are told of: the e-mail of the user's
// profile, asked once of the profile backend, and a device identifier the
// installation keeps from one run to the next, the user's file alone.
TEST(SummaryWiring, TheHostedServicesKnowTheProfilesEmailAndTheInstallationsDevice) {
  test::TempDir dir;
  test::HttpServer profile([](const test::SeenRequest& r) -> test::Reply {
    if (r.method == "GET" && r.target == "/get-profile") return {200, R"({"name":"Ann","email":"ann@example.com"})"};
    return {404, "{}"};
  });
  std::ofstream(dir.path() / "profile_backend.json") << nlohmann::json{{"base_url", profile.base()}}.dump();
  auto identity = [&] {
    app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(1)};
    app::register_summary_llm(ctx);
    app::register_summary(ctx);
    app::wire_areas(ctx);
    auto services = ctx.states().get<summary::SummaryServices>();
    EXPECT_TRUE(services && services->user_identity);
    if (!services || !services->user_identity) return std::pair<summary::UserIdentity, summary::UserIdentity>{};
    auto first = services->user_identity();
    return std::pair{first, services->user_identity()};
  };
  const auto [first, again] = identity();
  EXPECT_EQ(first.email, "ann@example.com");
  EXPECT_EQ(first.device_id.size(), 36u) << first.device_id;
  EXPECT_EQ(again.device_id, first.device_id);
  EXPECT_EQ(profile.requests().size(), 1u) << "the profile is asked once";
  EXPECT_EQ(std::filesystem::status(dir.path() / "device_id").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_EQ(identity().first.device_id, first.device_id) << "the next run is the same installation";
}
