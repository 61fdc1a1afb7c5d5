/*
 * Translates between the parakeet engine's types and those of transcription, one forwarded call at
 * a time and with no state of its own.
 */
#include "parakeet_engine/engine_slot.hpp"

namespace corvane::parakeet_engine {

namespace tx = audio::transcription;

tx::LocalSpeechEngine::LoadedProbe ParakeetSpeechEngine::probe_loaded_model() {
  // Two reads made one after the other, not a single snapshot: a load that finishes in between can
  // pair an old answer with a new one.
  return {engine_->try_is_model_loaded(), engine_->try_current_model()};
}

Result<std::vector<tx::EngineModel>> ParakeetSpeechEngine::discover_models() {
  std::vector<tx::EngineModel> out;
  for (const auto& row : engine_->discover_models())
    out.push_back({row.name, row.status, std::string(quantization_name(row.quantization))});
  return out;
}

// The second argument is left unnamed and ignored. CORVANE_CHECK returns a failed load's error
// first.
Result<bool> ParakeetSpeechEngine::load_model(const std::string& name, std::optional<bool>) {
  CORVANE_CHECK(engine_->load_model(name));
  return false;
}

Result<tx::EngineTranscript> ParakeetSpeechEngine::transcribe(std::vector<float> samples, std::optional<std::string>) {
  CORVANE_TRY(r, engine_->transcribe_audio(std::move(samples)));
  tx::EngineTranscript t;
  t.text = std::move(r.text);
  t.words = std::move(r.words);
  return t;
}

std::shared_ptr<ParakeetEngine> engine_in_slot(const tx::EngineSlots& slots) {
  auto e = std::dynamic_pointer_cast<ParakeetSpeechEngine>(slots.get(tx::LocalEngineKind::Parakeet));
  return e ? e->engine() : nullptr;
}

}  // namespace corvane::parakeet_engine
