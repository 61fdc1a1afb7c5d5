/*
 * Moves a meeting's row in summary_processes through a generation run, and lets edits and outside
 * summaries land in the same row. create_or_reset_process stamps the row with an attempt id and
 * copies the old result into result_backup. The completed, failed and cancelled writes then match
 * on meeting and attempt together, so a run whose id has been replaced changes no row. Failure and
 * cancellation put the backup back, and reconcile_interrupted_summaries does the same for rows
 * still marked as active. update_meeting_summary and upsert_external_summary check and write
 * inside one transaction and also move the meeting's own updated_at.
 */
#include "database/repositories/summary.hpp"

#include <functional>

#include "core/log.hpp"
#include "database/text.hpp"

using json = nlohmann::ordered_json;

namespace corvane::database::summaries {

namespace {
constexpr const char* kLog = "app_lib::database::repositories::summary";

// A NULL column gives an empty optional, but text that parse_datetime rejects is a decode error
// naming the column and the bad text. Accepted values are rendered again by rfc3339, so callers
// don't see the stored spelling.
Result<std::optional<std::string>> opt_datetime(const Statement& st, std::string_view name) {
  CORVANE_TRY(v, st.opt_text(name));
  if (!v) return std::optional<std::string>();
  auto t = parse_datetime(*v);
  if (!t) return DbError::decode(name, "invalid datetime: " + *v);
  return std::optional<std::string>(rfc3339(*t));
}
// The variant for columns that must hold a time: a failure of st.text is passed on instead of
// becoming an empty value.
Result<std::string> datetime(const Statement& st, std::string_view name) {
  CORVANE_TRY(v, st.text(name));
  auto t = parse_datetime(v);
  if (!t) return DbError::decode(name, "invalid datetime: " + v);
  return rfc3339(*t);
}
}  // namespace

// Runs on the caller's connection so that it can share a transaction with other writes. Replacing
// current_attempt is what shuts out the earlier run: its later writes still carry the old id and
// match nothing.
Status create_or_reset_process(Connection& conn, const std::string& meeting_id, const std::string& attempt_id) {
  CV_INFO(kLog, "Creating or resetting summary process for meeting_id: {}", meeting_id);
  // In the DO UPDATE part a bare column name means the value before the update and excluded means
  // the row offered for insertion. So result_backup receives the old summary while result stays
  // readable during the run. created_at is absent from the update list and keeps its first value.
  CORVANE_TRY(
      st, conn.prepare("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, "
                       "error, current_attempt)\n"
                       "VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL, ?)\n"
                       "ON CONFLICT(meeting_id) DO UPDATE SET\n"
                       "    status = 'PENDING',\n"
                       "    updated_at = excluded.updated_at,\n"
                       "    start_time = excluded.start_time,\n"
                       "    -- keep the previous summary until the new run ends\n"
                       "    result_backup = result,\n"
                       "    result_backup_timestamp = excluded.updated_at,\n"
                       "    result = result,\n"
                       "    error = NULL,\n"
                       "    regeneration_failed = 0,\n"
                       "    current_attempt = excluded.current_attempt"));
  // One timestamp serves all three time columns, so created_at, updated_at and start_time are
  // equal on a new row.
  auto now = rfc3339(now_utc());
  st.bind_all(meeting_id, now, now, now, attempt_id);
  CORVANE_CHECK(st.execute());
  CV_INFO(kLog, "Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return ok_status();
}

// Borrows a pooled connection for the length of the call and leaves the work to the overload
// below.
Result<bool> update_process_completed(const PoolPtr& pool, const std::string& meeting_id, const std::string& attempt_id,
                                      const json& value, std::int64_t chunk_count, double processing_time) {
  CORVANE_TRY(c, pool->acquire());
  return update_process_completed(*c, meeting_id, attempt_id, value, chunk_count, processing_time);
}

// Returns true when the row was written and false when no row matches both ids, which callers
// should treat as a superseded run and not as an error.
Result<bool> update_process_completed(Connection& conn, const std::string& meeting_id, const std::string& attempt_id,
                                      const json& value, std::int64_t chunk_count, double processing_time) {
  std::string text;
  // dump throws on strings that are not valid UTF-8. Serializing before the statement is prepared
  // means such a value leaves the row as it was.
  try {
    text = value.dump();
  } catch (const json::exception& e) {
    return DbError::protocol(std::string("Failed to serialize result: ") + e.what());
  }
  // The mere presence of the key counts, whatever its value: {"partial": false} also keeps the
  // backup. With the backup kept, a later failed or cancelled write of the same attempt can still
  // restore the earlier summary.
  bool keep_backup = value.is_object() && value.contains("partial");
  CORVANE_TRY(st, conn.prepare(
                   "UPDATE summary_processes\n"
                   "SET status = 'completed', result = ?, updated_at = ?, end_time = ?, result_generated_at = ?, "
                   "chunk_count = ?, processing_time = ?, error = NULL,\n"
                   "    regeneration_failed = 0,\n"
                   "    result_backup = CASE WHEN ? THEN result_backup ELSE NULL END,\n"
                   "    result_backup_timestamp = CASE WHEN ? THEN result_backup_timestamp ELSE NULL END\n"
                   "WHERE meeting_id = ? AND current_attempt = ?"));
  auto now = rfc3339(now_utc());
  // The values follow the order of the question marks. keep_backup is bound twice because the
  // backup text and its timestamp each have their own CASE.
  st.bind_all(text, now, now, now, chunk_count, processing_time, keep_backup, keep_backup, meeting_id, attempt_id);
  CORVANE_TRY(n, st.execute());
  if (n == 0) {
    CV_INFO(kLog, "Skipped completed-write for meeting_id: {} (attempt {} superseded)", meeting_id, attempt_id);
    return false;
  }
  CV_INFO(kLog, "Summary completed and backup cleared for meeting_id: {}", meeting_id);
  return true;
}

// The outcome depends on whether a backup exists. With one, the row returns to 'completed' with
// regeneration_failed = 1 and no error; without one, it becomes 'failed' and stores the error
// text.
Result<FailedWriteOutcome> mark_summary_failed(const PoolPtr& pool, const std::string& meeting_id,
                                               const std::string& attempt_id, const std::string& error) {
  CORVANE_TRY(c, pool->acquire());
  // SQLite evaluates every right-hand side against the row as it was before the update, so
  // clearing result_backup here does not disturb the CASE and COALESCE expressions that test it.
  // RETURNING gives the new status, which saves a second read.
  CORVANE_TRY(st, c->prepare("UPDATE summary_processes\n"
                             "SET\n"
                             "    status = CASE WHEN result_backup IS NOT NULL THEN 'completed' ELSE 'failed' END,\n"
                             "    error = CASE WHEN result_backup IS NOT NULL THEN NULL ELSE ? END,\n"
                             "    regeneration_failed = CASE WHEN result_backup IS NOT NULL THEN 1 ELSE 0 END,\n"
                             "    updated_at = ?,\n"
                             "    end_time = ?,\n"
                             "    result = COALESCE(result_backup, result),\n"
                             "    result_backup = NULL,\n"
                             "    result_backup_timestamp = NULL\n"
                             "WHERE meeting_id = ? AND current_attempt = ?\n"
                             "RETURNING status"));
  auto now = rfc3339(now_utc());
  st.bind_all(error, now, now, meeting_id, attempt_id);
  // No returned row means that the WHERE clause matched nothing, either because the attempt was
  // replaced or because the meeting has no row.
  CORVANE_TRY(has, st.step());
  if (!has) {
    CV_INFO(kLog, "Skipped failed-write for meeting_id: {} (attempt {} superseded)", meeting_id, attempt_id);
    return FailedWriteOutcome::Superseded;
  }
  // The status has to be read while the statement is still on its returned row, before the next
  // call runs it to the end.
  auto status = st.text(0);
  CORVANE_CHECK(st.execute());  // finish the statement
  // One line for every written failure: the row reads "completed" when the
  // previous summary was put back, "failed" when there was none.
  CV_INFO(kLog, "Summary generation failed and backup restored for meeting_id: {}", meeting_id);
  if (!status || *status != "completed") return FailedWriteOutcome::Failed;
  return FailedWriteOutcome::BackupRestored;
}

// Unlike a failure, a cancellation sets the status to 'cancelled' and regeneration_failed to 0
// even when a backup is restored. COALESCE keeps the current result if there is no backup.
Result<bool> mark_summary_cancelled(const PoolPtr& pool, const std::string& meeting_id, const std::string& attempt_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("UPDATE summary_processes\n"
                             "SET\n"
                             "    status = 'cancelled',\n"
                             "    updated_at = ?,\n"
                             "    end_time = ?,\n"
                             "    error = 'Generation was cancelled by user',\n"
                             "    regeneration_failed = 0,\n"
                             "    result = COALESCE(result_backup, result),\n"
                             "    result_backup = NULL,\n"
                             "    result_backup_timestamp = NULL\n"
                             "WHERE meeting_id = ? AND current_attempt = ?"));
  auto now = rfc3339(now_utc());
  st.bind_all(now, now, meeting_id, attempt_id);
  CORVANE_TRY(n, st.execute());
  if (n == 0) {
    CV_INFO(kLog, "Skipped cancelled-write for meeting_id: {} (attempt {} superseded)", meeting_id, attempt_id);
    return false;
  }
  CV_INFO(kLog, "Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return true;
}

// Reads columns by name, so the order in the SELECT does not matter. The first column that cannot
// be read ends the decode with its error, and no partly filled record gets out.
Result<SummaryProcess> decode_summary_process_row(const Statement& st) {
  SummaryProcess p;
  CORVANE_TRY(mid, st.text("meeting_id"));
  CORVANE_TRY(status, st.text("status"));
  CORVANE_TRY(created, datetime(st, "created_at"));
  CORVANE_TRY(updated, datetime(st, "updated_at"));
  CORVANE_TRY(error, st.opt_text("error"));
  CORVANE_TRY(result, st.opt_text("result"));
  CORVANE_TRY(start, opt_datetime(st, "start_time"));
  CORVANE_TRY(end, opt_datetime(st, "end_time"));
  CORVANE_TRY(chunks, st.int64("chunk_count"));
  CORVANE_TRY(ptime, st.real("processing_time"));
  CORVANE_TRY(meta, st.opt_text("metadata"));
  CORVANE_TRY(backup, st.opt_text("result_backup"));
  CORVANE_TRY(backup_ts, opt_datetime(st, "result_backup_timestamp"));
  p.meeting_id = std::move(mid);
  p.status = std::move(status);
  p.created_at = std::move(created);
  p.updated_at = std::move(updated);
  p.error = std::move(error);
  p.result = std::move(result);
  p.start_time = std::move(start);
  p.end_time = std::move(end);
  p.chunk_count = chunks;
  p.processing_time = ptime;
  p.metadata = std::move(meta);
  p.result_backup = std::move(backup);
  p.result_backup_timestamp = std::move(backup_ts);
  // A negative index means that the result set lacks the column, in which case the field keeps its
  // default. The same test guards result_generated_at, whose text is passed on without going
  // through parse_datetime.
  if (st.column_index("regeneration_failed") >= 0) {
    CORVANE_TRY(flag, st.int64("regeneration_failed"));
    p.regeneration_failed = flag != 0;
  }
  if (st.column_index("result_generated_at") >= 0) {
    CORVANE_TRY(generated, st.opt_text("result_generated_at"));
    p.result_generated_at = std::move(generated);
  }
  return p;
}

// A meeting without a row is a successful empty result; errors are kept for database and decode
// failures.
Result<std::optional<SummaryProcess>> get_summary_process(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT * FROM summary_processes WHERE meeting_id = ?"));
  st.bind_all(meeting_id);
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<SummaryProcess>();
  CORVANE_TRY(p, decode_summary_process_row(st));
  return std::optional<SummaryProcess>(std::move(p));
}

// Empty both when there is no row and when current_attempt is NULL, as it is after
// reconcile_interrupted_summaries, so an empty value does not prove that the row is missing.
Result<std::optional<std::string>> get_current_attempt(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT current_attempt FROM summary_processes WHERE meeting_id = ?"));
  st.bind_all(meeting_id);
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<std::string>();
  return st.opt_text(0);
}

// Must not run while a generation is in progress, since it takes every active row whatever its
// attempt. Setting current_attempt to NULL also ends the old attempt's right to write, because an
// SQL comparison with NULL is never true.
Result<std::int64_t> reconcile_interrupted_summaries(const PoolPtr& pool) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("UPDATE summary_processes\n"
                             "SET\n"
                             "    status = CASE WHEN result_backup IS NOT NULL THEN 'completed' ELSE 'failed' END,\n"
                             "    error = CASE WHEN result_backup IS NOT NULL THEN NULL ELSE 'Summary generation was "
                             "interrupted by an app restart' END,\n"
                             "    regeneration_failed = CASE WHEN result_backup IS NOT NULL THEN 1 ELSE 0 END,\n"
                             "    result = COALESCE(result_backup, result),\n"
                             "    result_backup = NULL,\n"
                             "    result_backup_timestamp = NULL,\n"
                             "    current_attempt = NULL,\n"
                             "    updated_at = ?\n"
                             "WHERE status IN ('PENDING', 'pending', 'PROCESSING', 'processing')"));
  st.bind_all(rfc3339(now_utc()));
  return st.execute();
}

// Folds ASCII capitals in the first argument alone, so the second must be given in lower case. For
// "PENDING" against "pending" the lengths are both 7, and 'P' (80) becomes 80 - 65 + 97 = 112,
// which is 'p'.
static bool ieq(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Ignores case because new runs are written as 'PENDING'. An absent status counts as not active.
bool is_active_summary_status(const std::optional<std::string>& status) {
  return status && (ieq(*status, "processing") || ieq(*status, "pending"));
}

// Keeps a leftover active status from looking like work in progress: "pending" with no summary and
// no running task becomes "idle". If either a summary or a task exists, the status is returned
// unchanged.
std::string normalize_summary_status(const std::string& status, bool has_summary, bool task_running) {
  if (!has_summary && !task_running && (status == "processing" || status == "pending")) return "idle";
  return status;
}

std::pair<std::optional<json>, std::optional<std::string>> parse_stored_summary(const std::optional<std::string>& text) {
  if (!text) return {std::nullopt, std::nullopt};
  // With exceptions turned off, bad input comes back as a discarded value, which is turned into
  // the fixed error text below. The stored text itself is not included in that message.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return {std::nullopt, std::string("stored summary could not be read")};
  return {std::move(j), std::nullopt};
}

// An unreadable result overrides the row: the status becomes "failed" whatever was stored, and
// p.error is not shown. Absent values are left out of the object instead of being written as null.
json summary_status_dto(const SummaryProcess& p, const std::function<std::string(const std::string&)>& sanitize) {
  json j = json::object();
  j["meeting_id"] = p.meeting_id;
  auto [value, err] = parse_stored_summary(p.result);
  if (err) {
    j["status"] = "failed";
    j["error"] = *err;
  } else {
    j["status"] = p.status;
    if (value) j["result"] = *value;
    if (p.error) j["error"] = sanitize ? sanitize(*p.error) : *p.error;
  }
  if (p.regeneration_failed) j["regeneration_failed"] = true;
  j["updated_at"] = p.updated_at;
  return j;
}

// Carries the two marker keys over from the stored summary when the new value lacks them. With
// {"partial": true} stored, a fresh object without the key gains it, while a fresh {"partial":
// false} keeps its own value. A fresh value that is not an object is returned untouched.
json build_summary_payload(const json& fresh, const json& stored) {
  json out = fresh;
  if (!out.is_object()) return out;
  for (const char* key : {"partial", "truncated"}) {
    if (!out.contains(key) && stored.is_object() && stored.contains(key)) out[key] = stored.at(key);
  }
  return out;
}

// The result of step is the answer itself: true when a row came back.
static Result<bool> meeting_exists(Connection& c, const std::string& id) {
  CORVANE_TRY(st, c.prepare("SELECT 1 FROM meetings WHERE id = ?"));
  st.bind_all(id);
  return st.step();
}

// Expects SQL with one placeholder and one selected column. A missing row and a NULL column both
// come back empty, so a caller that must tell them apart needs a separate query.
static Result<std::optional<std::string>> stored_column(Connection& c, const char* sql, const std::string& id) {
  CORVANE_TRY(st, c.prepare(sql));
  st.bind_all(id);
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<std::string>();
  return st.opt_text(0);
}

static Status touch_meeting(Connection& c, const std::string& id, const std::string& now) {
  CORVANE_TRY(st, c.prepare("UPDATE meetings SET updated_at = ? WHERE id = ?"));
  st.bind_all(now, id);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// Every early exit rolls back, so the summary and the meeting's timestamp change together or not
// at all. The status and current_attempt are not touched.
Result<bool> update_meeting_summary(const PoolPtr& pool, const std::string& meeting_id, const json& value) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  CORVANE_TRY(exists, meeting_exists(tx.conn(), meeting_id));
  if (!exists) {
    CV_INFO(kLog, "Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
    CORVANE_CHECK(tx.rollback());
    return false;
  }
  // The edit needs a summary row to land in; without one nothing is saved
  // and the caller is told so.
  CORVANE_TRY(has_row, [&]() -> Result<bool> {
    CORVANE_TRY(st, tx.conn().prepare("SELECT 1 FROM summary_processes WHERE meeting_id = ?"));
    st.bind_all(meeting_id);
    return st.step();
  }());
  if (!has_row) {
    CV_INFO(kLog, "Attempted to save summary for meeting_id {} which has no summary", meeting_id);
    CORVANE_CHECK(tx.rollback());
    return false;
  }
  CORVANE_TRY(stored,
              stored_column(tx.conn(), "SELECT result FROM summary_processes WHERE meeting_id = ?", meeting_id));
  json to_store = value;
  if (stored) {
    json parsed;
    try {
      // The stored value must be readable for its markers to be carried over, so invalid JSON
      // stops the edit here and the old text stays in place.
      parsed = json::parse(*stored);
    } catch (const json::exception& e) {
      CV_ERROR(kLog, "Stored summary result is not valid JSON for {}: {}", meeting_id, e.what());
      CORVANE_CHECK(tx.rollback());
      return false;
    }
    to_store = build_summary_payload(value, parsed);
  }
  std::string text;
  try {
    text = to_store.dump();
  } catch (const json::exception&) {
    CV_ERROR(kLog, "Can't convert the json to string for saving to Database");
    CORVANE_CHECK(tx.rollback());
    return false;
  }
  auto now = rfc3339(now_utc());
  {
    // The enclosing block destroys the statement before the commit below. Clearing
    // regeneration_failed means that the edited text no longer counts as the fallback of a failed
    // run.
    CORVANE_TRY(
        st,
        tx.conn().prepare(
            "UPDATE summary_processes SET result = ?, updated_at = ?, regeneration_failed = 0 WHERE meeting_id = ?"));
    st.bind_all(text, now, meeting_id);
    CORVANE_CHECK(st.execute());
  }
  CORVANE_CHECK(touch_meeting(tx.conn(), meeting_id, now));
  CORVANE_CHECK(tx.commit());
  CV_INFO(kLog, "Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return true;
}

// Unlike update_meeting_summary, this creates the row when the meeting has none. It refuses while
// a generation is active, so that the running attempt and the outside value do not overwrite each
// other.
Result<UpsertOutcome> upsert_external_summary(const PoolPtr& pool, const std::string& meeting_id, const json& value) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  CORVANE_TRY(exists, meeting_exists(tx.conn(), meeting_id));
  if (!exists) {
    CORVANE_CHECK(tx.rollback());
    return UpsertOutcome::MeetingNotFound;
  }
  // Read inside the transaction that also does the write. With no row the status is empty, which
  // counts as not active, and the insert goes ahead.
  CORVANE_TRY(status,
              stored_column(tx.conn(), "SELECT status FROM summary_processes WHERE meeting_id = ?", meeting_id));
  if (is_active_summary_status(status)) {
    CORVANE_CHECK(tx.rollback());
    return UpsertOutcome::SummaryGenerating;
  }
  CORVANE_TRY(stored,
              stored_column(tx.conn(), "SELECT result FROM summary_processes WHERE meeting_id = ?", meeting_id));
  json to_store = value;
  if (stored) {
    // Unreadable stored text does not block the write here: the new value replaces it without any
    // markers carried over.
    json parsed = json::parse(*stored, nullptr, false);
    if (!parsed.is_discarded()) to_store = build_summary_payload(value, parsed);
  }
  std::string text;
  try {
    text = to_store.dump();
  } catch (const json::exception& e) {
    CV_ERROR(kLog, "Can't convert the json to string for saving to Database");
    CORVANE_CHECK(tx.rollback());
    return DbError::protocol(std::string("Failed to serialize summary: ") + e.what());
  }
  auto now = rfc3339(now_utc());
  {
    // Dropping the backup makes the new value the one summary left in the row. created_at applies
    // to a new row alone, and current_attempt is left as it is.
    CORVANE_TRY(st, tx.conn().prepare(
                        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, error)\n"
                        "VALUES (?, 'completed', ?, ?, ?, NULL)\n"
                        "ON CONFLICT(meeting_id) DO UPDATE SET\n"
                        "    result = excluded.result,\n"
                        "    status = 'completed',\n"
                        "    error = NULL,\n"
                        "    regeneration_failed = 0,\n"
                        "    result_backup = NULL,\n"
                        "    result_backup_timestamp = NULL,\n"
                        "    updated_at = excluded.updated_at"));
    st.bind_all(meeting_id, now, now, text);
    CORVANE_CHECK(st.execute());
  }
  CORVANE_CHECK(touch_meeting(tx.conn(), meeting_id, now));
  CORVANE_CHECK(tx.commit());
  CV_INFO(kLog, "Upserted external summary for meeting_id: {}", meeting_id);
  return UpsertOutcome::Upserted;
}

}  // namespace corvane::database::summaries
