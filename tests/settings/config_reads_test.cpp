// The reads of the model and transcription configurations against a real
// database: what each logs when it finds nothing, finds a row, or fails.
#include <gtest/gtest.h>

#include "database/db_fixture.hpp"
#include "settings/api_keys.hpp"
#include "support/log_capture.hpp"

namespace corvane::settings {
namespace {

struct ConfigReads : test::DbFixture {
  // The Info lines of this target are written in the verbose mode only.
  test::ScopedEnv verbose{"CORVANE_DEBUG_LOG", "1"};
  test::LogCapture log;
  ProviderSettings stored() { return ProviderSettings(pool_, dir_.path() / "appdata"); }
};

TEST_F(ConfigReads, EachReadSaysWhatItFound) {
  ASSERT_TRUE(log.ok());
  // Nothing stored: the defaults, said as such.
  auto none = stored().model_config();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_EQ(log.count("No model config found in database"), 1u);
  auto defaults = stored().transcript_config();
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->provider, "parakeet");
  EXPECT_EQ(log.count("No transcript config found, returning default."), 1u);
  EXPECT_EQ(log.count("Found transcript config"), 0u);

  // A row: found, then its key.
  ASSERT_TRUE(stored().save_transcript_config("groq", "whisper-large-v3", "gsk_key", std::nullopt, std::nullopt,
                                              std::nullopt));
  ASSERT_TRUE(stored().transcript_config());
  EXPECT_EQ(log.count("Found transcript config: provider=groq, model=whisper-large-v3"), 1u);
  EXPECT_EQ(log.count("Successfully retrieved transcript config and API key."), 1u);
  ASSERT_TRUE(stored().save_model_config("ollama", "llama3.2", "base", "http://u:p@127.0.0.1:11434/?k=v", std::nullopt));
  ASSERT_TRUE(stored().model_config());
  EXPECT_EQ(log.count("Found model config in database: provider=ollama, model=llama3.2, whisperModel=base, "
                      "ollamaEndpoint=Some(\"http://127.0.0.1:11434/?<redacted>"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("Successfully retrieved model config and API key."), 1u);

  // The key of the chosen provider cannot be read: that step's line, no success.
  exec("UPDATE settings SET provider = 'custom-openai', customOpenAIConfig = '{}'");
  auto bad_key = stored().model_config();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message.rfind("encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: ", 0),
            0u)
      << bad_key.error().message;
  EXPECT_EQ(log.count("Failed to get API key for provider custom-openai: encountered unexpected or invalid data: "
                      "Invalid JSON in customOpenAIConfig: "),
            1u);
  EXPECT_EQ(log.count("Successfully retrieved model config and API key."), 1u);

  // The database itself fails.
  exec("DROP TABLE settings");
  exec("DROP TABLE transcript_settings");
  EXPECT_FALSE(stored().model_config());
  EXPECT_EQ(log.count("Failed to get model config from database: "), 1u);
  EXPECT_FALSE(stored().transcript_config());
  EXPECT_EQ(log.count("Failed to get transcript config: "), 1u);
}

}  // namespace
}  // namespace corvane::settings
