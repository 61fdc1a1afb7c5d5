#pragma once
// The parallel processor: transcribes a list of audio chunks with up to four
// workers at once, each with a private engine and its own copy of the model.
// Workers take chunks from a shared queue (the chunk added last first,
// retries before new chunks), transcribe each under a time limit, retry a
// failed chunk a bounded number of times and record every outcome under the
// chunk's id; a resource watch pauses them while the system monitor finds
// memory or CPU over its limits, and lifts the pause once they are met.
// Every outcome is also posted on the processor's event channel.
//
// Threads: the processor owns one thread per worker and one watch thread;
// `stop()` (also run by a new start and by the destructor) aborts running
// transcriptions through the engine's abort check and joins them all. Every
// method may be called from any thread.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "whisper_engine/system_monitor.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace corvane::whisper_engine {

struct AudioChunk {
  std::uint32_t id = 0;
  std::vector<float> data;
  std::uint32_t sample_rate = 0;  // carried along, never consulted
  double start_time_ms = 0;
  double duration_ms = 0;
  bool operator==(const AudioChunk&) const = default;
};
// {"id","data","sample_rate","start_time_ms","duration_ms"}; non-finite times as null.
nlohmann::ordered_json to_ordered_json(const AudioChunk& c);
// An object with all five keys (others ignored) or an array of the five
// values; errors name the key ("missing field `id`", ...).
[[nodiscard]] Result<AudioChunk> audio_chunk_from_json(const nlohmann::ordered_json& j);

struct ParallelConfig {
  std::size_t max_workers = 2;
  std::uint64_t memory_per_worker_mb = 512;  // kept with the settings; not used by the processor
  std::uint64_t resource_check_interval_ms = 10000;
  std::uint32_t max_retries = 3;
};

struct ChunkResult {
  std::uint32_t chunk_id = 0;
  std::string text;  // as the engine returned it (not trimmed)
  double start_time_ms = 0;
  std::uint64_t processing_time_ms = 0;
  std::string model_name;
};
struct ChunkFailure {
  std::uint32_t chunk_id = 0;
  std::string error;
  std::uint32_t retry_count = 0;  // retries before this attempt
  bool will_retry = false;
};

struct ProcessingEvent {
  enum class Kind { ChunkCompleted, ChunkFailed, WorkerStarted, WorkerStopped, ResourceConstraint, Paused, Resumed };
  Kind kind = Kind::Paused;
  std::optional<ChunkResult> result;    // ChunkCompleted
  std::optional<ChunkFailure> failure;  // ChunkFailed
  std::uint32_t worker = 0;             // WorkerStarted, WorkerStopped
  std::string reason;                   // ResourceConstraint
};
// {"type": "ChunkCompleted", ...the variant's fields}
nlohmann::ordered_json to_ordered_json(const ProcessingEvent& e);

struct ProcessingStatus {
  std::uint64_t total_chunks = 0;  // pending + processing + completed + failed (not the retry queue)
  std::uint64_t pending_chunks = 0;
  std::uint64_t processing_chunks = 0;
  std::uint64_t completed_chunks = 0;
  std::uint64_t failed_chunks = 0;
  std::uint64_t retry_queue_size = 0;
  bool is_paused = false;
  bool is_stopped = false;
};
nlohmann::ordered_json to_ordered_json(const ProcessingStatus& s);

// What a worker transcribes with: its private engine, model loaded.
class ChunkEngine {
 public:
  virtual ~ChunkEngine() = default;
  [[nodiscard]] virtual Result<WhisperTranscriptionResult> transcribe(std::vector<float> samples,
                                                                      std::optional<std::string> language,
                                                                      const AbortCheck& abort) = 0;
  virtual void append_prompt_context(const std::string& text) = 0;
  virtual void set_detected_language(const std::optional<std::string>& language) = 0;
};
// Builds a worker's engine for a model; errors read "Failed to create
// WhisperEngine: {}", "Failed to discover models: {}" or "Failed to load
// model {}: {}".
using ChunkEngineFactory = std::function<Result<std::shared_ptr<ChunkEngine>>(const std::string& model_name)>;
// Private Whisper engines in the models folder the setting names at the time.
ChunkEngineFactory whisper_chunk_engine_factory(std::function<std::optional<std::filesystem::path>()> models_dir,
                                                std::function<EngineOptions()> options);

struct ProcessorCollaborators {
  ChunkEngineFactory make_engine;
  // The transcription language preference (none: detect).
  std::function<std::optional<std::string>()> language;
  std::chrono::milliseconds chunk_time_limit{120'000};
  // A pause for resources needs this long since the start or the last pause.
  std::chrono::milliseconds constraint_grace{30'000};
  std::chrono::milliseconds idle_poll{100};
};

class ParallelProcessor {
 public:
  // The processor and the receiving end of its event channel. `max_workers`
  // is capped at 4.
  static std::pair<std::unique_ptr<ParallelProcessor>, Receiver<ProcessingEvent>> create(
      ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, ProcessorCollaborators collaborators);
  ~ParallelProcessor();
  ParallelProcessor(const ParallelProcessor&) = delete;
  ParallelProcessor& operator=(const ParallelProcessor&) = delete;

  const ParallelConfig& config() const { return config_; }

  // Checks the resources (fresh figures), stops the workers of an earlier
  // start, loads the chunks as pending and launches min(max_workers, safe
  // count) workers and the resource watch. Fails with "Cannot start
  // processing: {}" when a limit is broken or no worker could be launched;
  // then nothing has changed.
  [[nodiscard]] Status start_processing(std::vector<AudioChunk> chunks, std::string model_name);
  void pause();
  void resume();
  // Raises the stopped flag, aborts running transcriptions (their chunks go
  // back to pending) and waits for every worker and the watch to end.
  void stop();
  ProcessingStatus get_status() const;

  struct Shared;  // the queue and flags the processor's threads share

 private:
  ParallelProcessor(ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, ProcessorCollaborators c,
                    Sender<ProcessingEvent> events);
  void join_all();

  ParallelConfig config_;
  std::shared_ptr<SystemMonitor> monitor_;
  ProcessorCollaborators collaborators_;
  std::shared_ptr<Shared> shared_;
  std::mutex threads_mu_;             // serialises start and stop
  std::vector<std::thread> workers_;  // guarded by threads_mu_
  std::thread watch_;                 // guarded by threads_mu_
};

}  // namespace corvane::whisper_engine
