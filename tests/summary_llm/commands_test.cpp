// The area's UI commands through the real dispatcher, with their events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "fixture.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/commands.hpp"

namespace corvane::app {
// Declared by hand and not taken from a header, so a changed parameter list shows up as a link
// error and not while this file compiles.
void register_summary_llm(AppContext& ctx);
}

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::summary::llm;
using nlohmann::json;
namespace tl = corvane::test::llm;

namespace {

// Members are built in the order written and destroyed in reverse: ctx takes its folder from home
// and shares sink and rt, so it has to stay the last one. The commands are registered anew for
// each test, which therefore starts with no downloads and no recorded events.
struct Commands : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::IsolatedHome home;
  app::AppContext ctx{home.app_data(), sink, rt};
  void SetUp() override { app::register_summary_llm(ctx); }
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  }
  // The lookup result is dereferenced unchecked, so name must be a catalogue entry; a name such as
  // "llama" may go to call() but not in here.
  fs::path model_file(const std::string& name) const {
    return summary_models_dir(home.app_data()) / find_builtin_model(name)->gguf_file;
  }
  // Takes the size in MiB, the unit of the model size windows: 1270 for qwen3.5:2b falls inside
  // its window of 1143 to 1397 and counts as a complete download.
  void place(const std::string& name, std::uint64_t mib) { tl::make_sparse(model_file(name), mib * kMiB); }
};

}  // namespace

TEST_F(Commands, TheAreasCommandsAreRegistered) {
  for (const char* name :
       {"builtin_ai_get_recommended_model", "builtin_ai_get_available_summary_model", "builtin_ai_is_model_ready",
        "builtin_ai_get_model_info", "builtin_ai_list_models", "builtin_ai_download_model", "builtin_ai_cancel_download",
        "builtin_ai_delete_model", "get_ollama_models", "delete_ollama_model", "pull_ollama_model",
        "get_ollama_model_context", "get_groq_models", "get_openai_models", "get_anthropic_models",
        "get_openrouter_models"})
    EXPECT_TRUE(ctx.dispatcher().contains(name)) << name;
  auto hooks = ctx.states().get<app::AppHooks>();
  ASSERT_TRUE(hooks);
  EXPECT_TRUE(hooks->clear_openai_models_cache && hooks->clear_anthropic_models_cache &&
              hooks->clear_groq_models_cache && hooks->clear_openrouter_models_cache);
  // The steps are searched for the engine's order value, so other exit steps may be registered
  // around it without disturbing the test.
  bool has_exit = false;
  for (const auto& s : ctx.exit_steps()) has_exit = has_exit || s.order == app::exit_order::kSummaryEngine;
  EXPECT_TRUE(has_exit);
  // A key of one space counts as no key, and the reply's value is then the plain message.
  EXPECT_EQ(call("get_groq_models", {{"apiKey", " "}}).value, "No Groq API key provided");
}

TEST_F(Commands, BuiltinModelsPickListAndReadiness) {
  // A recommendation needs no file on disk, while the available model has to be downloaded: with
  // an empty folder the first names a model and the second is null.
  EXPECT_EQ(call("builtin_ai_get_recommended_model").value, "qwen3.5:2b");
  EXPECT_EQ(call("builtin_ai_get_available_summary_model").value, nullptr);

  auto list = call("builtin_ai_list_models");
  ASSERT_TRUE(list.ok) << list.value;
  ASSERT_EQ(list.value.size(), 4u);
  EXPECT_EQ(list.value[0]["name"], "qwen3.5:2b");
  EXPECT_EQ(list.value[0]["status"], (json{{"type", "not_downloaded"}}));
  // The path is filled in even though the file does not exist yet.
  EXPECT_EQ(list.value[0]["path"], model_file("qwen3.5:2b").string());

  place("qwen3.5:2b", 1270);
  place("gemma3:4b", 2374);
  place("gemma3:1b", 100);  // too small: never picked
  // The listing above has already recorded this model as not downloaded, and a plain readiness
  // question is answered from that record. Passing refresh makes the command look at the folder
  // again.
  EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", "qwen3.5:2b"}}).value, false) << "no rescan without refresh";
  EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", "qwen3.5:2b"}, {"refresh", true}}).value, true);
  EXPECT_EQ(call("builtin_ai_get_available_summary_model").value, "qwen3.5:2b");
  place("qwen3.5:4b", 2614);
  // The new file is noticed without a refresh argument. The 4b model wins although qwen3.5:2b
  // stands first in the catalogue, so the pick does not simply follow catalogue order.
  EXPECT_EQ(call("builtin_ai_get_available_summary_model").value, "qwen3.5:4b");
  auto info = call("builtin_ai_get_model_info", {{"modelName", "gemma3:1b"}});
  // 917 is the lower end of the window for a model of 1019 MiB: nine tenths is 917.1, cut to a
  // whole number. A file of 100 MiB is below it and is reported as corrupted, not as missing.
  EXPECT_EQ(info.value["status"], (json{{"type", "corrupted"}, {"file_size", 100}, {"expected_min_size", 917}}));
  EXPECT_EQ(call("builtin_ai_get_model_info", {{"modelName", "llama"}}).value, nullptr);
  EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", "llama"}}).value, false);

  ASSERT_TRUE(call("builtin_ai_delete_model", {{"modelName", "gemma3:4b"}}).ok);
  EXPECT_FALSE(fs::exists(model_file("gemma3:4b")));
  EXPECT_EQ(call("builtin_ai_delete_model", {{"modelName", "llama"}}).value, "Unknown model: llama");
  EXPECT_FALSE(call("builtin_ai_delete_model").ok) << "a missing argument is refused";

  // No download is running here, yet the cancel succeeds and still sends its one event, so a page
  // waiting for it is not left hanging.
  ASSERT_TRUE(call("builtin_ai_cancel_download", {{"modelName", "qwen3.5:2b"}}).ok);
  ASSERT_EQ(sink->named("builtin-ai-download-progress").size(), 1u);
  EXPECT_EQ(sink->named("builtin-ai-download-progress")[0].payload,
            (json{{"model", "qwen3.5:2b"}, {"progress", 0}, {"status", "cancelled"}}));
}

TEST_F(Commands, DownloadReportsItsCourseAsEvents) {
  // The body opens with the GGUF signature, which leaves the size as the reason for refusal:
  // 300,004 bytes are about 0.29 MiB and are reported as 0 MB.
  const std::string body = "GGUF" + std::string(300'000, 'x');
  test::HttpServer server([&](const test::SeenRequest&) { return test::Reply{200, body}; });
  // SetUp has already registered the commands, so the host address has to be read later than
  // registration. The variable must stay set until the download has returned.
  test::ScopedEnv host("CORVANE_MODEL_HOST_URL", server.base());
  // A 0 MiB file is outside the real model's window: the download runs and is refused.
  auto r = call("builtin_ai_download_model", {{"modelName", "gemma3:1b"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "File validation failed: Invalid model file: 0 MB, expected 917-1120 MB");
  auto progress = sink->named("builtin-ai-download-progress");
  ASSERT_FALSE(progress.empty());
  const auto& p = progress.front().payload;
  EXPECT_EQ(p["model"], "gemma3:1b");
  EXPECT_EQ(p["status"], "downloading");
  // Speed and amounts depend on timing, so the keys are checked for presence and not for values.
  for (const char* key : {"progress", "downloaded_mb", "total_mb", "speed_mbps"}) EXPECT_TRUE(p.contains(key)) << key;
  auto errors = sink->named("builtin-ai-download-error");
  ASSERT_EQ(errors.size(), 1u);
  // The event repeats the command's own error text, so a page may show either one.
  EXPECT_EQ(errors[0].payload, (json{{"model", "gemma3:1b"}, {"error", r.value}}));
  EXPECT_FALSE(fs::exists(model_file("gemma3:1b")));
}

TEST(CommandsWithoutAFolder, ManagerCreationFailsAndIsRetried) {
  auto sink = std::make_shared<test::CapturingSink>();
  test::IsolatedHome home;
  fs::create_directories(home.app_data());
  // A plain file under this name makes creating the folder fail for any user, which taking away
  // permissions would not do for root. The stream is a temporary, so the file is closed before the
  // context is made.
  std::ofstream(home.app_data() / "models") << "a file where the folder should be";
  app::AppContext ctx{home.app_data(), sink, std::make_shared<Runtime>(1)};
  app::register_summary_llm(ctx);
  auto list = ctx.dispatcher().invoke("builtin_ai_list_models", json::object());
  ASSERT_FALSE(list.ok);
  EXPECT_EQ(list.value.get<std::string>().rfind("Failed to initialize model manager: ", 0), 0u) << list.value;
  // Delete and cancel report the absent manager in words of their own, not the reason its creation
  // failed.
  EXPECT_EQ(ctx.dispatcher().invoke("builtin_ai_delete_model", {{"modelName", "gemma3:1b"}}).value,
            "Model manager not initialized");
  EXPECT_EQ(ctx.dispatcher().invoke("builtin_ai_cancel_download", {{"modelName", "gemma3:1b"}}).value,
            "Model manager not initialized");
  fs::remove(home.app_data() / "models");
  EXPECT_TRUE(ctx.dispatcher().invoke("builtin_ai_list_models", json::object()).ok) << "the next command tries again";
  EXPECT_TRUE(ctx.dispatcher().invoke("builtin_ai_delete_model", {{"modelName", "gemma3:1b"}}).ok);
}

TEST_F(Commands, OllamaCommandsAndTheirEvents) {
  test::HttpServer server([](const test::SeenRequest& r) {
    if (r.target == "/api/show") return test::Reply{200, R"({"model_info":{"context_length":8192}})"};
    if (r.target == "/api/pull") {
      test::Reply reply;
      // The reply streams one JSON object per line. Completed 1 of total 4 becomes the progress of
      // 25 expected below.
      reply.chunks = {"{\"total\":4,\"completed\":1}\n", "{\"status\":\"success\"}\n"};
      return reply;
    }
    return test::Reply{404, ""};
  });
  EXPECT_EQ(call("get_ollama_model_context", {{"modelName", "m"}, {"endpoint", server.base()}}).value, 8192);
  EXPECT_EQ(call("get_ollama_model_context", {{"modelName", "m"}, {"endpoint", "http://127.0.0.1:1"}}).value, 4000)
      << "no answer: the settings screen's default";
  ASSERT_TRUE(call("pull_ollama_model", {{"modelName", "m"}, {"endpoint", server.base()}}).ok);
  EXPECT_EQ(sink->named("ollama-model-download-progress").at(0).payload, (json{{"modelName", "m"}, {"progress", 25}}));
  EXPECT_EQ(sink->named("ollama-model-download-complete").at(0).payload, (json{{"modelName", "m"}}));
  auto refused = call("delete_ollama_model", {{"modelName", "m"}, {"endpoint", "file:///etc"}});
  EXPECT_FALSE(refused.ok);
}

// A pull's end is told (its complete or error event) only once the model may
// be pulled again: a page that pulls anew on hearing it is not refused.
TEST(OllamaPullCommand, TheModelIsFreeAgainWhenItsEndIsHeard) {
  test::HttpServer server([](const test::SeenRequest& r) {
    const auto name = json::parse(r.body)["name"].get<std::string>();
    if (name == "refused") return test::Reply{500, "internal"};
    test::Reply reply;
    reply.chunks = {name == "broken" ? "{\"error\":\"disk full\"}\n" : "{\"status\":\"success\"}\n"};
    return reply;
  });
  auto hub = std::make_shared<EventHub>();
  auto rt = std::make_shared<Runtime>(2);
  test::IsolatedHome home;
  app::AppContext ctx{home.app_data(), hub, rt};
  app::register_summary_llm(ctx);
  auto ollama = ctx.states().get<OllamaState>();
  ASSERT_TRUE(ollama);
  std::vector<std::string> heard;
  // The state of the pull is read inside the callback, at the moment the event is sent. A sink
  // that merely stored events would be looked at after the command, when the model is free either
  // way.
  hub->subscribe([&](std::string_view name, const nlohmann::ordered_json& p) {
    if (name == "ollama-model-download-complete" || name == "ollama-model-download-error") {
      const auto model = p["modelName"].get<std::string>();
      heard.push_back(model + (ollama->pulls.pulling(model) ? " still pulling" : " free"));
    }
  });
  // Two of the three pulls are meant to fail, so their outcomes are dropped. The list is compared
  // right afterwards without waiting, which needs each end event to be delivered before invoke
  // returns.
  for (const char* model : {"ok", "refused", "broken"})
    (void)ctx.dispatcher().invoke("pull_ollama_model", {{"modelName", model}, {"endpoint", server.base()}});
  EXPECT_EQ(heard, (std::vector<std::string>{"ok free", "refused free", "broken free"}));
  rt->stop();
}
