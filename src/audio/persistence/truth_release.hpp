#pragma once
// What becomes of a meeting's truth tracks once its recording stopped
// cleanly. The raw tracks (about 230 MB per hour for both) exist to rebuild
// audio the savers did not finish. After a clean stop each final audio file
// is checked against what its saver saved (the save ledger's report of this
// recording); when every one holds it, the truth files leave the meeting
// folder. Otherwise they stay, and metadata.json says so:
// "truth": {"kept": true, "reason": "..."}.
//
// Blocking file I/O: the stop flow's thread.
#include <filesystem>
#include <string>

#include "audio/persistence/save_ledger.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

// How far a final file's duration may stray from what its saver saved: the
// encoder's frames (64 ms) and the trimming of its priming and padding.
inline constexpr double kFinalAudioToleranceS = 0.5;

struct FinalAudioCheck {
  bool verified = false;
  std::string reason;  // why not, for people
};
// Every channel the report says was saved ("ok") has its file in `folder`
// lasting what its saver saved; the mixed "audio.mp4" must be one of them.
FinalAudioCheck verify_final_audio(const fs::path& folder, const ReliabilityReport& report);

// Removes the folder's truth files when `check` verified the audio (true),
// else records in metadata.json why they stay (false).
Result<bool> settle_truth_files(const fs::path& folder, const FinalAudioCheck& check);

}  // namespace corvane::audio::persistence
