#pragma once
// The body of an import: an audio or video file becomes a new meeting.
//
// In order: check the source again; make the meeting folder (removed again
// by a guard until the meeting is stored) and copy the file into it (video
// stream stripped, raw AAC put into .m4a); decode, resample, detect speech;
// transcribe unit by unit; store the meeting and its rows in one transaction
// together with the folder's three files (a file that cannot be written
// fails the import and leaves nothing); identify speakers when that is on.
// Every stage reports progress; pause and cancel are honoured at the pause
// points, and a cancel after the meeting was stored removes it again.
//
// Runs on the import worker's thread (start.cpp); one at a time.
#include <optional>
#include <string>

#include "imports/batch_run.hpp"
#include "imports/journal.hpp"

namespace corvane::imports {

// An import needs the meeting database from its first step on.
inline constexpr const char* kImportNeedsDatabase =
    "Audio cannot be imported yet: the meeting database is not set up.";

struct ImportInput {
  std::string source_path;
  std::string title;
};

class ImportRun final : public BatchRun {
 public:
  ImportRun(ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
            std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter, RunRequest request,
            ImportInput input, JobJournal* journal, std::optional<JobJournal::Entry> journal_entry,
            PauseTimings timings = {});

  // The new meeting, or the failure text ("Import cancelled" on a cancel).
  [[nodiscard]] Result<ImportCompletion> run();
  // A stored meeting whose job was given up (or cancelled) is removed:
  // summary stopped, marked deleted for this run, rows deleted, folder
  // removed (or tombstoned when it cannot be).
  [[nodiscard]] Status clean_up_cancelled_import(const std::string& meeting_id, const fs::path& folder);
  // The meeting folder the run made (empty before).
  const fs::path& meeting_folder() const { return folder_; }

 private:
  // The pause point once the meeting is stored: a cancel removes the meeting.
  [[nodiscard]] Status checkpoint_or_clean_up(const std::string& meeting_id, const fs::path& folder);
  [[nodiscard]] Status identify_speakers(const std::string& meeting_id, const fs::path& folder,
                                         const std::vector<WordTiming>& words);
  void journal_note();

  ImportInput input_;
  fs::path folder_;
  JobJournal* journal_;
  std::optional<JobJournal::Entry> entry_;
};

}  // namespace corvane::imports
