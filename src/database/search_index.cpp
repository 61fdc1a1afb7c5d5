#include "database/search_index.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"

namespace corvane::database {

namespace {

constexpr const char* kLog = "app_lib::database::search_index";
constexpr std::size_t kTrigram = 3;  // the shortest text the index can find
constexpr int kBatchAttempts = 3;    // a batch that meets a busy database is tried again
constexpr auto kRetryWait = std::chrono::seconds(1);

// One search index: an FTS5 trigram index over the Unicode lower-cased text
// of one column, its view, triggers and fill table named after it. Every
// statement below is built from these constants.
struct IndexSpec {
  const char* feature;  // its version mark in feature_schema_versions
  std::int64_t version;
  const char* table;   // the indexed rows
  const char* column;  // their text
  const char* name;    // the FTS5 table
  const char* what;    // for the log
  const char* scans;   // what searches do while it is not ready, for the log
};

constexpr IndexSpec kTranscripts{.feature = "transcript_search",
                                 .version = kTranscriptSearchIndexVersion,
                                 .table = "transcripts",
                                 .column = "transcript",
                                 .name = "transcripts_search",
                                 .what = "Transcript search index",
                                 .scans = "searches scan every segment"};
constexpr IndexSpec kTitles{.feature = "meeting_title_search",
                            .version = kMeetingTitleSearchIndexVersion,
                            .table = "meetings",
                            .column = "title",
                            .name = "meeting_titles_search",
                            .what = "Meeting title search index",
                            .scans = "title searches scan every meeting"};
// In the order the background fill completes them: the titles are few.
constexpr const IndexSpec* kIndexes[] = {&kTitles, &kTranscripts};

std::string named(const IndexSpec& x, const char* suffix) { return std::string(x.name) + suffix; }

// The index reads lower(<column>) through a view, so that its content is
// the same Unicode lower-casing as the triggers and the search (every
// connection of the program replaces SQLite's ASCII lower()). The view's
// doc_id is the row's rowid; nothing renumbers the rowids of the indexed
// tables (the program never runs VACUUM).
//
// While an index is filled, its fill table holds one row: the index holds
// exactly the rows with rowid <= done_through and those above bound (written
// after the fill began). The triggers keep those current and leave the
// others to the fill, which reads each row as it is when it gets there; a
// 'delete' of a row the index never held would corrupt an external-content
// index. Once complete, the triggers lose their condition and the fill table
// goes.
std::vector<std::string> drops(const IndexSpec& x) {
  return {
      "DROP TRIGGER IF EXISTS " + named(x, "_insert"), "DROP TRIGGER IF EXISTS " + named(x, "_delete"),
      "DROP TRIGGER IF EXISTS " + named(x, "_update"), "DROP TABLE IF EXISTS " + named(x, ""),
      "DROP VIEW IF EXISTS " + named(x, "_source"),    "DROP TABLE IF EXISTS " + named(x, "_fill"),
  };
}
std::vector<std::string> trigger_drops(const IndexSpec& x) {
  return {"DROP TRIGGER " + named(x, "_insert"), "DROP TRIGGER " + named(x, "_delete"),
          "DROP TRIGGER " + named(x, "_update")};
}
std::vector<std::string> creates(const IndexSpec& x) {
  return {
      "CREATE VIEW " + named(x, "_source") + "(doc_id, body) AS SELECT rowid, lower(" + x.column + ") FROM " + x.table,
      "CREATE VIRTUAL TABLE " + named(x, "") + " USING fts5(body, content='" + named(x, "_source") +
          "', content_rowid='doc_id', tokenize='trigram case_sensitive 0')",
      "CREATE TABLE " + named(x, "_fill") + " (done_through INTEGER NOT NULL, bound INTEGER NOT NULL)",
  };
}
constexpr int kObjects = 5;  // the view, the table and the three triggers

std::string held(const IndexSpec& x, const char* row) {
  const std::string fill = named(x, "_fill");
  return std::string(" WHEN ") + row + ".rowid <= (SELECT done_through FROM " + fill + ") OR " + row +
         ".rowid > (SELECT bound FROM " + fill + ")";
}

// The three triggers; `filling` limits them to the rows the index holds.
std::vector<std::string> triggers(const IndexSpec& x, bool filling) {
  const std::string index = named(x, "");
  const std::string on = std::string(" ON ") + x.table;
  const std::string add_new =
      "  INSERT INTO " + index + "(rowid, body) VALUES (new.rowid, lower(new." + x.column + "));\n";
  const std::string drop_old = "  INSERT INTO " + index + "(" + index +
                               ", rowid, body) VALUES ('delete', old.rowid, lower(old." + x.column + "));\n";
  return {
      "CREATE TRIGGER " + named(x, "_insert") + " AFTER INSERT" + on + (filling ? held(x, "new") : "") + " BEGIN\n" +
          add_new + "END",
      "CREATE TRIGGER " + named(x, "_delete") + " AFTER DELETE" + on + (filling ? held(x, "old") : "") + " BEGIN\n" +
          drop_old + "END",
      "CREATE TRIGGER " + named(x, "_update") + " AFTER UPDATE OF " + x.column + on + (filling ? held(x, "old") : "") +
          " BEGIN\n" + drop_old + add_new + "END",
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

Result<Shape> shape(Connection& c, const IndexSpec& x) {
  CORVANE_TRY(st, c.prepare("SELECT (SELECT version FROM feature_schema_versions WHERE feature_name = ?1), "
                            "(SELECT COUNT(*) FROM sqlite_master WHERE (type = 'view' AND name = ?2 || '_source') "
                            "OR (type = 'table' AND name = ?2) OR (type = 'trigger' AND name IN "
                            "(?2 || '_insert', ?2 || '_delete', ?2 || '_update'))), "
                            "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?2 || '_fill')"));
  st.bind_all(x.feature, x.name);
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

// Every search asks this: the version mark is read each time, the objects
// (a scan of the schema table) once per state of the schema.
bool ready(Connection& c, const IndexSpec& x) {
  auto mark = [&]() -> Result<std::optional<std::int64_t>> {
    CORVANE_TRY(st, c.prepare("SELECT version FROM feature_schema_versions WHERE feature_name = ?"));
    st.bind_all(x.feature);
    CORVANE_TRY(row, st.step());
    if (!row) return std::optional<std::int64_t>{};
    return st.opt_int64(0);
  }();
  if (!mark || *mark != x.version) return false;
  auto in_place = c.schema_fact(named(x, " complete"), [&]() -> Result<bool> {
    CORVANE_TRY(s, shape(c, x));
    return s.objects == kObjects && !s.filling;
  });
  return in_place && *in_place;
}

// The fill's progress when an interrupted fill can go on from it.
Result<std::optional<Progress>> progress(Connection& c, const IndexSpec& x) {
  CORVANE_TRY(s, shape(c, x));
  if (!s.filling || s.objects != kObjects) return std::optional<Progress>{};
  const std::string fill = named(x, "_fill");
  CORVANE_TRY(st, c.prepare("SELECT done_through, bound, (SELECT COUNT(*) FROM " + fill + ") FROM " + fill));
  CORVANE_TRY(row, st.step());
  if (!row) return std::optional<Progress>{};
  CORVANE_TRY(done, st.int64(0));
  CORVANE_TRY(bound, st.int64(1));
  CORVANE_TRY(rows, st.int64(2));
  if (rows != 1) return std::optional<Progress>{};
  return std::optional<Progress>{Progress{done, bound}};
}

bool filling(Connection& c, const IndexSpec& x) {
  auto p = progress(c, x);
  return p && *p && (*p)->done_through < (*p)->bound;
}

bool fragmented(Connection& c, const IndexSpec& x) {
  if (!ready(c, x)) return false;
  // Every segment has at least one leaf page, and each leaf page a row here.
  auto st = c.prepare("SELECT COUNT(DISTINCT segid) FROM " + named(x, "_idx"));
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto segments = st->int64(0);
  return segments && *segments > kSearchIndexMergeAboveSegments;
}

// Drops whatever is there and puts an empty index in place, with the
// triggers and the fill's progress, in one transaction.
Result<Progress> start_fill(const std::shared_ptr<Pool>& pool, const IndexSpec& x) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  if (auto resumable = progress(c, x); resumable && *resumable) {
    // Another opener of the same file got here first.
    auto p = **resumable;
    CORVANE_CHECK(tx.commit());
    return p;
  }
  for (const auto& sql : drops(x)) CORVANE_CHECK(c.exec(sql));
  for (const auto& sql : creates(x)) CORVANE_CHECK(c.exec(sql));
  CORVANE_CHECK(c.exec("INSERT INTO " + named(x, "_fill") +
                       " (done_through, bound) SELECT 0, COALESCE(MAX(rowid), 0) FROM " + x.table));
  for (const auto& sql : triggers(x, true)) CORVANE_CHECK(c.exec(sql));
  CORVANE_TRY(unmark, c.prepare("DELETE FROM feature_schema_versions WHERE feature_name = ?"));
  unmark.bind_all(x.feature);
  CORVANE_CHECK(unmark.execute());
  CORVANE_TRY(p, progress(c, x));
  CORVANE_CHECK(tx.commit());
  if (!p) return DbError{ErrorKind::Database, 0, "the search index fill was not recorded"};
  return *p;
}

// Indexes the next range of rows; returns the progress after it.
Result<Progress> fill_batch(const std::shared_ptr<Pool>& pool, const IndexSpec& x, std::int64_t batch_rows) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  CORVANE_TRY(p, progress(c, x));
  if (!p) return DbError{ErrorKind::Database, 0, "the search index fill table is gone"};
  Progress now = *p;
  if (now.done_through < now.bound) {
    const std::int64_t upto = std::min(now.bound, now.done_through + std::max<std::int64_t>(1, batch_rows));
    CORVANE_TRY(fill, c.prepare("INSERT INTO " + named(x, "") + "(rowid, body) SELECT rowid, lower(" + x.column +
                                ") FROM " + x.table + " WHERE rowid > ? AND rowid <= ?"));
    fill.bind_all(now.done_through, upto);
    CORVANE_CHECK(fill.execute());
    CORVANE_TRY(mark, c.prepare("UPDATE " + named(x, "_fill") + " SET done_through = ?"));
    mark.bind_all(upto);
    CORVANE_CHECK(mark.execute());
    now.done_through = upto;
  }
  CORVANE_CHECK(tx.commit());
  return now;
}

// Makes a filled index the plain, complete one.
Status complete_fill(const std::shared_ptr<Pool>& pool, const IndexSpec& x) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  CORVANE_TRY(p, progress(c, x));
  if (!p || p->done_through < p->bound) return DbError{ErrorKind::Database, 0, "the search index fill is not complete"};
  for (const auto& sql : trigger_drops(x)) CORVANE_CHECK(c.exec(sql));
  for (const auto& sql : triggers(x, false)) CORVANE_CHECK(c.exec(sql));
  CORVANE_CHECK(c.exec("DROP TABLE " + named(x, "_fill")));
  CORVANE_TRY(mark, c.prepare("INSERT INTO feature_schema_versions (feature_name, version, updated_at) "
                              "VALUES (?, ?, ?) ON CONFLICT(feature_name) DO UPDATE SET "
                              "version = excluded.version, updated_at = excluded.updated_at"));
  mark.bind_all(x.feature, x.version, rfc3339(now_utc()));
  CORVANE_CHECK(mark.execute());
  return tx.commit();
}

// The fill leaves the index in many small segments, and a phrase is looked
// up in each of them. Once it is complete, the segments are merged into one,
// a few hundred pages per transaction so that no write waits long for the
// lock. True while there is more to merge.
constexpr int kMergePages = 256;
Result<bool> merge_step(const std::shared_ptr<Pool>& pool, const IndexSpec& x, bool first) {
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
  CORVANE_TRY(merge, (*c)->prepare("INSERT INTO " + named(x, "") + "(" + x.name + ", rank) VALUES ('merge', ?)"));
  merge.bind_all(first ? -kMergePages : kMergePages);
  CORVANE_CHECK(merge.execute());
  CORVANE_TRY(after, changes());
  return after - before >= 2;  // fewer changes: there was nothing left to merge
}

void merge_segments(const std::shared_ptr<Pool>& pool, const IndexSpec& x, const std::function<bool()>& go_on) {
  const auto started = std::chrono::steady_clock::now();
  for (bool first = true; go_on(); first = false) {
    auto more = merge_step(pool, x, first);
    if (!more) {
      if (more.error().kind != ErrorKind::PoolClosed)
        CV_WARN(kLog, "{} segments left unmerged (searches stay correct, a little slower): {}", x.what,
                more.error().text());
      return;
    }
    if (!*more) break;
  }
  CV_INFO(kLog, "{} segments merged ({} ms)", x.what,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// Fills batch after batch until complete, `go_on` says no, or a batch
// fails `kBatchAttempts` times, then merges the index's segments. True
// when the index is complete.
bool run_fill(const std::shared_ptr<Pool>& pool, const IndexSpec& x, const SearchIndexFillOptions& options,
              const std::function<bool()>& go_on, const std::function<void()>& wait_retry) {
  const auto started = std::chrono::steady_clock::now();
  Progress at;
  {
    auto c = pool->acquire();
    if (!c) {
      CV_WARN(kLog, "{} fill not started: {}", x.what, c.error().text());
      return false;
    }
    auto p = progress(**c, x);
    if (!p || !*p) {
      CV_WARN(kLog, "{} fill not started: {}", x.what, p ? "no fill in progress" : p.error().text());
      return false;
    }
    at = **p;
  }
  CV_INFO(kLog, "{}: indexing stored rows from row {} to row {}; {} until it is complete", x.what, at.done_through,
          at.bound, x.scans);
  int failures = 0;
  while (at.done_through < at.bound) {
    if (!go_on()) return false;
    if (options.before_batch && !options.before_batch(at.done_through)) return false;
    auto batch = fill_batch(pool, x, options.batch_rows);
    if (!batch) {
      if (batch.error().kind == ErrorKind::PoolClosed) return false;  // the database is closing
      if (++failures >= kBatchAttempts) {
        CV_WARN(kLog, "{} fill stopped at row {}, {} until the next start resumes it: {}", x.what, at.done_through,
                x.scans, batch.error().text());
        return false;
      }
      wait_retry();
      continue;
    }
    failures = 0;
    at = *batch;
  }
  if (auto done = complete_fill(pool, x); !done) {
    CV_WARN(kLog, "{} could not be completed, {}: {}", x.what, x.scans, done.error().text());
    return false;
  }
  CV_INFO(kLog, "{} complete (up to row {}, {} ms): searches use it from now on", x.what, at.bound,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  merge_segments(pool, x, go_on);
  return true;
}

enum class IndexState {
  Complete,     // ready for searches
  Filling,      // table and triggers in place, stored rows still to index
  Unavailable,  // could not be put in place: searches scan
};

// Puts the index's table and triggers in place unless they are there (a
// complete index, or one whose fill was interrupted); completes at once an
// index with nothing to fill. Logs what it did; never fails the caller.
IndexState prepare(const std::shared_ptr<Pool>& pool, const IndexSpec& x) {
  std::optional<Progress> resume;
  {
    auto c = pool->acquire();
    if (!c) {
      CV_WARN(kLog, "{} not checked: {}", x.what, c.error().text());
      return IndexState::Unavailable;
    }
    if (ready(**c, x)) return IndexState::Complete;
    if (auto p = progress(**c, x); p) resume = *p;
  }
  if (!resume) {
    auto started = start_fill(pool, x);
    if (!started) {
      // The transaction rolled back: no index, and searches scan.
      CV_WARN(kLog, "{} could not be created, {}: {}", x.what, x.scans, started.error().text());
      return IndexState::Unavailable;
    }
    resume = *started;
  }
  if (resume->done_through < resume->bound) return IndexState::Filling;
  if (auto done = complete_fill(pool, x); !done) {
    CV_WARN(kLog, "{} could not be completed, {}: {}", x.what, x.scans, done.error().text());
    return IndexState::Unavailable;
  }
  return IndexState::Complete;
}

}  // namespace

bool transcript_search_index_ready(Connection& c) { return ready(c, kTranscripts); }
bool meeting_title_search_index_ready(Connection& c) { return ready(c, kTitles); }

bool transcript_search_index_filling(Connection& c) { return filling(c, kTranscripts); }

bool search_index_work_pending(Connection& c) {
  return std::any_of(std::begin(kIndexes), std::end(kIndexes),
                     [&](const IndexSpec* x) { return filling(c, *x) || fragmented(c, *x); });
}

void prepare_search_indexes(const std::shared_ptr<Pool>& pool) {
  for (const IndexSpec* x : kIndexes) prepare(pool, *x);
}

void ensure_search_indexes(const std::shared_ptr<Pool>& pool) {
  for (const IndexSpec* x : kIndexes) {
    const IndexState state = prepare(pool, *x);
    if (state == IndexState::Complete) {
      bool many = false;
      if (auto c = pool->acquire(); c) many = fragmented(**c, *x);
      if (many) merge_segments(pool, *x, [] { return true; });
      continue;
    }
    if (state != IndexState::Filling) continue;
    SearchIndexFillOptions options;
    options.batch_rows = std::numeric_limits<std::int64_t>::max() / 2;  // one transaction: nobody waits on it here
    run_fill(
        pool, *x, options, [] { return true; }, [] { std::this_thread::sleep_for(kRetryWait); });
  }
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
    for (const IndexSpec* x : kIndexes) {
      if (!go_on()) break;
      bool fill = false, merge = false;
      if (auto c = impl->pool->acquire(); c) {
        fill = filling(**c, *x);
        merge = !fill && fragmented(**c, *x);
      }
      if (fill)
        run_fill(impl->pool, *x, impl->options, go_on, wait_retry);
      else if (merge)
        merge_segments(impl->pool, *x, go_on);
    }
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
