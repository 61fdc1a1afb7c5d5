// The Whisper engine behind transcription's engine selection: with both
// areas registered as the app does, the pre-recording check, the recording's
// engine, the connection test and a transcription all reach the one
// process-wide Whisper engine the area's commands use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "audio/transcription/selection.hpp"
#include "audio/transcription/services.hpp"
#include "fixtures.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::app {
void register_audio_transcription(AppContext& ctx);
}  // namespace corvane::app

namespace corvane::whisper_engine {
namespace {

namespace tx = audio::transcription;
using nlohmann::json;

struct Orchestration : test::AreaTest {
  const std::string model = "custom:ggml-tiny-test.bin";

  void SetUp() override {
    app::register_audio_transcription(ctx);  // the app registers transcription before the engine areas
    register_area();
    ctx.states().get<WhisperState>()->set_decode_tuning(test::test_tuning());
    ASSERT_TRUE(ctx.run_startup(false));
    test::install_custom_model(models(), "ggml-tiny-test.bin", test::tiny_test_model());
  }
  tx::TranscriptConfig config() const { return {std::string(tx::kProviderLocalWhisper), model}; }
  tx::TranscriptionServices services() {
    auto s = ctx.states().get<tx::TranscriptionContext>()->services();
    s.read_config = [c = config()]() -> Result<std::optional<tx::TranscriptConfig>> { return std::optional(c); };
    return s;
  }
};

TEST_F(Orchestration, SelectionLoadsAndTranscribesThroughTheAreaEngine) {
  auto tc = ctx.states().get<tx::TranscriptionContext>();
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->engines(), ctx.states().get<WhisperState>()->slots());  // one set of slots

  // The start-up made the engine in the background; before any load the
  // connection test reports the missing model.
  for (int i = 0; i < 250 && !ctx.states().get<WhisperState>()->engine(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ctx.states().get<WhisperState>()->engine());
  auto before = call("test_transcription_provider", {{"config", tx::to_json_value(config())}});
  ASSERT_TRUE(before.ok) << before.value;
  EXPECT_EQ(before.value["success"], false);
  EXPECT_EQ(before.value["error"], "Engine initialized but no model is loaded");

  // The pre-recording check creates the engine through the area's factory and loads the configured model.
  ASSERT_TRUE(tx::validate_transcription_setup(services(), false));
  auto engine = tc->engines()->get(tx::LocalEngineKind::Whisper);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine, std::static_pointer_cast<tx::LocalSpeechEngine>(ctx.states().get<WhisperState>()->engine()));
  EXPECT_EQ(engine->current_model(), model);
  EXPECT_EQ(call("whisper_get_current_model").value, model);  // the UI commands see the same engine

  auto probe = call("test_transcription_provider", {{"config", tx::to_json_value(config())}});
  EXPECT_EQ(probe.value["success"], true) << probe.value;
  EXPECT_EQ(probe.value["providerInfo"], "Whisper (direct) - model: " + model);

  // The recording's engine reuses the loaded model and transcribes with it.
  auto chosen = tx::init_transcription_engine(services());
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->kind(), tx::TranscriptionEngine::Kind::Whisper);
  EXPECT_EQ(chosen->local_engine(), engine);
  auto t = chosen->local_engine()->transcribe(test::synthetic_audio(2), "en");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_FALSE(t->detected_language);  // a given language is not a detected one
  EXPECT_FALSE(t->words);              // no diarization, and a custom model has no alignment preset

  // After an unload the recording's engine loads the configured model again.
  call("whisper_load_model", {{"modelName", "tiny"}});  // missing: refused, the loaded model stays
  EXPECT_EQ(engine->current_model(), model);
  engine->unload_model();
  EXPECT_FALSE(engine->is_model_loaded());
  auto again = tx::init_transcription_engine(services());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(engine->current_model(), model);
}

// The recording's engine reads the catalogue statuses this engine reports.
TEST_F(Orchestration, CatalogueStatusesReachTheRecordingsEngine) {
  ASSERT_TRUE(call("whisper_init").ok);
  { std::ofstream(models() / "ggml-tiny.bin") << "lmgg"; }  // a partial built-in file
  std::filesystem::resize_file(models() / "ggml-tiny.bin", 5 * kMiB);
  const struct {
    const char* configured;
    std::string error;
  } cases[] = {
      {"base", "Model 'base' is not downloaded. Please download it first from the settings."},
      {"tiny", "Model 'tiny' is corrupted. Please delete it and download again from the settings."},
  };
  for (const auto& c : cases) {
    auto s = services();
    s.read_config = [name = std::string(c.configured)]() -> Result<std::optional<tx::TranscriptConfig>> {
      return std::optional(tx::TranscriptConfig{std::string(tx::kProviderLocalWhisper), name});
    };
    auto chosen = tx::init_transcription_engine(s);
    ASSERT_FALSE(chosen) << c.configured;
    EXPECT_EQ(chosen.error().message, c.error);
  }
  EXPECT_FALSE(ctx.states().get<WhisperState>()->engine()->is_model_loaded());
}

}  // namespace
}  // namespace corvane::whisper_engine
