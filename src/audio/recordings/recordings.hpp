#pragma once
// Recordings storage: the recording preferences and the recordings root,
// meeting folder paths, guarded deletion, the retention sweep and the move,
// copy or backup of the whole recordings folder.
//
// Everything here that deletes decides on resolved paths: a target must lie
// strictly inside the recordings root after every link is resolved, and no
// component between the root and the target may be a symbolic link.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/texts.hpp"

namespace corvane::database {
class Pool;
}
namespace corvane::app {
class AppContext;
}

namespace corvane::recordings {

namespace fs = std::filesystem;
using PoolPtr = std::shared_ptr<database::Pool>;

inline constexpr const char* kDefaultFolderName = "corvane-recordings";
inline constexpr const char* kPreferencesFile = "recording_preferences.json";
inline constexpr const char* kStagingName = ".corvane-recordings.staging";
inline constexpr const char* kIntentMarker = ".transfer-intent";
inline constexpr const char* kTmpSuffix = ".corvane-transfer.tmp";
inline constexpr std::uint64_t kFreeSpaceMargin = 67'108'864;

// ---------------------------------------------------------------- preferences

struct RecordingPreferences {
  std::string save_folder;
  std::string recordings_root;
  bool auto_save = true;
  std::string file_format = "mp4";
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;
  std::optional<std::uint32_t> audio_retention_days;
  RetentionMode retention_mode = RetentionMode::AudioOnly;
  std::optional<std::string> retention_ack;
  bool operator==(const RecordingPreferences&) const = default;
};

std::string_view retention_mode_name(RetentionMode m);
std::optional<RetentionMode> parse_retention_mode(std::string_view s);

// The nine keys in order, null for absent values.
nlohmann::json preferences_to_json(const RecordingPreferences& p);
// Strict reading (command arguments): throws std::runtime_error with the
// reader's text when the record is refused.
RecordingPreferences preferences_from_json_strict(const nlohmann::json& v);
// Lenient reading of the stored record: a field that is missing or invalid
// takes its default and is named in `bad_fields`; the other fields keep their
// stored values (a stored root is never replaced by the default because some
// other field is unreadable).
RecordingPreferences preferences_from_json_lenient(const nlohmann::json& v, std::vector<std::string>* bad_fields);

// Known folders of the user (XDG user directories): the music folder, else
// the documents folder, else the home folder, joined with
// "corvane-recordings". Always absolute.
fs::path default_recordings_root();
RecordingPreferences default_recording_preferences();

// "{days}:{mode}".
std::string retention_setting_key(std::uint32_t days, RetentionMode mode);
bool retention_needs_preview(const RecordingPreferences& p);
RecordingPreferences merge_submitted_preferences(const RecordingPreferences& stored,
                                                 const RecordingPreferences& submitted);
// Creates a missing root with its parents; a path that exists but is not a
// folder is refused.
std::optional<std::string> ensure_recordings_root(const fs::path& root);

// The store file recording_preferences.json of one app data folder. Every
// read-modify-write of the file runs under one process-wide lock per file,
// so a stale writer can never put back a root that a move replaced.
class PreferencesStore {
 public:
  explicit PreferencesStore(fs::path app_data_dir);
  const fs::path& file() const { return file_; }

  RecordingPreferences load() const;
  // Validates (absolute root), creates the root folder, writes the record.
  std::optional<std::string> save(const RecordingPreferences& p) const;
  // Load, change, save under the writer lock. `change` returns an error text
  // to abort without writing.
  std::optional<std::string> update(const std::function<std::optional<std::string>(RecordingPreferences&)>& change) const;
  std::optional<std::string> set_recordings_root(const fs::path& root) const;
  fs::path resolve_recordings_root() const { return load().recordings_root; }

  std::vector<fs::path> load_leftover_sources() const;
  std::optional<std::string> save_leftover_sources(const std::vector<fs::path>& list) const;
  void record_leftover_source(const fs::path& path) const;
  // Removes every entry equal to `path`.
  std::optional<std::string> remove_leftover_source(const fs::path& path) const;

 private:
  nlohmann::json read_object() const;
  std::optional<std::string> write_object(const nlohmann::json& obj) const;
  std::optional<std::string> save_locked(const RecordingPreferences& p) const;
  fs::path file_;
  std::shared_ptr<std::mutex> mu_;
};

// Hooks that other areas fill (all optional).
struct StorageHooks {
  // Recording persistence: restrict the local audio file server to the root.
  std::function<void(const fs::path&)> set_audio_server_allowed_dir;
  // Background jobs: running diarization jobs.
  std::function<std::size_t()> running_diarization_jobs;
  // Usage analytics.
  std::function<void(const std::string&, const std::vector<std::pair<std::string, std::string>>&)> track_event;
};
StorageHooks& storage_hooks();

// ---------------------------------------------------------------- folder paths

// Component-wise comparison; "." and repeated separators do not count.
bool path_equal(const fs::path& a, const fs::path& b);
bool path_inside(const fs::path& path, const fs::path& root);  // root is a leading run
std::optional<std::string> relative_to_root(const fs::path& path, const fs::path& root);
std::string resolve_meeting_dir(const fs::path& folder, const fs::path& root);
fs::path resolve_stored_folder(const std::string& stored, const fs::path& root);
bool matches_meeting_folder_pattern(std::string_view name);

enum class FolderProbe { Present, Absent, Unknown };
FolderProbe meeting_folder_has_audio(const fs::path& folder);

struct FolderPathRepair {
  std::string meeting_id;
  std::optional<std::string> new_folder_path;
};
std::vector<FolderPathRepair> relativize_folder_paths(
    const std::vector<std::pair<std::string, std::string>>& rows, const fs::path& root,
    const std::function<FolderProbe(const fs::path&)>& old_folder_test,
    const std::function<bool(const fs::path&)>& candidate_test);

std::string metadata_status_is_sealed(const nlohmann::json& metadata);
bool metadata_seal_pending(const nlohmann::json& metadata);
bool metadata_version(const nlohmann::json& metadata, std::uint64_t major, std::uint64_t minor);

// ---------------------------------------------------------------- deletion

bool is_strictly_inside_root(const fs::path& path, const fs::path& root);
std::optional<std::string> validate_delete_target(const fs::path& target, const fs::path& root, bool whole_folder);
std::optional<std::string> delete_recording_folder(const fs::path& target, const fs::path& root, bool whole_folder);
// Outside the root only when the folder's metadata.json names `meeting_id`.
std::optional<std::string> delete_meeting_folder_explicit(const fs::path& folder, const fs::path& root,
                                                          const std::string& meeting_id);

struct MeetingFolderRef {
  std::string meeting_id;
  fs::path folder;
};
// Newest first; "failed to list meetings: {error}".
std::variant<std::vector<MeetingFolderRef>, std::string> list_meetings_for_delete(const PoolPtr& pool,
                                                                                  const fs::path& root);

// The meeting ids of list_meetings_for_delete, in its order.
std::variant<std::vector<std::string>, std::string> delete_scope_meetings(const PoolPtr& pool, const fs::path& root);
// Marks a meeting folder that outlived its deleted meeting: sets `deleted_at`
// (RFC 3339, +00:00) and `version` "1.1" in its metadata.json, keeping every
// other key. False when the folder or its metadata.json is missing, or the
// file is not a JSON object or cannot be written.
bool tombstone_meeting_folder(const fs::path& folder);
// Sets (or, with `set` false, removes) `deleted_at` in the folder's
// metadata.json, setting `version` "1.1" and keeping every other key; up to
// three attempts 100 ms apart. true: written; false: no metadata.json; else
// the error text ("read {}: {}", "parse {}: {}", "{} is not a JSON object",
// "write {}: {}").
std::variant<bool, std::string> update_folder_tombstone(const fs::path& folder, bool set);

// ---------------------------------------------------------------- retention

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
nlohmann::json report_to_json(const RetentionSweepReport& r);

bool is_audio_artifact(std::string_view name);
bool is_truth_artifact(std::string_view name);
// true: complete; false: folder absent or something could not be removed;
// error text: refused or unlistable.
std::variant<bool, std::string> purge_meeting_audio(const fs::path& folder, const fs::path& root);

// Deletes the audio files of a meeting folder inside `root` and stamps the
// meeting's audio_purged_at; adds one to report.audio_purged, or to
// report.audio_purge_failed when the purge failed, stayed incomplete or could
// not be stamped (logged under `label`).
void purge_meeting_audio_and_mark(const PoolPtr& pool, const fs::path& root, const std::string& meeting_id,
                                  const std::string& label, RetentionSweepReport& report, const fs::path& folder);

using Clock = std::chrono::system_clock;
std::variant<RetentionSweepReport, std::string> run_retention_sweep(const PoolPtr& pool, const fs::path& root,
                                                                    std::uint32_t days, RetentionMode mode,
                                                                    bool recording_in_progress);
std::optional<std::string> ensure_recordings_folder_available(const PoolPtr& pool, const fs::path& root);
std::variant<nlohmann::json, std::string> compute_retention_preview(const PoolPtr& pool,
                                                                    const RecordingPreferences& prefs);
nlohmann::json retention_config_to_json(const RecordingPreferences& p);
void run_launch_retention_sweep(const PreferencesStore& store, const PoolPtr& pool);
// The confirmed sweep: checks, the storage slot, the sweep, the consent.
std::variant<nlohmann::json, std::string> confirm_retention_sweep(const PreferencesStore& store, const PoolPtr& pool,
                                                                  bool confirm, const std::string& setting_key);

// ---------------------------------------------------------------- transfer

struct ManifestEntry {
  fs::path relative_path;
  std::uint64_t size = 0;
};
struct TransferManifest {
  std::vector<ManifestEntry> entries;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};
bool is_transfer_bookkeeping_name(std::string_view name);
std::variant<TransferManifest, std::error_code> build_transfer_manifest(const fs::path& root);
std::optional<std::pair<fs::path, fs::path>> find_case_collision(const TransferManifest& m);
std::optional<std::uint64_t> available_space_at(const fs::path& path);
std::variant<bool, std::error_code> same_volume(const fs::path& a, const fs::path& b);
// Hex SHA-256 of a file's content; empty on a read failure.
std::string sha256_file(const fs::path& path, std::error_code* ec = nullptr);

enum class TransferErrorKind {
  RecordingInProgress,
  SourceUnreadable,
  CaseCollision,
  ResolveFailed,
  DestinationInsideSource,
  SourceInsideDestination,
  InsufficientSpace,
  DestinationExists,
  Io,
  VerificationFailed,
  CommitFailed,
  PreferenceSwitchFailed,
};
struct TransferError {
  TransferErrorKind kind;
  std::string text;          // the text the user sees
  fs::path path;             // DestinationExists: the occupied folder; PreferenceSwitchFailed: the final folder
};

struct TransferOutcome {
  fs::path final_dir;
  TransferManifest manifest;
  std::uint64_t verified_files = 0;
  std::uint64_t verified_bytes = 0;
  std::optional<fs::path> leftover_source;
};

std::variant<TransferMode, std::string> parse_transfer_mode(std::string_view mode);
using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;
std::variant<TransferOutcome, TransferError> run_recordings_transfer(TransferMode mode, const fs::path& source,
                                                                     const fs::path& destination, bool overwrite,
                                                                     const std::string& stamp,
                                                                     const PreferencesStore& store,
                                                                     const ProgressSink& sink);

// Points where tests stop a transfer as a crash would (nothing after the
// point runs, nothing is cleaned up). The hook returns true to stop there.
enum class TransferFault {
  AfterMarker,
  AfterFirstFile,
  BeforeCommit,
  AfterPark,
  AfterCommit,
  AfterPreferenceSwitch,
  BeforeSourceRemoval,
};
void set_transfer_fault_hook(std::function<bool(TransferFault)> hook);

// Launch clean-up of transfer leftovers. `offer` receives every folder
// offered to the user for clean-up (the caller emits the event later).
void clear_transfer_leftovers(const PreferencesStore& store, const fs::path& active_root,
                              const std::function<void(const fs::path&)>& offer);

}  // namespace corvane::recordings
