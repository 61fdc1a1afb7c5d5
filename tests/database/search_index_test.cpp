// The transcript search index: the searches through it answer exactly what
// the scan of every segment answers (non-ASCII case folding, % and _ taken
// literally, spaces kept), the triggers keep it current, and it is derived
// data that the open builds again from the rows when it is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "database/migrations.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/search_index.hpp"
#include "database/text.hpp"
#include "db_fixture.hpp"
#include "support/background_process.hpp"

using namespace corvane;
using namespace corvane::database;

namespace {

using Hit = std::tuple<std::string, std::string, std::string, std::string, std::optional<double>>;

// The rows of `sql`, whose one parameter is the query's LIKE pattern, each
// made a hit by `hit`; none for a blank query.
std::vector<Hit> like_scan(const std::shared_ptr<Pool>& pool, const std::string& query, const std::string& sql,
                           const std::function<Hit(Statement&)>& hit) {
  std::vector<Hit> out;
  if (is_blank(query)) return out;
  auto c = pool->acquire();
  EXPECT_TRUE(c);
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st);
  st->bind_all(transcripts::like_pattern(query));
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    out.push_back(hit(*st));
  }
  return out;
}

// The scan of every segment, as the search ran it before it had an index.
std::vector<Hit> scan(const std::shared_ptr<Pool>& pool, const std::string& query, bool paged) {
  std::string sql =
      "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time FROM meetings m "
      "JOIN transcripts t ON m.id = t.meeting_id WHERE LOWER(t.transcript) LIKE ? ESCAPE '\\'";
  if (paged) sql += " ORDER BY t.audio_start_time, t.id LIMIT 100 OFFSET 0";
  return like_scan(pool, query, sql, [&](Statement& st) {
    auto start = st.opt_real(4);
    return Hit{st.text_at(0), st.text_at(1), transcripts::build_search_snippet(st.text_at(2), query), st.text_at(3),
               start ? *start : std::nullopt};
  });
}

// The scan of every title, as the search ran it before it had a title index:
// one hit per meeting, the title as its context, newest first.
std::vector<Hit> title_scan(const std::shared_ptr<Pool>& pool, const std::string& query) {
  return like_scan(pool, query,
                   "SELECT id, title, created_at FROM meetings WHERE LOWER(title) LIKE ? ESCAPE '\\' "
                   "ORDER BY created_at DESC, id",
                   [](Statement& st) { return Hit{st.text_at(0), st.text_at(1), st.text_at(1), st.text_at(2), std::nullopt}; });
}

// A hit of the search commands, in the scans' terms.
Hit hit_of(const TranscriptSearchResult& h) { return {h.id, h.title, h.match_context, h.timestamp, h.audio_start_time}; }

class SearchIndex : public test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    add_meeting("m1", "Planning", "2025-01-01");
    add_meeting("m2", "Review", "2025-01-02");
    // Inserted out of time order, so that a search's own order shows.
    const std::vector<std::tuple<std::string, std::string, std::string, double>> rows = {
        {"a", "m1", "ÜBER das Budget", 5.0},
        {"b", "m2", "Привет МИР и мир", 1.0},
        {"c", "m1", "growth 50% now", 3.0},
        {"d", "m1", "growth 50 units", 4.0},
        {"e", "m2", "a_b here", 2.0},
        {"f", "m2", "axb here", 6.0},
        {"g", "m1", "İstanbul trip", 7.0},
        {"h", "m1", "Die Straße und die STRASSE", 8.0},
        {"i", "m2", "ΣΊΣΥΦΟΣ rolls", 9.0},
        {"j", "m2", "double  space here", 10.0},
        {"k", "m1", "say \"quoted\" words", 11.0},
        {"l", "m1", "back\\slash path", 12.0},
        {"m", "m2", "rocket 🚀 launch", 13.0},
        {"n", "m2", "ＦＵＬＬ width budget", 14.0},
        {"o", "m1", "budget", 15.0},
    };
    for (const auto& [id, meeting, text, start] : rows) insert(id, meeting, text, start);
  }

  void insert(const std::string& id, const std::string& meeting, const std::string& text, double start) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    auto st = (*c)->prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(st);
    st->bind_all(id, meeting, text, "t-" + id, start);
    ASSERT_TRUE(st->execute());
  }

  static std::vector<Hit> hits(const database::Result<std::vector<TranscriptSearchResult>>& r) {
    std::vector<Hit> out;
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r)
      for (const auto& h : *r) out.push_back(hit_of(h));
    return out;
  }

  std::vector<Hit> scanned(const std::string& query, bool paged) { return scan(pool_, query, paged); }

  bool ready() {
    auto c = pool_->acquire();
    return c && transcript_search_index_ready(**c);
  }

  bool titles_ready() {
    auto c = pool_->acquire();
    return c && meeting_title_search_index_ready(**c);
  }

  // The command's title hits of `query`.
  std::vector<Hit> titles(const std::string& query) {
    std::vector<Hit> out;
    auto r = transcripts::search_transcripts_with_speakers(pool_, query, false, "/nowhere");
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r)
      for (const auto& h : *r)
        if (h.kind == SearchHitKind::Title) out.push_back(hit_of(h));
    return out;
  }

  std::vector<Hit> scanned_titles(const std::string& query) { return title_scan(pool_, query); }

  std::vector<std::string> contexts(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& h : hits(transcripts::search_transcripts_with_speakers(pool_, query, false, "/nowhere")))
      out.push_back(std::get<2>(h));
    return out;
  }
};

TEST_F(SearchIndex, AnswersExactlyAsTheScan) {
  ASSERT_TRUE(ready());
  struct Case {
    std::string query;
    bool indexed;  // the index can answer it (else the scan does)
  };
  const std::vector<Case> cases = {
      {"über", true},        {"ÜBER", true},       {"мир", true},           {"МИР И", true},
      {"50%", true},         {"50", false},        {"%", false},            {"_", false},
      {"a_b", true},         {"a%b", true},        {"straße", true},        {"STRASSE", true},
      {"İstanbul", true},    {"istanbul", true},   {"σίσυφος", true},       {"ΣΊΣΥΦΟΣ", true},
      {"double  space", true}, {" space ", true},  {"double space", true},  {"\"quoted\"", true},
      {"back\\slash", true}, {"\\", false},        {"🚀 la", true},         {"🚀", false},
      {"ｆｕｌｌ", true},    {"budget", true},     {"  budget  ", true},    {"BUDGET", true},
      {"nothing like it", true}, {"zz", false},    {"   ", true},  // blank: no hit, no lookup
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcript_search_phrase(c.query).has_value(), c.indexed) << c.query;
    EXPECT_EQ(hits(transcripts::search_transcripts_with_speakers(pool_, c.query, false, "/nowhere")),
              scanned(c.query, false))
        << c.query;
    EXPECT_EQ(hits(transcripts::search_transcripts_paged(pool_, c.query, 100, 0)), scanned(c.query, true)) << c.query;
  }
  EXPECT_EQ(contexts("ÜBER"), (std::vector<std::string>{"ÜBER das Budget"}));
  EXPECT_EQ(contexts("a_b"), (std::vector<std::string>{"a_b here"}));
  EXPECT_EQ(contexts("budget").size(), 3u);

  // The index answers: a segment it does not hold is not found, while the
  // scan (a pattern too short for it) still finds it.
  exec("INSERT INTO transcripts_search(transcripts_search, rowid, body) "
       "SELECT 'delete', rowid, lower(transcript) FROM transcripts WHERE id = 'o'");
  EXPECT_EQ(contexts("budget").size(), 2u);
  EXPECT_EQ(contexts("et").size(), 4u);
}

TEST_F(SearchIndex, FollowsEveryChangeAndIsBuiltAgainWhenMissing) {
  insert("p", "m1", "Quarterly numbers", 16.0);
  EXPECT_EQ(contexts("quarterly"), (std::vector<std::string>{"Quarterly numbers"}));
  exec("UPDATE transcripts SET transcript = 'Yearly numbers' WHERE id = 'p'");
  EXPECT_TRUE(contexts("quarterly").empty());
  EXPECT_EQ(contexts("yearly"), (std::vector<std::string>{"Yearly numbers"}));
  exec("UPDATE transcripts SET audio_start_time = 17.0 WHERE id = 'p'");  // the text stays indexed
  EXPECT_EQ(contexts("yearly").size(), 1u);
  ASSERT_TRUE(meetings::delete_meeting(pool_, "m1").ok());
  EXPECT_TRUE(contexts("yearly").empty());
  EXPECT_EQ(contexts("budget"), (std::vector<std::string>{"ＦＵＬＬ width budget"}));

  // Lost (or left by an older version): the next open builds it from the rows.
  for (const char* drop : {"DROP TRIGGER transcripts_search_insert", "DROP TABLE transcripts_search"}) {
    exec(drop);
    EXPECT_FALSE(ready()) << drop;
    EXPECT_EQ(contexts("budget"), (std::vector<std::string>{"ＦＵＬＬ width budget"})) << "the scan answers";
    ASSERT_TRUE(run_feature_schema_pass(pool_).ok());
    EXPECT_TRUE(ready()) << drop;
    EXPECT_EQ(contexts("budget"), (std::vector<std::string>{"ＦＵＬＬ width budget"})) << drop;
    EXPECT_EQ(contexts("мир"), (std::vector<std::string>{"Привет МИР и мир"})) << drop;
  }
  exec("UPDATE feature_schema_versions SET version = 0 WHERE feature_name = 'transcript_search'");
  EXPECT_FALSE(ready());
  ASSERT_TRUE(run_feature_schema_pass(pool_).ok());
  EXPECT_TRUE(ready());
}

TEST_F(SearchIndex, TitlesAnswerExactlyAsTheScanAndFollowEveryChange) {
  ASSERT_TRUE(titles_ready());
  add_meeting("t1", "ÜBER das Budget", "2025-02-01");
  add_meeting("t2", "Growth 50% review", "2025-02-03");
  add_meeting("t3", "a_b sync", "2025-02-03");  // as new as t2: by id
  add_meeting("t4", "İstanbul offsite", "2025-02-02");
  add_meeting("t5", "ΣΊΣΥΦΟΣ and \"quoted\" back\\slash", "2025-02-04");
  add_meeting("t6", "axb budget  twice", "2025-02-05");
  auto agree = [&](const char* when) {
    for (const char* q :
         {"über", "BUDGET", "50%", "a_b", "a%b", "istanbul", "İstanbul", "σίσυφος", "\"quoted\"", "back\\slash",
          " budget ", "budget  twice", "review", "nothing like it", "ge", "%", "Quarterly"})
      EXPECT_EQ(titles(q), scanned_titles(q)) << when << ": " << q;
  };
  agree("as stored");
  EXPECT_EQ(titles("budget").size(), 2u);
  EXPECT_EQ(titles("review").size(), 2u);  // t2 and the fixture's m2

  exec("UPDATE meetings SET title = 'Quarterly numbers' WHERE id = 't1'");
  ASSERT_TRUE(meetings::delete_meeting(pool_, "t4").ok());
  add_meeting("t7", "Quarterly plan", "2025-03-01");
  agree("after a rename, a deletion and a new meeting");
  EXPECT_EQ(titles("quarterly").size(), 2u);
  EXPECT_TRUE(titles("istanbul").empty());

  // Lost: the scan answers until the next open builds it again.
  exec("DROP TRIGGER meeting_titles_search_update");
  EXPECT_FALSE(titles_ready());
  EXPECT_TRUE(ready()) << "the transcripts' index is another one";
  exec("UPDATE meetings SET title = 'Yearly plan' WHERE id = 't7'");
  agree("without its index");
  ASSERT_TRUE(run_feature_schema_pass(pool_).ok());
  EXPECT_TRUE(titles_ready());
  agree("built again");

  // The index answers: a title it does not hold is not found, while the
  // scan (a pattern too short for it) still finds it.
  exec(
      "INSERT INTO meeting_titles_search(meeting_titles_search, rowid, body) "
      "SELECT 'delete', rowid, lower(title) FROM meetings WHERE id = 't6'");
  EXPECT_EQ(titles("budget").size(), 0u);
  EXPECT_EQ(titles("et").size(), 1u);
}

// The test holds the fill at a chosen row, as long as it likes.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t hold_at = 0;
  bool held = false;       // the fill waits at hold_at
  bool released = false;
  std::vector<std::int64_t> seen;

  std::function<bool(std::int64_t)> hook() {
    return [this](std::int64_t done) {
      std::unique_lock lk(mu);
      seen.push_back(done);
      if (done >= hold_at && !released) {
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      return true;
    };
  }
  bool wait_held() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return held; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// A file written before the index existed: the open puts the index in place
// and fills it from the stored rows in the background.
class SearchIndexFill : public SearchIndex {
 protected:
  void SetUp() override {
    SearchIndex::SetUp();
    for (int i = 0; i < 300; ++i)
      insert("s" + std::to_string(i), i % 2 ? "m1" : "m2",
             (i % 3 ? "Budget line " : "Roadmap item ") + std::to_string(i), 100.0 + i);
    for (const char* sql : {"DROP TRIGGER transcripts_search_insert", "DROP TRIGGER transcripts_search_delete",
                            "DROP TRIGGER transcripts_search_update", "DROP TABLE transcripts_search",
                            "DROP VIEW transcripts_search_source",
                            "DELETE FROM feature_schema_versions WHERE feature_name = 'transcript_search'"})
      exec(sql);
    close();
  }

  // Hooks run on the fill thread: what they touch lives in the fixture,
  // which outlives the fill.
  void TearDown() override {
    gate_.release();
    close();
  }

  Gate gate_;
  std::atomic<std::int64_t> stopped_at_{-1};
  std::atomic<bool> asked_{false};

  void close() {
    if (manager_) manager_->close_with_checkpoint(std::chrono::seconds(5));
    manager_.reset();
    pool_.reset();
  }

  void reopen(database::OpenOptions options) {
    close();
    const auto paths = DatabasePaths::in(dir_.path() / "data");
    auto m = open_database_with_options(paths.database, paths.legacy, options);
    ASSERT_TRUE(m.ok()) << m.error().text();
    manager_ = *m;
    pool_ = manager_->pool();
  }

  bool filling() {
    auto c = pool_->acquire();
    return c && transcript_search_index_filling(**c);
  }

  // The index holds exactly the rows of `transcripts`, each with its text.
  void expect_index_sound() {
    exec("INSERT INTO transcripts_search(transcripts_search, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts_search"), scalar("SELECT COUNT(*) FROM transcripts"));
  }

  void expect_answers_as_the_scan(const char* when) {
    for (const char* q : {"budget line", "roadmap", "item 1", "quarterly", "über", "nothing at all"}) {
      EXPECT_EQ(hits(transcripts::search_transcripts_with_speakers(pool_, q, false, "/nowhere")),
                scan(pool_, q, false))
          << when << ": " << q;
      EXPECT_EQ(hits(transcripts::search_transcripts_paged(pool_, q, 100, 0)), scan(pool_, q, true))
          << when << ": " << q;
    }
  }
};

TEST_F(SearchIndexFill, OpenReturnsAtOnceAndSearchesAgreeWhileTheIndexFills) {
  gate_.hold_at = 100;
  database::OpenOptions options;
  options.search_index_fill.batch_rows = 40;
  options.search_index_fill.before_batch = gate_.hook();
  reopen(options);  // returns while the fill has indexed nothing yet, or waits at the gate
  ASSERT_TRUE(gate_.wait_held());
  EXPECT_TRUE(filling());
  EXPECT_FALSE(ready());
  expect_answers_as_the_scan("filling");

  // Writes while the fill waits: on rows it has indexed, rows still ahead of
  // it, and rows added after it began.
  for (const char* sql : {
           "UPDATE transcripts SET transcript = 'Quarterly budget' WHERE id = 's3'",   // indexed
           "UPDATE transcripts SET transcript = 'Quarterly roadmap' WHERE id = 's250'",  // ahead
           "DELETE FROM transcripts WHERE id = 's5'",
           "DELETE FROM transcripts WHERE id = 's260'",
           "DELETE FROM transcripts WHERE id = 's299'",  // the last row the fill was to index
       })
    exec(sql);
  insert("new1", "m1", "Quarterly numbers, new", 1.0);
  insert("new2", "m2", "ÜBER budget line", 2.0);
  expect_answers_as_the_scan("filling, after writes");

  gate_.release();
  ASSERT_TRUE(test::eventually([&] { return ready(); }));
  EXPECT_FALSE(filling());
  // The batches' segments end merged into one, which a phrase is looked up in once.
  EXPECT_TRUE(test::eventually([&] { return scalar("SELECT COUNT(DISTINCT segid) FROM transcripts_search_idx") == "1"; }))
      << scalar("SELECT COUNT(DISTINCT segid) FROM transcripts_search_idx") << " segments";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'transcripts_search_fill'"), "0");
  expect_index_sound();
  expect_answers_as_the_scan("complete");
  // The complete index keeps following the rows.
  exec("UPDATE transcripts SET transcript = 'quarterly close' WHERE id = 's7'");
  insert("new3", "m1", "quarterly again", 3.0);
  expect_index_sound();
  expect_answers_as_the_scan("complete, after writes");
}

TEST_F(SearchIndexFill, AnInterruptedFillResumesWhereItStoppedAtTheNextOpen) {
  database::OpenOptions first;
  first.search_index_fill.batch_rows = 25;
  first.search_index_fill.before_batch = [this](std::int64_t done) {
    if (done < 100) return true;
    stopped_at_ = done;
    return false;  // ends here, as an exit between two batches
  };
  reopen(first);
  ASSERT_TRUE(test::eventually([&] { return stopped_at_ >= 0; }));
  EXPECT_TRUE(filling());
  exec("UPDATE transcripts SET transcript = 'Quarterly roadmap' WHERE id = 's200'");
  close();

  database::OpenOptions second;
  second.search_index_fill.batch_rows = 25;
  second.search_index_fill.before_batch = gate_.hook();  // never holds: nothing reaches hold_at
  gate_.hold_at = std::numeric_limits<std::int64_t>::max();
  reopen(second);
  ASSERT_TRUE(test::eventually([&] { return ready(); }));
  {
    std::lock_guard lk(gate_.mu);
    ASSERT_FALSE(gate_.seen.empty());
    EXPECT_EQ(gate_.seen.front(), stopped_at_.load()) << "the fill starts again where it stopped";
  }
  expect_index_sound();
  expect_answers_as_the_scan("resumed");

  // An index already complete is left as it is.
  close();
  database::OpenOptions third;
  third.search_index_fill.before_batch = [this](std::int64_t) { return asked_ = true; };
  reopen(third);
  EXPECT_TRUE(ready());
  EXPECT_FALSE(filling());
  EXPECT_FALSE(asked_);
}

TEST_F(SearchIndexFill, AnIndexInManySegmentsIsMergedIntoOneAtTheNextOpen) {
  auto segments = [&] { return std::stoll(scalar("SELECT COUNT(DISTINCT segid) FROM transcripts_search_idx")); };
  reopen({});
  ASSERT_TRUE(test::eventually([&] { return ready() && segments() == 1; }));
  // Rows written one transaction at a time, with SQLite's own merging off:
  // a segment each.
  exec("INSERT INTO transcripts_search(transcripts_search, rank) VALUES ('automerge', 0)");
  for (int i = 0; i < 12; ++i) insert("x" + std::to_string(i), "m1", "Quarterly budget line x" + std::to_string(i), i);
  ASSERT_GT(segments(), kSearchIndexMergeAboveSegments);
  close();

  reopen({});
  ASSERT_TRUE(test::eventually([&] { return segments() == 1; }));
  expect_index_sound();
  expect_answers_as_the_scan("merged");
}

TEST_F(SearchIndexFill, TitlesOfALibraryFromBeforeTheTitleIndexAreIndexedInTheBackground) {
  reopen({});
  for (int i = 0; i < 60; ++i)
    add_meeting("n" + std::to_string(i), (i % 3 ? "Budget review " : "Roadmap ") + std::to_string(i),
                "2025-04-" + std::to_string(10 + i % 20));
  for (const char* sql : {"DROP TRIGGER meeting_titles_search_insert", "DROP TRIGGER meeting_titles_search_delete",
                          "DROP TRIGGER meeting_titles_search_update", "DROP TABLE meeting_titles_search",
                          "DROP VIEW meeting_titles_search_source",
                          "DELETE FROM feature_schema_versions WHERE feature_name = 'meeting_title_search'"})
    exec(sql);
  close();

  database::OpenOptions options;
  options.search_index_fill.batch_rows = 7;
  reopen(options);
  ASSERT_TRUE(test::eventually([&] { return titles_ready() && ready(); }));
  exec("INSERT INTO meeting_titles_search(meeting_titles_search, rank) VALUES ('integrity-check', 1)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meeting_titles_search"), scalar("SELECT COUNT(*) FROM meetings"));
  for (const char* q : {"budget review", "roadmap 1", "review 5", "planning", "nothing at all"})
    EXPECT_EQ(titles(q), scanned_titles(q)) << q;
  EXPECT_EQ(titles("roadmap").size(), 20u);
}

}  // namespace
