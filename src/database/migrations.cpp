/*
 * Brings the schema of a meeting database up to date in two separate ways. run_schema_migrations
 * walks a fixed, ordered list of SQL scripts and records each one, with a checksum of its text, in
 * a bookkeeping table, so a script runs once per database and may not change afterwards.
 * run_feature_schema_pass keeps no such history: it inspects the tables and adds what is absent,
 * so it can be repeated on every open. The pass alters and indexes tables that only the scripts
 * create, so the scripts must have run first. Both work through the shared connection pool and
 * report failures as a Status.
 */
#include "database/migrations.hpp"
#include "database/search_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/crypto.hpp"
#include "database/text.hpp"

namespace corvane::database {

namespace {

// The text of each script is part of its checksum, SQL comments and whitespace included, so any
// edit here makes databases that already ran it fail with ModifiedVersion; schema changes belong
// in a new migration. IF NOT EXISTS lets this script succeed on a database that has these tables
// but no bookkeeping row. SQLite carries out the ON DELETE CASCADE clauses only on connections
// where foreign key enforcement is on.
constexpr std::string_view kInitialSchema = R"SQL(-- Base tables of the meeting database.
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS transcripts (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    transcript TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    summary TEXT,
    action_items TEXT,
    key_points TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS summary_processes (
    meeting_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    error TEXT,
    result TEXT,
    start_time TEXT,
    end_time TEXT,
    chunk_count INTEGER DEFAULT 0,
    processing_time REAL DEFAULT 0.0,
    metadata TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS transcript_chunks (
    meeting_id TEXT PRIMARY KEY,
    meeting_name TEXT,
    transcript_text TEXT NOT NULL,
    model TEXT NOT NULL,
    model_name TEXT NOT NULL,
    chunk_size INTEGER,
    overlap INTEGER,
    created_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT
);

CREATE TABLE IF NOT EXISTS transcript_settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperApiKey TEXT,
    deepgramApiKey TEXT,
    elevenLabsApiKey TEXT,
    groqApiKey TEXT,
    openaiApiKey TEXT
);
)SQL";

// SELECT * copies by position, not by name: the eight columns that kInitialSchema gives settings,
// plus the NULL, fill the nine columns of settings_new. The two column lists must therefore agree
// in order as well as in number.
constexpr std::string_view kOpenRouter = R"SQL(-- Rebuild settings with the OpenRouter key column.
PRAGMA foreign_keys=off;

CREATE TABLE IF NOT EXISTS settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
);

INSERT INTO settings_new SELECT *, NULL as openRouterApiKey FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;

PRAGMA foreign_keys=on;
)SQL";

// ADD COLUMN has no IF NOT EXISTS form in SQLite, so a second run would fail on a duplicate
// column; the bookkeeping row is what prevents that. Rows stored earlier read NULL in the new
// columns, so readers must accept segments without times and meetings without a folder.
constexpr std::string_view kAudioSync = R"SQL(-- Meeting folder and segment timing.
ALTER TABLE meetings ADD COLUMN folder_path TEXT;
ALTER TABLE transcripts ADD COLUMN audio_start_time REAL;
ALTER TABLE transcripts ADD COLUMN audio_end_time REAL;
ALTER TABLE transcripts ADD COLUMN duration REAL;
)SQL";

// Has to come after kOpenRouter. With this column already in settings, the rebuild there would
// supply ten values for nine columns and fail.
constexpr std::string_view kOllamaEndpoint = R"SQL(ALTER TABLE settings ADD COLUMN ollamaEndpoint TEXT;
)SQL";

constexpr std::string_view kSummaryBackup = R"SQL(-- Previous summary kept while a regeneration runs.
ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
)SQL";

constexpr std::string_view kCustomOpenAI = R"SQL(ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
)SQL";

constexpr std::string_view kSpeaker = R"SQL(ALTER TABLE transcripts ADD COLUMN speaker TEXT;
)SQL";

// The primary key on meeting_id limits a meeting to one row of notes. NOT NULL is spelled out
// because SQLite otherwise accepts NULL in a TEXT primary key.
constexpr std::string_view kMeetingNotes = R"SQL(-- Notes taken during a meeting.
CREATE TABLE IF NOT EXISTS meeting_notes (
    meeting_id TEXT PRIMARY KEY NOT NULL,
    notes_markdown TEXT,
    notes_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_meeting_notes_meeting_id ON meeting_notes(meeting_id);
)SQL";

constexpr std::string_view kGemini = R"SQL(ALTER TABLE settings ADD COLUMN geminiApiKey TEXT;
)SQL";

// Runs at the start of every migration run, hence IF NOT EXISTS. The primary key means a version
// can be recorded only once.
std::string migrations_table_sql() {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ")",
      kMigrationsTable);
}

// Turns a MigrationError into the general DbError and, when the caller passed `detail`, hands over
// the structured error too.
Status fail(MigrationError e, MigrationError* detail) {
  std::string text = e.text();
  // The engine's code stays with the error: a migration that met another
  // connection's lock may succeed once it is gone.
  const int code = e.cause && e.cause->kind == ErrorKind::Database ? e.cause->code : 0;
  // `e` is moved from here, so its text and code have to be read before this line.
  if (detail) *detail = std::move(e);
  DbError out = DbError::migration(std::move(text));
  out.code = code;
  return out;
}

// For failures around the scripts rather than in them: no version is attached, and the database
// error is kept as the cause so that fail can pass its code on.
MigrationError bookkeeping(const DbError& e) { return {MigrationErrorKind::BookkeepingFailed, std::nullopt, e}; }

}  // namespace

// The order of this list is the order of execution, and later scripts build on earlier ones, so
// new entries go at the end with a higher version. The scripts are views of string constants and
// stay valid for the whole run of the program.
const std::vector<SchemaMigration>& embedded_migrations() {
  static const std::vector<SchemaMigration> list = {
      {20250916100000, "initial schema", kInitialSchema},
      {20250920155811, "add openrouter api key", kOpenRouter},
      {20251006000000, "add audio sync fields", kAudioSync},
      {20251010153942, "add ollama endpoint", kOllamaEndpoint},
      {20251101000000, "add summary backup", kSummaryBackup},
      {20251105120000, "add custom openai config", kCustomOpenAI},
      {20251110000001, "add speaker field", kSpeaker},
      {20251223000000, "add meeting notes", kMeetingNotes},
      {20251229000000, "add gemini api key", kGemini},
  };
  return list;
}

// SHA-384 over the exact bytes of the script, giving 48 bytes that are stored as a blob and
// compared on later runs.
std::vector<std::uint8_t> migration_checksum(std::string_view script) { return sha384(script); }

// An absent version becomes an empty string, which does no harm for BookkeepingFailed because its
// message has no place for one. A changed first script reads "migration 20250916100000 was
// previously applied but has been modified".
std::string MigrationError::text() const {
  std::string v = version ? std::to_string(*version) : std::string();
  switch (kind) {
    case MigrationErrorKind::PartiallyApplied:
      return fmt::format("migration {} is partially applied; fix and remove row from `{}` table", v, kMigrationsTable);
    case MigrationErrorKind::MissingVersion:
      return fmt::format("migration {} was previously applied but is missing in the resolved migrations", v);
    case MigrationErrorKind::ModifiedVersion:
      return fmt::format("migration {} was previously applied but has been modified", v);
    case MigrationErrorKind::ScriptFailed:
      return fmt::format("while executing migration {}: {}", v, cause ? cause->text() : std::string());
    case MigrationErrorKind::BookkeepingFailed:
      return fmt::format("while executing migrations: {}", cause ? cause->text() : std::string());
  }
  return {};
}

Status run_schema_migrations(const std::shared_ptr<Pool>& pool, MigrationError* detail) {
  // One connection is held throughout because a SQLite transaction belongs to its connection:
  // BEGIN, the script, its bookkeeping row and COMMIT must all go through the same one.
  auto conn_r = pool->acquire();
  if (!conn_r) return fail(bookkeeping(conn_r.error()), detail);
  PooledConnection conn = std::move(conn_r.value());
  Connection& c = conn.get();

  if (auto r = c.exec(migrations_table_sql()); !r) return fail(bookkeeping(r.error()), detail);

  {
    // The code below writes a row only with success TRUE and in the same transaction as its
    // script, so it never leaves such a row itself. One that is found stops the run before any
    // script, and the lowest version is the one reported.
    auto st = c.prepare(fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable));
    if (!st) return fail(bookkeeping(st.error()), detail);
    auto row = st->step();
    if (!row) return fail(bookkeeping(row.error()), detail);
    if (*row) return fail({MigrationErrorKind::PartiallyApplied, st->int_at(0), std::nullopt}, detail);
  }

  // The rows are read into memory first, so no SELECT is still open when the scripts run; SQLite
  // refuses a DROP TABLE, as in kOpenRouter, while a read is pending on the connection.
  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  {
    auto st = c.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
    if (!st) return fail(bookkeeping(st.error()), detail);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(bookkeeping(row.error()), detail);
      if (!*row) break;
      applied.emplace(st->int_at(0), st->blob_at(1));
    }
  }

  const auto& list = embedded_migrations();
  // A recorded version that the list does not know, such as one applied by a newer program, ends
  // the run before any script has changed the schema.
  for (const auto& [version, _] : applied) {
    bool known = std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.version == version; });
    if (!known) return fail({MigrationErrorKind::MissingVersion, version, std::nullopt}, detail);
  }

  // Each pending migration has its own transaction, so progress is kept. On a new database all
  // nine run; if the fifth fails, the first four stay applied and the next run verifies their
  // checksums and resumes at the fifth.
  for (const auto& m : list) {
    auto sum = migration_checksum(m.script);
    if (auto it = applied.find(m.version); it != applied.end()) {
      if (it->second != sum) return fail({MigrationErrorKind::ModifiedVersion, m.version, std::nullopt}, detail);
      continue;
    }
    if (auto r = c.exec("BEGIN"); !r) return fail(bookkeeping(r.error()), detail);
    auto start = std::chrono::steady_clock::now();
    if (auto r = c.exec(m.script); !r) {
      (void)c.exec("ROLLBACK");  // the failure above is the one reported
      return fail({MigrationErrorKind::ScriptFailed, m.version, r.error()}, detail);
    }
    {
      // The row goes into the script's transaction, so a schema change and its record are
      // committed or undone together. The -1 stands in for the duration, which is not known until
      // after COMMIT.
      auto st = c.prepare(fmt::format(
          "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
          kMigrationsTable));
      if (!st) {
        (void)c.exec("ROLLBACK");  // the failure above is the one reported
        return fail(bookkeeping(st.error()), detail);
      }
      st->bind_all(m.version, m.description, sum);
      if (auto r = st->execute(); !r) {
        (void)c.exec("ROLLBACK");  // the failure above is the one reported
        return fail(bookkeeping(r.error()), detail);
      }
    }
    if (auto r = c.exec("COMMIT"); !r) {
      // A COMMIT refused because the database is busy leaves the transaction open, while some
      // other errors make SQLite roll back by itself; a ROLLBACK without a transaction would only
      // be another error.
      if (c.in_transaction()) (void)c.exec("ROLLBACK");  // the COMMIT failure is the one reported
      return fail(bookkeeping(r.error()), detail);
    }
    // The time in nanoseconds includes the COMMIT, so it needs an UPDATE of its own outside the
    // transaction. If that fails the call returns an error, yet the migration stays applied and
    // the next run skips it, leaving -1 in place.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    auto st = c.prepare(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable));
    if (!st) return fail(bookkeeping(st.error()), detail);
    st->bind_all(static_cast<std::int64_t>(elapsed.count()), m.version);
    if (auto r = st->execute(); !r) return fail(bookkeeping(r.error()), detail);
  }
  return ok_status();
}

// ---- feature schema pass ----

namespace {

// `alter` must add exactly `column` to `table`, because the check looks for that name to decide
// whether to run it.
struct ColumnCheck {
  const char* table;
  const char* column;
  const char* alter;
};

// Every table and column name below is a constant of this file.
Status column_check(Pool& pool, const ColumnCheck& check) {
  // Lists the table's columns and runs the ALTER only when the name is not among them. The
  // comparison is case-sensitive but SQLite's column names are not, so a constant spelled in
  // another case would lead to an ALTER that fails as a duplicate. An unknown table yields no
  // rows, and the ALTER then reports the error.
  CORVANE_TRY(c, pool.acquire());
  bool found = false;
  {
    CORVANE_TRY(st, c->prepare(fmt::format("PRAGMA table_info({})", check.table)));
    for (;;) {
      CORVANE_TRY(row, st.step());
      if (!row) break;
      int idx = st.column_index("name");
      if (idx >= 0 && st.text_at(idx) == check.column) {
        found = true;
        break;
      }
    }
  }
  if (found) return ok_status();
  return c->exec(check.alter);
}

// These tables declare no foreign keys, so deleting a meeting or a profile does not cascade into
// them. The UNIQUE pair on observations allows one row per speaker of a meeting. Since IF NOT
// EXISTS leaves an existing table as it is, a new column needs a ColumnCheck entry, not just an
// edit here.
constexpr const char* kFeatureTables[] = {
    "CREATE TABLE IF NOT EXISTS feature_schema_versions (\n"
    "    feature_name TEXT PRIMARY KEY,\n"
    "    version INTEGER NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS speaker_profiles (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    display_name TEXT NOT NULL,\n"
    "    description TEXT NOT NULL DEFAULT '',\n"
    "    embedding BLOB,\n"
    "    embedding_dim INTEGER,\n"
    "    occurrence_count INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    last_seen_at TEXT,\n"
    "    archived INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS meeting_speakers (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    meeting_id TEXT NOT NULL,\n"
    "    source_cluster_key TEXT,\n"
    "    display_order INTEGER NOT NULL DEFAULT 0,\n"
    "    placeholder_label TEXT NOT NULL,\n"
    "    bound_profile_id INTEGER,\n"
    "    binding_source TEXT NOT NULL DEFAULT 'auto',\n"
    "    embedding BLOB,\n"
    "    embedding_dim INTEGER,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS speaker_profile_observations (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    speaker_profile_id INTEGER NOT NULL,\n"
    "    source_meeting_id TEXT NOT NULL,\n"
    "    source_meeting_speaker_id INTEGER NOT NULL,\n"
    "    embedding BLOB NOT NULL,\n"
    "    embedding_dim INTEGER NOT NULL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    UNIQUE(source_meeting_id, source_meeting_speaker_id)\n"
    ")",
};

// The detected and assigned columns are indexed in kFeatureIndexes, so they have to exist before
// that list runs.
constexpr ColumnCheck kSpeakerColumns[] = {
    {"transcripts", "detected_meeting_speaker_id", "ALTER TABLE transcripts ADD COLUMN detected_meeting_speaker_id INTEGER"},
    {"transcripts", "assigned_meeting_speaker_id", "ALTER TABLE transcripts ADD COLUMN assigned_meeting_speaker_id INTEGER"},
    {"transcripts", "words", "ALTER TABLE transcripts ADD COLUMN words TEXT"},
    {"transcripts", "sequence_id", "ALTER TABLE transcripts ADD COLUMN sequence_id INTEGER"},
    {"meeting_speakers", "preview_start_seconds", "ALTER TABLE meeting_speakers ADD COLUMN preview_start_seconds REAL"},
    {"meeting_speakers", "preview_end_seconds", "ALTER TABLE meeting_speakers ADD COLUMN preview_end_seconds REAL"},
};

// IF NOT EXISTS compares only the index name, so a changed definition needs a new name to reach
// existing databases. The unique index is partial: two rows with meeting 'm1' and key 'a'
// conflict, while any number of rows for 'm1' may have a NULL key. Creating it fails if such
// duplicates are already stored.
constexpr const char* kFeatureIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_meeting_speakers_meeting_id ON meeting_speakers(meeting_id)",
    "CREATE INDEX IF NOT EXISTS idx_meeting_speakers_bound_profile_id ON meeting_speakers(bound_profile_id)",
    "CREATE INDEX IF NOT EXISTS idx_meeting_speakers_source_cluster_key ON meeting_speakers(source_cluster_key)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_meeting_speakers_meeting_source_cluster ON meeting_speakers(meeting_id, "
    "source_cluster_key) WHERE source_cluster_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_detected_meeting_speaker_id ON transcripts(detected_meeting_speaker_id)",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_assigned_meeting_speaker_id ON transcripts(assigned_meeting_speaker_id)",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_id ON transcripts(meeting_id, audio_end_time)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_profile_observations_profile_id ON "
    "speaker_profile_observations(speaker_profile_id)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_profile_observations_meeting_id ON "
    "speaker_profile_observations(source_meeting_id)",
    // Pages of the meeting list (newest first, ties by id) read only their rows.
    "CREATE INDEX IF NOT EXISTS idx_meetings_created_at ON meetings(created_at DESC, id)",
};

// SQLite accepts an added NOT NULL column only with a non-NULL default, and rows already stored
// take that default: older meetings read as 'completed' and older summaries as not failed.
constexpr ColumnCheck kMeetingColumns[] = {
    {"meetings", "audio_purged_at", "ALTER TABLE meetings ADD COLUMN audio_purged_at TEXT"},
    {"summary_processes", "regeneration_failed",
     "ALTER TABLE summary_processes ADD COLUMN regeneration_failed INTEGER NOT NULL DEFAULT 0"},
    {"summary_processes", "current_attempt", "ALTER TABLE summary_processes ADD COLUMN current_attempt TEXT"},
    {"meetings", "status", "ALTER TABLE meetings ADD COLUMN status TEXT NOT NULL DEFAULT 'completed'"},
    {"meetings", "interrupted_dismissed_at", "ALTER TABLE meetings ADD COLUMN interrupted_dismissed_at TEXT"},
    {"meetings", "transcript_gap_dismissed_at", "ALTER TABLE meetings ADD COLUMN transcript_gap_dismissed_at TEXT"},
    // When the transcript last changed (an edit, a retranscription) and when the
    // summary shown was written: a summary older than its transcript says so.
    {"meetings", "transcript_changed_at", "ALTER TABLE meetings ADD COLUMN transcript_changed_at TEXT"},
    {"summary_processes", "result_generated_at", "ALTER TABLE summary_processes ADD COLUMN result_generated_at TEXT"},
};

}  // namespace

// Tables come first, then the columns added to them, then the indexes over both. No transaction
// spans the steps; after an interruption the next pass finds what exists and adds the rest.
Status ensure_feature_schema(const std::shared_ptr<Pool>& pool) {
  for (const char* sql : kFeatureTables) CORVANE_CHECK(pool->execute(sql));
  for (const auto& check : kSpeakerColumns) CORVANE_CHECK(column_check(*pool, check));
  for (const char* sql : kFeatureIndexes) CORVANE_CHECK(pool->execute(sql));
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("INSERT INTO feature_schema_versions (feature_name, version, updated_at) "
                             "VALUES ('speaker_diarization', ?, ?) "
                             "ON CONFLICT(feature_name) DO UPDATE SET "
                             "version = excluded.version, "
                             "updated_at = excluded.updated_at"));
  // The upsert keeps a single row for the feature and refreshes its time on each pass. Nothing
  // here reads the version back: what gets added depends on the tables themselves, not on this
  // number.
  st.bind_all(std::int64_t{1}, rfc3339(now_utc()));
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// Unlike the speaker tables, meetings and summary_processes are not created in this pass; they
// come from the first migration, and without them the ALTER statements fail.
Status ensure_all_feature_columns(const std::shared_ptr<Pool>& pool) {
  for (const auto& check : kMeetingColumns) CORVANE_CHECK(column_check(*pool, check));
  return ok_status();
}

// The columns are completed before the search indexes are touched. `fill_index` chooses between
// ensure_search_indexes and prepare_search_indexes, and neither outcome changes the returned
// status.
Status run_feature_schema_pass(const std::shared_ptr<Pool>& pool, bool fill_index) {
  CORVANE_CHECK(ensure_feature_schema(pool));
  CORVANE_CHECK(ensure_all_feature_columns(pool));
  // Derived data: a failure only leaves searches to scan.
  if (fill_index)
    ensure_search_indexes(pool);
  else
    prepare_search_indexes(pool);
  return ok_status();
}

}  // namespace corvane::database
