// Schema of a fresh database, the migration bookkeeping and the feature pass.
#include <fmt/format.h>
#include <sqlite3.h>

#include <fstream>

#include <map>

#include "database/migrations.hpp"
#include "db_fixture.hpp"

using namespace corvane;
using namespace corvane::database;

namespace {

// Each test starts on a database the fixture has already migrated, since the checks query its
// tables without running a migration first. Tests that close or replace the pool work on the
// fixture's own `pool_`.
class Schema : public test::DbFixture {
 protected:
  std::string columns(const std::string& table) {
    std::string out;
    // cid is the column's position in the table, so the comparison covers column order as well as
    // names.
    for (auto& c : column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) out += c + ",";
    return out;
  }
};

TEST_F(Schema, FreshDatabaseHasTheExactTablesColumnsAndIndexes) {
  const std::map<std::string, std::string> expected = {
      {"meetings", "id,title,created_at,updated_at,folder_path,audio_purged_at,status,interrupted_dismissed_at,"
                   "transcript_gap_dismissed_at,transcript_changed_at,"},
      {"transcripts", "id,meeting_id,transcript,timestamp,summary,action_items,key_points,audio_start_time,"
                      "audio_end_time,duration,speaker,detected_meeting_speaker_id,assigned_meeting_speaker_id,words,"
                      "sequence_id,"},
      {"summary_processes", "meeting_id,status,created_at,updated_at,error,result,start_time,end_time,chunk_count,"
                            "processing_time,metadata,result_backup,result_backup_timestamp,regeneration_failed,"
                            "current_attempt,result_generated_at,"},
      {"transcript_chunks", "meeting_id,meeting_name,transcript_text,model,model_name,chunk_size,overlap,created_at,"},
      {"settings", "id,provider,model,whisperModel,groqApiKey,openaiApiKey,anthropicApiKey,ollamaApiKey,"
                   "openRouterApiKey,ollamaEndpoint,customOpenAIConfig,geminiApiKey,"},
      {"transcript_settings", "id,provider,model,whisperApiKey,deepgramApiKey,elevenLabsApiKey,groqApiKey,"
                              "openaiApiKey,"},
      {"meeting_notes", "meeting_id,notes_markdown,notes_json,created_at,updated_at,"},
      {"feature_schema_versions", "feature_name,version,updated_at,"},
      {"speaker_profiles", "id,display_name,description,embedding,embedding_dim,occurrence_count,created_at,"
                           "updated_at,last_seen_at,archived,"},
      {"meeting_speakers", "id,meeting_id,source_cluster_key,display_order,placeholder_label,bound_profile_id,"
                           "binding_source,embedding,embedding_dim,created_at,updated_at,preview_start_seconds,"
                           "preview_end_seconds,"},
      {"speaker_profile_observations", "id,speaker_profile_id,source_meeting_id,source_meeting_speaker_id,embedding,"
                                       "embedding_dim,created_at,"},
  };
  // This loop sees only the tables listed above. The count below is what catches a table that
  // nobody listed.
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(table), cols) << table;
  // A full-text table brings its own helper tables, such as transcripts_search_idx, whose names
  // start with the index's name. The patterns leave them out, along with SQLite's internal tables.
  auto tables = column(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
      "'transcripts_search%' AND name NOT LIKE 'meeting_titles_search%' ORDER BY name");
  // The map has 11 entries, so 12 tables are expected. A migration that adds a table needs a new
  // entry in the map, or this fails.
  EXPECT_EQ(tables.size(), expected.size() + 1);  // + the bookkeeping table
  // The search indexes (derived data): each one's table, the view it is filled from and its triggers.
  EXPECT_EQ(column("SELECT type || ' ' || name FROM sqlite_master WHERE name IN ('transcripts_search', "
                   "'transcripts_search_source', 'meeting_titles_search', 'meeting_titles_search_source') "
                   "OR type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"table meeting_titles_search", "trigger meeting_titles_search_delete",
                                      "trigger meeting_titles_search_insert", "view meeting_titles_search_source",
                                      "trigger meeting_titles_search_update", "table transcripts_search",
                                      "trigger transcripts_search_delete", "trigger transcripts_search_insert",
                                      "view transcripts_search_source", "trigger transcripts_search_update"}));
  // dflt_value holds the default as SQL text, so the single quotes belong to the expected value.
  EXPECT_EQ(scalar("SELECT dflt_value FROM pragma_table_info('meetings') WHERE name='status'"), "'completed'");

  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql, so
  // only those made by a CREATE INDEX statement are listed.
  auto indexes = column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");
  EXPECT_EQ(indexes, (std::vector<std::string>{
                         "idx_meeting_notes_meeting_id", "idx_meeting_speakers_bound_profile_id",
                         "idx_meeting_speakers_meeting_id", "idx_meeting_speakers_source_cluster_key",
                         "idx_meetings_created_at",
                         "idx_speaker_profile_observations_meeting_id", "idx_speaker_profile_observations_profile_id",
                         "idx_transcripts_assigned_meeting_speaker_id", "idx_transcripts_detected_meeting_speaker_id",
                         "idx_transcripts_meeting_id", "ux_meeting_speakers_meeting_source_cluster"}));
  // The unique index has to be partial: it covers only speakers that have a cluster key. The index
  // list above compares names alone and would not notice if the condition were lost.
  EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name='ux_meeting_speakers_meeting_source_cluster'")
                .find("WHERE source_cluster_key IS NOT NULL"),
            std::string::npos);
  EXPECT_EQ(column("SELECT version || ':' || feature_name FROM feature_schema_versions ORDER BY feature_name"),
            (std::vector<std::string>{"1:meeting_title_search", "1:speaker_diarization", "1:transcript_search"}));
}

TEST_F(Schema, BookkeepingRecordsEveryMigrationWithItsChecksum) {
  // Each row becomes one string. The checksum is checked by its size in bytes, and the execution
  // time only for not being negative, since its value differs from run to run. A NULL in any of
  // these columns would make the whole string NULL.
  auto rows = column(std::string("SELECT version || '|' || description || '|' || success || '|' || length(checksum) || "
                                 "'|' || (execution_time >= 0) FROM ") +
                     kMigrationsTable + " ORDER BY version");
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "20250916100000|initial schema|1|48|1", "20250920155811|add openrouter api key|1|48|1",
                      "20251006000000|add audio sync fields|1|48|1", "20251010153942|add ollama endpoint|1|48|1",
                      "20251101000000|add summary backup|1|48|1", "20251105120000|add custom openai config|1|48|1",
                      "20251110000001|add speaker field|1|48|1", "20251223000000|add meeting notes|1|48|1",
                      "20251229000000|add gemini api key|1|48|1"}));
  // Compares the stored bytes with a checksum computed afresh from the embedded script, which the
  // length check above cannot do. It relies on element 0 being the migration with version
  // 20250916100000.
  EXPECT_EQ(scalar(std::string("SELECT hex(checksum) FROM ") + kMigrationsTable + " WHERE version = 20250916100000"),
            [] {
              std::string hex;
              // SQLite's hex() writes upper case and two digits per byte, so the format must do
              // the same: a byte of 10 has to become "0A", not "A".
              for (auto b : migration_checksum(embedded_migrations()[0].script)) hex += fmt::format("{:02X}", b);
              return hex;
            }());
}

// Existing migration rows and user data must survive a second open, while the feature pass writes
// its version and time anew.
TEST_F(Schema, ReopeningAMigratedDatabaseChangesNothingButTheFeatureStamp) {
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 't', '2025-01-01', '2025-01-01')");
  // Without a WHERE this changes every feature's row, to values the pass would not write itself,
  // so a new stamp can be told from an untouched one.
  exec("UPDATE feature_schema_versions SET version = 7, updated_at = 'old'");
  // Joins version and install time of all rows into one string, so a migration that was added,
  // removed or applied again would change it.
  std::string before = scalar(std::string("SELECT group_concat(version || installed_on) FROM ") + kMigrationsTable);
  pool_->close();
  auto again = open_database_with_wal_recovery(dir_.path() / "data");
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Hands the new pool to the fixture in place of the closed one, so the checks below read the
  // reopened database.
  pool_ = (*again)->pool();
  EXPECT_EQ(scalar(std::string("SELECT group_concat(version || installed_on) FROM ") + kMigrationsTable), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "1");
  // The stored 7 goes back to 1: the pass writes its own version even over a higher one.
  EXPECT_EQ(scalar("SELECT version FROM feature_schema_versions"), "1");
  EXPECT_NE(scalar("SELECT updated_at FROM feature_schema_versions"), "old");
}

TEST_F(Schema, RefusesATamperedMissingOrPartialHistoryWithTheRunnerText) {
  const std::string table = kMigrationsTable;
  struct Case {
    std::string tamper;
    // Empty when the original checksum has to be put back. That value is read from the database at
    // run time, so it cannot be written in the table of cases.
    std::string undo;
    std::string text;
  };
  const Case cases[] = {
      {"UPDATE " + table + " SET checksum = x'00' WHERE version = 20251101000000", "",
       "migration 20251101000000 was previously applied but has been modified"},
      {"INSERT INTO " + table + " VALUES (20300101000000, 'future', CURRENT_TIMESTAMP, 1, x'00', 0)",
       "DELETE FROM " + table + " WHERE version = 20300101000000",
       "migration 20300101000000 was previously applied but is missing in the resolved migrations"},
      {"UPDATE " + table + " SET success = 0 WHERE version = 20251010153942",
       "UPDATE " + table + " SET success = 1",
       "migration 20251010153942 is partially applied; fix and remove row from `" + table + "` table"},
  };
  // Must be read before the loop, whose first case overwrites this checksum.
  const std::string good_sum = scalar("SELECT hex(checksum) FROM " + table + " WHERE version = 20251101000000");
  // Each case is undone before the next begins. Otherwise the earlier damage could be reported in
  // place of the one under test.
  for (const auto& c : cases) {
    exec(c.tamper);
    MigrationError detail{};
    auto r = run_schema_migrations(pool_, &detail);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, database::ErrorKind::Migration);
    EXPECT_EQ(r.error().text(), c.text);
    // The saved hex text goes back as a blob literal, x'...', which restores the same bytes.
    exec(c.undo.empty() ? "UPDATE " + table + " SET checksum = x'" + good_sum + "' WHERE version = 20251101000000"
                        : c.undo);
  }
  // Succeeds only if every undo really restored the history, so the tampering below is the sole
  // cause of the failed open.
  ASSERT_TRUE(run_schema_migrations(pool_).ok());
  // An open of a tampered file fails with the same text, and is not "recovered".
  exec("UPDATE " + table + " SET checksum = x'00' WHERE version = 20251101000000");
  pool_->close();
  auto reopened = open_database_with_wal_recovery(dir_.path() / "data");
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().text(), "migration 20251101000000 was previously applied but has been modified");
  // The pool was closed above and the failed open gave no new one, so the fixture is left without
  // a pool.
  pool_.reset();
}

// The runner checks and applies in version order, not all checks first. Here 20251010153942 is
// pending and the later 20251101000000 is modified, so the run applies the first, then stops at
// the second with an error, and the work already done stays.
TEST(SchemaMigrations, PendingLowerVersionIsAppliedBeforeAModifiedOneStops) {
  test::TempDir dir;
  std::string path = (dir.path() / "x.sqlite").string();
  { std::ofstream{path}; }
  auto pool = Pool::open(path);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(run_schema_migrations(*pool).ok());
  auto c = (*pool)->acquire();
  ASSERT_TRUE((*c)->exec(std::string("DELETE FROM ") + kMigrationsTable + " WHERE version = 20251010153942").ok());
  // Removing the bookkeeping row alone is not enough: the migration adds this column again, and
  // adding a column that exists is an error in SQLite.
  ASSERT_TRUE((*c)->exec("ALTER TABLE settings DROP COLUMN ollamaEndpoint").ok());
  ASSERT_TRUE(
      (*c)->exec(std::string("UPDATE ") + kMigrationsTable + " SET checksum = x'01' WHERE version = 20251101000000").ok());
  // Assigning an empty connection lets go of the held one before the runner works on the same
  // pool.
  c = PooledConnection();
  auto r = run_schema_migrations(*pool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "migration 20251101000000 was previously applied but has been modified");
  c = (*pool)->acquire();
  auto st = (*c)->prepare(std::string("SELECT count(*) FROM ") + kMigrationsTable + " WHERE version = 20251010153942");
  ASSERT_TRUE(st->step().value());
  // The row deleted above is back although the run as a whole failed.
  EXPECT_EQ(st->int_at(0), 1);
}

TEST_F(Schema, FeaturePassIsIdempotentAndEnforcesOneSpeakerPerClusterKey) {
  ASSERT_TRUE(run_feature_schema_pass(pool_).ok());
  ASSERT_TRUE(run_feature_schema_pass(pool_).ok());
  // Two speakers with a NULL key in the same meeting are accepted, because the partial index does
  // not cover them. The third row takes the key 'k1' for this meeting.
  exec("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, placeholder_label, created_at, updated_at) "
       "VALUES ('m', NULL, 'a', 't', 't'), ('m', NULL, 'b', 't', 't'), ('m', 'k1', 'c', 't', 't')");
  auto c = pool_->acquire();
  // Run on a connection directly, so that the expected failure comes back as a result whose text
  // can be checked.
  auto r = (*c)->exec(
      "INSERT INTO meeting_speakers (meeting_id, source_cluster_key, placeholder_label, created_at, updated_at) "
      "VALUES ('m', 'k1', 'd', 't', 't')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("UNIQUE constraint failed"), std::string::npos);
}

// Builds a file that holds only the first schema and one settings row, then lets the runner bring
// it up to date and checks that no value was lost or moved.
TEST(SchemaMigrations, OpenRouterRebuildKeepsTheSettingsRow) {
  test::TempDir dir;
  std::string path = (dir.path() / "old.sqlite").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // sqlite3_exec takes text that ends in a null character, which the copy into a std::string
    // provides.
    std::string script(embedded_migrations()[0].script);
    // The script runs without a bookkeeping row, so the runner below still counts the first
    // migration as pending and runs it over the existing tables. Its script therefore has to
    // accept tables that are already there.
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // With no column list, the eight values must match the first schema's column order, id first.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO settings VALUES ('1', 'openai', 'gpt', 'base', 'g', 'o', 'a', 'ol')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto pool = Pool::open(path);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(run_schema_migrations(*pool).ok());
  auto c = (*pool)->acquire();
  // In SQL, joining with a NULL gives NULL, so one lost value would spoil the whole text. The
  // values also differ from each other, so swapped columns would show as a changed order.
  auto st = (*c)->prepare(
      "SELECT provider || model || whisperModel || groqApiKey || openaiApiKey || anthropicApiKey || ollamaApiKey, "
      "openRouterApiKey IS NULL FROM settings");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text_at(0), "openaigptbasegoaol");
  // The old row had no value for the added column, so it must be NULL rather than an empty string
  // or a neighbour's key.
  EXPECT_EQ(st->int_at(1), 1);
}

}  // namespace
