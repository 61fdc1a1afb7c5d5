#pragma once
// The Whisper engine: local speech recognition on whisper.cpp. One engine
// holds the models folder, the loaded model (a whisper.cpp context), the
// model catalogue, the session's rolling prompt and detected language, and
// the built-in model downloads.
//
// Threads: every method may be called from any thread and blocks (model
// loads, decoding, downloads); call them from runtime or worker threads,
// never from a capture thread. Model loads and unloads run one at a time; a
// transcription holds the loaded model for its whole run, so an unload or a
// model switch waits for running transcriptions, and several transcriptions
// may share one model. Cancellation: every decode asks the batch-job abort
// check it was made with (EngineOptions::batch_job_abort) and the caller's
// own abort check after each encoder pass and decoder step.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/hardware_profile.hpp"
#include "audio/transcription/engine.hpp"
#include "core/http_client.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "whisper_engine/catalogue.hpp"
#include "whisper_engine/context.hpp"
#include "whisper_engine/huggingface.hpp"

namespace corvane::whisper_engine {

struct WhisperTranscriptionResult {
  std::string text;                                        // cleaned; may be empty
  std::optional<std::string> language;                     // detected automatically, text not empty, no translation
  std::optional<std::vector<WordTiming>> word_timestamps;  // absent without DTW; present and empty when DTW found none
  float confidence = 0;                                    // mean of the segments' mean token probabilities
  bool is_partial = false;                                 // under 15 s of audio
};

// A caller's own stop for one transcription (a time limit, a stop request).
// Called from whisper.cpp's compute threads: must be cheap and thread-safe.
using AbortCheck = std::function<bool()>;

// Decoding bounds for tests and the benchmark only: a random test model
// never ends a window, so they cap its work. Unset: the engine's own settings.
struct DecodeTuning {
  std::optional<int> threads;
  std::optional<int> max_tokens;
  std::optional<float> temperature_inc;
};

// Where built-in models come from, and how long a download may stall.
struct DownloadSettings {
  HubAddress hub = model_hub_address();
  // The hub repository of the built-in files (CORVANE_WHISPER_MODEL_REPO).
  std::string repository = default_model_repository();
  HttpStreamLimits limits;
  static std::string default_model_repository();
};

// Whole percent of a running download.
using DownloadProgress = std::function<void(std::uint8_t percent)>;
// A usage event: name and string properties (fire and forget).
using UsageEventSink = std::function<void(std::string_view name, const std::map<std::string, std::string>& props)>;

struct EngineOptions {
  // True while an import or retranscription job has an engine call in flight
  // and was asked to pause or cancel; every decode then stops, whoever made
  // it. Same contract as AbortCheck. Unset: no batch job ever stops a decode.
  AbortCheck batch_job_abort;
  ContextBackend backend = library_context_backend();
  audio::devices::HardwareProfile hardware = audio::devices::hardware_profile();
  std::optional<std::string> gpu_kind = audio::devices::gpu_kind_label();
  UsageEventSink track_event;                                         // unset: logged at Debug only
  std::function<std::optional<std::filesystem::path>()> custom_words_path;  // unset: no file
  DownloadSettings download;
  DecodeTuning tuning;
};

class WhisperEngine final : public audio::transcription::LocalSpeechEngine {
 public:
  // Without a folder: $XDG_DATA_HOME/Corvane/models (not created here);
  // "Could not find system data directory" when no data folder is known.
  [[nodiscard]] static Result<std::shared_ptr<WhisperEngine>> create(std::optional<std::filesystem::path> models_dir,
                                                                     EngineOptions options = {});
  ~WhisperEngine() override;

  const std::filesystem::path& models_dir() const;
  std::filesystem::path custom_models_dir() const { return models_dir() / "custom"; }

  // ---- LocalSpeechEngine ----
  audio::transcription::LocalEngineKind kind() const override { return audio::transcription::LocalEngineKind::Whisper; }
  bool is_model_loaded() override;
  std::optional<std::string> current_model() override;
  LoadedProbe probe_loaded_model() override;
  Result<std::vector<audio::transcription::EngineModel>> discover_models() override;
  // True when the GPU failed and the model runs on the CPU.
  Result<bool> load_model(const std::string& name, std::optional<bool> diarization_gate) override;
  void unload_model() override { unload(); }
  void reset_session_state() override;
  void append_prompt_context(const std::string& accepted_text) override;
  void set_detected_language(const std::optional<std::string>& language) override;
  Result<audio::transcription::EngineTranscript> transcribe(std::vector<float> samples,
                                                            std::optional<std::string> language) override;

  // ---- models ----
  // The twelve built-in models, then the custom ones; replaces the catalogue.
  std::vector<ModelInfo> discover_model_infos();
  std::optional<ModelInfo> catalogue_entry(const std::string& name);
  // Sets an entry's status when the entry exists.
  void set_catalogue_status(const std::string& name, const ModelStatus& status);
  // Whether a model was loaded.
  bool unload();
  // The diarization gate of the last load (kept through unloads).
  std::optional<bool> engine_state_flag() const;

  // ---- session ----
  std::optional<std::string> prompt_context();
  std::optional<std::string> detected_language();
  // Forgets the rolling prompt, then the detected language (a new language
  // preference: the next transcription carries nothing of the old one).
  void clear_language_context();

  // ---- transcription ----
  // With word timings when the model was loaded with DTW; the live workers,
  // imports and retranscriptions use it.
  [[nodiscard]] Result<WhisperTranscriptionResult> transcribe_audio(std::vector<float> samples,
                                                                    std::optional<std::string> language,
                                                                    const AbortCheck& abort = {});
  // Text only (no timestamps, confidence 0), with the short-audio
  // bookkeeping; the parallel processor and the direct UI command use it.
  [[nodiscard]] Result<WhisperTranscriptionResult> transcribe_audio_basic(std::vector<float> samples,
                                                                          std::optional<std::string> language,
                                                                          const AbortCheck& abort = {});

  // ---- downloads of built-in models ----
  // Streams the hub's file into "ggml-<name>.bin.part" (resuming a part left
  // by an interrupted download), checks its size and header, then moves it
  // into place. A second download of a running model is refused; one of a
  // cancelled model that is still stopping waits for it.
  [[nodiscard]] Status download_model(const std::string& name, DownloadProgress progress = {});
  // Stops a running download of `name` at its next piece (within about a
  // second while nothing arrives) and deletes its part file.
  void cancel_download(const std::string& name);
  bool is_downloading(const std::string& name);

 private:
  struct Impl;
  WhisperEngine(std::filesystem::path models_dir, EngineOptions options);
  std::unique_ptr<Impl> impl_;
};

// ---- pieces of the transcription, exposed for their tests ----

struct DecodedToken {
  std::int32_t id = 0;
  std::int64_t t0 = 0;
  std::int64_t t_dtw = -1;
  float p = 0;
  std::string text;
};
struct DecodedSegment {
  std::optional<std::string> text;  // absent when the library gave none
  std::vector<DecodedToken> tokens;
};
struct SegmentSummary {
  std::string text;       // trimmed segment texts joined by one space
  float confidence = 0;   // mean over read segments of their mean token probability (0.1 without tokens)
  std::size_t segments_read = 0;
};
SegmentSummary summarize_segments(const std::vector<DecodedSegment>& segments);

// The encoder context for short audio on CUDA machines, else 0 (the whole context).
int reduced_audio_ctx(audio::devices::GpuType gpu_type, double duration_seconds);

// "Meeting discussion with team members." when the deciding language is exactly "en", else "".
std::string_view base_prompt_for(const std::optional<std::string>& language_code,
                                 const std::optional<std::string>& detected_language);

}  // namespace corvane::whisper_engine
