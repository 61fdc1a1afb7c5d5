#pragma once
// A remote batch transcription service, as the worker, import and
// retranscription use it: whole 16 kHz mono segments in, one transcript out.
// Implementations are shared between threads; `transcribe` blocks for the
// length of the exchange and may run on several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcription/engine.hpp"
#include "audio/transcription/errors.hpp"

namespace corvane::audio::transcription {

class BatchTranscriptionProvider {
 public:
  virtual ~BatchTranscriptionProvider() = default;

  // The name shown in logs and the connection test ("Groq", "OpenAI-Compatible", ...).
  virtual std::string_view provider_name() const = 0;
  virtual std::uint32_t sample_rate() const { return 16000; }
  // A remote service has nothing to load: answers at once, without a request.
  virtual bool is_model_loaded() const { return true; }
  virtual std::optional<std::string> current_model() const = 0;
  // `language`: absent, "auto" or "auto-translate" lets the service decide.
  [[nodiscard]] virtual TxResult<EngineTranscript> transcribe(std::vector<float> samples,
                                                              std::optional<std::string> language) = 0;
  // A transcript line that passed the worker's filters (the context of the
  // next request); nothing by default.
  virtual void append_prompt_context(const std::string& /*accepted_text*/) {}
  virtual void set_detected_language(const std::optional<std::string>& /*language*/) {}
};

}  // namespace corvane::audio::transcription
