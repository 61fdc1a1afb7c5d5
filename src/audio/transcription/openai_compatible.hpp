#pragma once
// The client of OpenAI-compatible transcription services (the "groq",
// "openai", "together", "fireworks" presets and "openai-compatible" with the
// user's base URL): one multipart POST of a 16 kHz WAV per segment to
// <base>/v1/audio/transcriptions, and the model list at <base>/v1/models.
//
// The client asks for "verbose_json" with word timings; when a service
// rejects that format for a model it retries once with "json" and keeps
// "json" for that model. It sends the last 50 words of the latest accepted
// transcript line as the prompt of the next request: callers hand each line
// that passed their filters to `append_prompt_context` (the live worker does;
// import and retranscription do the same with the text they keep).
//
// Keys: sent only as "Authorization: Bearer <key>", only over https or plain
// http to this computer (the constructor refuses anything else), never logged;
// error bodies reach messages only through `redacted_error_excerpt`.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcription/batch_provider.hpp"
#include "audio/transcription/presets.hpp"
#include "core/result.hpp"

namespace corvane {
class HttpClient;
}

namespace corvane::audio::transcription {

inline constexpr std::chrono::milliseconds kTranscriptionRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kModelListTimeout{15'000};
inline constexpr std::size_t kPromptWords = 50;

class OpenAiCompatibleProvider final : public BatchTranscriptionProvider {
 public:
  // Resolves the endpoint from the configuration's provider and base URL and
  // builds the HTTP client; `timeout` bounds each whole exchange.
  [[nodiscard]] static Result<std::shared_ptr<OpenAiCompatibleProvider>> create(
      const TranscriptConfig& config, std::chrono::milliseconds timeout = kTranscriptionRequestTimeout);
  ~OpenAiCompatibleProvider() override;

  std::string_view provider_name() const override;
  std::optional<std::string> current_model() const override { return model_; }
  [[nodiscard]] TxResult<EngineTranscript> transcribe(std::vector<float> samples,
                                                      std::optional<std::string> language) override;
  // Keeps the last 50 words of `accepted_text` as the next request's prompt
  // (text without words leaves the prompt as it was).
  void append_prompt_context(const std::string& accepted_text) override;

  const std::string& base_url() const { return base_url_; }
  const std::string& display_name() const { return display_name_; }

 private:
  struct State;
  OpenAiCompatibleProvider(std::string base_url, std::string display_name, std::string model,
                           std::optional<std::string> api_key, std::shared_ptr<HttpClient> client);
  std::string base_url_;
  std::string display_name_;
  std::string model_;
  std::optional<std::string> api_key_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<State> state_;  // prompt chain and per-model formats, each under its own lock
};

// Each sample clamped to -1 ... 1, times 32767, truncated; NaN gives 0.
std::vector<std::int16_t> float_to_pcm16(std::span<const float> samples);
// The canonical 44-byte PCM header (mono, 16 bits) and the samples.
std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);
// The last `limit` white-space separated words joined by one blank; nothing
// when the text has no words.
std::optional<std::string> last_words(std::string_view text, std::size_t limit);

// The ids the service lists that look like speech-to-text models (all ids
// when none does), in the service's order. `api_key`, when given, is sent as
// a bearer key (an empty one too).
[[nodiscard]] Result<std::vector<std::string>> list_remote_transcription_models(
    std::string_view base_url, const std::optional<std::string>& api_key,
    std::chrono::milliseconds timeout = kModelListTimeout);

}  // namespace corvane::audio::transcription
