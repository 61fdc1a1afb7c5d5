#pragma once
// Provider settings: the single rows of settings and transcript_settings.
// API keys are stored as the caller passes them and never logged here.
#include <memory>
#include <optional>
#include <string>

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
// Compact JSON with every key, nulls for absent values.
std::string serialize_custom_openai_config(const CustomOpenAIConfig& c);
// Strict reader; fills `error` with the reader's message on failure.
std::optional<CustomOpenAIConfig> parse_custom_openai_config(const std::string& text, std::string& error);

Result<SettingRow> decode_setting_row(const Statement& st);
Result<std::optional<SettingRow>> get_settings(const PoolPtr& pool);
Result<std::optional<TranscriptSettingRow>> get_transcript_settings(const PoolPtr& pool);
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

}  // namespace corvane::database::settings
