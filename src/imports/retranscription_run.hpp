#pragma once
// The body of a retranscription: a stored meeting's audio transcribed again,
// whole or from a span start on.
//
// In order: find the meeting's audio; decode, resample, detect speech (in
// span mode only the speech after the span start, less a 0.5 s lead-in);
// prepare the engine; transcribe unit by unit; then, in one transaction with
// the folder's three files, replace the meeting's rows (span mode: add the
// new rows the stored ones do not already cover, and keep every old row);
// identify speakers again when that is on; give the user's speaker names back
// to the matching new speakers. A failure before the commit leaves the
// meeting as it was.
//
// Runs on the retranscription worker's thread (start.cpp); one at a time.
#include <optional>
#include <string>

#include "imports/batch_run.hpp"
#include "imports/speaker_labels.hpp"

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
  [[nodiscard]] Status identify_speakers(const std::vector<WordTiming>& words,
                                         const std::vector<UserSpeakerLabel>& snapshot, bool gate);
  [[nodiscard]] Status checkpoint_or_restore_labels(const std::string& context,
                                                    const std::vector<UserSpeakerLabel>& snapshot, bool gate);
  void restore_labels_before_exit(const std::string& context, const std::vector<UserSpeakerLabel>& snapshot,
                                  bool gate);
  RetranscriptionCompletion without_changes();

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
