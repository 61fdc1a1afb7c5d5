#pragma once
// The Whisper area's managed state: the two start-up paths (models folder,
// custom-words file), the process-wide engine (kept in the transcription
// area's EngineSlots), what the area needs of the desktop and analytics,
// the running custom-model downloads; and the parallel processing state
// (processor slot, system monitor, the forwarding of processor events to
// the UI as "parallel-processing-event").
//
// Both objects are created at registration and live until exit; every
// method may be called from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "audio/transcription/engine.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "whisper_engine/huggingface.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/system_monitor.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace corvane::whisper_engine {

// Filled by their owners at start (every member optional).
struct WhisperServices {
  // Desktop host: shows a folder in the file manager (no shell). Unset
  // (window-free run): "Failed to open folder: no desktop session to open it in".
  std::function<Status(const std::filesystem::path&)> open_folder;
  // Analytics: a fire-and-forget usage event. Unset: nothing is sent.
  UsageEventSink track_event;
  // The jobs area: whether a paused or cancelled import or retranscription
  // has an engine call in flight (EngineOptions::batch_job_abort of every
  // engine made after it is set). Unset: no batch job stops a decode.
  AbortCheck batch_job_abort;
};

class WhisperState {
 public:
  WhisperState(std::shared_ptr<audio::transcription::EngineSlots> slots, std::shared_ptr<EventSink> events);

  // ---- the two paths start-up sets (configured_whisper_models_dir, whisper_custom_words_path) ----
  void set_models_dir(std::filesystem::path dir);
  std::optional<std::filesystem::path> models_dir() const;
  void set_custom_words_path(std::filesystem::path path);
  std::optional<std::filesystem::path> custom_words_path() const;

  // ---- collaborators ----
  void set_services(WhisperServices services);
  WhisperServices services() const;
  // Tests and the benchmark bound a random model's decoding (see DecodeTuning).
  void set_decode_tuning(DecodeTuning tuning);
  void set_download_limits(HttpStreamLimits limits);
  // What a new engine is made with (the process-wide one and private ones).
  EngineOptions engine_options() const;

  // ---- the process-wide engine ----
  // The engine, or null while no command has created it.
  std::shared_ptr<WhisperEngine> engine() const;
  // Creates it once ("Failed to initialize whisper engine: {}").
  [[nodiscard]] Result<std::shared_ptr<WhisperEngine>> ensure_engine();
  const std::shared_ptr<audio::transcription::EngineSlots>& slots() const { return slots_; }

  EventSink& events() { return *events_; }
  CustomDownloads& custom_downloads() { return custom_downloads_; }

 private:
  std::shared_ptr<audio::transcription::EngineSlots> slots_;
  std::shared_ptr<EventSink> events_;
  CustomDownloads custom_downloads_;
  struct SharedServices {
    std::mutex mu;
    WhisperServices services;  // guarded by mu
  };
  // Shared with the engines' event sinks, which may outlive this object at exit.
  std::shared_ptr<SharedServices> services_ = std::make_shared<SharedServices>();
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> models_dir_;         // guarded by mu_
  std::optional<std::filesystem::path> custom_words_path_;  // guarded by mu_
  DecodeTuning tuning_;                                     // guarded by mu_
  std::optional<HttpStreamLimits> download_limits_;         // guarded by mu_
};

class ParallelProcessorState {
 public:
  ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor, std::shared_ptr<EventSink> events);
  ~ParallelProcessorState();  // stops the processor, ends the forwarding

  const std::shared_ptr<SystemMonitor>& monitor() const { return monitor_; }
  // The slot's lock: exclusive for initialise, start and stop; shared for the others.
  std::shared_mutex& slot_mutex() { return slot_mu_; }
  ParallelProcessor* processor_locked() { return processor_.get(); }  // caller holds slot_mutex()
  // Stops the processor in the slot (if any), stores the new one and
  // forwards its events to the UI. Caller holds slot_mutex() exclusively.
  void replace_locked(std::unique_ptr<ParallelProcessor> processor, Receiver<ProcessingEvent> events);

 private:
  std::shared_ptr<SystemMonitor> monitor_;
  std::shared_ptr<EventSink> events_;
  std::shared_mutex slot_mu_;
  std::unique_ptr<ParallelProcessor> processor_;  // guarded by slot_mu_
  std::thread forwarder_;                         // guarded by slot_mu_
};

}  // namespace corvane::whisper_engine
