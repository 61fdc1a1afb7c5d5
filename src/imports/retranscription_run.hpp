#pragma once
// The body of a retranscription: a stored meeting's audio transcribed again,
// whole or from a span start on.
//
// In order: find the meeting's audio; decode, resample, detect speech (in
// span mode only the speech from the cut on, with a lead-in: see
// plan_span_cut); prepare the engine; transcribe unit by unit; then, in one
// transaction with the folder's three files, replace the meeting's rows
// (span mode: the library's rows and the folder's entries keep what lies
// before the cut, a row the cut passes through keeps its words and text
// before it, the new rows take the rest); identify speakers again when that
// is on; give the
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
  [[nodiscard]] Result<RetranscriptionCompletion> without_changes();

  // A stored row of the meeting as a span run reads it.
  struct StoredRow {
    TranscriptSegment row;
    bool assigned = false;  // the user gave it a speaker
  };
  // The meeting's transcript as stored: the library's rows and the folder's entries.
  struct StoredTranscript {
    std::vector<StoredRow> rows;
    std::vector<TranscriptSegment> entries;
    std::vector<TranscriptSegment> every_form() const;
  };
  [[nodiscard]] static Result<std::vector<StoredRow>> read_stored_rows(database::Connection& conn,
                                                                       const std::string& meeting_id);
  // transcripts.json's entries; none without the file.
  [[nodiscard]] static Result<std::vector<TranscriptSegment>> read_folder_entries(const fs::path& folder);
  [[nodiscard]] Result<StoredTranscript> read_stored_transcript() const;

  RetranscriptionInput input_;
  std::optional<SpanCut> cut_;  // span mode: where the stored transcript is cut
};

// The meeting's folder as stored with it (relative ones under `root`). A
// folder the caller names must be that folder: "Recording folder missing for
// this meeting" when the meeting has none, "The folder given is not this
// meeting's folder" when they differ.
[[nodiscard]] Result<fs::path> resolve_meeting_folder(const std::shared_ptr<database::Pool>& pool,
                                                      const std::string& meeting_id,
                                                      const std::optional<std::string>& given, const fs::path& root);

}  // namespace corvane::imports
