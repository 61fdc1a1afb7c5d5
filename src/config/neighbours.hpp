#pragma once
// What the configuration files need of other areas, as small interfaces that
// those areas register as managed state (AppContext::states().manage<...>()).
#include <filesystem>
#include <optional>
#include <string>

#include "config/records.hpp"
#include "config/result.hpp"

namespace corvane::config {

// Registered by meeting detection: hands a saved configuration to the running
// detector (its ignored apps, polling interval, auto-record delays and
// notification switch; see detection_runtime_values). Returns false when no
// detector exists; the settings then apply when one is next created.
class MeetingDetectionApplier {
 public:
  virtual ~MeetingDetectionApplier() = default;
  virtual bool apply_meeting_detection_config(const MeetingDetectionConfig& config) = 0;
};

// Registered by the recordings storage: the active recordings folder and the
// one the program would choose by default.
class RecordingsRootSource {
 public:
  virtual ~RecordingsRootSource() = default;
  virtual std::filesystem::path recordings_root() = 0;
  virtual std::filesystem::path default_recordings_root() = 0;
};

// Registered by the database once it is up (the meeting commands that need it
// are refused with the state-not-managed error before that).
class MeetingFolderQuery {
 public:
  struct Row {
    bool found = false;
    std::optional<std::string> folder_path;  // meetings.folder_path (null -> none)
  };
  virtual ~MeetingFolderQuery() = default;
  // "SELECT folder_path FROM meetings WHERE id = ?" with the id as given; a
  // database failure is the error text of the database layer.
  virtual Result<Row> query_folder_path(const std::string& meeting_id) = 0;
  // The active recordings folder (relative folder paths are under it).
  virtual std::filesystem::path recordings_root() = 0;
};

}  // namespace corvane::config
