#pragma once
// What the database area asks of other areas: the recordings storage (root,
// stale-path repair plan, transfer leftovers, launch retention sweep), the
// recording session (what is being recorded or was just deleted), feature
// flags, usage analytics, recording persistence and the desktop's file
// dialog.
//
// One LaunchServices is managed in the app's state registry by the database
// area's register function; the app's wiring fills it once every area has
// registered (src/app/wiring.cpp), and the database start-up and the
// finalisation functions are handed it. An unset member means "nothing to
// do" or the default its resolver below names.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::database {

class Pool;

struct FolderPathRow {
  std::string id;
  std::string folder_path;
};

// One entry of the stale-path repair plan: the row and its new folder path,
// or none to leave it absolute.
struct RepairPlanEntry {
  std::string id;
  std::optional<std::string> new_folder_path;
};

struct LaunchServices {
  // Recordings storage: the recordings root.
  std::function<std::filesystem::path()> resolve_recordings_root;
  // The stale-path repair planner: one entry per absolute row outside the root.
  // Unset: no plan (nothing examined).
  std::function<std::vector<RepairPlanEntry>(const std::vector<FolderPathRow>&, const std::filesystem::path&)>
      plan_stale_path_repair;
  std::function<void(const std::filesystem::path& root)> clear_transfer_leftovers;
  std::function<void(const std::shared_ptr<Pool>&)> run_launch_retention_sweep;
  // Usage analytics (fire and forget).
  std::function<void(const std::string&, const std::map<std::string, std::string>&)> track_event;
  // Feature flag core_finalize.
  std::function<bool()> core_finalize_enabled;
  // Recording session: the meeting being recorded now, recently deleted ids,
  // and whether a recording is starting, running or stopping.
  std::function<bool(std::string_view)> is_active_recording_meeting;
  std::function<bool(std::string_view)> is_recently_deleted;
  std::function<bool()> is_recording_in_progress;
  // Desktop host: the native open-file dialog for one file with the filter
  // "Database Files" (extensions db, sqlite); none when cancelled.
  std::function<std::optional<std::string>()> pick_legacy_database_file;
  // The desktop's opener: shows a folder in the file manager. Unset: this
  // run has no file manager.
  std::function<corvane::Status(const std::filesystem::path&)> open_folder;
  // Recording persistence: rebuild interrupted meetings' audio; returns the
  // report's debug text for the log. Unset: no background rebuild.
  std::function<std::string(std::shared_ptr<Pool>, std::filesystem::path)> render_truth_for_interrupted;

  // The members with their defaults.
  std::filesystem::path recordings_root() const;                     // default: ~/Music/corvane-recordings
  bool finalize_enabled() const;                                     // default: on
  bool active_recording_meeting(std::string_view meeting_id) const;  // default: false
  bool recently_deleted(std::string_view meeting_id) const;          // default: false
  bool recording_in_progress() const;                                // default: false
  void track(const std::string& name, const std::map<std::string, std::string>& props) const;
};

}  // namespace corvane::database
