#pragma once
// Transcript repository: the stored form of segments, the merge and batch
// inserts of a finalisation, the front end's whole-transcript save, searches
// and segment edits.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/records.hpp"
#include "database/sql.hpp"

#include "database/launch_services.hpp"

namespace corvane::database::transcripts {

using PoolPtr = std::shared_ptr<Pool>;

Result<TranscriptRow> decode_transcript_row(const Statement& st);
MeetingTranscript to_meeting_transcript(TranscriptRow row);

// One row: "transcript-" + UUID, the segment's values; returns rows changed.
Result<std::int64_t> insert_transcript_segment(Connection& conn, const std::string& meeting_id,
                                               const TranscriptSegment& segment);
// Adds the segments whose sequence id is not stored yet. When the stored rows
// carry no sequence ids at all, segments the stored rows' time spans do not
// cover are added instead.
Result<std::uint64_t> insert_missing_transcript_segments(Connection& conn, const std::string& meeting_id,
                                                         const std::vector<TranscriptSegment>& segments);
// Inserts a fresh batch, dropping repeated sequence ids (first wins).
Result<std::uint64_t> insert_transcript_segments(Connection& conn, const std::string& meeting_id,
                                                 const std::vector<TranscriptSegment>& segments);

std::string build_search_snippet(const std::string& text, const std::string& query);

// Lower-cases the query and escapes \, % and _ for LIKE ... ESCAPE '\'.
std::string like_pattern(const std::string& query);

// One transcript segment whose text holds the searched text, with its meeting.
struct SegmentHit {
  std::string meeting_id;
  std::string title;
  std::string text;  // the segment's whole text
  std::string timestamp;
  std::optional<double> audio_start_time;
};

struct SegmentSearch {
  // Matched literally (no wildcards) and without letter case, anywhere in a
  // segment's text; blank text finds nothing.
  std::string text;
  // Only the segments of these meetings (exact ids); unset: every meeting.
  std::optional<std::vector<std::string>> meetings;
  // By audio_start_time (NULL first), then id; else in storage order.
  bool by_audio_start = false;
  // LIMIT and OFFSET, applied after the meeting filter.
  std::optional<std::pair<std::int64_t, std::int64_t>> page;
};

// The segment search every caller shares (the UI's search command, GET
// /v1/search): candidates from the trigram index when it is ready and can
// answer the text, each kept only when its LIKE test holds, so the rows are
// exactly those of a scan of every segment (which runs otherwise).
Result<std::vector<SegmentHit>> find_transcript_segments(Connection& c, const SegmentSearch& search);

Result<std::vector<TranscriptSearchResult>> search_transcripts_paged(const PoolPtr& pool, const std::string& query,
                                                                     std::int64_t limit, std::int64_t offset);
Result<std::vector<TranscriptSearchResult>> search_transcripts_with_speakers(const PoolPtr& pool,
                                                                             const std::string& query,
                                                                             bool speaker_search,
                                                                             const std::filesystem::path& recordings_root);

struct TextUpdate {
  std::string id;
  std::string text;
};
Result<std::uint64_t> update_transcript_texts(const PoolPtr& pool, const std::string& meeting_id,
                                              const std::vector<TextUpdate>& updates);
Result<std::uint64_t> update_transcript_speakers(const PoolPtr& pool, const std::string& meeting_id,
                                                 const std::vector<TextUpdate>& updates);
// A line's own speaker (none clears it); answers the lines changed (0 when
// the meeting has no such line) and records the transcript's change.
Result<std::uint64_t> set_assigned_meeting_speaker(const PoolPtr& pool, const std::string& meeting_id,
                                                   const std::string& transcript_id,
                                                   std::optional<std::int64_t> speaker_id);

// The front end's whole copy: upserts the meeting row and replaces its
// transcript rows (speaker assignments carried over); returns the id used.
// A meeting the session reports as just deleted is never brought back.
Result<std::string> save_transcript(const PoolPtr& pool, const std::string& meeting_id, const std::string& title,
                                    const std::vector<TranscriptSegment>& segments,
                                    const std::optional<std::string>& folder_path, const LaunchServices& services);
Result<bool> has_sequenced_transcript_rows(const PoolPtr& pool, const std::string& meeting_id);

// Classification of folder segments against the stored rows.
enum class SegmentPresence { Stored = 0, New = 1, Unproven = 2 };
struct StoredSpans {
  std::vector<std::int64_t> sequence_ids;
  std::vector<std::pair<double, double>> spans;
  bool all_timed = true;
};
SegmentPresence classify_disk_segment(const TranscriptSegment& segment, const std::vector<std::int64_t>& stored_ids,
                                      const std::vector<std::pair<double, double>>& spans, bool all_timed);
Result<std::pair<std::size_t, std::vector<std::pair<SegmentPresence, TranscriptSegment>>>> classify_disk_segments(
    Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments);

}  // namespace corvane::database::transcripts
