// The UI commands through corvane-invoke (the real dispatcher and start-up,
// one process per command) against a private app data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/transcription/engine.hpp"
#include "core/runtime.hpp"
#include "fixtures.hpp"
#include "parakeet_engine/catalogue.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/services.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::invoke_command;

constexpr const char* kV3 = "parakeet-tdt-0.6b-v3-int8";
constexpr const char* kV2 = "parakeet-tdt-0.6b-v2-int8";

// The events a command emitted, then its answer.
std::pair<std::vector<json>, json> invoke_with_events(const std::string& command, const json& payload) {
  auto r = corvane::test::run_process({(corvane::test::bin_dir() / "corvane-invoke").string(), command, payload.dump()});
  std::vector<json> events;
  json last;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("event")) events.push_back(j);
    else last = j;
  }
  return {events, last};
}

std::vector<json> named(const std::vector<json>& events, const std::string& prefix) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e["event"].get<std::string>().starts_with(prefix)) out.push_back(e);
  return out;
}

TEST(ParakeetCommands, ThroughTheDispatcher) {
  corvane::test::IsolatedHome home;
  const fs::path models = home.app_data() / "models" / "parakeet";

  auto list = invoke_command("parakeet_get_available_models");
  ASSERT_TRUE(list.contains("ok")) << list;
  ASSERT_EQ(list["ok"].size(), 3u);
  EXPECT_EQ(list["ok"][0]["name"], kV3);
  EXPECT_EQ(list["ok"][0]["status"], "Missing");
  EXPECT_EQ(list["ok"][2]["quantization"], "FP32");
  EXPECT_EQ(invoke_command("parakeet_get_models_directory"), (json{{"ok", models.string()}}));
  EXPECT_EQ(invoke_command("parakeet_has_available_models"), (json{{"ok", false}}));
  EXPECT_EQ(invoke_command("parakeet_is_model_loaded"), (json{{"ok", false}}));
  EXPECT_EQ(invoke_command("parakeet_get_current_model"), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke_command("parakeet_init"), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke_command("parakeet_validate_model_ready"),
            (json{{"error", "No Parakeet models are available. Please download a model to enable fast transcription."}}));
  EXPECT_EQ(invoke_command("parakeet_transcribe_audio", {{"audioData", {0.0, 0.5}}}),
            (json{{"error", "Parakeet transcription failed: No Parakeet model loaded. Please load a model first."}}));
  EXPECT_TRUE(invoke_command("parakeet_transcribe_audio", {{"audioData", "loud"}}).contains("error"));
  EXPECT_EQ(invoke_command("parakeet_cancel_download", {{"modelName", "no-such-model"}}), (json{{"ok", nullptr}}));

  // A failed load: started, then failed with the command's own error text.
  auto [events, answer] = invoke_with_events("parakeet_load_model", {{"modelName", kV3}});
  const std::string error = std::string("Failed to load Parakeet model: Parakeet model ") + kV3 + " is not downloaded";
  EXPECT_EQ(answer, (json{{"error", error}}));
  auto loading = named(events, "parakeet-model-loading");
  ASSERT_EQ(loading.size(), 2u);
  EXPECT_EQ(loading[0]["event"], "parakeet-model-loading-started");
  EXPECT_EQ(loading[1]["event"], "parakeet-model-loading-failed");
  EXPECT_EQ(loading[1]["payload"], (json{{"modelName", kV3}, {"error", error}}));

  // Deleting: refused for a missing model, done for a damaged one.
  EXPECT_EQ(invoke_command("parakeet_delete_corrupted_model", {{"modelName", kV3}}),
            (json{{"error", std::string("Failed to delete Parakeet model: Can only delete corrupted or available "
                                        "Parakeet models. Model '") +
                                kV3 + "' has status: Missing"}}));
  for (auto name : required_files(ModelQuantization::Int8)) test::sparse_file(models / kV3 / name, 1'000);
  EXPECT_EQ(invoke_command("parakeet_delete_corrupted_model", {{"modelName", kV3}}),
            (json{{"ok", std::string("Successfully deleted Parakeet model '") + kV3 + "'"}}));
  EXPECT_FALSE(fs::exists(models / kV3));

  for (const auto& [name, size] : default_min_file_sizes())
    if (name.find("int8") != std::string::npos || name == "nemo128.onnx" || name == "vocab.txt")
      test::sparse_file(models / kV2 / name, size);
  EXPECT_EQ(invoke_command("parakeet_has_available_models"), (json{{"ok", true}}));

  // A download whose hub cannot be reached: the error event, then the prefixed answer.
  std::string closed;
  {
    corvane::test::LoopbackListener gone;
    closed = gone.url("/hub");
  }
  corvane::test::ScopedEnv v2("CORVANE_PARAKEET_V2_HUB_BASE", closed);
  fs::remove_all(models / kV2);
  auto [dl_events, dl_answer] = invoke_with_events("parakeet_download_model", {{"modelName", kV2}});
  ASSERT_TRUE(dl_answer.contains("error")) << dl_answer;
  const std::string dl_error = dl_answer["error"];
  EXPECT_TRUE(dl_error.starts_with("Failed to download Parakeet model: Failed to start download for "
                                   "encoder-model.int8.onnx: "))
      << dl_error;
  auto errors = named(dl_events, "parakeet-model-download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ("Failed to download Parakeet model: " + errors[0]["payload"]["error"].get<std::string>(), dl_error);

  // Without a file manager (a window-free run) the folder is still made.
  fs::remove_all(models);
  EXPECT_TRUE(invoke_command("open_parakeet_models_folder").contains("error"));
  EXPECT_TRUE(fs::is_directory(models));
}

}  // namespace
}  // namespace corvane::parakeet_engine

namespace corvane::app {
void register_parakeet_engine(AppContext& ctx);
}

namespace corvane::parakeet_engine {
namespace {

// The commands in-process, over an engine whose size floors are one byte so
// that folders of generated graphs load.
TEST(ParakeetCommands, LoadReadyTranscribeAndOpen) {
  PARAKEET_REQUIRE_GRAPHS();
  corvane::test::TempDir tmp;
  auto sink = std::make_shared<corvane::test::CapturingSink>();
  auto runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx(tmp / "data", sink, runtime);
  ctx.states().manage(std::make_shared<audio::transcription::EngineSlots>());
  app::register_parakeet_engine(ctx);
  auto svc = ctx.states().get<ParakeetServices>();
  for (auto& [name, size] : svc->engine_options.min_sizes) size = 1;
  auto abort = std::make_shared<std::atomic<bool>>(false);
  svc->engine_options.abort = [abort] { return abort->load(); };
  std::vector<fs::path> opened;
  svc->open_folder = [&](const fs::path& p) -> Status {
    opened.push_back(p);
    return ok_status();
  };
  const fs::path models = tmp / "data" / "models" / "parakeet";
  test::scripted_model_folder(models / kV2, true);
  test::scripted_model_folder(models / "parakeet-tdt-0.6b-v3-fp32", false);
  test::sparse_file(models / "parakeet-tdt-0.6b-v3-fp32" / "encoder-model.onnx.data", 1);
  ASSERT_TRUE(commands::start(ctx));
  auto call = [&](const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  };

  // With an FP32 and an Int8 model available, readiness loads the Int8 one.
  auto ready = call("parakeet_validate_model_ready");
  ASSERT_TRUE(ready.ok) << ready.value;
  EXPECT_EQ(ready.value, kV2);

  auto load = call("parakeet_load_model", {{"modelName", "parakeet-tdt-0.6b-v3-fp32"}});
  ASSERT_TRUE(load.ok) << load.value;
  ASSERT_EQ(sink->named("parakeet-model-loading-started").size(), 1u);
  ASSERT_EQ(sink->named("parakeet-model-loading-completed").size(), 1u);
  EXPECT_EQ(sink->named("parakeet-model-loading-completed")[0].payload, (json{{"modelName", "parakeet-tdt-0.6b-v3-fp32"}}));
  // A loaded model is ready as it is, FP32 or not.
  EXPECT_EQ(call("parakeet_validate_model_ready").value, "parakeet-tdt-0.6b-v3-fp32");

  json samples = test::scripted_samples({{-1, 1}, {0, 1}, {1, 1}});
  auto text = call("parakeet_transcribe_audio", {{"audioData", samples}});
  ASSERT_TRUE(text.ok) << text.value;
  EXPECT_EQ(text.value, "Hello");

  // An inference failure carries the prefix once.
  abort->store(true);
  auto failed = call("parakeet_transcribe_audio", {{"audioData", samples}});
  EXPECT_EQ(failed.value, "Parakeet transcription failed: transcription aborted (pause/cancel requested)");

  auto open = call("open_parakeet_models_folder");
  ASSERT_TRUE(open.ok) << open.value;
  EXPECT_EQ(opened, std::vector<fs::path>{models});
}

// The start-up step sets the folders and leaves the engine to a task of the
// runtime; an engine that cannot be made is logged as the start-up's, and
// the command that needs it later says why.
TEST(ParakeetCommands, TheEngineStartsInTheBackgroundAndSaysWhenItCannot) {
  corvane::test::TempDir tmp;
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto runtime = std::make_shared<Runtime>(1);
  app::AppContext ctx(tmp / "data", std::make_shared<corvane::test::CapturingSink>(), runtime);
  ctx.states().manage(std::make_shared<audio::transcription::EngineSlots>());
  app::register_parakeet_engine(ctx);
  fs::create_directories(tmp / "data");
  std::ofstream(tmp / "data" / "models") << "a file where the models folder goes";
  // The runtime's only thread is held: what start-up posts waits for it.
  std::promise<void> release;
  runtime->post([held = release.get_future().share()] { held.wait(); });
  ASSERT_TRUE(commands::start(ctx));
  EXPECT_FALSE(ctx.states().get<audio::transcription::EngineSlots>()->get(audio::transcription::LocalEngineKind::Parakeet));
  EXPECT_EQ(log.count("Failed to initialize Parakeet engine on startup"), 0u) << "not on the start-up thread";
  release.set_value();
  ASSERT_TRUE(log.wait_for("Failed to initialize Parakeet engine on startup: Not a directory")) << log.text();
  // At Error under the crate's target, from the commands' file (whose path the
  // compiler spells relative or absolute, as the build was made).
  const std::string text = log.text();
  const auto line_start = text.rfind('\n', text.find("Failed to initialize Parakeet engine on startup")) + 1;
  const std::string line = text.substr(line_start, text.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("[ERROR][app_lib]["), std::string::npos) << line;
  EXPECT_NE(line.find("src/parakeet_engine/commands.cpp:"), std::string::npos) << line;
  EXPECT_EQ(log.count("Failed to initialize Parakeet engine on startup"), 1u) << text;
  EXPECT_EQ(ctx.dispatcher().invoke("parakeet_init", json::object()).value,
            "Failed to initialize Parakeet engine: Not a directory");
}

}  // namespace
}  // namespace corvane::parakeet_engine
