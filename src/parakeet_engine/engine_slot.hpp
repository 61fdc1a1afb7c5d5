#pragma once
// The parakeet engine as transcription sees it: a `LocalSpeechEngine` that
// forwards to the one `ParakeetEngine`, installed in `EngineSlots`. The
// commands reach the engine through the same slot (`engine_in_slot`).
#include <memory>

#include "audio/transcription/engine.hpp"
#include "parakeet_engine/engine.hpp"

namespace corvane::parakeet_engine {

class ParakeetSpeechEngine final : public audio::transcription::LocalSpeechEngine {
 public:
  explicit ParakeetSpeechEngine(std::shared_ptr<ParakeetEngine> engine) : engine_(std::move(engine)) {}
  const std::shared_ptr<ParakeetEngine>& engine() const { return engine_; }

  audio::transcription::LocalEngineKind kind() const override { return audio::transcription::LocalEngineKind::Parakeet; }
  bool is_model_loaded() override { return engine_->is_model_loaded(); }
  std::optional<std::string> current_model() override { return engine_->get_current_model(); }
  LoadedProbe probe_loaded_model() override;
  Result<std::vector<audio::transcription::EngineModel>> discover_models() override;
  // Parakeet runs on the CPU only: never a fallback to report.
  Result<bool> load_model(const std::string& name, std::optional<bool> diarization_gate) override;
  void unload_model() override { engine_->unload_model(); }
  // No prompt or language state: the model has neither.
  void reset_session_state() override {}
  void append_prompt_context(const std::string&) override {}
  void set_detected_language(const std::optional<std::string>&) override {}
  Result<audio::transcription::EngineTranscript> transcribe(std::vector<float> samples,
                                                            std::optional<std::string> language) override;

 private:
  std::shared_ptr<ParakeetEngine> engine_;
};

// The engine in the parakeet slot, or null when none was created (or the
// slot holds an engine of another make).
std::shared_ptr<ParakeetEngine> engine_in_slot(const audio::transcription::EngineSlots& slots);

}  // namespace corvane::parakeet_engine
