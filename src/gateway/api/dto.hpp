#pragma once
// The wire form of the gateway's request and response records: members in
// declaration order (insertion-ordered JSON), optional members left out or
// written as null as each record says. The schema components that describe
// them are in gateway/api/components.hpp. Pure conversions; any thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/records.hpp"
#include "jobs/types.hpp"

namespace corvane::gateway::api {

using OJson = nlohmann::ordered_json;

// ---- meetings ----

struct MeetingDto {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339, "+00:00"
  std::string updated_at;
  std::string status;  // "completed" when the row has none
};
OJson to_json(const MeetingDto& m);
// A stored date-time text in the routes' form (RFC 3339 in UTC, "+00:00",
// 0/3/6/9 fraction digits); an unreadable text is passed on unchanged.
std::string rfc3339_utc(const std::string& stored);
MeetingDto meeting_dto_from_record(const database::MeetingDetails& meeting);

struct TranscriptSegmentDto {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::string> speaker_display_name;
  std::optional<std::int64_t> detected_meeting_speaker_id;
  std::optional<std::int64_t> assigned_meeting_speaker_id;
  std::optional<std::vector<database::WordTiming>> words;
};
OJson to_json(const TranscriptSegmentDto& s);
TranscriptSegmentDto transcript_segment_dto_from_entry(const database::MeetingTranscript& entry);

struct TranscriptResponse {
  std::string meeting_id;
  std::string title;
  std::vector<TranscriptSegmentDto> segments;
};
OJson to_json(const TranscriptResponse& t);
// The body of GET /v1/meetings/:id/transcript written straight to text: the
// same bytes as HttpResponse::json of to_json(t), without an object per
// segment (the forms of search_response_text below).
std::string transcript_response_text(const TranscriptResponse& t);

struct SearchResultDto {
  std::string meeting_id;
  std::string title;
  std::string match_context;
  std::string timestamp;
  std::optional<double> audio_start_time;
};
OJson to_json(const SearchResultDto& r);
// The body of GET /v1/search, {"results":[...]}, written straight to text:
// the same bytes as HttpResponse::json of to_json's objects (UTF-8 kept as
// it is, control characters as \u00XX, invalid UTF-8 replaced by U+FFFD,
// numbers in the shortest form that reads back), without an object per hit.
std::string search_response_text(const std::vector<SearchResultDto>& results);

struct SummaryDto {
  std::string meeting_id;
  std::string status;
  std::optional<nlohmann::ordered_json> result;
  std::optional<std::string> error;
  bool regeneration_failed = false;  // written only when true
  std::string updated_at;
};
OJson to_json(const SummaryDto& s);

struct OperationStatusDto {
  std::string operation_id;
  std::string state;
  bool terminal = false;
  std::optional<std::string> run_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> error;
  bool content_available = false;
};
OJson to_json(const OperationStatusDto& o);

// ---- jobs ----

// The 20 keys of a job; paths in message, error and the manifest cut down.
OJson job_dto(const jobs::JobSnapshot& s);
OJson job_id_response(const std::string& job_id);

// ---- recording ----

struct RecordingStateDto {
  std::string state = "idle";
  std::optional<std::string> active_meeting_id;
  std::optional<std::string> last_error;
};
OJson to_json(const RecordingStateDto& r);

}  // namespace corvane::gateway::api
