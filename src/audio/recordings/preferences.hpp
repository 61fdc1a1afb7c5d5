#pragma once
// The recording preferences and the recordings root: the record, its JSON
// forms, the default root and the store file recording_preferences.json.
//
// Every read-modify-write of the store file runs under one process-wide
// lock per file, so a stale writer can never put back a root that a move
// replaced. Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/paths.hpp"
#include "core/texts.hpp"

namespace corvane::recordings {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultFolderName = kRecordingsFolderName;
inline constexpr const char* kPreferencesFile = "recording_preferences.json";
// Why a deletion refuses a record whose recordings_root could not be read.
inline constexpr const char* kUnreadableRootText =
    "The saved recordings folder setting could not be read; retention is paused until the recordings folder is "
    "chosen again in the settings.";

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
nlohmann::ordered_json preferences_to_json(const RecordingPreferences& p);
// Strict reading (command arguments): throws std::runtime_error with the
// reader's text when the record is refused.
RecordingPreferences preferences_from_json_strict(const nlohmann::ordered_json& v);
// Lenient reading of the stored record: a field that is missing or invalid
// takes its default and is named in `bad_fields`; the other fields keep their
// stored values (a stored root is never replaced by the default because some
// other field is unreadable).
RecordingPreferences preferences_from_json_lenient(const nlohmann::ordered_json& v, std::vector<std::string>* bad_fields);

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
// folder is refused (Conflict).
[[nodiscard]] Status ensure_recordings_root(const fs::path& root);

// The store file recording_preferences.json of one app data folder.
class PreferencesStore {
 public:
  // Called (on the saving thread, outside the store's lock) with the root of
  // every record saved.
  using RootSaved = std::function<void(const fs::path& root)>;

  explicit PreferencesStore(fs::path app_data_dir, RootSaved root_saved = {});
  const fs::path& file() const { return file_; }

  RecordingPreferences load() const;
  // The record for an operation that deletes (the retention sweeps): refused
  // (InvalidInput) when the stored record's recordings_root cannot be read,
  // where load() would have put the default folder in its place.
  [[nodiscard]] Result<RecordingPreferences> load_for_deletion() const;
  // Validates (absolute root), creates the root folder, writes the record.
  [[nodiscard]] Status save(const RecordingPreferences& p) const;
  // Load, change, save under the writer lock. A failure of `change` aborts
  // without writing and is returned.
  [[nodiscard]] Status update(const std::function<Status(RecordingPreferences&)>& change) const;
  [[nodiscard]] Status set_recordings_root(const fs::path& root) const;
  fs::path resolve_recordings_root() const { return load().recordings_root; }

  std::vector<fs::path> load_leftover_sources() const;
  // Adds `path` once; a failure is logged (the caller has nothing better to do).
  void record_leftover_source(const fs::path& path) const;
  // Removes every entry equal to `path`.
  [[nodiscard]] Status remove_leftover_source(const fs::path& path) const;

 private:
  // The store file's object; an error when the file exists but cannot be read.
  [[nodiscard]] Result<nlohmann::ordered_json> read_object() const;
  Status write_object(const nlohmann::ordered_json& obj) const;
  Status save_locked(const RecordingPreferences& p) const;
  fs::path file_;
  RootSaved root_saved_;
  std::shared_ptr<std::mutex> mu_;
};

}  // namespace corvane::recordings
