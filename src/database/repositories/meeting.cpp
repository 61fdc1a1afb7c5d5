/*
 * Reads and writes rows of the meetings table, along with the transcript lines and totals that
 * hang on them. Functions that take a pool acquire a connection for the call, mostly through
 * one_statement, which prepares the SQL and hands the statement to a callback that binds, steps
 * and decodes. Functions that take a Connection run on the caller's connection, so they can join a
 * transaction the caller has open and leave commit or rollback to it. Work that spans several
 * statements, such as deleting a meeting or loading it with its transcripts, opens a Transaction
 * so that it sees or changes one consistent state. Errors travel back as results through
 * CORVANE_TRY and CORVANE_CHECK, and a row that does not exist is mostly reported as false or none
 * instead of an error.
 */
#include "database/repositories/meeting.hpp"

#include "core/log.hpp"
#include "database/finalize.hpp"
#include "database/repositories/transcript.hpp"
#include "database/text.hpp"
#include "database/titles.hpp"

namespace corvane::database::meetings {

namespace {
constexpr const char* kLog = "app_lib::database::repositories::meeting";

// Turns a blank id into a protocol error before the caller prepares its statement, so it isn't
// mistaken for an id that merely has no row.
Status blank_guard(const std::string& id) {
  if (is_blank(id)) return DbError::protocol("meeting_id cannot be empty");
  return ok_status();
}

// Date-time columns are decoded and rendered back as RFC 3339.
Result<std::string> datetime_col(const Statement& st, std::string_view name) {
  CORVANE_TRY(text, st.text(name));
  auto t = parse_datetime(text);
  // The error carries both the column name and the stored text, so a bad row can be found from the
  // message alone.
  if (!t) return DbError::decode(name, "invalid datetime: " + text);
  return rfc3339(*t);
}

// Lets a row be decoded from a result set that lacks the column. A missing column and a stored
// NULL both come back as none, so callers can't tell them apart.
Result<std::optional<std::string>> opt_col_if_present(const Statement& st, std::string_view name) {
  if (st.column_index(name) < 0) return std::optional<std::string>();
  return st.opt_text(name);
}

// The return type is whatever the callback returns, so that type must also accept the DbError of a
// failed acquire or prepare; Result and Status both do.
template <class F>
auto one_statement(const PoolPtr& pool, std::string_view sql, F&& f) -> decltype(f(std::declval<Statement&>())) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare(sql));
  // The connection and statement are locals that live until the callback has returned, so the
  // callback must hand back owned values and nothing that refers to the statement.
  return f(st);
}

// Runs an UPDATE with two text parameters, a for the first placeholder and b for the second, and
// tells whether a row matched. SQLite counts a matched row even when the new value equals the old
// one, so true does not mean that the content differs.
Result<bool> changed(const PoolPtr& pool, std::string_view sql, const std::string& a, const std::string& b) {
  return one_statement(pool, sql, [&](Statement& st) -> Result<bool> {
    st.bind_all(a, b);
    CORVANE_TRY(n, st.execute());
    return n > 0;
  });
}
}  // namespace

// Decodes the current row by column name, so the order of columns in the SELECT does not matter.
// created_at and updated_at must both parse; one unreadable date fails the row, and with it the
// list or transaction that is reading it.
Result<MeetingRow> decode_meeting_row(const Statement& st) {
  MeetingRow r;
  CORVANE_TRY(id, st.text("id"));
  CORVANE_TRY(title, st.text("title"));
  CORVANE_TRY(created, datetime_col(st, "created_at"));
  CORVANE_TRY(updated, datetime_col(st, "updated_at"));
  CORVANE_TRY(folder, st.opt_text("folder_path"));
  r.id = std::move(id);
  r.title = std::move(title);
  r.created_at = std::move(created);
  r.updated_at = std::move(updated);
  r.folder_path = std::move(folder);
  // Optional twice over: the column may be missing from the result and its value may be NULL. A
  // value that is there must still parse as a date, unlike the three columns below.
  if (st.column_index("audio_purged_at") >= 0) {
    CORVANE_TRY(purged, st.opt_text("audio_purged_at"));
    if (purged) {
      auto t = parse_datetime(*purged);
      if (!t) return DbError::decode("audio_purged_at", "invalid datetime: " + *purged);
      r.audio_purged_at = rfc3339(*t);
    }
  }
  // These three are passed on exactly as stored, without the parsing and rendering that the date
  // columns above go through.
  CORVANE_TRY(status, opt_col_if_present(st, "status"));
  CORVANE_TRY(dismissed, opt_col_if_present(st, "interrupted_dismissed_at"));
  CORVANE_TRY(changed, opt_col_if_present(st, "transcript_changed_at"));
  r.status = std::move(status);
  r.interrupted_dismissed_at = std::move(dismissed);
  r.transcript_changed_at = std::move(changed);
  return r;
}

// Drains the statement from its current position, so parameters must be bound before the call. The
// first row that fails to decode discards the rows already collected.
static Result<std::vector<MeetingRow>> read_rows(Statement& st) {
  std::vector<MeetingRow> out;
  for (;;) {
    CORVANE_TRY(row, st.step());
    if (!row) break;
    CORVANE_TRY(m, decode_meeting_row(st));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MeetingRow>> get_meetings(const PoolPtr& pool) {
  // Newest first. The order is taken from the stored created_at, before decode_meeting_row renders
  // it again, so it relies on the column being written in one uniform form.
  return one_statement(pool, "SELECT * FROM meetings ORDER BY created_at DESC",
                       [](Statement& st) { return read_rows(st); });
}

// Loads a meeting and its lines in two SELECTs. An unknown id is a row-not-found error here,
// unlike the lookups below that return none.
Result<MeetingDetails> get_meeting_with_transcripts(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_CHECK(blank_guard(meeting_id));
  // A deferred transaction is enough because nothing is written. It keeps both SELECTs on the same
  // state, so a write between them can't pair the meeting with lines from a later moment.
  CORVANE_TRY(tx, Transaction::begin(pool, /*immediate=*/false));
  MeetingRow row;
  {
    // The inner scope destroys this statement before the transcripts query is prepared, and long
    // before the commit.
    CORVANE_TRY(st, tx.conn().prepare("SELECT * FROM meetings WHERE id = ?"));
    st.bind_all(meeting_id);
    CORVANE_TRY(has, st.step());
    if (!has) {
      CORVANE_CHECK(tx.rollback());
      return DbError::row_not_found();
    }
    CORVANE_TRY(m, decode_meeting_row(st));
    row = std::move(m);
  }
  std::vector<TranscriptRow> rows;
  {
    // The IS NULL term is 0 for timed lines and 1 for the rest, which puts untimed lines last;
    // SQLite would otherwise sort NULL first. Starts of 4.2, NULL and 1.0 come out as 1.0, 4.2,
    // NULL. The id settles ties, so the order is the same on every read.
    CORVANE_TRY(st,
                tx.conn().prepare("SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY (audio_start_time IS NULL), "
                                  "audio_start_time ASC, id ASC"));
    st.bind_all(meeting_id);
    for (;;) {
      CORVANE_TRY(has, st.step());
      if (!has) break;
      CORVANE_TRY(t, transcripts::decode_transcript_row(st));
      rows.push_back(std::move(t));
    }
  }
  // All rows are in memory by now, so the transaction ends before the conversion below.
  CORVANE_CHECK(tx.commit());
  // folder_path stays behind in the row: MeetingDetails has no field for it.
  MeetingDetails d;
  d.id = std::move(row.id);
  d.title = std::move(row.title);
  d.created_at = std::move(row.created_at);
  d.updated_at = std::move(row.updated_at);
  d.audio_purged_at = std::move(row.audio_purged_at);
  d.status = std::move(row.status);
  d.interrupted_dismissed_at = std::move(row.interrupted_dismissed_at);
  d.transcript_changed_at = std::move(row.transcript_changed_at);
  for (auto& t : rows) d.transcripts.push_back(transcripts::to_meeting_transcript(std::move(t)));
  return d;
}

// None stands for two cases, no such meeting and a meeting whose folder is NULL; a caller that
// must tell them apart needs another query.
Result<std::optional<std::string>> fetch_meeting_folder_path(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_CHECK(blank_guard(meeting_id));
  return one_statement(pool, "SELECT folder_path FROM meetings WHERE id = ?",
                       [&](Statement& st) -> Result<std::optional<std::string>> {
                         st.bind_all(meeting_id);
                         CORVANE_TRY(has, st.step());
                         if (!has) return std::optional<std::string>();
                         return st.opt_text(0);
                       });
}

Result<std::vector<MeetingFolderRow>> list_meeting_folders(const PoolPtr& pool) {
  // The WHERE clause drops NULL and empty folders, which is why the folder can be read below as
  // plain text instead of an optional.
  return one_statement(pool, "SELECT id, title, folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path != ''",
                       [&](Statement& st) -> Result<std::vector<MeetingFolderRow>> {
                         std::vector<MeetingFolderRow> out;
                         for (;;) {
                           CORVANE_TRY(has, st.step());
                           if (!has) break;
                           CORVANE_TRY(id, st.text(0));
                           CORVANE_TRY(title, st.text(1));
                           CORVANE_TRY(folder, st.text(2));
                           out.push_back({std::move(id), std::move(title), std::move(folder)});
                         }
                         return out;
                       });
}

// Writes the status alone and leaves updated_at as it was. False means that no meeting has this
// id.
Result<bool> update_meeting_status(const PoolPtr& pool, const std::string& meeting_id, const std::string& status) {
  return changed(pool, "UPDATE meetings SET status = ? WHERE id = ?", status, meeting_id);
}

// Runs on the caller's connection, so the rename can be committed together with other changes. The
// title is stored as given, without trimming.
Result<bool> update_meeting_title(Connection& conn, const std::string& meeting_id, const std::string& title) {
  CORVANE_CHECK(blank_guard(meeting_id));
  CORVANE_TRY(st, conn.prepare("UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?"));
  // The same form as every other write of the column (RFC 3339, "+00:00"),
  // so that updated_at orders and parses as one kind of text.
  st.bind_all(title, rfc3339(now_utc()), meeting_id);
  CORVANE_TRY(n, st.execute());
  return n > 0;
}

// The same rename in a transaction of its own; when no row matched it is rolled back and the
// answer is false.
Result<bool> update_meeting_title(const PoolPtr& pool, const std::string& meeting_id, const std::string& title) {
  CORVANE_CHECK(blank_guard(meeting_id));
  CORVANE_TRY(tx, Transaction::begin(pool));
  CORVANE_TRY(changed, update_meeting_title(tx.conn(), meeting_id, title));
  if (!changed) {
    CORVANE_CHECK(tx.rollback());
    return false;
  }
  CORVANE_CHECK(tx.commit());
  return true;
}

// Reads on the caller's connection, so inside an open transaction it sees a title that has been
// changed but not yet committed.
Result<std::optional<std::string>> get_meeting_title(Connection& conn, const std::string& meeting_id) {
  CORVANE_TRY(st, conn.prepare("SELECT title FROM meetings WHERE id = ?"));
  st.bind_all(meeting_id);
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<std::string>();
  CORVANE_TRY(title, st.text(0));
  return std::optional<std::string>(std::move(title));
}

// Removes the meeting and its dependent rows in one transaction, so a failure part of the way
// through leaves everything in place. False means the meeting was not there; an error means that
// the deletion failed.
Result<bool> delete_meeting(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_CHECK(blank_guard(meeting_id));
  CORVANE_TRY(tx, Transaction::begin(pool));
  // The steps sit in a lambda so that each early return from CORVANE_TRY lands in the one place
  // below that rolls back and logs.
  auto inner = [&]() -> Result<bool> {
    {
      CORVANE_TRY(st, tx.conn().prepare("SELECT 1 FROM meetings WHERE id = ?"));
      st.bind_all(meeting_id);
      CORVANE_TRY(has, st.step());
      if (!has) {
        CV_ERROR(kLog, "Meeting {} not found for deletion", meeting_id);
        return false;
      }
    }
    // Dependent rows go first and the meeting last, so no step leaves a row pointing at a meeting
    // that is already gone. A new table that refers to meetings needs its DELETE ahead of the
    // final entry, because the count of that entry decides the result.
    static constexpr const char* kDeletes[] = {
        "DELETE FROM transcript_chunks WHERE meeting_id = ?",
        "DELETE FROM summary_processes WHERE meeting_id = ?",
        "DELETE FROM speaker_profile_observations WHERE source_meeting_id = ?",
        "DELETE FROM meeting_speakers WHERE meeting_id = ?",
        "DELETE FROM transcripts WHERE meeting_id = ?",
        "DELETE FROM meetings WHERE id = ?",
    };
    std::int64_t last = 0;
    for (const char* sql : kDeletes) {
      CORVANE_TRY(st, tx.conn().prepare(sql));
      st.bind_all(meeting_id);
      CORVANE_TRY(n, st.execute());
      // Overwritten on each pass, so after the loop it holds the count of the meetings DELETE
      // only. With 40 transcript rows and one meeting it ends as 1.
      last = n;
    }
    return last > 0;
  };
  auto r = inner();
  if (!r) {
    (void)tx.rollback();  // the failure above is the one reported
    CV_ERROR(kLog, "Failed to delete meeting {}: {}", meeting_id, r.error().text());
    return r.error();
  }
  // The deletion ran without an error but found no meeting, so there is nothing to commit.
  if (!*r) {
    CORVANE_CHECK(tx.rollback());
    return false;
  }
  // The commit must succeed before the pending entry is forgotten below; if it fails, the function
  // returns here and the entry stays with the meeting.
  CORVANE_CHECK(tx.commit());
  CV_INFO(kLog, "Successfully deleted meeting {} and all associated data", meeting_id);
  // A stop that could not reach the library left the meeting to the next
  // launch: it goes with the meeting.
  forget_pending_finalize(pool, meeting_id);
  return true;
}

Result<std::int64_t> count_meetings(const PoolPtr& pool) {
  return one_statement(pool, "SELECT COUNT(*) FROM meetings", [](Statement& st) -> Result<std::int64_t> {
    // COUNT(*) without GROUP BY yields exactly one row even for an empty table, so only a failure
    // of the step needs checking.
    CORVANE_CHECK(st.step());
    return st.int64(0);
  });
}

Result<std::vector<std::pair<std::string, double>>> get_meeting_durations(const PoolPtr& pool) {
  return one_statement(pool,
                       "SELECT meeting_id, MAX(audio_end_time) AS duration FROM transcripts WHERE meeting_id IS NOT "
                       "NULL AND audio_end_time IS NOT NULL GROUP BY meeting_id",
                       [](Statement& st) -> Result<std::vector<std::pair<std::string, double>>> {
                         std::vector<std::pair<std::string, double>> out;
                         for (;;) {
                           CORVANE_TRY(has, st.step());
                           if (!has) break;
                           CORVANE_TRY(id, st.text(0));
                           CORVANE_TRY(d, st.real(1));
                           out.emplace_back(std::move(id), d);
                         }
                         return out;
                       });
}

// Collects five totals as subqueries of one SELECT, so they all describe the same state of the
// database. The recording time adds up the latest line end of each meeting, the same measure as
// get_meeting_durations, so a meeting without timed lines adds nothing.
Result<UsageStats> get_usage_stats(const PoolPtr& pool) {
  return one_statement(
      pool,
      "SELECT (SELECT COUNT(*) FROM meetings) AS meeting_count, (SELECT COALESCE(SUM(md), 0.0) FROM ( SELECT "
      "MAX(audio_end_time) AS md FROM transcripts WHERE meeting_id IS NOT NULL AND audio_end_time IS NOT NULL GROUP "
      "BY meeting_id )) AS total_recording_seconds, (SELECT COUNT(DISTINCT meeting_id) FROM transcripts WHERE "
      "meeting_id IS NOT NULL) AS meetings_with_transcript, (SELECT COALESCE(SUM(LENGTH(transcript)), 0) FROM "
      "transcripts) AS total_transcript_chars, (SELECT COUNT(*) FROM summary_processes WHERE status = 'completed') "
      "AS summaries_generated",
      [](Statement& st) -> Result<UsageStats> {
        // The outer SELECT has no FROM and so yields one row. SUM over no rows is NULL, which the
        // COALESCE calls turn into 0.0 and 0 so that the typed reads below get a number in an
        // empty library.
        CORVANE_CHECK(st.step());
        UsageStats s;
        CORVANE_TRY(a, st.int64("meeting_count"));
        CORVANE_TRY(b, st.real("total_recording_seconds"));
        CORVANE_TRY(c, st.int64("meetings_with_transcript"));
        CORVANE_TRY(d, st.int64("total_transcript_chars"));
        CORVANE_TRY(e, st.int64("summaries_generated"));
        s.meeting_count = a;
        s.total_recording_seconds = b;
        s.meetings_with_transcript = c;
        s.total_transcript_chars = d;
        s.summaries_generated = e;
        return s;
      });
}

// Creates the row if the id is new and otherwise leaves the stored one entirely alone, title and
// status included. Success is reported in both cases, so the caller can't learn from it which one
// happened.
Status insert_meeting_row(const PoolPtr& pool, const std::string& meeting_id, const std::string& title,
                          const std::optional<std::string>& folder_path, const std::string& status) {
  CORVANE_CHECK(blank_guard(meeting_id));
  return one_statement(pool,
                       "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES (?, ?, "
                       "?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                       [&](Statement& st) -> Status {
                         // Taken once, so a new row starts with identical created_at and
                         // updated_at.
                         auto now = rfc3339(now_utc());
                         st.bind_all(meeting_id, title, now, now, folder_path, status);
                         CORVANE_CHECK(st.execute());
                         return ok_status();
                       });
}

// Records the folder without ever replacing one that is stored: with /a in the row, a call with /b
// keeps /a but still moves updated_at. If the meeting does not exist yet, it is created under a
// placeholder title.
Status persist_meeting_folder_path(const PoolPtr& pool, const std::string& meeting_id, const std::string& folder_path) {
  CORVANE_CHECK(blank_guard(meeting_id));
  if (is_blank(folder_path)) return DbError::protocol("folder_path cannot be empty");
  return one_statement(
      pool,
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) "
      "DO UPDATE SET folder_path = COALESCE(meetings.folder_path, excluded.folder_path), updated_at = "
      "excluded.updated_at",
      [&](Statement& st) -> Status {
        // One instant feeds both the title stamp and the two dates, so they can't fall on
        // different minutes.
        auto t = now_utc();
        auto now = rfc3339(t);
        st.bind_all(meeting_id, std::string(kPlaceholderPrefix) + minute_stamp(t), now, now, folder_path);
        CORVANE_CHECK(st.execute());
        return ok_status();
      });
}

// COALESCE keeps the time of the first dismissal. A repeated call writes that same value back and
// still returns true, because the row matched.
Result<bool> dismiss_interrupted_notice(const PoolPtr& pool, const std::string& meeting_id) {
  return changed(pool, "UPDATE meetings SET interrupted_dismissed_at = COALESCE(interrupted_dismissed_at, ?) WHERE id = ?",
                 rfc3339(now_utc()), meeting_id);
}

// The status test is part of the UPDATE, so it can't go stale between a check and the write. False
// covers both an unknown id and a meeting in another status.
Result<bool> dismiss_interrupted_notice_if_interrupted(const PoolPtr& pool, const std::string& meeting_id) {
  return changed(pool,
                 "UPDATE meetings SET interrupted_dismissed_at = COALESCE(interrupted_dismissed_at, ?) WHERE id = ? "
                 "AND status = 'interrupted'",
                 rfc3339(now_utc()), meeting_id);
}

// Uses a column of its own, so dismissing this notice leaves the interrupted notice untouched, and
// the other way round.
Result<bool> dismiss_transcript_gap_notice(const PoolPtr& pool, const std::string& meeting_id) {
  return changed(pool,
                 "UPDATE meetings SET transcript_gap_dismissed_at = COALESCE(transcript_gap_dismissed_at, ?) WHERE id = ?",
                 rfc3339(now_utc()), meeting_id);
}

// Returns the first column of the first row for SQL with a single id parameter. None means either
// that no row matched or that the value is NULL.
static Result<std::optional<std::string>> single_opt_text(const PoolPtr& pool, std::string_view sql,
                                                          const std::string& id) {
  return one_statement(pool, sql, [&](Statement& st) -> Result<std::optional<std::string>> {
    st.bind_all(id);
    CORVANE_TRY(has, st.step());
    if (!has) return std::optional<std::string>();
    return st.opt_text(0);
  });
}

Result<std::optional<std::string>> get_transcript_gap_dismissed_at(const PoolPtr& pool, const std::string& meeting_id) {
  return single_opt_text(pool, "SELECT transcript_gap_dismissed_at FROM meetings WHERE id = ?", meeting_id);
}

// Stamps the time on the caller's connection, so it can commit or roll back together with the
// transcript edit it belongs to. An id without a row is not an error.
Status mark_transcript_changed(Connection& conn, const std::string& meeting_id) {
  CORVANE_TRY(st, conn.prepare("UPDATE meetings SET transcript_changed_at = ? WHERE id = ?"));
  st.bind_all(rfc3339(now_utc()), meeting_id);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// Goes one past the highest number in use, so gaps are not filled: numbers 2 and 7 lead to 8, and
// no numbered title at all leads to 1. Nothing is reserved; a number counts as used once a title
// carrying it is stored.
Result<std::string> next_numbered_meeting_title(const PoolPtr& pool) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT title FROM meetings WHERE title LIKE 'Meeting %'"));
  std::uint64_t highest = 0;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    CORVANE_TRY(title, st.text(0));
    // LIKE only narrows the rows by prefix, so a title may still carry no number; it then counts
    // as 0 and can't raise the maximum.
    highest = std::max(highest, numbered_meeting_title_number(title).value_or(0));
  }
  return numbered_meeting_title(highest + 1);
}

Result<std::optional<std::string>> get_meeting_title(const PoolPtr& pool, const std::string& meeting_id) {
  return single_opt_text(pool, "SELECT title FROM meetings WHERE id = ?", meeting_id);
}

// Replaces whatever folder is stored, unlike persist_meeting_folder_path, and neither creates a
// row nor touches updated_at. It also succeeds when the id matches nothing.
Status set_meeting_folder_path(const PoolPtr& pool, const std::string& meeting_id, const std::string& folder_path) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("UPDATE meetings SET folder_path = ? WHERE id = ?"));
  st.bind_all(folder_path, meeting_id);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// Both ids must match, so a transcript row that belongs to another meeting gives false.
Result<bool> meeting_has_transcript_row(const PoolPtr& pool, const std::string& meeting_id, const std::string& row_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT 1 FROM transcripts WHERE id = ? AND meeting_id = ?"));
  st.bind_all(row_id, meeting_id);
  CORVANE_TRY(has, st.step());
  return has;
}

Result<std::optional<std::string>> get_meeting_status(const PoolPtr& pool, const std::string& meeting_id) {
  return single_opt_text(pool, "SELECT status FROM meetings WHERE id = ?", meeting_id);
}

// Reads by position, so each query passed here must select the id first and the folder second. The
// folder may be NULL and is kept as none, so the meeting still appears in the list.
static Result<std::vector<std::pair<std::string, std::optional<std::string>>>> id_folder_rows(Statement& st) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    CORVANE_TRY(id, st.text(0));
    CORVANE_TRY(folder, st.opt_text(1));
    out.emplace_back(std::move(id), std::move(folder));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> list_interrupted_unpurged_meetings(
    const PoolPtr& pool, std::int64_t limit) {
  return one_statement(pool,
                       "SELECT id, folder_path FROM meetings WHERE status = 'interrupted' AND audio_purged_at IS NULL "
                       "ORDER BY created_at DESC LIMIT ?",
                       [&](Statement& st) {
                         // The newest meetings fill the limit first. In SQLite a limit of 0
                         // returns nothing and a negative one removes the cap.
                         st.bind_all(limit);
                         return id_folder_rows(st);
                       });
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> list_recording_meetings(const PoolPtr& pool) {
  return one_statement(pool, "SELECT id, folder_path FROM meetings WHERE status = 'recording' ORDER BY created_at DESC",
                       [](Statement& st) { return id_folder_rows(st); });
}

Result<std::vector<std::pair<std::string, std::string>>> list_interrupted_meeting_titles(const PoolPtr& pool) {
  return one_statement(pool, "SELECT id, title FROM meetings WHERE status = 'interrupted'",
                       [](Statement& st) -> Result<std::vector<std::pair<std::string, std::string>>> {
                         std::vector<std::pair<std::string, std::string>> out;
                         for (;;) {
                           CORVANE_TRY(has, st.step());
                           if (!has) break;
                           CORVANE_TRY(id, st.text(0));
                           CORVANE_TRY(title, st.text(1));
                           out.emplace_back(std::move(id), std::move(title));
                         }
                         return out;
                       });
}

// Compares and writes in one statement: the old title in the WHERE clause makes the update miss if
// the title has changed since the caller read it. False then means that the newer title stays, or
// that the meeting is gone.
Result<bool> update_meeting_title_if_unchanged(const PoolPtr& pool, const std::string& meeting_id,
                                               const std::string& new_title, const std::string& old_title) {
  return one_statement(pool, "UPDATE meetings SET title = ? WHERE id = ? AND title = ?",
                       [&](Statement& st) -> Result<bool> {
                         st.bind_all(new_title, meeting_id, old_title);
                         CORVANE_TRY(n, st.execute());
                         return n > 0;
                       });
}

// Creates the meeting or refreshes the existing row on the caller's connection. On a conflict the
// status and updated_at are taken over, created_at stays, and a folder that is already stored wins
// over the new one.
Status upsert_meeting_row(Connection& conn, const std::string& meeting_id, const std::optional<std::string>& title,
                          const std::string& folder_path, const std::string& status) {
  auto t = now_utc();
  std::string use_title;
  if (title && !is_blank(*title)) {
    // The title is trimmed before it is bound, so surrounding blanks can't hide a prefix from the
    // comparison in the SQL.
    use_title = std::string(trim_unicode(*title));
  } else {
    use_title = std::string(kPlaceholderPrefix) + minute_stamp(t);
  }
  // The stored title gives way only if the new one is not a '[Recording] ' placeholder and the
  // stored one is blank, such a placeholder, or one of the two 'Meeting' date patterns. 'Meeting
  // 2024-05-06_10-20-30' becomes 'Budget', but a stored 'Budget' survives an incoming 'Plan'. The
  // 12 in substr is the length of '[Recording] ' with its trailing space, so the literal and the
  // number must change together.
  CORVANE_TRY(
      st,
      conn.prepare("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES (?, ?, ?, ?, "
                   "?, ?) ON CONFLICT(id) DO UPDATE SET title = CASE WHEN substr(excluded.title, 1, 12) <> "
                   "'[Recording] ' AND (TRIM(COALESCE(meetings.title, '')) = '' OR substr(meetings.title, 1, 12) = "
                   "'[Recording] ' OR meetings.title GLOB 'Meeting "
                   "[0-9][0-9]_[0-9][0-9]_[0-9][0-9]_[0-9][0-9]_[0-9][0-9]_[0-9][0-9]' OR meetings.title GLOB "
                   "'Meeting [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_[0-9][0-9]-[0-9][0-9]-[0-9][0-9]') THEN "
                   "excluded.title ELSE meetings.title END, folder_path = COALESCE(meetings.folder_path, "
                   "excluded.folder_path), status = excluded.status, updated_at = excluded.updated_at"));
  // Reuses the instant taken at the top, so a placeholder title and the dates agree.
  auto now = rfc3339(t);
  st.bind_all(meeting_id, use_title, now, now, folder_path, status);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

}  // namespace corvane::database::meetings
