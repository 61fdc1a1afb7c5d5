// Engine selection, the connection test's readiness probe and the pre-recording check.
#include <gtest/gtest.h>

#include "audio/transcription/selection.hpp"
#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::transcription {
namespace {

using test::ScriptedEngine;
using K = ModelStatus::Kind;

// The tests script the two local engines and then watch what selection does to them. Every call to
// services() shares the same slots, sink and engines, so state carries over from step to step
// within a test.
struct Selection : ::testing::Test {
  std::shared_ptr<EngineSlots> slots = std::make_shared<EngineSlots>();
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<ScriptedEngine> whisper = std::make_shared<ScriptedEngine>(LocalEngineKind::Whisper);
  std::shared_ptr<ScriptedEngine> parakeet = std::make_shared<ScriptedEngine>(LocalEngineKind::Parakeet);
  // Holds three different states: an error when the settings cannot be read, an empty optional
  // when nothing is stored, and a config.
  Result<std::optional<TranscriptConfig>> stored = std::optional<TranscriptConfig>{};
  bool diarization = false;

  // This registers how to make the engines but installs none, so a slot stays empty until a test
  // installs an engine or the code under test uses the factory. Both ways lead to the same
  // scripted object, which lets the tests inspect it afterwards.
  void SetUp() override {
    slots->set_factory(LocalEngineKind::Whisper, [this]() -> Result<std::shared_ptr<LocalSpeechEngine>> { return std::shared_ptr<LocalSpeechEngine>(whisper); });
    slots->set_factory(LocalEngineKind::Parakeet,
                       [this]() -> Result<std::shared_ptr<LocalSpeechEngine>> { return std::shared_ptr<LocalSpeechEngine>(parakeet); });
  }
  // The lambdas read the fixture's fields when called, so a later store() or a changed flag takes
  // effect in services made earlier.
  TranscriptionServices services() {
    return {slots, sink, [this] { return stored; }, [this] { return diarization; }, kTranscriptionRequestTimeout};
  }
  void store(std::string provider, std::string model, std::optional<std::string> key = std::nullopt,
             std::optional<std::string> url = std::nullopt) {
    stored = std::optional<TranscriptConfig>(TranscriptConfig{provider, model, key, url});
  }
  // Folds the result into one string, either the engine name and its model, with "-" for none, or
  // the error message, so that each case needs a single comparison.
  std::string selected() {
    auto e = init_transcription_engine(services());
    return e ? e->display_name() + " " + e->current_model().value_or("-") : e.error().message;
  }
};

// The engine is installed with a model loaded beforehand, which leads into the branch that prefers
// what is already there.
TEST_F(Selection, WhisperReusesSwitchesOrKeepsTheLoadedModel) {
  whisper->add_model("base", K::Available);
  whisper->add_model("small", K::Available);
  whisper->add_model("medium", K::Downloading);
  slots->install(LocalEngineKind::Whisper, whisper);
  whisper->set_loaded("base");
  diarization = true;

  struct Case {
    std::string configured;
    std::string loaded_after;
  };
  // The cases run in order on one engine: "auto" and an empty name keep base, "small" switches,
  // and "medium" is still downloading, so the small model from the step before stays.
  for (const auto& c : std::vector<Case>{{"auto", "base"}, {"", "base"}, {"small", "small"}, {"medium", "small"}}) {
    store("localWhisper", c.configured);
    EXPECT_EQ(selected(), "Whisper (direct) " + c.loaded_after) << c.configured;
  }
  // Every selection loads (the engine skips a reload whose settings match), with the recording's diarization flag.
  auto loads = whisper->loads();
  ASSERT_EQ(loads.size(), 4u);
  EXPECT_EQ(loads[0], (std::pair<std::string, std::optional<bool>>{"base", true}));
  // Keeping the loaded model in place of "medium" is silent; the fallback event belongs to the
  // branch without a loaded model.
  EXPECT_TRUE(sink->events().empty());
}

// No engine is installed here, so selection has to create it and choose a model from its list.
TEST_F(Selection, WhisperFreshBranchFallsBackToTheFirstAvailableModel) {
  // The missing model is listed first on purpose: the fallback has to skip it and take base, the
  // first available one.
  whisper->add_model("tiny", K::Missing, {}, "/opt/models/ggml-tiny.bin");
  whisper->add_model("base", K::Available, {}, "/opt/models/ggml-base.bin");
  whisper->add_model("small", K::Available);
  store("localWhisper", "custom:gone.bin");
  // The capture must start before selected(), which writes the model lines.
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(selected(), "Whisper (direct) base");
  // What the engine discovered, each model with its file.
  EXPECT_EQ(log.count("Model: tiny - Status: Missing - Path: /opt/models/ggml-tiny.bin"), 1u) << log.text();
  EXPECT_EQ(log.count("Model: base - Status: Available - Path: /opt/models/ggml-base.bin"), 1u);
  auto fallback = sink->named("model-fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].payload, (nlohmann::json{{"requestedModel", "custom:gone.bin"},
                                                 {"actualModel", "base"},
                                                 {"message", "Model 'custom:gone.bin' not found. Using 'base' instead."}}));

  // Selection left base loaded, and a loaded model would be kept, so it is unloaded to reach the
  // error. Clearing the sink leaves only the events of the next selection to check.
  whisper->unload_model();
  sink->clear();
  store("localWhisper", "tiny");  // listed but not downloaded: no fallback
  EXPECT_EQ(selected(), "Model 'tiny' is not downloaded. Please download it first from the settings.");
  EXPECT_TRUE(sink->events().empty());
}

// Goes through the selection errors in turn, then the default used when settings cannot be read,
// and ends with a remote provider.
TEST_F(Selection, ProvidersThatCannotBeSelected) {
  store("parakeet", "parakeet-tdt-0.6b-v3-int8");
  // An installed engine without a model is an error here, because for Parakeet selection relies on
  // the earlier check to have loaded one.
  slots->install(LocalEngineKind::Parakeet, parakeet);
  EXPECT_EQ(selected(),
            "Parakeet engine initialized but no model loaded. This should not happen after validation.");
  parakeet->add_model("parakeet-tdt-0.6b-v3-int8", K::Available);
  parakeet->set_loaded("parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(selected(), "Parakeet (direct) parakeet-tdt-0.6b-v3-int8");
  EXPECT_TRUE(parakeet->loads().empty());  // selection never changes the Parakeet model

  store("deepgram", "nova-3", "k");
  EXPECT_EQ(selected(), "Unknown transcription provider 'deepgram'. Supported: localWhisper, parakeet, groq, openai, "
                        "together, fireworks, openai-compatible");
  // The same config gives a different message when the engine is created directly: this function
  // knows the provider as a streaming one, while selection reports it as unknown.
  auto created = create_transcription_engine(*stored.value(), *slots);
  EXPECT_EQ(created.error().message,
            "Streaming provider 'deepgram' is not yet implemented. Coming in a future update.");

  stored = Error::io("database is locked");  // unreadable: the default (Parakeet)
  EXPECT_EQ(selected(), "Parakeet (direct) parakeet-tdt-0.6b-v3-int8");
  store("groq", "whisper-large-v3", "k", "http://127.0.0.1:9");
  EXPECT_EQ(selected(), "Groq whisper-large-v3");
}

// The probe only looks at what is there. It creates no engine and loads no model, so each step
// below has to change the state itself before the answer changes.
TEST_F(Selection, ConnectionTestOfLocalProvidersNeverWaits) {
  TranscriptConfig cfg{"parakeet", "x"};
  // The factory is registered, yet the slot is reported as not initialized, so the probe does not
  // use it.
  auto r = check_engine_ready(cfg, *slots);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Parakeet engine not initialized. Please load a model first.");
  // Without an engine the member is left out of the JSON altogether rather than written as null.
  EXPECT_FALSE(to_json_value(r).contains("providerInfo"));
  slots->install(LocalEngineKind::Parakeet, parakeet);
  r = check_engine_ready(cfg, *slots);
  EXPECT_EQ(r.error, "Engine initialized but no model is loaded");
  EXPECT_EQ(r.provider_info, "Parakeet (direct)");
  parakeet->add_model("p1", K::Available);
  parakeet->set_loaded("p1");
  parakeet->set_busy(true);  // a load holds the state: read as not loaded
  EXPECT_FALSE(check_engine_ready(cfg, *slots).success);
  parakeet->set_busy(false);
  r = check_engine_ready(cfg, *slots);
  EXPECT_TRUE(r.success);
  // The JSON is compared as text, so the order of its members counts and a success must carry no
  // error member. The latency varies from run to run and is therefore taken from the result.
  EXPECT_EQ(to_json_value(r).dump(), R"({"success":true,"latencyMs":)" + std::to_string(r.latency_ms) +
                                         R"(,"providerInfo":"Parakeet (direct) - model: p1"})");
}

// Remote providers are judged by their settings alone, and no server runs in this test.
TEST_F(Selection, PreRecordingCheckOfRemoteProviders) {
  struct Case {
    std::string provider;
    std::optional<std::string> key;
    std::optional<std::string> url;
    std::string error;  // empty: passes
  };
  // A blank key or URL counts as missing. Only openai-compatible may go without a key, and it then
  // may use plain HTTP on the network; a key over HTTP passes only to this computer. Provider
  // names are case-sensitive, so "Groq" is refused.
  const std::vector<Case> cases = {
      {"groq", "gsk-1", std::nullopt, ""},
      {"groq", "   ", std::nullopt, "API key is required for provider 'groq'. Please set it in the settings."},
      {"openai", std::nullopt, std::nullopt, "API key is required for provider 'openai'. Please set it in the settings."},
      {"openai-compatible", std::nullopt, "http://192.168.1.5:8000", ""},
      {"openai-compatible", "k", " ", "Base URL is required for OpenAI-Compatible provider. Please set it in the settings."},
      {"openai-compatible", "k", "http://127.0.0.1:8000", ""},
      {"together", "k", "http://10.1.2.3/v1", "over unencrypted HTTP"},
      {"deepgram", "k", std::nullopt, "Provider 'deepgram' is not supported. Please select a valid provider in the settings."},
      {"Groq", "k", std::nullopt, "Provider 'Groq' is not supported. Please select a valid provider in the settings."},
  };
  for (const auto& c : cases) {
    store(c.provider, "m", c.key, c.url);
    auto st = validate_transcription_setup(services(), false);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.provider << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.provider;
      EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    }
  }
  EXPECT_EQ(whisper->loads().size() + parakeet->loads().size(), 0u);  // nothing local was touched
}

// Unlike selection, this check loads a model when none is loaded, and it accepts a substitute for
// one that is not ready.
TEST_F(Selection, PreRecordingCheckLoadsALocalModel) {
  whisper->add_model("tiny", K::Missing);
  whisper->add_model("base", K::Available);
  whisper->add_model("medium", K::Downloading);
  // Makes the engine report that it fell back from the GPU, which should be announced once for
  // each load.
  whisper->set_gpu_fallback(true);
  struct Case {
    std::string configured;
    std::string loaded;
  };
  for (const auto& c : std::vector<Case>{{"auto", "base"}, {"medium", "base"}, {"base", "base"}}) {
    // Without unloading, the model from the previous round would be accepted and nothing would be
    // loaded.
    whisper->unload_model();
    store("localWhisper", c.configured);
    ASSERT_TRUE(validate_transcription_setup(services(), true)) << c.configured;
    EXPECT_EQ(whisper->current_model(), c.loaded);
  }
  // The flag comes from the second argument of the check; the fixture's own diarization field is
  // still false here.
  EXPECT_EQ(whisper->loads().back(), (std::pair<std::string, std::optional<bool>>{"base", true}));
  EXPECT_EQ(sink->named("whisper-gpu-fallback").size(), 3u);
  EXPECT_TRUE(sink->named("whisper-gpu-fallback")[0].payload.is_null());
  store("localWhisper", "small");  // already loaded: accepted whatever is configured
  ASSERT_TRUE(validate_transcription_setup(services(), false));
  // Still the three loads from the loop, so accepting the loaded model did not load it again.
  EXPECT_EQ(whisper->loads().size(), 3u);

  // Parakeet: the configured model when available, else the first Int8 one.
  parakeet->add_model("p-fp32", K::Available, "FP32");
  parakeet->add_model("p-int8", K::Available, "Int8");
  store("parakeet", "auto");
  ASSERT_TRUE(validate_transcription_setup(services(), false));
  EXPECT_EQ(parakeet->current_model(), "p-int8");
  parakeet->unload_model();
  store("parakeet", "p-fp32");
  ASSERT_TRUE(validate_transcription_setup(services(), false));
  EXPECT_EQ(parakeet->current_model(), "p-fp32");

  auto empty = std::make_shared<ScriptedEngine>(LocalEngineKind::Whisper);
  // Replaces the earlier engine, whose loaded model would have been accepted, with one that has no
  // models at all.
  slots->install(LocalEngineKind::Whisper, empty);
  store("localWhisper", "base");
  EXPECT_EQ(validate_transcription_setup(services(), false).error().message,
            "No Whisper models are available. Please download a model to enable transcription.");
  EngineSlots no_engines;  // no engine area built in
  TranscriptionServices bare = services();
  // The pointer must not delete a local variable, hence the empty deleter. no_engines is declared
  // before bare and so outlives it. With no factory registered, the engine cannot be created and
  // the check fails.
  bare.engines = std::shared_ptr<EngineSlots>(&no_engines, [](EngineSlots*) {});
  EXPECT_TRUE(validate_transcription_setup(bare, false).error().message.starts_with(
      "Failed to initialize speech recognition: "));
}

}  // namespace
}  // namespace corvane::audio::transcription
