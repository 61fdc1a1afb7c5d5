#pragma once
// The search indexes: FTS5 trigram indexes over the Unicode lower-cased text
// of every transcript segment and of every meeting title, kept by triggers
// on `transcripts` and `meetings`.
//
// Derived data, never the source of truth. The open puts each index's table
// and triggers in place at once (so every write from then on reaches it) and
// fills it from the stored rows in the background, by rowid ranges in short
// transactions, keeping its progress in the database so that a later open
// resumes an interrupted fill. Until its fill is complete an index is not
// "ready" and searches scan every row as before. A search asks an index only
// for candidates and keeps its own LIKE test on each, so an answer through
// the index never differs from the scan's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::database {

class Connection;
class Pool;

inline constexpr std::int64_t kTranscriptSearchIndexVersion = 1;
inline constexpr std::int64_t kMeetingTitleSearchIndexVersion = 1;

// Rows (by rowid range) indexed in one fill transaction: a few milliseconds
// of the write lock.
inline constexpr std::int64_t kSearchIndexBatchRows = 2000;

// Puts each index's table and triggers in place unless they are there (a
// complete index, or one whose fill was interrupted). Quick: indexes no
// stored row, except that an index with nothing to fill is completed at
// once. Logs what it did; never fails the caller.
void prepare_search_indexes(const std::shared_ptr<Pool>& pool);

// Prepares the indexes and fills them to the end on the calling thread, then
// merges the segments of each that was filled or is fragmented.
void ensure_search_indexes(const std::shared_ptr<Pool>& pool);

// Whether an index, its triggers and its version mark are all in place and
// its fill is complete on the database of `c` (false when that cannot be read).
bool transcript_search_index_ready(Connection& c);
bool meeting_title_search_index_ready(Connection& c);

// Whether the index is in place with its fill still to finish.
bool transcript_search_index_filling(Connection& c);

// A phrase is looked up in every segment of the index. Rows written after
// the index exists (one segment per transaction, merged by SQLite only level
// by level) leave it in many segments: a complete index in more than this
// many is merged into one at the next open, in the background.
inline constexpr std::int64_t kSearchIndexMergeAboveSegments = 8;

// Whether an index has a fill to finish or segments to merge: the work of a
// SearchIndexFill.
bool search_index_work_pending(Connection& c);

// The FTS5 phrase that finds the candidates of `query` in either index
// (taken as typed, lower-cased, spaces kept, nothing a wildcard), or nothing
// when an index cannot answer it: fewer than three characters (a trigram
// index finds nothing shorter), or text that is not valid UTF-8.
std::optional<std::string> transcript_search_phrase(std::string_view query);

struct SearchIndexFillOptions {
  std::int64_t batch_rows = kSearchIndexBatchRows;
  // Called on the fill thread before each batch (of either index) with the
  // last rowid that index holds so far; returning false ends the fill there, as an exit would (the next
  // open resumes it). Unset: always go on.
  std::function<bool(std::int64_t done_through)> before_batch;
};

// The background fill of the prepared indexes: starts its thread on
// construction, completes each index that is filling (the titles first) and
// logs its switch from the scan once; of a complete, fragmented index it only
// merges the segments. The options apply to each index filled.
// stop() (and the destructor) end it after the batch in progress and join
// it; the pool must stay open until then.
class SearchIndexFill {
 public:
  SearchIndexFill(std::shared_ptr<Pool> pool, SearchIndexFillOptions options = {});
  ~SearchIndexFill();
  SearchIndexFill(const SearchIndexFill&) = delete;
  SearchIndexFill& operator=(const SearchIndexFill&) = delete;

  void stop();
  // True once the thread has ended (complete, stopped or failed).
  bool finished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::database
