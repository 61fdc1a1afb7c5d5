#pragma once
// The local engine gate: keeps a live recording and the batch jobs (import,
// retranscription) from colliding on the one Whisper and the one Parakeet
// engine.
//
//  - A batch job uses an engine only while it holds the batch slot, and
//    waits for the slot with `batch_engine_step`.
//  - Pausing a job releases the slot, records which models were loaded and
//    (at the job's park) unloads them, unless a recording is active or
//    starting; resuming loads back exactly what was recorded.
//  - A finished job unloads its local model unless a recording is active.
//  - A recording start first waits, bounded, until a job told to pause or
//    cancel has really stopped using the engine.
//
// Engines are reached through `EngineSlots` (transcription/engine.hpp) and
// called without any of the gate's locks held; empty slots and unloaded
// models are not errors. Calls may block (model loads): runtime or job
// threads only. Log target "app_lib::audio::common".
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/batch_slot.hpp"
#include "audio/transcription/engine.hpp"
#include "core/result.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::audio::capture {

// Returns once no paused job is still unparked and no cancelled job is still
// running (the job manager's worker flags, `workers`), or after `timeout`
// (then the recording starts anyway, with a warning). Polls every `poll`.
void wait_for_local_engine_idle(const jobs::WorkerControl& workers, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Waits up to `timeout` for the batch slot; the last refusal text on failure.
[[nodiscard]] Status batch_engine_step(BatchJobKind kind, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The models the engines report now (the gate read only with a Whisper model).
EngineSnapshot capture_engine_snapshot(transcription::EngineSlots& engines);

// The job manager's pause step for a batch job: frees the slot and stores
// the loaded models in the kind's cell (an empty capture keeps the cell).
void release_engine_for_pause(BatchJobKind kind, transcription::EngineSlots& engines);

// The job's park: unloads the loaded models (unless a recording is active or
// starting) and records them in the kind's cell. Answers what it unloaded.
EngineSnapshot unload_engine_for_pause(BatchJobKind kind, transcription::EngineSlots& engines);

// The job's resume: loads back the kind's snapshot and empties its cell. Each
// engine is tried even when the other fails; what failed goes back into the
// cell so that a retried resume tries it again.
[[nodiscard]] Status reload_engine_model(BatchJobKind kind, transcription::EngineSlots& engines);

// The job's end: unloads the provider's local model unless a recording is
// active. Providers are matched without regard to ASCII case.
void unload_engine_after_batch(std::string_view provider, transcription::EngineSlots& engines);

// local, parakeet, localwhisper, local-whisper (ASCII case folded).
bool is_local_engine_provider(std::string_view provider);

// Where a batch job's provider key comes from: the transcript settings row
// (a database error fails the lookup) and the transcription store's
// `api_keys` map (absent when the store cannot be opened).
struct ApiKeySources {
  std::function<Result<std::optional<std::string>>(const std::string& provider)> stored_key;
  std::function<std::optional<std::string>(const std::string& provider)> store_key;
};
// The stored key when it is not blank, else the store's when it is not
// blank, else nothing. Fails with "Failed to query API key: {}".
[[nodiscard]] Result<std::optional<std::string>> engine_selection_snapshot(const std::string& provider,
                                                                           const ApiKeySources& sources);

}  // namespace corvane::audio::capture
