// Provider presets, the transcription configuration record and endpoint resolution.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/transcription/presets.hpp"
#include "core/record_reader.hpp"

namespace corvane::audio::transcription {
namespace {

using nlohmann::json;

TEST(ProviderPresets, CatalogueAsTheFrontEndReceivesIt) {
  const auto list = provider_presets_json();
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"localWhisper", "parakeet", "groq", "openai", "together", "fireworks",
                                             "openai-compatible", "deepgram", "assemblyai"}));
  EXPECT_EQ(list[2].dump(),
            R"({"name":"groq","displayName":"Groq","providerType":"RemoteBatch",)"
            R"("defaultBaseUrl":"https://api.groq.com/openai","defaultModel":"whisper-large-v3",)"
            R"("preferredSampleRate":16000,"requiresApiKey":true,"requiresBaseUrl":false,)"
            R"("supportsInterimResults":false,"supportsDiarization":false,)"
            R"("availableModels":["whisper-large-v3","whisper-large-v3-turbo"],"available":true})");
  for (int i : {0, 1, 6}) EXPECT_FALSE(list[i].contains("defaultBaseUrl")) << names[i];
  // No engine serves the streaming presets: the picker shows them as unavailable.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["available"], i < 7) << names[i];
}

TEST(TranscriptConfigRecord, ReadAndWrite) {
  auto read = [](std::string_view text) { return rec::parse_text(text).get<TranscriptConfig>(); };
  auto c = read(R"({"model":"m","provider":"groq","apiKey":null,"other":1})");
  EXPECT_EQ(c.provider, "groq");
  EXPECT_FALSE(c.api_key);
  EXPECT_FALSE(c.base_url);
  EXPECT_EQ(to_json_value(c).dump(), R"({"provider":"groq","model":"m","apiKey":null})");
  auto full = read(R"(["openai-compatible","m","k","http://x",48000,true])");
  EXPECT_EQ(to_json_value(full).dump(),
            R"({"provider":"openai-compatible","model":"m","apiKey":"k","baseUrl":"http://x","sampleRate":48000,)"
            R"("emitInterimResults":true})");
  EXPECT_EQ(default_transcript_config(), (TranscriptConfig{"parakeet", "parakeet-tdt-0.6b-v3-int8"}));

  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"provider":"groq"})", "missing field `model`"},
           {R"({"provider":"groq","model":"m","sampleRate":-1})", "expected u32"},
           {R"({"provider":"groq","model":"m","emitInterimResults":"yes"})", "expected a boolean"},
           {R"({"provider":"a","provider":"b","model":"m"})", "duplicate field `provider`"},
           {R"(["groq","m"])", "invalid length 2, expected struct TranscriptConfig with 6 elements"},
           {R"(["groq","m",null,null,null,null,1])", "expected fewer elements in array"},
           {R"("groq")", "expected struct TranscriptConfig"},
       }) {
    try {
      read(b.text);
      ADD_FAILURE() << b.text;
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << b.text << " -> " << e.what();
    }
  }
}

TEST(ResolveProviderEndpoint, PresetsUserUrlsAndCustomIds) {
  struct Case {
    std::string_view provider;
    std::optional<std::string> url;
    std::string result;  // base URL + " | " + display name, or the error
  };
  const std::vector<Case> cases = {
      {"groq", std::nullopt, "https://api.groq.com/openai | Groq"},
      {"groq", "http://127.0.0.1:9000///", "http://127.0.0.1:9000 | Groq"},  // a user URL replaces the preset's
      // Requests add the version segment themselves: one the user gave is not sent twice.
      {"openai-compatible", "HTTPS://Host.example/v1", "HTTPS://Host.example | OpenAI-Compatible"},
      {"openai-compatible", "http://127.0.0.1:8080/proxy/v1//", "http://127.0.0.1:8080/proxy | OpenAI-Compatible"},
      {"openai-compatible", "http://127.0.0.1:8080/v12", "http://127.0.0.1:8080/v12 | OpenAI-Compatible"},
      {"openai-compatible", "http://v1", "http://v1 | OpenAI-Compatible"},
      {"openai-compatible", std::nullopt,
       "Provider 'openai-compatible' requires a base URL. Please set it in the settings."},
      {"parakeet", std::nullopt, "Provider 'parakeet' requires a base URL. Please set it in the settings."},
      {"my-server", "http://10.0.0.2:8000", "http://10.0.0.2:8000 | Custom (my-server)"},
      {"Groq", std::nullopt, "Unknown provider 'Groq' requires a base URL"},
      {"deepgram", std::nullopt, "Invalid URL scheme 'wss'. Only http and https are allowed."},
      {"assemblyai", std::nullopt, "Invalid URL scheme 'wss'. Only http and https are allowed."},
      {"openai", "ftp://x", "Invalid URL scheme 'ftp'. Only http and https are allowed."},
  };
  for (const auto& c : cases) {
    auto r = resolve_provider_endpoint(c.provider, c.url);
    EXPECT_EQ(r ? r->base_url + " | " + r->display_name : r.error().message, c.result) << c.provider;
  }
  // Present but empty, or only slashes: validated, not replaced by the default.
  for (std::string url : {"", "///", "not a url"}) {
    auto r = resolve_provider_endpoint("groq", url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with("Invalid URL '")) << r.error().message;
  }
}

TEST(KeyTransport, APlainHttpKeyOnlyGoesToThisComputer) {
  struct Case {
    std::string_view url;
    bool key;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"https://api.example.com", true, true},
                                         {"http://127.0.0.1:8080", true, true},
                                         {"http://127.8.9.10", true, true},
                                         {"http://LOCALHOST:9000/v1", true, true},
                                         {"http://[::1]:9000", true, true},
                                         {"http://192.168.1.20:8000", true, false},
                                         {"http://localhost.example.com", true, false},
                                         {"HTTP://api.example.com", true, false},
                                         {"http://192.168.1.20:8000", false, true}}) {
    auto st = check_key_transport(c.url, c.key);
    EXPECT_EQ(st.ok(), c.allowed) << c.url;
    if (!st) {
      EXPECT_NE(st.error().message.find("over unencrypted HTTP"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane::audio::transcription
