#pragma once
// What the meeting commands need of other areas.
//
// `MeetingServices` is managed state (AppContext::states()); each owner fills
// its members once at start (the desktop host, the summary service, the
// speaker diarization service). Every member is optional: an unset member
// means the facility is not there in this run (window-free runs, tests), and
// the commands say so or skip the step as documented per member.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::meetings {

// How a post-save speaker re-attribution ended.
struct ReattributeOutcome {
  enum class Kind { NoOp, Wrote, Failed } kind = Kind::NoOp;
  std::uint64_t attributed = 0;  // Wrote
  std::string error;             // Failed
};

struct MeetingServices {
  // Summary service: stops the running summary of a meeting; true when one ran.
  std::function<bool(const std::string& meeting_id)> cancel_summary_generation;
  // Speaker diarization service: re-applies the meeting folder's
  // diarization.json to freshly saved transcript rows. Unset: skipped (no-op).
  std::function<ReattributeOutcome(const std::shared_ptr<database::Pool>&, const std::string& meeting_id,
                                   const std::filesystem::path& meeting_dir)>
      reattribute_after_save;
  // Desktop host: the native save dialog, seeded with the name the front end
  // proposed; none when the user cancelled. Unset (window-free run): the
  // export commands write to the path they were given, which only a
  // developer tool can pass.
  std::function<Result<std::optional<std::string>>(const std::string& suggested)> pick_save_path;
  // Desktop host: lets the web view load a folder tree (recursive) or one file.
  std::function<Status(const std::filesystem::path&, bool recursive)> allow_asset_path;
  // Desktop host: shows a folder in the file manager. Unset: "Failed to open
  // folder: no desktop session to open it in".
  std::function<Status(const std::filesystem::path&)> open_folder;
  // Background jobs: an import, a re-transcription or a diarization is
  // running (deleting all recordings waits for it). Unset: none runs.
  std::function<bool()> background_work_running;
  // Recording session: the meetings deleted during this run, so that a late
  // finalisation of one is refused. Marked before a row is deleted, unmarked
  // when the delete did not happen. Unset: no recording runs to ask.
  std::function<void(const std::string& meeting_id)> mark_recently_deleted;
  std::function<void(const std::string& meeting_id)> unmark_recently_deleted;
};

}  // namespace corvane::meetings
