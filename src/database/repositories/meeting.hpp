#pragma once
// Meeting repository: reads and writes of the meetings table.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/records.hpp"
#include "database/sql.hpp"

namespace corvane::database::meetings {

using PoolPtr = std::shared_ptr<Pool>;

Result<MeetingRow> decode_meeting_row(const Statement& st);

Result<std::vector<MeetingRow>> get_meetings(const PoolPtr& pool);
// RowNotFound when the meeting does not exist.
Result<MeetingDetails> get_meeting_with_transcripts(const PoolPtr& pool, const std::string& meeting_id);
Result<std::optional<std::string>> fetch_meeting_folder_path(const PoolPtr& pool, const std::string& meeting_id);
// Records now as the time the meeting's transcript last changed (a line's
// text or speaker edited, the meeting transcribed again); on the caller's
// connection, inside its transaction when it has one.
Status mark_transcript_changed(Connection& conn, const std::string& meeting_id);
// The title for the next meeting started without one (database/titles.hpp):
// "Meeting N" with N one above the highest such title in the library.
Result<std::string> next_numbered_meeting_title(const PoolPtr& pool);
// The meetings that have a folder path (not empty), as stored.
struct MeetingFolderRow {
  std::string id;
  std::string title;
  std::string folder_path;
};
Result<std::vector<MeetingFolderRow>> list_meeting_folders(const PoolPtr& pool);
Result<bool> update_meeting_status(const PoolPtr& pool, const std::string& meeting_id, const std::string& status);
Result<bool> update_meeting_title(const PoolPtr& pool, const std::string& meeting_id, const std::string& title);
// The same on the caller's connection (inside its transaction).
Result<bool> update_meeting_title(Connection& conn, const std::string& meeting_id, const std::string& title);
Result<bool> delete_meeting(const PoolPtr& pool, const std::string& meeting_id);

Result<std::int64_t> count_meetings(const PoolPtr& pool);
Result<std::vector<std::pair<std::string, double>>> get_meeting_durations(const PoolPtr& pool);
Result<UsageStats> get_usage_stats(const PoolPtr& pool);
Status insert_meeting_row(const PoolPtr& pool, const std::string& meeting_id, const std::string& title,
                          const std::optional<std::string>& folder_path, const std::string& status);
Status persist_meeting_folder_path(const PoolPtr& pool, const std::string& meeting_id, const std::string& folder_path);
// Replaces the meeting's stored folder path, whatever it was.
Status set_meeting_folder_path(const PoolPtr& pool, const std::string& meeting_id, const std::string& folder_path);
Result<bool> dismiss_interrupted_notice(const PoolPtr& pool, const std::string& meeting_id);
Result<bool> dismiss_interrupted_notice_if_interrupted(const PoolPtr& pool, const std::string& meeting_id);
Result<bool> dismiss_transcript_gap_notice(const PoolPtr& pool, const std::string& meeting_id);
Result<std::optional<std::string>> get_transcript_gap_dismissed_at(const PoolPtr& pool, const std::string& meeting_id);
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> list_interrupted_unpurged_meetings(
    const PoolPtr& pool, std::int64_t limit);
Result<std::optional<std::string>> get_meeting_title(const PoolPtr& pool, const std::string& meeting_id);
// Whether the meeting's transcript holds the row `row_id`.
Result<bool> meeting_has_transcript_row(const PoolPtr& pool, const std::string& meeting_id, const std::string& row_id);
// The meeting's status; none when the meeting has no row.
Result<std::optional<std::string>> get_meeting_status(const PoolPtr& pool, const std::string& meeting_id);
// The title on the caller's connection; none when the meeting does not exist.
Result<std::optional<std::string>> get_meeting_title(Connection& conn, const std::string& meeting_id);
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> list_recording_meetings(const PoolPtr& pool);
Result<std::vector<std::pair<std::string, std::string>>> list_interrupted_meeting_titles(const PoolPtr& pool);
Result<bool> update_meeting_title_if_unchanged(const PoolPtr& pool, const std::string& meeting_id,
                                               const std::string& new_title, const std::string& old_title);

// The final-row upsert of a finalisation from the meeting folder (keeps a
// user's title, never replaces a stored folder path).
Status upsert_meeting_row(Connection& conn, const std::string& meeting_id, const std::optional<std::string>& title,
                          const std::string& folder_path, const std::string& status);

}  // namespace corvane::database::meetings
