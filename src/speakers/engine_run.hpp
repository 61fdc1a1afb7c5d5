#pragma once
// One run of the diarization engine over a meeting's decoded audio, and the
// conversion of what the engine (or a finalised staged session) returns into
// the service's run result: the turns, one speaker record per speaker in
// order of first appearance, and the first form of diarization.json.
//
// Pausable runs (the diarization job's) park at the engine's next
// checkpoint in 250 ms steps while the job manager asks them to pause.
// Blocking; the engine runs on the calling thread plus its own workers.
#include <atomic>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>

#include "diarize/output.hpp"
#include "diarize/segmentor.hpp"
#include "jobs/worker_control.hpp"
#include "speakers/models.hpp"
#include "speakers/types.hpp"

namespace corvane::speakers {

// The pause gate of pausable runs: the job manager's flags of the
// diarization job kind (the manager asks for the pause, watches `parked`).
class PauseGate {
 public:
  // Points the gate at a job manager's flags (start-up; tests). Unattached,
  // the gate has flags of its own.
  static void attach(std::shared_ptr<jobs::WorkerControl> control);
  static jobs::WorkerControl::Flags& flags();
  static bool pause_requested() { return flags().pause_requested.load(); }
  static bool is_parked() { return flags().parked.load(); }
  // A run enters and leaves its wait; `parked` stays set while any run waits.
  static void enter_park();
  static void leave_park();
};

// The engine's keep-going check of a run: false once `cancel` is set; a
// pausable run waits while a pause is requested (and not cancelled).
diarize::KeepGoingFn make_keep_going(const CancelFlag& cancel, bool pausable);

// The run result of an engine (or finalised session) output.
RunResult convert_engine_output(const diarize::DiarizationOutput& out);

// Loads the models and diarizes the 16 kHz mono audio of `source` (read
// chunk by chunk). Errors: Unavailable "failed to initialize diarization
// engine: ...", Cancelled "speaker diarization cancelled", Failed
// "diarization processing failed: ..." or "diarization worker task failed:
// ...".
[[nodiscard]] Result<RunResult> run_diarization_engine(const ModelPaths& paths, const diarize::SampleSource& source,
                                                       std::optional<std::uint64_t> speaker_count,
                                                       const CancelFlag& cancel, const ProgressSink& progress,
                                                       bool pausable);

// The current time as diarization.json writes it (RFC 3339, "+00:00").
std::string artifact_timestamp();

}  // namespace corvane::speakers
