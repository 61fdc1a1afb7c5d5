#pragma once
// The body of a retranscription: a stored meeting's audio transcribed again,
// whole or from a span start on.
//
// In order: find the meeting's audio; decode, resample, detect speech (in
// span mode only the speech after the span start, less a 0.5 s lead-in);
// prepare the engine; transcribe unit by unit; then, in one transaction with
// the folder's three files, replace the meeting's rows (span mode: the new
// rows replace the stored rows they cover for half of their length or more,
// every other row stays); identify speakers again when that is on; give the
// user's speaker names, bindings, merges and line assignments back to the
// matching speakers and lines (speakers/user_edits). A failure before the
// commit leaves the meeting as it was; after it the run completes: a cancel
// or a failed resume then only ends the speaker identification.
//
// Runs on the retranscription worker's thread (start.cpp); one at a time.
#include <optional>
#include <string>

#include "imports/batch_run.hpp"
#include "imports/speaker_labels.hpp"
#include "speakers/user_edits.hpp"

namespace corvane::imports {

struct RetranscriptionInput {
  std::string meeting_id;
  fs::path meeting_folder;  // absolute, the meeting's own (from the database)
  std::optional<double> span_start_s;
};

class RetranscriptionRun final : public BatchRun {
 public:
  RetranscriptionRun(ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
                     std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter, RunRequest request,
                     RetranscriptionInput input, PauseTimings timings = {});

  [[nodiscard]] Result<RetranscriptionCompletion> run();

 private:
  [[nodiscard]] Result<RetranscriptionCompletion> save(const Transcription& t, double duration,
                                                       const std::string& audio_name, bool gate);
  // Speakers of the saved transcript; never fails the run (see save).
  void identify_speakers(const std::vector<WordTiming>& words);
  RetranscriptionCompletion without_changes(double duration);

  RetranscriptionInput input_;
};

// The meeting's folder as stored with it (relative ones under `root`). A
// folder the caller names must be that folder: "Recording folder missing for
// this meeting" when the meeting has none, "The folder given is not this
// meeting's folder" when they differ.
[[nodiscard]] Result<fs::path> resolve_meeting_folder(const std::shared_ptr<database::Pool>& pool,
                                                      const std::string& meeting_id,
                                                      const std::optional<std::string>& given, const fs::path& root);

}  // namespace corvane::imports
