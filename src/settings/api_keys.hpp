#pragma once
// Provider settings as the rest of the program reads them: the summary model
// configuration (the `settings` row), the transcription configuration (the
// `transcript_settings` row merged with transcription_config.json), the
// custom OpenAI-compatible endpoint, and every provider's API key.
//
// API keys are stored sealed (core/secret_seal.hpp) in the key columns, in
// the stored custom configuration's "apiKey" and in the store file's
// "api_keys". Readers here open them: a key stored in plain text by older
// data reads as itself (and is sealed at the next save); a sealed key that
// does not open is an error, never handed out as if it were the key. Keys
// never reach a log line. Other areas read keys only through this header.
//
// Each read takes the provider and its key from one and the same row, in one
// statement (row id '1'; an older database whose only row has another id is
// read from that row). Safe to call from any thread; holds no lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/transcription/presets.hpp"
#include "core/result.hpp"
#include "database/repositories/settings.hpp"

namespace corvane {
class SecretSeal;
}

namespace corvane::settings {

using database::settings::CustomOpenAIConfig;

inline constexpr const char* kTranscriptionStoreFile = "transcription_config.json";

// The chosen summary provider and model with that provider's key.
struct ModelConfig {
  std::string provider;
  std::string model;
  std::string whisper_model;
  std::optional<std::string> api_key;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_openai_endpoint;
  std::optional<std::string> custom_openai_model;
};
// provider, model, whisperModel, apiKey, ollamaEndpoint, customOpenAIEndpoint,
// customOpenAIModel; every key written, null for absent values.
void to_json(nlohmann::ordered_json& j, const ModelConfig& c);

// The chosen transcription provider and model, its key and the extras of
// the store file: the transcription area's record.
using audio::transcription::TranscriptConfig;

// What transcription_config.json holds. `api_keys` keeps the stored (sealed)
// form; open an entry with `seal().open(...)`.
struct TranscriptionStoreValues {
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> sample_rate;
  std::optional<bool> emit_interim_results;
  std::optional<std::map<std::string, std::string>> api_keys;
};

// Summary provider names, compared exactly: "groq", "openai", "claude",
// "ollama", "openrouter", "custom-openai", "hosted", "builtin-ai".
bool is_summary_provider(const std::string& provider);

// An optional endpoint as the configuration log lines show it: None, or
// Some("<URL in its log-safe form>").
std::string endpoint_for_log(const std::optional<std::string>& endpoint);

class ProviderSettings {
 public:
  ProviderSettings(std::shared_ptr<database::Pool> pool, std::filesystem::path app_data_dir);
  ~ProviderSettings();
  ProviderSettings(const ProviderSettings&) = delete;
  ProviderSettings& operator=(const ProviderSettings&) = delete;

  // ---- reads ----
  // The reads of the two configurations log what they found and what failed
  // (target "app_lib::api::api"); their callers only add their own lines.
  // None when no settings row exists. Fails on an unknown stored provider
  // ("encountered unexpected or invalid data: Invalid provider: {}"), on an
  // unreadable custom configuration when the provider is "custom-openai", and
  // on a key that does not open.
  [[nodiscard]] Result<std::optional<ModelConfig>> model_config() const;
  // The summary key of `provider` (none when it has none).
  [[nodiscard]] Result<std::optional<std::string>> summary_api_key(const std::string& provider) const;
  // The stored custom configuration with its key opened; none when none is stored.
  [[nodiscard]] Result<std::optional<CustomOpenAIConfig>> custom_openai_config() const;
  // The transcription configuration: the defaults (parakeet) when no row
  // exists; otherwise the row's provider, model and key (its key column of
  // row '1', a NULL column giving the empty key; the store's "api_keys" for a
  // provider without a key column), and the store's extras.
  [[nodiscard]] Result<TranscriptConfig> transcript_config() const;
  // The transcription key of `provider`: its key column, else the store's
  // entry, else "".
  [[nodiscard]] Result<std::string> transcript_api_key(const std::string& provider) const;
  // The store file's values; an empty record when the file does not exist.
  // Io when it exists but cannot be read or is not a JSON object.
  [[nodiscard]] Result<TranscriptionStoreValues> load_transcription_store() const;

  // ---- writes (the settings commands) ----
  // Provider, model, Whisper model and endpoint of row '1', then the key
  // (sealed) when one is given, in one transaction. An unknown provider is
  // refused before anything is written.
  [[nodiscard]] Status save_model_config(const std::string& provider, const std::string& model,
                                         const std::string& whisper_model,
                                         const std::optional<std::string>& ollama_endpoint,
                                         const std::optional<std::string>& api_key);
  [[nodiscard]] Status delete_api_key(const std::string& provider);
  [[nodiscard]] Status save_custom_openai_config(const CustomOpenAIConfig& config);
  // The transcription settings row, its key column (an empty key clears it)
  // and the store file, as one change: a failure leaves the row unchanged.
  [[nodiscard]] Status save_transcript_config(const std::string& provider, const std::string& model,
                                              const std::optional<std::string>& api_key,
                                              const std::optional<std::string>& base_url,
                                              std::optional<std::uint32_t> sample_rate,
                                              std::optional<bool> emit_interim_results);

  const SecretSeal& seal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::settings
