#pragma once
// The transcription providers this program knows (the preset catalogue), the
// user's transcription choice (`TranscriptConfig`) and the resolution of a
// remote provider's base URL. Provider ids are compared exactly and
// case-sensitively everywhere ("Groq" is not "groq").
//
// Pure and thread-safe; nothing here touches the network or logs.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::transcription {

// How a provider transcribes; serialised as the variant's name.
enum class TranscriptionMode : std::uint8_t { LocalBatch, RemoteBatch, LocalStreaming, RemoteStreaming };
std::string_view transcription_mode_name(TranscriptionMode m);

struct ProviderPreset {
  std::string_view name;  // the provider id
  std::string_view display_name;
  TranscriptionMode provider_type = TranscriptionMode::LocalBatch;
  std::optional<std::string_view> default_base_url;  // no trailing slash
  std::string_view default_model;
  std::uint32_t preferred_sample_rate = 16000;
  bool requires_api_key = false;
  bool requires_base_url = false;
  bool supports_interim_results = false;
  bool supports_diarization = false;
  std::vector<std::string_view> available_models;
  // False for the streaming presets: no engine of this program serves them,
  // so the picker shows them as unavailable (selection and the checks refuse them).
  bool available = true;
};

// The nine presets in the order the front end lists them.
const std::vector<ProviderPreset>& provider_presets();
const ProviderPreset* find_preset(std::string_view provider_id);
// The catalogue as `get_provider_presets` answers it: one object per preset
// with its serialised keys in declaration order (`defaultBaseUrl` left out
// when absent), then `available`.
nlohmann::ordered_json provider_presets_json();

// The five ids served by the OpenAI-compatible client.
bool is_remote_batch_provider(std::string_view provider_id);

inline constexpr std::string_view kProviderLocalWhisper = "localWhisper";
inline constexpr std::string_view kProviderParakeet = "parakeet";
inline constexpr std::string_view kProviderOpenAiCompatible = "openai-compatible";

// The user's transcription choice (stored by the settings area, which reads
// it from the transcript_settings row and transcription_config.json).
struct TranscriptConfig {
  std::string provider;
  std::string model;  // empty or "auto": no specific model (local Whisper)
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;  // absent: the preset's default
  std::optional<std::uint32_t> sample_rate;
  std::optional<bool> emit_interim_results;
  bool operator==(const TranscriptConfig&) const = default;
};

// provider "parakeet", model "parakeet-tdt-0.6b-v3-int8", nothing else.
TranscriptConfig default_transcript_config();

// {provider, model, apiKey (null when absent), baseUrl?, sampleRate?, emitInterimResults?}
nlohmann::ordered_json to_json_value(const TranscriptConfig& config);
void to_json(nlohmann::ordered_json& j, const TranscriptConfig& config);
// Reads the object (any key order, unknown keys skipped, null as absent) or
// the array of six values; throws RecordError with the reader's message.
void from_json(const nlohmann::ordered_json& j, TranscriptConfig& config);

struct ResolvedEndpoint {
  std::string base_url;  // as given (or the preset's), without trailing '/'
  std::string display_name;
};

// The base URL of a remote provider: the given URL (an empty text counts as
// given) or the preset's default, trailing '/' removed, checked with
// validate_provider_url. Ids outside the catalogue need a URL and get the
// display name "Custom (<id>)".
[[nodiscard]] Result<ResolvedEndpoint> resolve_provider_endpoint(std::string_view provider_id,
                                                                 const std::optional<std::string>& base_url);
// The URL without any trailing '/' (nothing else is trimmed).
std::string_view strip_trailing_slashes(std::string_view url);
// An absolute URL whose scheme is http or https (any case).
[[nodiscard]] Status validate_provider_url(std::string_view url);

// A bearer key goes only over https, or over plain http to this computer
// (localhost, 127.0.0.0/8, ::1). Refuses any other http:// address when a key
// would be sent; succeeds for anything without a key.
[[nodiscard]] Status check_key_transport(std::string_view base_url, bool sends_key);

}  // namespace corvane::audio::transcription
