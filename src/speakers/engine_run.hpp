#pragma once
// One run of the diarization engine over a meeting's decoded audio, and the
// conversion of what the engine (or a finalised staged session) returns into
// the service's run result: the turns, one speaker record per speaker in
// order of first appearance, and the first form of diarization.json.
//
// The pause gate is shared by every pausable run in the process: the
// diarization job sets `pause_requested`, a run parks at the engine's next
// checkpoint in 250 ms steps and counts itself in `parked`. Blocking; the
// engine runs on the calling thread plus its own workers.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "diarize/output.hpp"
#include "speakers/models.hpp"
#include "speakers/types.hpp"

namespace corvane::speakers {

struct PauseGate {
  static std::atomic<bool> pause_requested;  // the diarization job's pause request
  static std::atomic<int> parked;            // pausable runs waiting in a pause now
  static bool is_parked() { return parked.load() > 0; }
};

// The engine's keep-going check of a run: false once `cancel` is set; a
// pausable run waits while a pause is requested (and not cancelled).
diarize::KeepGoingFn make_keep_going(const CancelFlag& cancel, bool pausable);

// The run result of an engine (or finalised session) output.
RunResult convert_engine_output(const diarize::DiarizationOutput& out);

// Loads the models and diarizes `samples` (16 kHz mono). Errors: Unavailable
// "failed to initialize diarization engine: ...", Cancelled "speaker
// diarization cancelled", Failed "diarization processing failed: ..." or
// "diarization worker task failed: ...".
[[nodiscard]] Result<RunResult> run_diarization_engine(const ModelPaths& paths, std::span<const float> samples,
                                                       std::optional<std::uint64_t> speaker_count,
                                                       const CancelFlag& cancel, const ProgressSink& progress,
                                                       bool pausable);

// The current time as diarization.json writes it (RFC 3339, "+00:00").
std::string artifact_timestamp();

}  // namespace corvane::speakers
