// The area's UI commands through the real dispatcher.
#include <gtest/gtest.h>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/transcription/services.hpp"
#include "core/runtime.hpp"
#include "fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
void register_audio_transcription(AppContext& ctx);
}

namespace corvane::audio::transcription {
namespace {

using nlohmann::json;

struct Commands : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::IsolatedHome home;
  app::AppContext ctx{home.app_data(), sink, rt};
  test::LoopbackServer server{[](const test::ReceivedRequest&) {
    return test::CannedResponse{200, R"({"data":[{"id":"whisper-1"},{"id":"gpt-4o"},{"id":"whisper-large-v3"}]})"};
  }};
  void SetUp() override { app::register_audio_transcription(ctx); }
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  }
  json config(std::string provider, std::string model, json key = nullptr, json url = nullptr) {
    json c = {{"provider", provider}, {"model", model}, {"apiKey", key}};
    if (!url.is_null()) c["baseUrl"] = url;
    return {{"config", c}};
  }
};

TEST_F(Commands, PresetsAndModelListing) {
  auto presets = call("get_provider_presets");
  ASSERT_TRUE(presets.ok);
  ASSERT_EQ(presets.value.size(), 9u);
  EXPECT_EQ(presets.value[7]["name"], "deepgram");
  EXPECT_EQ(presets.value[7]["available"], false);
  // A preset is a record: its members in the record's order, as the window receives them.
  EXPECT_EQ(presets.value[0].dump().rfind(R"x({"name":"localWhisper","displayName":"Whisper (Local)","providerType")x", 0), 0u)
      << presets.value[0].dump();

  EXPECT_EQ(call("list_transcription_models", {{"provider", "parakeet"}}).value,
            "Local providers don't support remote model listing");
  EXPECT_EQ(call("list_transcription_models", {{"provider", "openai-compatible"}}).value,
            "Cannot resolve base URL: Provider 'openai-compatible' requires a base URL. Please set it in the settings.");
  auto listed = call("list_transcription_models",
                     {{"provider", "openai-compatible"}, {"apiKey", "   "}, {"baseUrl", server.base_url()}});
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value, (json{"whisper-1", "whisper-large-v3"}));
  EXPECT_FALSE(server.requests().back().header("Authorization"));  // a blank key is no key
  // An address given with the version segment, as OpenAI-compatible servers often are, lists the same models.
  auto versioned =
      call("list_transcription_models", {{"provider", "openai-compatible"}, {"baseUrl", server.base_url() + "/v1/"}});
  ASSERT_TRUE(versioned.ok) << versioned.value;
  EXPECT_EQ(server.requests().back().path, "/v1/models");
  // A refused address is shown as typed, but for its password.
  auto refused = call("list_transcription_models",
                      {{"provider", "openai-compatible"}, {"baseUrl", "http://bob:s3cr:et@127.0.0.1:9/a?x=1#f"}});
  EXPECT_EQ(refused.value.get<std::string>().rfind(
                "Cannot resolve base URL: Invalid URL 'http://bob:***@127.0.0.1:9/a?x=1#f': ", 0),
            0u)
      << refused.value;
  auto missing = call("list_transcription_models", json::object());
  EXPECT_FALSE(missing.ok);
}

TEST_F(Commands, ConnectionTest) {
  struct Case {
    json args;
    json answer;  // without latencyMs
  };
  const std::string url = server.base_url();
  const std::vector<Case> cases = {
      {config("openai-compatible", "whisper-1", "   ", url),
       {{"success", true}, {"providerInfo", "OpenAI-Compatible - model: whisper-1"}}},
      {config("groq", "whisper-large-v3-turbo", "k", url),
       {{"success", false},
        {"error", "Connected successfully but model 'whisper-large-v3-turbo' not found in 2 available models"},
        {"providerInfo", "Groq - model: whisper-large-v3-turbo"}}},
      {config("openai-compatible", "m"),
       {{"success", false},
        {"error", "Provider 'openai-compatible' requires a base URL. Please set it in the settings."}}},
      {config("assemblyai", "universal", "k"),
       {{"success", false}, {"error", "Streaming provider 'assemblyai' connection testing is not yet implemented"}}},
      {config("Groq", "m", "k"), {{"success", false}, {"error", "Unknown provider: 'Groq'"}}},
      {config("parakeet", "p"),
       {{"success", false}, {"error", "Parakeet engine not initialized. Please load a model first."}}},
  };
  for (const auto& c : cases) {
    auto r = call("test_transcription_provider", c.args);
    ASSERT_TRUE(r.ok) << r.value;
    json answer = r.value;
    ASSERT_TRUE(answer.contains("latencyMs")) << answer;
    answer.erase("latencyMs");
    EXPECT_EQ(answer, c.answer) << c.args;
  }
  // The stored key is passed unchanged, blanks included.
  auto sent = server.requests();
  EXPECT_EQ(sent[0].header("Authorization").value_or("").substr(0, 6), "Bearer");
  for (const auto& c : {cases[3], cases[4]}) EXPECT_EQ(call("test_transcription_provider", c.args).value["latencyMs"], 0);

  auto bad = call("test_transcription_provider", {{"config", {{"provider", "groq"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `config` for command `test_transcription_provider`: missing field `model`");
}

TEST_F(Commands, EndingADrainThatIsNotRunning) {
  auto r = call("end_transcription_drain");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
}

}  // namespace
}  // namespace corvane::audio::transcription
