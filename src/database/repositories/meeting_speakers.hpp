/*
 * Declares the records and functions through which callers work with a meeting's speakers.
 * NewMeetingSpeaker goes in and MeetingSpeakerRow comes back, with the embedding as floats on the
 * way in and as raw bytes on the way out. Many reads and writes take a Connection so that they can
 * join a transaction the caller has open, whereas commit_speaker_review takes the pool and opens
 * its own. A review is passed as SpeakerChanges, and its failure comes back as a
 * SpeakerReviewError.
 */
#pragma once
// Meeting speakers: reads, writes and the speaker review commit.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/sql.hpp"

namespace corvane::database::meeting_speakers {

using PoolPtr = std::shared_ptr<Pool>;

// A stored speaker as read from the table. source_cluster_key is empty for a speaker not tied to a
// cluster; such a row is skipped by cluster_speaker_ids and kept by delete_cluster_speakers.
struct MeetingSpeakerRow {
  std::int64_t id = 0;
  std::string meeting_id;
  std::optional<std::string> source_cluster_key;
  std::int64_t display_order = 0;
  std::string placeholder_label;
  std::optional<std::int64_t> bound_profile_id;
  std::string binding_source;
  // Four bytes per float, lowest byte first, as the insert functions write them; embedding_dim
  // holds the number of floats.
  std::optional<Blob> embedding;
  std::optional<std::int64_t> embedding_dim;
  // RFC 3339 text. An insert sets both to the same moment; renaming changes only updated_at.
  std::string created_at, updated_at;
  std::optional<double> preview_start_seconds, preview_end_seconds;
};

// Totals over the transcript lines that count for one speaker; the duration is the sum of end
// minus start time.
struct SpeakerSegmentStats {
  std::int64_t segment_count = 0;
  double total_duration = 0;
};

// Input for the two inserts. It has no id, timestamps or embedding_dim: the id is assigned by
// SQLite or passed separately, and the others are worked out while binding.
struct NewMeetingSpeaker {
  std::string meeting_id;
  std::optional<std::string> source_cluster_key;
  std::int64_t display_order = 0;
  std::string placeholder_label;
  std::optional<std::int64_t> bound_profile_id;
  std::string binding_source = "auto";
  std::optional<std::vector<float>> embedding;
  std::optional<double> preview_start_seconds, preview_end_seconds;
};

Result<std::vector<MeetingSpeakerRow>> list_by_meeting(Connection& conn, const std::string& meeting_id);
Result<std::vector<MeetingSpeakerRow>> list_by_meeting(const PoolPtr& pool, const std::string& meeting_id);
Result<std::map<std::int64_t, SpeakerSegmentStats>> get_meeting_speaker_stats(Connection& conn,
                                                                              const std::string& meeting_id);
Result<std::map<std::int64_t, SpeakerSegmentStats>> get_meeting_speaker_stats(const PoolPtr& pool,
                                                                              const std::string& meeting_id);
Result<std::map<std::int64_t, std::string>> list_speaker_labels(const PoolPtr& pool, const std::string& meeting_id);
Result<std::optional<MeetingSpeakerRow>> find_meeting_speaker(const PoolPtr& pool, std::int64_t speaker_id);
Result<bool> speaker_belongs_to_meeting(const PoolPtr& pool, const std::string& meeting_id, std::int64_t speaker_id);
Result<std::int64_t> next_display_order(const PoolPtr& pool, const std::string& meeting_id);
Result<std::int64_t> insert_meeting_speaker(Connection& conn, const NewMeetingSpeaker& s);
Status insert_meeting_speaker_with_id(Connection& conn, std::int64_t id, const NewMeetingSpeaker& s);
Result<std::map<std::string, std::int64_t>> cluster_speaker_ids(Connection& conn, const std::string& meeting_id);
Status delete_cluster_speakers(Connection& conn, const std::string& meeting_id);
Status update_placeholder_label(Connection& conn, std::int64_t speaker_id, const std::string& label);

// Names the speaker by cluster key, so a speaker without a key cannot be renamed this way;
// update_placeholder_label does it by id.
struct SpeakerRename {
  std::string cluster_key;
  std::string display_name;
};
// Moves the lines of each source to the target. Each source must still have at least one line when
// its turn comes.
struct SpeakerMerge {
  std::vector<std::int64_t> sources;
  std::int64_t target = 0;
};
struct SpeakerChanges {
  std::vector<SpeakerRename> renames;
  std::vector<SpeakerMerge> merges;
};
// Either `kind` or `db` is set by the commit itself: `kind` when the review is refused, `db` when
// the database fails.
struct SpeakerReviewError {
  std::optional<std::string> kind;  // validation kind name, or "stale_merge_source"
  std::optional<DbError> db;
  bool roster_unread = false;  // with `db`: reading the meeting's speakers failed, nothing was tried
};
// The review validation (owned by the speaker service): a refusal carries the
// validation kind's name.
using SpeakerReviewValidator = std::function<StatusOf<SpeakerReviewError>(
    const std::string& meeting_id, const SpeakerChanges&, const std::vector<MeetingSpeakerRow>&,
    const std::map<std::int64_t, SpeakerSegmentStats>&)>;
// Saves a review in one transaction: renames, then merges.
[[nodiscard]] StatusOf<SpeakerReviewError> commit_speaker_review(const PoolPtr& pool, const std::string& meeting_id,
                                                                 const SpeakerChanges& changes,
                                                                 const SpeakerReviewValidator& validate);

}  // namespace corvane::database::meeting_speakers
