#include "database/search_index.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"

namespace corvane::database {

namespace {

constexpr const char* kLog = "app_lib::database::search_index";
constexpr const char* kFeatureName = "transcript_search";
constexpr std::size_t kTrigram = 3;  // the shortest text the index can find
constexpr int kBatchAttempts = 3;    // a batch that meets a busy database is tried again
constexpr auto kRetryWait = std::chrono::seconds(1);

// The index reads lower(transcript) through a view, so that its content is
// the same Unicode lower-casing as the triggers and the search (every
// connection of the program replaces SQLite's ASCII lower()). The view's
// doc_id is the segment's rowid; nothing renumbers the rowids of
// `transcripts` (the program never runs VACUUM).
//
// While the index is filled, `transcripts_search_fill` holds one row: the
// index holds exactly the segments with rowid <= done_through and those
// above bound (written after the fill began). The triggers keep those
// current and leave the others to the fill, which reads each row as it is
// when it gets there; a 'delete' of a row the index never held would corrupt
// an external-content index. Once complete, the triggers lose their
// condition and the fill table goes.
constexpr const char* kDrop[] = {
    "DROP TRIGGER IF EXISTS transcripts_search_insert",
    "DROP TRIGGER IF EXISTS transcripts_search_delete",
    "DROP TRIGGER IF EXISTS transcripts_search_update",
    "DROP TABLE IF EXISTS transcripts_search",
    "DROP VIEW IF EXISTS transcripts_search_source",
    "DROP TABLE IF EXISTS transcripts_search_fill",
};
constexpr const char* kDropTriggers[] = {
    "DROP TRIGGER transcripts_search_insert",
    "DROP TRIGGER transcripts_search_delete",
    "DROP TRIGGER transcripts_search_update",
};
constexpr const char* kCreate[] = {
    "CREATE VIEW transcripts_search_source(doc_id, body) AS SELECT rowid, lower(transcript) FROM transcripts",
    "CREATE VIRTUAL TABLE transcripts_search USING fts5(body, content='transcripts_search_source', "
    "content_rowid='doc_id', tokenize='trigram case_sensitive 0')",
    "CREATE TABLE transcripts_search_fill (done_through INTEGER NOT NULL, bound INTEGER NOT NULL)",
};
constexpr int kObjects = 5;  // the view, the table and the three triggers

std::string held(const char* row) {
  return std::string(" WHEN ") + row + ".rowid <= (SELECT done_through FROM transcripts_search_fill) OR " + row +
         ".rowid > (SELECT bound FROM transcripts_search_fill)";
}

// The three triggers; `filling` limits them to the rows the index holds.
std::vector<std::string> triggers(bool filling) {
  return {
      "CREATE TRIGGER transcripts_search_insert AFTER INSERT ON transcripts" + (filling ? held("new") : "") +
          " BEGIN\n"
          "  INSERT INTO transcripts_search(rowid, body) VALUES (new.rowid, lower(new.transcript));\n"
          "END",
      "CREATE TRIGGER transcripts_search_delete AFTER DELETE ON transcripts" + (filling ? held("old") : "") +
          " BEGIN\n"
          "  INSERT INTO transcripts_search(transcripts_search, rowid, body) VALUES ('delete', old.rowid, "
          "lower(old.transcript));\n"
          "END",
      "CREATE TRIGGER transcripts_search_update AFTER UPDATE OF transcript ON transcripts" +
          (filling ? held("old") : "") +
          " BEGIN\n"
          "  INSERT INTO transcripts_search(transcripts_search, rowid, body) VALUES ('delete', old.rowid, "
          "lower(old.transcript));\n"
          "  INSERT INTO transcripts_search(rowid, body) VALUES (new.rowid, lower(new.transcript));\n"
          "END",
  };
}

struct Progress {
  std::int64_t done_through = 0;
  std::int64_t bound = 0;
};

// The version mark, the count of the index's objects, and whether the fill
// table exists.
struct Shape {
  std::optional<std::int64_t> version;
  std::int64_t objects = 0;
  bool filling = false;
};

Result<Shape> shape(Connection& c) {
  CORVANE_TRY(st, c.prepare(
                      "SELECT (SELECT version FROM feature_schema_versions WHERE feature_name = ?), "
                      "(SELECT COUNT(*) FROM sqlite_master WHERE (type = 'view' AND name = 'transcripts_search_source') "
                      "OR (type = 'table' AND name = 'transcripts_search') OR (type = 'trigger' AND name IN "
                      "('transcripts_search_insert', 'transcripts_search_delete', 'transcripts_search_update'))), "
                      "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'transcripts_search_fill')"));
  st.bind_all(kFeatureName);
  CORVANE_TRY(row, st.step());
  Shape s;
  if (!row) return s;
  CORVANE_TRY(version, st.opt_int64(0));
  CORVANE_TRY(objects, st.int64(1));
  CORVANE_TRY(filling, st.int64(2));
  s.version = version;
  s.objects = objects;
  s.filling = filling > 0;
  return s;
}

// The fill's progress when an interrupted fill can go on from it.
Result<std::optional<Progress>> progress(Connection& c) {
  CORVANE_TRY(s, shape(c));
  if (!s.filling || s.objects != kObjects) return std::optional<Progress>{};
  CORVANE_TRY(st, c.prepare("SELECT done_through, bound, (SELECT COUNT(*) FROM transcripts_search_fill) "
                            "FROM transcripts_search_fill"));
  CORVANE_TRY(row, st.step());
  if (!row) return std::optional<Progress>{};
  CORVANE_TRY(done, st.int64(0));
  CORVANE_TRY(bound, st.int64(1));
  CORVANE_TRY(rows, st.int64(2));
  if (rows != 1) return std::optional<Progress>{};
  return std::optional<Progress>{Progress{done, bound}};
}

// Drops whatever is there and puts an empty index in place, with the
// triggers and the fill's progress, in one transaction.
Result<Progress> start_fill(const std::shared_ptr<Pool>& pool) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  if (auto resumable = progress(c); resumable && *resumable) {
    // Another opener of the same file got here first.
    auto p = **resumable;
    CORVANE_CHECK(tx.commit());
    return p;
  }
  for (const char* sql : kDrop) CORVANE_CHECK(c.exec(sql));
  for (const char* sql : kCreate) CORVANE_CHECK(c.exec(sql));
  CORVANE_CHECK(c.exec("INSERT INTO transcripts_search_fill (done_through, bound) "
                       "SELECT 0, COALESCE(MAX(rowid), 0) FROM transcripts"));
  for (const auto& sql : triggers(true)) CORVANE_CHECK(c.exec(sql));
  CORVANE_TRY(unmark, c.prepare("DELETE FROM feature_schema_versions WHERE feature_name = ?"));
  unmark.bind_all(kFeatureName);
  CORVANE_CHECK(unmark.execute());
  CORVANE_TRY(p, progress(c));
  CORVANE_CHECK(tx.commit());
  if (!p) return DbError{ErrorKind::Database, 0, "the search index fill was not recorded"};
  return *p;
}

// Indexes the next range of rows; returns the progress after it.
Result<Progress> fill_batch(const std::shared_ptr<Pool>& pool, std::int64_t batch_rows) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  CORVANE_TRY(p, progress(c));
  if (!p) return DbError{ErrorKind::Database, 0, "the search index fill table is gone"};
  Progress now = *p;
  if (now.done_through < now.bound) {
    const std::int64_t upto = std::min(now.bound, now.done_through + std::max<std::int64_t>(1, batch_rows));
    CORVANE_TRY(fill, c.prepare("INSERT INTO transcripts_search(rowid, body) SELECT rowid, lower(transcript) "
                                "FROM transcripts WHERE rowid > ? AND rowid <= ?"));
    fill.bind_all(now.done_through, upto);
    CORVANE_CHECK(fill.execute());
    CORVANE_TRY(mark, c.prepare("UPDATE transcripts_search_fill SET done_through = ?"));
    mark.bind_all(upto);
    CORVANE_CHECK(mark.execute());
    now.done_through = upto;
  }
  CORVANE_CHECK(tx.commit());
  return now;
}

// Makes a filled index the plain, complete one.
Status complete_fill(const std::shared_ptr<Pool>& pool) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  CORVANE_TRY(p, progress(c));
  if (!p || p->done_through < p->bound) return DbError{ErrorKind::Database, 0, "the search index fill is not complete"};
  for (const char* sql : kDropTriggers) CORVANE_CHECK(c.exec(sql));
  for (const auto& sql : triggers(false)) CORVANE_CHECK(c.exec(sql));
  CORVANE_CHECK(c.exec("DROP TABLE transcripts_search_fill"));
  CORVANE_TRY(mark, c.prepare("INSERT INTO feature_schema_versions (feature_name, version, updated_at) "
                              "VALUES (?, ?, ?) ON CONFLICT(feature_name) DO UPDATE SET "
                              "version = excluded.version, updated_at = excluded.updated_at"));
  mark.bind_all(kFeatureName, kTranscriptSearchIndexVersion, rfc3339(now_utc()));
  CORVANE_CHECK(mark.execute());
  return tx.commit();
}

// The fill leaves the index in many small segments, and a phrase is looked
// up in each of them. Once it is complete, the segments are merged into one,
// a few hundred pages per transaction so that no write waits long for the
// lock. True while there is more to merge.
constexpr int kMergePages = 256;
Result<bool> merge_step(const std::shared_ptr<Pool>& pool, bool first) {
  auto c = pool->acquire();
  if (!c) return c.error();
  auto changes = [&]() -> Result<std::int64_t> {
    CORVANE_TRY(st, (*c)->prepare("SELECT total_changes()"));
    CORVANE_TRY(row, st.step());
    if (!row) return std::int64_t{0};
    return st.int64(0);
  };
  CORVANE_TRY(before, changes());
  // A negative count first puts every segment on one level, so that the
  // steps after it merge them all, as an optimize would at once.
  CORVANE_TRY(merge, (*c)->prepare("INSERT INTO transcripts_search(transcripts_search, rank) VALUES ('merge', ?)"));
  merge.bind_all(first ? -kMergePages : kMergePages);
  CORVANE_CHECK(merge.execute());
  CORVANE_TRY(after, changes());
  return after - before >= 2;  // fewer changes: there was nothing left to merge
}

void merge_segments(const std::shared_ptr<Pool>& pool, const std::function<bool()>& go_on) {
  const auto started = std::chrono::steady_clock::now();
  for (bool first = true; go_on(); first = false) {
    auto more = merge_step(pool, first);
    if (!more) {
      if (more.error().kind != ErrorKind::PoolClosed)
        CV_WARN(kLog, "Transcript search index segments left unmerged (searches stay correct, a little slower): {}",
                more.error().text());
      return;
    }
    if (!*more) break;
  }
  CV_INFO(kLog, "Transcript search index segments merged ({} ms)",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// Fills batch after batch until complete, `go_on` says no, or a batch
// fails `kBatchAttempts` times, then merges the index's segments. True
// when the index is complete.
bool run_fill(const std::shared_ptr<Pool>& pool, const SearchIndexFillOptions& options,
              const std::function<bool()>& go_on, const std::function<void()>& wait_retry) {
  const auto started = std::chrono::steady_clock::now();
  Progress at;
  {
    auto c = pool->acquire();
    if (!c) {
      CV_WARN(kLog, "Transcript search index fill not started: {}", c.error().text());
      return false;
    }
    auto p = progress(**c);
    if (!p || !*p) {
      CV_WARN(kLog, "Transcript search index fill not started: {}", p ? "no fill in progress" : p.error().text());
      return false;
    }
    at = **p;
  }
  CV_INFO(kLog, "Transcript search index: indexing stored segments from row {} to row {}; "
          "searches scan every segment until it is complete", at.done_through, at.bound);
  int failures = 0;
  while (at.done_through < at.bound) {
    if (!go_on()) return false;
    if (options.before_batch && !options.before_batch(at.done_through)) return false;
    auto batch = fill_batch(pool, options.batch_rows);
    if (!batch) {
      if (batch.error().kind == ErrorKind::PoolClosed) return false;  // the database is closing
      if (++failures >= kBatchAttempts) {
        CV_WARN(kLog, "Transcript search index fill stopped at row {}, searches scan every segment until the next "
                "start resumes it: {}", at.done_through, batch.error().text());
        return false;
      }
      wait_retry();
      continue;
    }
    failures = 0;
    at = *batch;
  }
  if (auto done = complete_fill(pool); !done) {
    CV_WARN(kLog, "Transcript search index could not be completed, searches scan every segment: {}",
            done.error().text());
    return false;
  }
  CV_INFO(kLog, "Transcript search index complete (up to row {}, {} ms): searches use it from now on", at.bound,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  merge_segments(pool, go_on);
  return true;
}

}  // namespace

bool transcript_search_index_ready(Connection& c) {
  auto s = shape(c);
  return s && s->version == kTranscriptSearchIndexVersion && s->objects == kObjects && !s->filling;
}

bool transcript_search_index_filling(Connection& c) {
  auto p = progress(c);
  return p && *p && (*p)->done_through < (*p)->bound;
}

bool transcript_search_index_fragmented(Connection& c) {
  if (!transcript_search_index_ready(c)) return false;
  // Every segment has at least one leaf page, and each leaf page a row here.
  auto st = c.prepare("SELECT COUNT(DISTINCT segid) FROM transcripts_search_idx");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto segments = st->int64(0);
  return segments && *segments > kSearchIndexMergeAboveSegments;
}

SearchIndexState prepare_transcript_search_index(const std::shared_ptr<Pool>& pool) {
  std::optional<Progress> resume;
  {
    auto c = pool->acquire();
    if (!c) {
      CV_WARN(kLog, "Transcript search index not checked: {}", c.error().text());
      return SearchIndexState::Unavailable;
    }
    if (transcript_search_index_ready(**c)) return SearchIndexState::Complete;
    if (auto p = progress(**c); p) resume = *p;
  }
  if (!resume) {
    auto started = start_fill(pool);
    if (!started) {
      // The transaction rolled back: no index, and searches scan every segment.
      CV_WARN(kLog, "Transcript search index could not be created, searches scan every segment: {}",
              started.error().text());
      return SearchIndexState::Unavailable;
    }
    resume = *started;
  }
  if (resume->done_through < resume->bound) return SearchIndexState::Filling;
  if (auto done = complete_fill(pool); !done) {
    CV_WARN(kLog, "Transcript search index could not be completed, searches scan every segment: {}",
            done.error().text());
    return SearchIndexState::Unavailable;
  }
  return SearchIndexState::Complete;
}

void ensure_transcript_search_index(const std::shared_ptr<Pool>& pool) {
  const SearchIndexState state = prepare_transcript_search_index(pool);
  if (state == SearchIndexState::Complete) {
    bool fragmented = false;
    if (auto c = pool->acquire(); c) fragmented = transcript_search_index_fragmented(**c);
    if (fragmented) merge_segments(pool, [] { return true; });
    return;
  }
  if (state != SearchIndexState::Filling) return;
  SearchIndexFillOptions options;
  options.batch_rows = std::numeric_limits<std::int64_t>::max() / 2;  // one transaction: nobody waits on it here
  run_fill(pool, options, [] { return true; }, [] { std::this_thread::sleep_for(kRetryWait); });
}

struct SearchIndexFill::Impl {
  std::shared_ptr<Pool> pool;
  SearchIndexFillOptions options;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::atomic<bool> finished{false};
  std::thread thread;
};

SearchIndexFill::SearchIndexFill(std::shared_ptr<Pool> pool, SearchIndexFillOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->pool = std::move(pool);
  impl_->options = std::move(options);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    auto go_on = [impl] {
      std::lock_guard lk(impl->mu);
      return !impl->stopping;
    };
    auto wait_retry = [impl] {
      std::unique_lock lk(impl->mu);
      impl->cv.wait_for(lk, kRetryWait, [impl] { return impl->stopping; });
    };
    bool filling = false;
    if (auto c = impl->pool->acquire(); c) filling = transcript_search_index_filling(**c);
    if (filling)
      run_fill(impl->pool, impl->options, go_on, wait_retry);
    else
      merge_segments(impl->pool, go_on);
    impl->finished = true;
  });
}

SearchIndexFill::~SearchIndexFill() { stop(); }

void SearchIndexFill::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool SearchIndexFill::finished() const { return impl_->finished; }

std::optional<std::string> transcript_search_phrase(std::string_view query) {
  if (!text::is_valid_utf8(query)) return std::nullopt;
  const std::string lower = unicode_lower(query);
  if (text::char_count(lower) < kTrigram || lower.find('\0') != std::string::npos) return std::nullopt;
  // One FTS5 string: every character literal, a double quote doubled.
  std::string phrase = "\"";
  for (char ch : lower) {
    if (ch == '"') phrase += '"';
    phrase += ch;
  }
  phrase += '"';
  return phrase;
}

}  // namespace corvane::database
