#pragma once
// Engine selection: which speech engine a recording's transcription uses
// (local Whisper, local Parakeet or an OpenAI-compatible service), made
// ready from the stored configuration; the readiness probe of the connection
// test; and the pre-recording check that refuses a recording whose provider
// cannot work and loads the local model before capture begins.
//
// Everything here may block (configuration reads, model discovery and loads):
// call it from the runtime or the transcription task's thread, never from a
// capture thread. Slot locks are held only to copy a handle out.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "audio/transcription/batch_provider.hpp"
#include "audio/transcription/engine.hpp"
#include "audio/transcription/presets.hpp"
#include "audio/transcription/services.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

// The engine a transcription task uses: a shared handle to the process-wide
// local engine, or to a remote provider. Copying shares the engine.
class TranscriptionEngine {
 public:
  enum class Kind { Whisper, Parakeet, Provider };
  static TranscriptionEngine local(std::shared_ptr<LocalSpeechEngine> engine);
  static TranscriptionEngine remote(std::shared_ptr<BatchTranscriptionProvider> provider);

  Kind kind() const { return kind_; }
  // "Whisper (direct)", "Parakeet (direct)" or the provider's name.
  std::string display_name() const;
  // Whether the engine can transcribe now: waits while a local model load
  // holds the model state; a remote provider answers at once.
  bool is_model_loaded() const;
  std::optional<std::string> current_model() const;
  const std::shared_ptr<LocalSpeechEngine>& local_engine() const { return local_; }
  const std::shared_ptr<BatchTranscriptionProvider>& provider() const { return provider_; }

 private:
  Kind kind_ = Kind::Provider;
  std::shared_ptr<LocalSpeechEngine> local_;
  std::shared_ptr<BatchTranscriptionProvider> provider_;
};

// The engine for a configuration, without loading anything.
[[nodiscard]] Result<TranscriptionEngine> create_transcription_engine(
    const TranscriptConfig& config, EngineSlots& engines,
    std::chrono::milliseconds remote_timeout = kTranscriptionRequestTimeout);

// The recording's engine, from the stored configuration (the default when
// none can be read): reuses the model the pre-recording check loaded,
// switches Whisper to the configured model when it is available, falls back
// to the first available Whisper model ("model-fallback").
[[nodiscard]] Result<TranscriptionEngine> init_transcription_engine(const TranscriptionServices& services);

// The answer of the connection test.
struct ProviderTestResult {
  bool success = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
  std::optional<std::string> provider_info;  // "<display name> - model: <model>"
};
// {success, latencyMs, error?, providerInfo?}
nlohmann::ordered_json to_json_value(const ProviderTestResult& result);

// The local providers' connection test: never waits for an engine's state.
ProviderTestResult check_engine_ready(const TranscriptConfig& config, EngineSlots& engines);

// The pre-recording check. Local providers: creates the engine when needed
// and makes sure a model is loaded. Remote providers: the key (or, for
// "openai-compatible", the base URL) must be set, and a key goes only over
// https or to this computer. No network request is made.
[[nodiscard]] Status validate_transcription_setup(const TranscriptionServices& services, bool diarization_enabled);
// Makes a Whisper model loaded: the loaded one, else the configured one when
// available, else the first available; the name of the ready model.
[[nodiscard]] Result<std::string> prepare_whisper_model(const TranscriptionServices& services,
                                                        bool diarization_enabled);
// The same for Parakeet; the automatic choice prefers an Int8 model.
[[nodiscard]] Result<std::string> prepare_parakeet_model(const TranscriptionServices& services);

}  // namespace corvane::audio::transcription
