#pragma once
// Provider settings: the single rows of settings and transcript_settings.
// API keys are stored and returned as the caller passes them (the settings
// area seals them; read keys through settings/api_keys.hpp) and never logged.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/sql.hpp"

namespace corvane::database::settings {

using PoolPtr = std::shared_ptr<Pool>;

struct SettingRow {
  std::string id, provider, model, whisper_model;
  std::optional<std::string> groq_api_key, openai_api_key, anthropic_api_key, ollama_api_key, open_router_api_key,
      ollama_endpoint, custom_openai_config;
};

struct TranscriptSettingRow {
  std::string id, provider, model;
  std::optional<std::string> whisper_api_key, deepgram_api_key, eleven_labs_api_key, groq_api_key, openai_api_key;
};

struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::int32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};
// Compact JSON with every key, nulls for absent values, floats in their
// shortest 32-bit form (1.0, 0.7).
std::string serialize_custom_openai_config(const CustomOpenAIConfig& c);
// Strict reader of the stored text (one JSON value; a repeated key, a missing
// `endpoint` or `model`, or a `maxTokens` outside i32 fail); fills `error`
// with the reader's message on failure.
std::optional<CustomOpenAIConfig> parse_custom_openai_config(const std::string& text, std::string& error);
// The same rules on a parsed value (object or 6-element array); throws
// RecordError. `struct_name` names the record in messages
// ("CustomOpenAIConfig", "SaveCustomOpenAIConfigRequest").
CustomOpenAIConfig read_custom_openai_config(const nlohmann::ordered_json& v, std::string_view struct_name);

Result<SettingRow> decode_setting_row(const Statement& st);
// The settings row: row '1', or the only row of an older database.
Result<std::optional<SettingRow>> get_settings(const PoolPtr& pool);
Result<std::optional<SettingRow>> get_settings(Connection& conn);
Result<std::optional<TranscriptSettingRow>> get_transcript_settings(const PoolPtr& pool);
Result<std::optional<TranscriptSettingRow>> get_transcript_settings(Connection& conn);
Result<std::optional<std::string>> get_api_key(const PoolPtr& pool, const std::string& provider);
Result<std::optional<std::string>> get_transcript_api_key(const PoolPtr& pool, const std::string& provider);
Result<std::optional<CustomOpenAIConfig>> get_custom_openai_config(const PoolPtr& pool);

Status save_model_config(const PoolPtr& pool, const std::string& provider, const std::string& model,
                         const std::string& whisper_model, const std::optional<std::string>& ollama_endpoint);
Status save_api_key(const PoolPtr& pool, const std::string& provider, const std::string& api_key);
Status delete_api_key(const PoolPtr& pool, const std::string& provider);
Status save_custom_openai_config(const PoolPtr& pool, const CustomOpenAIConfig& config);
Status save_transcript_settings(const PoolPtr& pool, const std::string& provider, const std::string& model);
Status save_transcript_api_key(const PoolPtr& pool, const std::string& provider, const std::string& api_key);
Status delete_transcript_api_key(const PoolPtr& pool, const std::string& provider);

// The same writes on the caller's connection (inside its transaction).
Status save_model_config(Connection& conn, const std::string& provider, const std::string& model,
                         const std::string& whisper_model, const std::optional<std::string>& ollama_endpoint);
Status save_api_key(Connection& conn, const std::string& provider, const std::string& api_key);
Status delete_api_key(Connection& conn, const std::string& provider);
Status save_custom_openai_config(Connection& conn, const CustomOpenAIConfig& config);
Status save_transcript_settings(Connection& conn, const std::string& provider, const std::string& model);
Status save_transcript_api_key(Connection& conn, const std::string& provider, const std::string& api_key);
Status delete_transcript_api_key(Connection& conn, const std::string& provider);

}  // namespace corvane::database::settings
