#include "database/search_index.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"

namespace corvane::database {

namespace {

constexpr const char* kLog = "app_lib::database::search_index";
constexpr const char* kFeatureName = "transcript_search";
constexpr std::size_t kTrigram = 3;  // the shortest text the index can find

// The index reads lower(transcript) through a view, so that "rebuild" fills
// it from the rows with the same Unicode lower-casing as the triggers and the
// search (every connection of the program replaces SQLite's ASCII lower()).
// The view's doc_id is the segment's rowid; nothing renumbers the rowids of
// `transcripts` (the program never runs VACUUM).
constexpr const char* kDrop[] = {
    "DROP TRIGGER IF EXISTS transcripts_search_insert",
    "DROP TRIGGER IF EXISTS transcripts_search_delete",
    "DROP TRIGGER IF EXISTS transcripts_search_update",
    "DROP TABLE IF EXISTS transcripts_search",
    "DROP VIEW IF EXISTS transcripts_search_source",
};
constexpr const char* kCreate[] = {
    "CREATE VIEW transcripts_search_source(doc_id, body) AS SELECT rowid, lower(transcript) FROM transcripts",
    "CREATE VIRTUAL TABLE transcripts_search USING fts5(body, content='transcripts_search_source', "
    "content_rowid='doc_id', tokenize='trigram case_sensitive 0')",
    "CREATE TRIGGER transcripts_search_insert AFTER INSERT ON transcripts BEGIN\n"
    "  INSERT INTO transcripts_search(rowid, body) VALUES (new.rowid, lower(new.transcript));\n"
    "END",
    "CREATE TRIGGER transcripts_search_delete AFTER DELETE ON transcripts BEGIN\n"
    "  INSERT INTO transcripts_search(transcripts_search, rowid, body) VALUES ('delete', old.rowid, "
    "lower(old.transcript));\n"
    "END",
    "CREATE TRIGGER transcripts_search_update AFTER UPDATE OF transcript ON transcripts BEGIN\n"
    "  INSERT INTO transcripts_search(transcripts_search, rowid, body) VALUES ('delete', old.rowid, "
    "lower(old.transcript));\n"
    "  INSERT INTO transcripts_search(rowid, body) VALUES (new.rowid, lower(new.transcript));\n"
    "END",
};
constexpr int kObjects = 5;  // the view, the table and the three triggers

Result<bool> ready(Connection& c) {
  CORVANE_TRY(st, c.prepare(
                      "SELECT (SELECT version FROM feature_schema_versions WHERE feature_name = ?), "
                      "(SELECT COUNT(*) FROM sqlite_master WHERE (type = 'view' AND name = 'transcripts_search_source') "
                      "OR (type = 'table' AND name = 'transcripts_search') OR (type = 'trigger' AND name IN "
                      "('transcripts_search_insert', 'transcripts_search_delete', 'transcripts_search_update')))"));
  st.bind_all(kFeatureName);
  CORVANE_TRY(row, st.step());
  if (!row) return false;
  CORVANE_TRY(version, st.opt_int64(0));
  CORVANE_TRY(objects, st.int64(1));
  return version == kTranscriptSearchIndexVersion && objects == kObjects;
}

Status build(const std::shared_ptr<Pool>& pool) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  Connection& c = tx.conn();
  for (const char* sql : kDrop) CORVANE_CHECK(c.exec(sql));
  for (const char* sql : kCreate) CORVANE_CHECK(c.exec(sql));
  CORVANE_CHECK(c.exec("INSERT INTO transcripts_search(transcripts_search) VALUES ('rebuild')"));
  CORVANE_TRY(mark, c.prepare("INSERT INTO feature_schema_versions (feature_name, version, updated_at) "
                              "VALUES (?, ?, ?) ON CONFLICT(feature_name) DO UPDATE SET "
                              "version = excluded.version, updated_at = excluded.updated_at"));
  mark.bind_all(kFeatureName, kTranscriptSearchIndexVersion, rfc3339(now_utc()));
  CORVANE_CHECK(mark.execute());
  return tx.commit();
}

}  // namespace

bool transcript_search_index_ready(Connection& c) {
  auto r = ready(c);
  return r && *r;
}

void ensure_transcript_search_index(const std::shared_ptr<Pool>& pool) {
  {
    auto c = pool->acquire();
    if (!c) {
      CV_WARN(kLog, "Transcript search index not checked: {}", c.error().text());
      return;
    }
    if (transcript_search_index_ready(**c)) return;
  }
  const auto started = std::chrono::steady_clock::now();
  if (auto built = build(pool); !built) {
    // The transaction rolled back: no index, and searches scan every segment.
    CV_WARN(kLog, "Transcript search index could not be built, searches scan every segment: {}",
            built.error().text());
    return;
  }
  CV_INFO(kLog, "Transcript search index built from the stored segments in {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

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
