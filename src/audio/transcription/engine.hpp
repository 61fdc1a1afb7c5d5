#pragma once
// What transcription asks of a local speech engine (Whisper, Parakeet), and
// the process-wide slots that hold them.
//
// Engine areas implement `LocalSpeechEngine` and install a factory in
// `EngineSlots` when they register; transcription (engine selection, the
// pre-recording check, the worker, the readiness query) reaches an engine
// only through this header, so it never depends on an engine's own code.
// Calls may block (model loads, inference): make them from runtime or worker
// threads, never from a capture thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

enum class LocalEngineKind { Whisper, Parakeet };

inline std::string_view local_engine_name(LocalEngineKind k) {
  return k == LocalEngineKind::Whisper ? "whisper" : "parakeet";
}

// Word timings are the shared record (core/records.hpp): `startSec` and
// `endSec` count seconds from the first of the transcribed samples.
using corvane::WordTiming;

struct EngineTranscript {
  std::string text;
  std::optional<std::string> detected_language;  // only when detected automatically
  std::optional<std::vector<WordTiming>> words;  // absent: the engine gives none; empty: it found none
  std::optional<float> confidence;
  bool partial = false;
};

// A catalogue entry as transcription needs it (the engines keep richer records).
struct EngineModel {
  std::string name;
  ModelStatus status;                       // core/records.hpp: Available, Missing, Downloading, ...
  std::optional<std::string> quantization;  // Parakeet: "Int8" / "FP32"
  std::optional<std::filesystem::path> path;  // the model's file, when the engine names one
};

class LocalSpeechEngine {
 public:
  virtual ~LocalSpeechEngine() = default;

  virtual LocalEngineKind kind() const = 0;
  // Waits while a model load or unload holds the engine's model state.
  virtual bool is_model_loaded() = 0;
  virtual std::optional<std::string> current_model() = 0;
  // The same two answers without waiting (the connection test asks while a
  // load may be running): state that is being written at this instant reads
  // as not loaded, a name that cannot be read at once as absent.
  struct LoadedProbe {
    bool loaded = false;
    std::optional<std::string> model;
  };
  virtual LoadedProbe probe_loaded_model() = 0;
  // The catalogue in the engine's fixed order.
  [[nodiscard]] virtual Result<std::vector<EngineModel>> discover_models() = 0;
  // Loads `name` (a no-op when it is loaded with matching settings). The
  // value is true when the model had to fall back to the CPU. The gate, when
  // given, decides word timestamps for engines that have them.
  [[nodiscard]] virtual Result<bool> load_model(const std::string& name, std::optional<bool> diarization_gate) = 0;
  virtual void unload_model() = 0;
  // The gate value `load_model` would take back to restore the current load
  // (Whisper keeps one; engines without it answer nothing).
  virtual std::optional<bool> diarization_gate() { return std::nullopt; }
  // Forgets the rolling prompt and detected language: before a recording, an import or a retranscription.
  virtual void reset_session_state() = 0;
  virtual void append_prompt_context(const std::string& accepted_text) = 0;
  virtual void set_detected_language(const std::optional<std::string>& language) = 0;
  // 16 kHz mono samples; `language`: absent or "auto" detects, "auto-translate"
  // detects and translates, else a language code. Errors carry the text shown
  // to the user ("No model loaded. Please load a model first." and the like).
  [[nodiscard]] virtual Result<EngineTranscript> transcribe(std::vector<float> samples,
                                                            std::optional<std::string> language) = 0;
};

// The process-wide engine slots, a managed state object: the transcription
// area manages one when it registers (before the engine areas), and an engine
// area installs its factory there (`ctx.states().get<EngineSlots>()`);
// `ensure` creates the engine once.
class EngineSlots {
 public:
  using Factory = std::function<Result<std::shared_ptr<LocalSpeechEngine>>()>;

  void set_factory(LocalEngineKind k, Factory f) {
    std::lock_guard lk(mu_);
    slot(k).factory = std::move(f);
  }
  // The engine, or nothing when it was never created.
  std::shared_ptr<LocalSpeechEngine> get(LocalEngineKind k) const {
    std::lock_guard lk(mu_);
    return slot(k).engine;
  }
  // Creates the engine when the slot is empty. Fails with Unavailable when no
  // engine area is built in, or with the factory's own error.
  Result<std::shared_ptr<LocalSpeechEngine>> ensure(LocalEngineKind k) {
    Factory factory;
    {
      std::lock_guard lk(mu_);
      if (slot(k).engine) return slot(k).engine;
      factory = slot(k).factory;
    }
    if (!factory) return Error::unavailable(std::string(local_engine_name(k)) + " engine is not available in this build");
    auto made = factory();  // outside the lock: construction may take a while
    if (!made) return made.error();
    std::lock_guard lk(mu_);
    if (!slot(k).engine) slot(k).engine = *made;
    return slot(k).engine;
  }
  // Puts an engine in place (tests, and engines created elsewhere).
  void install(LocalEngineKind k, std::shared_ptr<LocalSpeechEngine> e) {
    std::lock_guard lk(mu_);
    slot(k).engine = std::move(e);
  }

 private:
  struct Slot {
    Factory factory;
    std::shared_ptr<LocalSpeechEngine> engine;
  };
  Slot& slot(LocalEngineKind k) { return k == LocalEngineKind::Whisper ? whisper_ : parakeet_; }
  const Slot& slot(LocalEngineKind k) const { return k == LocalEngineKind::Whisper ? whisper_ : parakeet_; }
  mutable std::mutex mu_;
  Slot whisper_;   // guarded by mu_
  Slot parakeet_;  // guarded by mu_
};

}  // namespace corvane::audio::transcription
