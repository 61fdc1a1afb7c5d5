#pragma once
// Per-meeting speaker labels: `host_label` and `guest_label` in the meeting's
// own metadata.json, overriding the global labels for that meeting.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "config/neighbours.hpp"
#include "config/result.hpp"

namespace corvane::config {

struct MeetingSpeakerLabels {
  std::optional<std::string> host_label;
  std::optional<std::string> guest_label;
  bool operator==(const MeetingSpeakerLabels&) const = default;
};
struct ResolvedSpeakerLabels {
  bool enabled = true;
  std::string host_label;
  std::string guest_label;
  bool operator==(const ResolvedSpeakerLabels&) const = default;
};
nlohmann::ordered_json to_json_value(const MeetingSpeakerLabels& labels);
nlohmann::ordered_json to_json_value(const ResolvedSpeakerLabels& labels);

// The meeting's folder from its row: an absolute folder_path as it is, a
// relative one under the recordings root.
Result<std::filesystem::path> lookup_meeting_folder(MeetingFolderQuery& db, const std::string& meeting_id);
Result<MeetingSpeakerLabels> read_meeting_label_overrides(const std::filesystem::path& folder);
// Sets the key to the label, or removes it when the label is absent or blank.
void set_or_remove_label(nlohmann::ordered_json& object, const char* key, const std::optional<std::string>& label);

Result<MeetingSpeakerLabels> get_meeting_speaker_labels(MeetingFolderQuery& db, const std::string& meeting_id);
// Never fails: the meeting's labels (trimmed, as audio/persistence/channel_labels
// reads them for every place that shows a channel), else the global ones,
// else "Host"/"Guest".
ResolvedSpeakerLabels get_resolved_speaker_labels(const std::filesystem::path& app_data_dir, MeetingFolderQuery* db,
                                                  const std::string& meeting_id);
// Writes through the one metadata writer (audio/persistence/metadata_file.hpp).
Status save_meeting_speaker_labels(MeetingFolderQuery& db, const std::string& meeting_id,
                                   const std::optional<std::string>& host_label,
                                   const std::optional<std::string>& guest_label);

}  // namespace corvane::config
