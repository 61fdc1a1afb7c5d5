#pragma once
// What the database start and the finalisation ask of other areas
// (recordings storage, the recording session, feature flags, analytics,
// recording persistence). Each area fills the hooks it owns in its register
// function; an unset hook means "nothing to do" (or the documented default).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {
class AppContext;
}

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
  // Recordings storage: the recordings root (default: ~/Music/corvane-recordings).
  std::function<std::filesystem::path(app::AppContext&)> resolve_recordings_root;
  // The stale-path repair planner: one entry per absolute row outside the root.
  // Unset: no plan (nothing examined).
  std::function<std::vector<RepairPlanEntry>(const std::vector<FolderPathRow>&, const std::filesystem::path&)>
      plan_stale_path_repair;
  std::function<void(app::AppContext&, const std::filesystem::path&)> clear_transfer_leftovers;
  std::function<void(app::AppContext&, const std::shared_ptr<Pool>&)> run_launch_retention_sweep;
  // Usage analytics (fire and forget).
  std::function<void(const std::string&, const std::map<std::string, std::string>&)> track_event;
  // Feature flag core_finalize (on unless set to false).
  std::function<bool()> core_finalize_enabled;
  // Recording session: the meeting being recorded now, and recently deleted ids.
  std::function<bool(std::string_view)> is_active_recording_meeting;
  std::function<bool(std::string_view)> is_recently_deleted;
  // Recordings storage: the exclusive storage-operation slot (kinds: 0 other,
  // 1 transfer, 2 delete_all, 3 retention, 4 import) and the recording test.
  // Unset: a slot local to this area / no recording.
  std::function<bool(int kind)> try_claim_storage_slot;
  std::function<void()> release_storage_slot;
  std::function<bool()> is_recording_in_progress;
  // Desktop host: the native open-file dialog for one file with the filter
  // "Database Files" (extensions db, sqlite); none when cancelled. Unset: no dialog.
  std::function<std::optional<std::string>()> pick_legacy_database_file;
  // Recording persistence: rebuild interrupted meetings' audio; returns the
  // report's debug text for the log. Unset: no background rebuild.
  std::function<std::string(std::shared_ptr<Pool>, std::filesystem::path)> render_truth_for_interrupted;
};

// The process-wide hooks.
LaunchServices& launch_services();

// Resolved helpers with their defaults.
std::filesystem::path resolve_recordings_root(app::AppContext& ctx);
bool core_finalize_enabled();
bool is_active_recording_meeting(std::string_view meeting_id);
bool is_recently_deleted(std::string_view meeting_id);
void track_event(const std::string& name, const std::map<std::string, std::string>& props);
bool try_claim_storage_slot(int kind);
void release_storage_slot();
bool is_recording_in_progress();

}  // namespace corvane::database
