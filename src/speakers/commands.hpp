#pragma once
// The speaker UI commands (meeting speaker roster, listing, on-demand
// diarization and its cancellation, review commit, tags, review state,
// staged-result discard) and their argument records. Bodies run on runtime
// workers; run_diarization blocks its worker for the whole run. Log target
// "app_lib::audio::diarization::commands".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace corvane::app {
struct Outcome;
class Request;
}  // namespace corvane::app

namespace corvane::speakers {

struct MeetingSpeakerTagPayload {
  std::string group_key;
  std::string display_name;
};
struct MeetingSpeakerMergePayload {
  std::vector<std::int64_t> sources;
  std::int64_t target = 0;
};
struct MeetingSpeakerChangesPayload {
  std::vector<MeetingSpeakerTagPayload> tags;
  std::vector<MeetingSpeakerMergePayload> merges;
};
void from_json(const nlohmann::ordered_json& v, MeetingSpeakerTagPayload& p);
void from_json(const nlohmann::ordered_json& v, MeetingSpeakerMergePayload& p);
void from_json(const nlohmann::ordered_json& v, MeetingSpeakerChangesPayload& p);

// The display-name rule: trimmed, 1 to 100 characters.
[[nodiscard]] Result<std::string> validate_speaker_display_name(std::string_view name);
// The review key of the counted speakers' lines "id:key:label:updated_at"
// (sorted, joined by "|", SHA-256); none without speakers.
std::optional<std::string> compute_speaker_review_key(std::vector<std::string> lines);

// The speaker buckets of the run outcome ("0", "1", "2", "3-4", "5-8", "9+")
// and the assigned-segment buckets ("0", "1-10", "11-50", "51-200", "201+").
std::string speaker_count_bucket(std::optional<std::uint64_t> n);
std::string segment_count_bucket(std::optional<std::uint64_t> n);

namespace commands {
app::Outcome create_meeting_speaker(app::Request& r);
app::Outcome set_segment_speaker(app::Request& r);
app::Outcome get_speaker_group_preview_clip(app::Request& r);
app::Outcome get_meeting_speakers(app::Request& r);
app::Outcome run_diarization(app::Request& r);
app::Outcome cancel_diarization(app::Request& r);
app::Outcome commit_meeting_speaker_changes(app::Request& r);
app::Outcome apply_meeting_speaker_tags(app::Request& r);
app::Outcome get_speaker_review_state(app::Request& r);
app::Outcome mark_speaker_reviewed(app::Request& r);
app::Outcome discard_staged_diarization_result_for_folder(app::Request& r);
// Whether speaker identification has its model files: {"ready", "folder",
// "files", "missing", "message"} (see check_installed_models).
app::Outcome get_diarization_models_status(app::Request& r);
}  // namespace commands

}  // namespace corvane::speakers
