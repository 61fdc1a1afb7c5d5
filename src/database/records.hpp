#pragma once
// Records of the meeting store and their JSON forms.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::database {

struct WordTiming {
  std::string word;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<float> confidence;
};
void to_json(nlohmann::ordered_json& j, const WordTiming& w);
void from_json(const nlohmann::ordered_json& j, WordTiming& w);

// One transcript segment as the recording, the front end and transcripts.json carry it.
// Reading is strict: an object (keys matched exactly, others skipped) or an
// array of the nine fields; `id` and `text` required; an absent `timestamp`
// becomes "1970-01-01T00:00:00Z" with a warning (null is refused);
// `sequence_id` a non-negative integer. Throws RecordError.
struct TranscriptSegment {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::uint64_t> sequence_id;
  std::optional<std::vector<WordTiming>> words;
};
void to_json(nlohmann::ordered_json& j, const TranscriptSegment& s);
void from_json(const nlohmann::ordered_json& j, TranscriptSegment& s);
// A list of segments, element by element; the first bad element fails the
// whole list (RecordError).
std::vector<TranscriptSegment> read_transcript_segments(const nlohmann::ordered_json& values);

// Compact JSON array of word timings as stored in transcripts.words.
std::string encode_words(const std::vector<WordTiming>& words);
// Parses a stored words text; none when it is not a JSON array of timings.
std::optional<std::vector<WordTiming>> decode_words(const std::string& text);

// One meetings row.
struct MeetingRow {
  std::string id;
  std::string title;
  std::string created_at;  // as stored
  std::string updated_at;
  std::optional<std::string> folder_path;
  std::optional<std::string> audio_purged_at;
  std::optional<std::string> status;
  std::optional<std::string> interrupted_dismissed_at;
  std::optional<std::string> transcript_changed_at;  // the last edit or retranscription
};

// One stored transcripts row.
struct TranscriptRow {
  std::string id;
  std::string meeting_id;
  std::string transcript;
  std::string timestamp;
  std::optional<std::string> summary;
  std::optional<std::string> action_items;
  std::optional<std::string> key_points;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> detected_meeting_speaker_id;
  std::optional<std::int64_t> assigned_meeting_speaker_id;
  std::optional<std::string> words;
};

struct MeetingTranscript {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> detected_meeting_speaker_id;
  std::optional<std::int64_t> assigned_meeting_speaker_id;
  std::optional<std::vector<WordTiming>> words;
};
void to_json(nlohmann::ordered_json& j, const MeetingTranscript& t);

struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::vector<MeetingTranscript> transcripts;
  std::optional<std::string> audio_purged_at;
  std::optional<std::string> status;
  std::optional<std::string> interrupted_dismissed_at;
  std::optional<std::string> transcript_changed_at;
};
void to_json(nlohmann::ordered_json& j, const MeetingDetails& d);

struct UsageStats {
  std::int64_t meeting_count = 0;
  double total_recording_seconds = 0;
  std::int64_t meetings_with_transcript = 0;
  std::int64_t total_transcript_chars = 0;
  std::int64_t summaries_generated = 0;
};
void to_json(nlohmann::ordered_json& j, const UsageStats& s);

// What a search hit matched: the meeting's title, a transcript line, a
// speaker found by identification, or a recording channel's label.
enum class SearchHitKind { Title, Text, Speaker, Channel };

struct TranscriptSearchResult {
  std::string id;
  std::string title;
  std::string match_context;
  std::string timestamp;
  std::optional<double> audio_start_time;
  SearchHitKind kind = SearchHitKind::Text;
};
void to_json(nlohmann::ordered_json& j, const TranscriptSearchResult& r);

}  // namespace corvane::database
