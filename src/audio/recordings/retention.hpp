#pragma once
// The audio retention sweep: what it removes (audio only, or whole meetings
// with their rows), its preview for the user, the confirmed sweep and the
// sweep at launch. Sweeps run on a runtime thread and hold the exclusive
// storage slot; never deletes outside the recordings root.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/texts.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::recordings {

namespace fs = std::filesystem;
using PoolPtr = std::shared_ptr<database::Pool>;

class PreferencesStore;
struct RecordingPreferences;
struct StorageServices;

struct RetentionSweepReport {
  std::uint64_t audio_purged = 0;
  std::uint64_t deleted = 0;
  std::uint64_t audio_purge_failed = 0;
  std::uint64_t skipped_outside_root = 0;
  std::uint64_t whole_meeting_failed = 0;
  std::uint64_t skipped_absent = 0;
  bool all_zero() const {
    return !(audio_purged | deleted | audio_purge_failed | skipped_outside_root | whole_meeting_failed |
             skipped_absent);
  }
};
nlohmann::ordered_json report_to_json(const RetentionSweepReport& r);

// true: complete; false: folder absent or something could not be removed;
// an error: refused or unlistable.
[[nodiscard]] Result<bool> purge_meeting_audio(const fs::path& folder, const fs::path& root);

// Deletes the audio files of a meeting folder inside `root` and stamps the
// meeting's audio_purged_at; adds one to report.audio_purged, or to
// report.audio_purge_failed when the purge failed, stayed incomplete or could
// not be stamped (logged under `label`).
void purge_meeting_audio_and_mark(const PoolPtr& pool, const fs::path& root, const std::string& meeting_id,
                                  const std::string& label, RetentionSweepReport& report, const fs::path& folder);

[[nodiscard]] Result<RetentionSweepReport> run_retention_sweep(const PoolPtr& pool, const fs::path& root,
                                                               std::uint32_t days, RetentionMode mode,
                                                               bool recording_in_progress);
// Refuses (Unavailable) a root that is not there while meetings live in it.
[[nodiscard]] Status ensure_recordings_folder_available(const PoolPtr& pool, const fs::path& root);
[[nodiscard]] Result<nlohmann::ordered_json> compute_retention_preview(const PoolPtr& pool, const RecordingPreferences& prefs);
nlohmann::ordered_json retention_config_to_json(const RecordingPreferences& p);
void run_launch_retention_sweep(const PreferencesStore& store, const PoolPtr& pool, const StorageServices& services);
// The confirmed sweep: checks, the storage slot, the sweep, the consent.
[[nodiscard]] Result<nlohmann::ordered_json> confirm_retention_sweep(const PreferencesStore& store, const PoolPtr& pool,
                                                             bool confirm, const std::string& setting_key,
                                                             const StorageServices& services);

}  // namespace corvane::recordings
