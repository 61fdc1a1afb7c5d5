// The transcript search index: the searches through it answer exactly what
// the scan of every segment answers (non-ASCII case folding, % and _ taken
// literally, spaces kept), the triggers keep it current, and it is derived
// data that the open builds again from the rows when it is missing.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "database/migrations.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/search_index.hpp"
#include "database/text.hpp"
#include "db_fixture.hpp"

using namespace corvane;
using namespace corvane::database;

namespace {

using Hit = std::tuple<std::string, std::string, std::string, std::string, std::optional<double>>;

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
      for (const auto& h : *r) out.emplace_back(h.id, h.title, h.match_context, h.timestamp, h.audio_start_time);
    return out;
  }

  // The scan of every segment, as the search ran it before it had an index.
  std::vector<Hit> scanned(const std::string& query, bool paged) {
    std::vector<Hit> out;
    if (is_blank(query)) return out;
    auto c = pool_->acquire();
    EXPECT_TRUE(c);
    std::string sql =
        "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time FROM meetings m "
        "JOIN transcripts t ON m.id = t.meeting_id WHERE LOWER(t.transcript) LIKE ? ESCAPE '\\'";
    if (paged) sql += " ORDER BY t.audio_start_time, t.id LIMIT 100 OFFSET 0";
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st);
    st->bind_all(transcripts::like_pattern(query));
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      auto start = st->opt_real(4);
      out.emplace_back(st->text_at(0), st->text_at(1), transcripts::build_search_snippet(st->text_at(2), query),
                       st->text_at(3), start ? *start : std::nullopt);
    }
    return out;
  }

  bool ready() {
    auto c = pool_->acquire();
    return c && transcript_search_index_ready(**c);
  }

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

}  // namespace
