// The repositories on a real database file.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/repositories/meeting.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/summary_operations.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "database/text.hpp"
#include "database/titles.hpp"
#include "db_fixture.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using namespace corvane::database;
using nlohmann::json;

namespace {

// What the store's own refusals of invalid data begin with.
const std::string kInvalidData = "encountered unexpected or invalid data: ";

// The id is derived from the text, so two segments that share a sequence number, such as c and c2
// in the merge test, still have different ids.
TranscriptSegment seg(std::optional<std::uint64_t> seq, std::string text, std::optional<double> start = {},
                      std::optional<double> end = {}) {
  TranscriptSegment s;
  // Must come before the next line, which moves text away; after that the id would be built from a
  // moved-from string.
  s.id = "fe-" + text;
  s.text = std::move(text);
  s.timestamp = "10:00";
  s.sequence_id = seq;
  s.audio_start_time = start;
  s.audio_end_time = end;
  return s;
}

// Both helpers wrap a repository call in its own transaction and commit it, so that reads through
// pool_ later in the test see the rows. The calls take a bare connection and leave the commit to
// the caller.
class Repo : public test::DbFixture {
 protected:
  // Returns how many segments were written, or 0 when the call failed. The EXPECT checks do not
  // stop the helper, so a failure here shows up again in the caller's count.
  std::uint64_t merge(const std::string& id, const std::vector<TranscriptSegment>& segs) {
    auto tx = Transaction::begin(pool_);
    EXPECT_TRUE(tx.ok());
    auto n = transcripts::insert_missing_transcript_segments(tx->conn(), id, segs);
    EXPECT_TRUE(n.ok()) << n.error().text();
    EXPECT_TRUE(tx->commit().ok());
    return n ? *n : 0;
  }
  // Counterpart of merge() for the plain batch insert, which does not look at what the meeting
  // already holds in the way the merge does.
  std::uint64_t batch(const std::string& id, const std::vector<TranscriptSegment>& segs) {
    auto tx = Transaction::begin(pool_);
    auto n = transcripts::insert_transcript_segments(tx->conn(), id, segs);
    EXPECT_TRUE(n.ok());
    EXPECT_TRUE(tx->commit().ok());
    return n ? *n : 0;
  }
};

// Rows with a start time come first in time order, and rows without one follow at the end. Among
// those, b precedes z although z was inserted first, so insertion order does not decide.
TEST_F(Repo, MeetingReadWithTranscriptsInAudioOrder) {
  add_meeting("m1", "Weekly", "2025-01-31 14:05:09");
  // The words column takes four forms here: an empty array, text that is not JSON, an array with
  // one word, and NULL.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, words) VALUES "
       "('c', 'm1', 'three', 't', 3.0, '[]'), ('z', 'm1', 'null-z', 't', NULL, 'not json'), "
       "('a', 'm1', 'one-five', 't', 1.5, '[{\"word\":\"hi\",\"startSec\":1.5,\"endSec\":2,\"confidence\":0.9}]'), "
       "('b', 'm1', 'null-b', 't', NULL, NULL)");
  auto d = meetings::get_meeting_with_transcripts(pool_, "m1");
  ASSERT_TRUE(d.ok()) << d.error().text();
  std::vector<std::string> order;
  for (auto& t : d->transcripts) order.push_back(t.text);
  EXPECT_EQ(order, (std::vector<std::string>{"one-five", "three", "null-b", "null-z"}));
  // The stored time has a space and no zone; it is read as UTC and given back in RFC 3339 form.
  EXPECT_EQ(d->created_at, "2025-01-31T14:05:09+00:00");
  ASSERT_TRUE(d->transcripts[0].words.has_value());
  EXPECT_EQ(d->transcripts[0].words->at(0).word, "hi");
  // An empty array stays present but empty, which is different from having no words. Index 3 is
  // null-z, whose text is not JSON: it reads as no words and does not fail the whole meeting.
  EXPECT_TRUE(d->transcripts[1].words.has_value() && d->transcripts[1].words->empty());
  EXPECT_FALSE(d->transcripts[3].words.has_value());
  json j = nlohmann::ordered_json(*d);
  EXPECT_EQ(j["status"], "completed");
  // Optional fields without a value are left out of the JSON instead of being written as null. The
  // same goes for the start time of null-b at index 2.
  EXPECT_FALSE(j.contains("audio_purged_at"));
  EXPECT_FALSE(j["transcripts"][2].contains("audio_start_time"));

  // An unknown id is an error with its own kind, so a caller can tell it from a meeting that has
  // no transcripts.
  auto missing = meetings::get_meeting_with_transcripts(pool_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, database::ErrorKind::RowNotFound);
}

TEST_F(Repo, BlankMeetingIdsAreRefusedBeforeAnyStatement) {
  // U+3000 is the ideographic space. It is in the list because blank means Unicode white space
  // here, and a check for ASCII spaces alone would let it through.
  for (std::string id : {"", "   ", "\u3000"}) {
    EXPECT_EQ(meetings::delete_meeting(pool_, id).error().text(), kInvalidData + "meeting_id cannot be empty");
    EXPECT_EQ(meetings::update_meeting_title(pool_, id, "x").error().text(), kInvalidData + "meeting_id cannot be empty");
    EXPECT_EQ(meetings::fetch_meeting_folder_path(pool_, id).error().text(), kInvalidData + "meeting_id cannot be empty");
    EXPECT_EQ(meetings::insert_meeting_row(pool_, id, "t", std::nullopt, "recording").error().text(),
              kInvalidData + "meeting_id cannot be empty");
  }
  EXPECT_EQ(meetings::persist_meeting_folder_path(pool_, "m", " ").error().text(), kInvalidData + "folder_path cannot be empty");
  // The status update differs from the calls above: an empty id gives a successful result holding
  // false, not an error.
  EXPECT_FALSE(*meetings::update_meeting_status(pool_, "", "completed"));
}

TEST_F(Repo, DeleteRemovesEveryRowOfTheMeetingInOneTransaction) {
  add_meeting("m1", "t", "2025-01-01");
  add_meeting("m2", "t", "2025-01-02");
  // Both meetings get the same set of rows, so m2 serves as the control: a delete without its
  // meeting filter would empty the tables and be noticed.
  for (const char* id : {"m1", "m2"}) {
    std::string m = id;
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t-" + m + "', '" + m + "', 'x', 't')");
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('" + m + "', 'completed', 't', 't')");
    exec("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('" + m + "', 'x', 'm', 'n', 't')");
    exec("INSERT INTO meeting_speakers (meeting_id, placeholder_label, created_at, updated_at) VALUES ('" + m + "', 'S', 't', 't')");
    // Observations name their meeting in source_meeting_id, not meeting_id, which is why this
    // table is checked apart from the loop below.
    exec("INSERT INTO speaker_profile_observations (speaker_profile_id, source_meeting_id, source_meeting_speaker_id, embedding, embedding_dim, created_at) VALUES (1, '" + m + "', 1, x'00', 1, 't')");
  }
  ASSERT_TRUE(*meetings::delete_meeting(pool_, "m1"));
  // The joined ids equal m2 only if the row of m1 is gone and the row of m2 is still there, so one
  // comparison checks both.
  for (const char* t : {"transcripts", "summary_processes", "transcript_chunks", "meeting_speakers"})
    EXPECT_EQ(scalar(std::string("SELECT group_concat(meeting_id) FROM ") + t), "m2") << t;
  EXPECT_EQ(scalar("SELECT group_concat(source_meeting_id) FROM speaker_profile_observations"), "m2");
  // Deleting a meeting that no longer exists is not an error; the result is false and the other
  // meeting stays.
  EXPECT_FALSE(*meetings::delete_meeting(pool_, "m1"));
  EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "1");
}

TEST_F(Repo, MeetingRowWritesAndDismissals) {
  ASSERT_TRUE(meetings::insert_meeting_row(pool_, "m1", "First", std::string("f1"), "recording").ok());
  // A second insert with the same id succeeds but changes nothing. The joined columns below still
  // read First, f1 and recording, so a caller cannot take ok() to mean that its values were
  // stored.
  ASSERT_TRUE(meetings::insert_meeting_row(pool_, "m1", "Second", std::string("f2"), "completed").ok());
  EXPECT_EQ(scalar("SELECT title || folder_path || status FROM meetings"), "Firstf1recording");
  // There is no row m2 yet, so storing the folder path creates one, with a generated title and the
  // status completed.
  ASSERT_TRUE(meetings::persist_meeting_folder_path(pool_, "m2", "f3").ok());
  auto title = scalar("SELECT title FROM meetings WHERE id = 'm2'");
  EXPECT_EQ(title.rfind("[Recording] ", 0), 0u);
  // The prefix is 12 characters including its space. The other 16 are the length of a minute stamp
  // such as 2025-01-02 03:04.
  EXPECT_EQ(title.size(), 12u + 16u);
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'm2'"), "completed");
  // A path that is already stored wins: m1 keeps f1 and the call still succeeds.
  ASSERT_TRUE(meetings::persist_meeting_folder_path(pool_, "m1", "other").ok());
  EXPECT_EQ(*meetings::fetch_meeting_folder_path(pool_, "m1"), std::optional<std::string>("f1"));

  EXPECT_TRUE(*meetings::dismiss_interrupted_notice(pool_, "m1"));
  auto first = scalar("SELECT interrupted_dismissed_at FROM meetings WHERE id = 'm1'");
  // Dismissing twice reports true both times, but the time of the first dismissal is kept.
  EXPECT_TRUE(*meetings::dismiss_interrupted_notice(pool_, "m1"));
  EXPECT_EQ(scalar("SELECT interrupted_dismissed_at FROM meetings WHERE id = 'm1'"), first);
  EXPECT_FALSE(*meetings::dismiss_interrupted_notice(pool_, "none"));
  // The conditional variant looks at the status as well. The status of m2 is completed, so nothing
  // is dismissed and the result is false.
  EXPECT_FALSE(*meetings::dismiss_interrupted_notice_if_interrupted(pool_, "m2"));
  // The two notices are dismissed independently: m1 has its interrupted notice dismissed by now,
  // yet the gap notice still has no time.
  EXPECT_FALSE(meetings::get_transcript_gap_dismissed_at(pool_, "m1")->has_value());
  EXPECT_TRUE(*meetings::dismiss_transcript_gap_notice(pool_, "m1"));
  EXPECT_TRUE(meetings::get_transcript_gap_dismissed_at(pool_, "m1")->has_value());

  EXPECT_TRUE(*meetings::update_meeting_title(pool_, "m1", "Renamed"));
  EXPECT_FALSE(*meetings::update_meeting_title(pool_, "zz", "Renamed"));
  EXPECT_EQ(*meetings::get_meeting_title(pool_, "m1"), std::optional<std::string>("Renamed"));
}

// Meetings started without a title are numbered past the library's highest,
// so two started in the same minute never share one.
TEST_F(Repo, NumberedTitlesGoPastTheHighestInTheLibrary) {
  EXPECT_EQ(meetings::next_numbered_meeting_title(pool_).value(), "Meeting 1");
  int n = 0;
  // Of these titles, 9 is the highest that counts, so the next is 10. The leading zero in 010, the
  // trailing word after 12, the lower-case meeting 40 and the date form are all passed over; had
  // 010 counted as 10, the answer would be 11.
  for (const char* title : {"Meeting 2", "Meeting 9", "Meeting 2025-03-07_14-05-09", "Meeting 010", "Meeting 12 notes",
                            "meeting 40", "Budget"})
    ASSERT_TRUE(meetings::insert_meeting_row(pool_, "m" + std::to_string(++n), title, std::nullopt, "completed").ok());
  EXPECT_EQ(meetings::next_numbered_meeting_title(pool_).value(), "Meeting 10");
  // A 0 in this table also stands for no number, through value_or(0) below. Nine digits are
  // accepted and ten are not, which keeps the parsed value well inside the integer range.
  for (const auto& [title, number] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"Meeting 1", 1}, {"Meeting 123456789", 123456789}, {"Meeting 0", 0}, {"Meeting 1234567890", 0}, {"Meeting ", 0}})
    EXPECT_EQ(numbered_meeting_title_number(title).value_or(0), number) << title;
}

TEST_F(Repo, UsageStatsAndDurations) {
  auto empty = meetings::get_usage_stats(pool_);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  // With no rows the totals must come out as zeros and not as nulls. ordered_json keeps the
  // insertion order of the keys, so the dump fixes their order too, and the seconds print as 0.0
  // because they are a double.
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(),
            R"({"meetingCount":0,"totalRecordingSeconds":0.0,"meetingsWithTranscript":0,"totalTranscriptChars":0,"summariesGenerated":0})");
  add_meeting("a", "t", "2025-01-01");
  add_meeting("b", "t", "2025-01-02");
  // Transcript rows of a meeting id without a meetings row count too.
  exec("PRAGMA foreign_keys=OFF; INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time) VALUES "
       "('1','a','héllo','t',12.5), ('2','a','x','t',30.25), ('3','a','y','t',NULL), ('4','b','z','t',4.0), "
       "('5','c','w','t',NULL); PRAGMA foreign_keys=ON;");
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('a','completed','t','t')");
  auto s = meetings::get_usage_stats(pool_);
  EXPECT_EQ(s->meeting_count, 2);
  // Each meeting contributes its latest end time, not the sum of its rows: 30.25 for a and 4.0 for
  // b make 34.25. Rows without an end time add nothing.
  EXPECT_DOUBLE_EQ(s->total_recording_seconds, 34.25);
  // The ids a, b and c all have transcript rows. Meeting c has no meetings row, so this number can
  // exceed meeting_count, which is 2.
  EXPECT_EQ(s->meetings_with_transcript, 3);
  // Characters are counted, not bytes: héllo is 5 although it takes 6 bytes in UTF-8, and the four
  // single letters bring the total to 9.
  EXPECT_EQ(s->total_transcript_chars, 9);
  EXPECT_EQ(s->summaries_generated, 1);
  auto d = meetings::get_meeting_durations(pool_);
  // One entry each for a and b; c yields none.
  EXPECT_EQ(d->size(), 2u);
}

TEST_F(Repo, MergeFreshBatchAndLegacyRows) {
  add_meeting("m", "t", "2025-01-01");
  // Empty meeting: every segment of the merge goes in.
  EXPECT_EQ(merge("m", {seg(1, "a"), seg(2, "b")}), 2u);
  // Numbers 1 and 2 are already stored, c is new, c2 repeats number 3 within the same call, and n
  // has no number to compare by. So one row is added, and the joined text below is abc.
  EXPECT_EQ(merge("m", {seg(1, "a"), seg(2, "b"), seg(3, "c"), seg(3, "c2"), seg(std::nullopt, "n")}), 1u);
  EXPECT_EQ(scalar("SELECT group_concat(transcript, '') FROM (SELECT transcript FROM transcripts ORDER BY sequence_id)"),
            "abc");
  add_meeting("f", "t", "2025-01-01");
  // A fresh batch is less strict than the merge: n goes in without a number. One of the two
  // segments numbered 3 is dropped. 1ULL << 63 does not fit SQLite's signed 64-bit integer, so big
  // is stored with a NULL number. That leaves 5 rows, 2 of them without a number.
  EXPECT_EQ(batch("f", {seg(1, "a"), seg(2, "b"), seg(3, "c"), seg(3, "c2"), seg(std::nullopt, "n"),
                        seg(1ULL << 63, "big")}),
            5u);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts WHERE meeting_id = 'f' AND sequence_id IS NULL"), "2");
  auto ids = column("SELECT id FROM transcripts WHERE meeting_id = 'f'");
  // The ids of the incoming segments, which begin with fe-, are not kept. Each row gets a new id
  // of the prefix plus 36 characters, the length of a UUID in text form.
  for (auto& id : ids) EXPECT_EQ(id.size(), std::string("transcript-").size() + 36) << id;

  // Rows stored before sequence ids: the merge still keeps what they lack.
  add_meeting("legacy", "t", "2025-01-01");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES "
       "('l1', 'legacy', 'old', 't', 0.0, 10.0)");
  // The old row has no sequence number but covers seconds 0 to 10. The segment from 1 to 9 lies
  // inside that span and is left out; the one from 20 to 25 lies outside and is added.
  EXPECT_EQ(merge("legacy", {seg(1, "covered", 1.0, 9.0), seg(2, "new", 20.0, 25.0)}), 1u);
  EXPECT_EQ(scalar("SELECT group_concat(transcript) FROM transcripts WHERE meeting_id = 'legacy' AND id != 'l1'"),
            "new");
}

TEST_F(Repo, WordTimingsStoredCompactly) {
  add_meeting("m", "t", "2025-01-01");
  auto s = seg(1, "w");
  // 0.9f is stored as 0.9, not as the longer number that widening the float to a double would
  // print. The second word has no confidence, and its key is left out.
  s.words = std::vector<WordTiming>{{"hi", 0.5, 1.0, 0.9f}, {"yo", 1.0, 1.25, std::nullopt}};
  auto e = seg(2, "e");
  e.words = std::vector<WordTiming>{};
  batch("m", {s, e, seg(3, "none")});
  // An empty word list and no word list stay distinct in the table: the first is stored as [] and
  // the second as SQL NULL, which column() shows as the text NULL.
  EXPECT_EQ(column("SELECT words FROM transcripts ORDER BY sequence_id"),
            (std::vector<std::string>{
                R"([{"word":"hi","startSec":0.5,"endSec":1.0,"confidence":0.9},{"word":"yo","startSec":1.0,"endSec":1.25}])",
                "[]", "NULL"}));
}

TEST(Snippet, WindowAndMarks) {
  std::string hundred(100, 'x');
  // The window reaches 100 characters to each side of the match. Here the match begins at position
  // 100, so the window starts exactly at 0 and nothing is cut on the left.
  EXPECT_EQ(transcripts::build_search_snippet(hundred + "Budget" + "yy", "budget"), hundred + "Budgetyy");
  // One more character in front moves the match to 101 and the window to 1. The x is cut off and
  // the dots mark the cut.
  EXPECT_EQ(transcripts::build_search_snippet("x" + hundred + "Budget", "budget"), "..." + hundred + "Budget");
  std::string long_text(250, 'a');
  // Without a match the first 200 characters are returned, and no dots follow although 50
  // characters are missing.
  EXPECT_EQ(transcripts::build_search_snippet(long_text, "zzz"), std::string(200, 'a'));
  // An empty query counts as a match of length 0 at position 0, so the window is the first 100
  // characters and the dots mark the rest.
  EXPECT_EQ(transcripts::build_search_snippet(long_text, ""), std::string(100, 'a') + "...");
  // Character positions, not bytes: a non-ASCII prefix stays whole.
  EXPECT_EQ(transcripts::build_search_snippet("ÄÖÜ " + hundred + "Größe", "GRÖSSE"), "ÄÖÜ " + hundred + "Größe");
  EXPECT_EQ(transcripts::build_search_snippet("Über alles", "über"), "Über alles");
}

TEST_F(Repo, SearchFoldsNonAsciiCaseAndEscapesWildcards) {
  add_meeting("m", "Planning", "2025-01-01");
  // Rows 3 and 4, and rows 5 and 6, are pairs: read as LIKE wildcards, 50% and a_b would match
  // both rows of their pair, and taken literally they match one.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker) VALUES "
       "('1', 'm', 'ÜBER das Budget', 't', 1.0, NULL), ('2', 'm', 'Привет МИР', 't', 2.0, NULL), "
       "('3', 'm', 'growth 50% now', 't', 3.0, NULL), ('4', 'm', 'growth 50 units', 't', 4.0, NULL), "
       "('5', 'm', 'a_b here', 't', 5.0, NULL), ('6', 'm', 'axb here', 't', 6.0, NULL)");
  // Reduces a search result to its match texts. A failed search records its error and yields an
  // empty list, so the comparison in the caller fails too.
  auto contexts = [](const database::Result<std::vector<TranscriptSearchResult>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r)
      for (auto& h : *r) out.push_back(h.match_context);
    return out;
  };
  // SQLite's built-in LIKE folds case for ASCII letters alone, so a query in lower-case ü or in
  // Cyrillic finds the stored capitals only with folding of the program's own.
  EXPECT_EQ(contexts(transcripts::search_transcripts_paged(pool_, "über", 10, 0)),
            (std::vector<std::string>{"ÜBER das Budget"}));
  EXPECT_EQ(contexts(transcripts::search_transcripts_paged(pool_, "мир", 10, 0)),
            (std::vector<std::string>{"Привет МИР"}));
  EXPECT_EQ(contexts(transcripts::search_transcripts_paged(pool_, "50%", 10, 0)),
            (std::vector<std::string>{"growth 50% now"}));
  EXPECT_EQ(contexts(transcripts::search_transcripts_paged(pool_, "a_b", 10, 0)),
            (std::vector<std::string>{"a_b here"}));
  EXPECT_EQ(contexts(transcripts::search_transcripts_with_speakers(pool_, "50%", false, "/nowhere")),
            (std::vector<std::string>{"growth 50% now"}));
  EXPECT_EQ(contexts(transcripts::search_transcripts_with_speakers(pool_, "МИР", false, "/nowhere")).size(), 1u);
  // A blank query finds nothing; as a bare pattern it could match rows that merely contain spaces.
  EXPECT_TRUE(transcripts::search_transcripts_paged(pool_, "   ", 10, 0)->empty());
  // Rows 5 and 6 contain the word. With a limit of 1 and an offset of 1 the second page holds the
  // one that remains.
  EXPECT_EQ(transcripts::search_transcripts_paged(pool_, "here", 1, 1)->size(), 1u);
}

TEST_F(Repo, SpeakerSearchUsesLabelsAndProfiles) {
  test::TempDir rec;
  // The folder name carries its own SQL quotes and is relative: the search is given rec.path() and
  // reads the metadata.json in the folder below it.
  add_meeting("m", "Sync", "2025-01-01", "completed", "'meet'");
  // The host label has to be trimmed to Alice. The guest label is a number and not text, so the
  // default Guest is used for it.
  test::write_text(rec.path() / "meet" / "metadata.json", R"({"host_label":"  Alice ","guest_label":5})");
  exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (7, 'Dr. Örn', 't', 't')");
  exec("INSERT INTO meeting_speakers (id, meeting_id, placeholder_label, bound_profile_id, created_at, updated_at) "
       "VALUES (1, 'm', 'Speaker 1', 7, 't', 't'), (2, 'm', 'Speaker 2', NULL, 't', 't')");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker, "
       "detected_meeting_speaker_id) VALUES ('1', 'm', 'hello', '10:01', 1.0, 'mic', 1), "
       "('2', 'm', 'plain mic', '10:00', 0.5, 'mic', NULL), ('3', 'm', 'plain sys', '10:02', 2.5, 'system', NULL)");
  // Segment 1 was detected as speaker 1, who is bound to profile 7. The profile's display name is
  // what is searched and shown, and the ö is matched without regard to case.
  auto hits = transcripts::search_transcripts_with_speakers(pool_, "örn", true, rec.path());
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().match_context, "Speaker: Dr. Örn");
  EXPECT_EQ(hits->front().timestamp, "10:01");
  // Segment 2 is on the mic channel without a detected speaker, so it takes the host label.
  // Segment 1 is on the same channel but already has a speaker, and is not a hit here.
  hits = transcripts::search_transcripts_with_speakers(pool_, "ALICE", true, rec.path());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().match_context, "Speaker: Alice");
  EXPECT_EQ(*hits->front().audio_start_time, 0.5);
  // The letters st occur in Guest and would also occur in the default Host. A single hit shows
  // that Alice has replaced Host and that the two labels fall back separately.
  hits = transcripts::search_transcripts_with_speakers(pool_, "st", true, rec.path());  // Guest only
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().match_context, "Speaker: Guest");
  // A speaker label is not matched with % as a wildcard.
  EXPECT_TRUE(transcripts::search_transcripts_with_speakers(pool_, "Speaker%1", true, rec.path())->empty());

  // A metadata.json that does not read gives the default labels; the log says why.
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // The closing brace is missing, so the file does not parse. Host is used again, although a host
  // label can be seen in the text.
  test::write_text(rec.path() / "meet" / "metadata.json", R"({"host_label": "Alice")");
  hits = transcripts::search_transcripts_with_speakers(pool_, "host", true, rec.path());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().match_context, "Speaker: Host");
  EXPECT_EQ(log.count("using default Host/Guest labels"), 1u) << log.text();
  EXPECT_EQ(log.count(": [json.exception.parse_error"), 1u) << log.text();
}

// A speaker row that cannot be read fails the speaker step as a whole: the
// rows read before it give no hit either, and the channel step still runs.
TEST_F(Repo, SpeakerSearchRowThatDoesNotReadAddsNoSpeakerHit) {
  add_meeting("m", "Sync", "2025-01-01");
  // X'41' is a blob, not text, so reading it as the display name fails. Speaker 2 is bound to this
  // profile; speaker 1 has none and reads without trouble.
  exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (7, X'41', 't', 't')");
  exec("INSERT INTO meeting_speakers (id, meeting_id, placeholder_label, bound_profile_id, created_at, updated_at) "
       "VALUES (1, 'm', 'Speaker 1', NULL, 't', 't'), (2, 'm', 'Speaker 2', 7, 't', 't')");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker, "
       "detected_meeting_speaker_id) VALUES ('1', 'm', 'hello', '10:01', 1.0, 'mic', 1), "
       "('2', 'm', 'there', '10:02', 2.0, 'mic', 2), ('3', 'm', 'plain', '10:00', 0.5, 'system', NULL)");
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // Speaker 1 alone would match the query, so an empty list shows that its hit was discarded with
  // the failed step. The search as a whole still succeeds and logs the failure once.
  auto hits = transcripts::search_transcripts_with_speakers(pool_, "speaker", true, "/nowhere");
  ASSERT_TRUE(hits.ok()) << hits.error().text();
  EXPECT_TRUE(hits->empty()) << hits->front().match_context;
  EXPECT_EQ(log.count("Diarization speaker search failed, skipping: "), 1u) << log.text();
  // Segment 3 has no detected speaker and comes from the system channel, so the channel step finds
  // it under the default label.
  hits = transcripts::search_transcripts_with_speakers(pool_, "guest", true, "/nowhere");
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().match_context, "Speaker: Guest");
}

TEST_F(Repo, SegmentEditsAreAllOrNothing) {
  add_meeting("m", "t", "2025-01-01");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('a', 'm', 'x', 't'), ('b', 'm', 'y', 't')");
  // An id that is not in the meeting is skipped and not counted: the result is 1 and the edit of a
  // stands.
  auto n = transcripts::update_transcript_texts(pool_, "m", {{"a", "new"}, {"zz", "none"}});
  EXPECT_EQ(*n, 1u);
  // The trigger refuses the update for row b alone, so the call fails on its second edit with the
  // first already applied in the same transaction.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF speaker ON transcripts WHEN NEW.id = 'b' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  auto r = transcripts::update_transcript_speakers(pool_, "m", {{"a", "mic"}, {"b", "system"}});
  ASSERT_FALSE(r.ok());
  // Zero rows with a speaker means that the change to a was rolled back together with the refused
  // one.
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts WHERE speaker IS NOT NULL"), "0");
  ASSERT_TRUE(transcripts::set_assigned_meeting_speaker(pool_, "m", "a", 4).ok());
  // Passing no speaker clears an assignment made before; the column goes back to NULL.
  ASSERT_TRUE(transcripts::set_assigned_meeting_speaker(pool_, "m", "a", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT assigned_meeting_speaker_id FROM transcripts WHERE id = 'a'"), "NULL");
}

TEST_F(Repo, SummaryRunLifecycleWithAttemptFence) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  const std::string failed_line = "Summary generation failed and backup restored for meeting_id: m";
  add_meeting("m", "t", "2025-01-01");
  // Starts a run as one transaction: the process row is given to the new attempt and the
  // transcript data is saved with it. A failed ASSERT leaves this lambda, not the test.
  auto start = [&](const std::string& attempt) {
    auto tx = Transaction::begin(pool_);
    ASSERT_TRUE(summaries::create_or_reset_process(tx->conn(), "m", attempt).ok());
    ASSERT_TRUE(transcript_chunks::save_transcript_data(tx->conn(), "m", "text", "openai", "gpt", 40000, 1000).ok());
    ASSERT_TRUE(tx->commit().ok());
  };
  start("a1");
  // The first run has no earlier summary to fall back on, so the row ends as failed with the given
  // message and the regeneration flag stays 0.
  EXPECT_EQ(*summaries::mark_summary_failed(pool_, "m", "a1", "boom"), summaries::FailedWriteOutcome::Failed);
  EXPECT_EQ(scalar("SELECT status || '|' || error || '|' || regeneration_failed FROM summary_processes"), "failed|boom|0");
  // Every written failure is logged, with or without a summary to put back.
  EXPECT_EQ(log.count(failed_line), 1u) << log.text();

  start("a2");
  ASSERT_TRUE(*summaries::update_process_completed(pool_, "m", "a2", json{{"markdown", "v1"}}, 3, 1.5));
  start("a3");
  // Two starts in a row must not lose the backup: a3 produced nothing, so v1 from a2 has to remain
  // the text that can be put back.
  start("a4");  // supersedes a3
  // Writes are fenced by the attempt id. The row now belongs to a4, so the late result of a3 is
  // refused with false and v1 is not overwritten.
  EXPECT_FALSE(*summaries::update_process_completed(pool_, "m", "a3", json{{"markdown", "late"}}, 1, 1));
  // Failure of the current attempt puts v1 back. The status therefore reads completed, and the
  // regeneration flag is what tells that the last run failed.
  EXPECT_EQ(*summaries::mark_summary_failed(pool_, "m", "a4", "x"), summaries::FailedWriteOutcome::BackupRestored);
  EXPECT_EQ(*summaries::mark_summary_failed(pool_, "m", "a3", "late"), summaries::FailedWriteOutcome::Superseded);
  // Two lines, for a1 and a4. The superseded failure of a3 wrote nothing and is not logged.
  EXPECT_EQ(log.count(failed_line), 2u) << log.text();
  auto p = summaries::get_summary_process(pool_, "m");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ((*p)->status, "completed");
  EXPECT_EQ(*(*p)->result, R"({"markdown":"v1"})");
  EXPECT_TRUE((*p)->regeneration_failed);
  // The row holds the result as JSON text, while the status object carries it parsed, so markdown
  // can be read as a field.
  json dto = summaries::summary_status_dto(**p);
  EXPECT_EQ(dto["regeneration_failed"], true);
  EXPECT_EQ(dto["result"]["markdown"], "v1");

  start("a5");
  // A cancelled run also gets v1 back, but unlike a failed one it keeps its own status and an
  // error text.
  EXPECT_TRUE(*summaries::mark_summary_cancelled(pool_, "m", "a5"));
  EXPECT_EQ(scalar("SELECT status || '|' || error || '|' || result FROM summary_processes"),
            R"(cancelled|Generation was cancelled by user|{"markdown":"v1"})");

  start("a6");
  // The new result carries a partial marker. It is stored as completed, and the backup still holds
  // the full v1.
  ASSERT_TRUE(*summaries::update_process_completed(pool_, "m", "a6", json{{"markdown", "p"}, {"partial", {{"done", 1}}}}, 1, 1));
  EXPECT_EQ(scalar("SELECT result_backup FROM summary_processes"), R"({"markdown":"v1"})");
  EXPECT_EQ(scalar("SELECT model_name || chunk_size FROM transcript_chunks"), "gpt40000");
}

TEST_F(Repo, StartupSweepEndsInterruptedRuns) {
  for (const char* id : {"a", "b", "c", "d"}) add_meeting(id, "t", "2025-01-01");
  // Row a has a backup and b has none. Row c spells its status in mixed case, which the sweep does
  // not match, and d is already finished.
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_backup, current_attempt) VALUES "
       "('a', 'PROCESSING', 't', 't', 'new', '{\"markdown\":\"old\"}', 'x'), ('b', 'pending', 't', 't', NULL, NULL, 'y'), "
       "('c', 'Pending', 't', 't', NULL, NULL, 'z'), ('d', 'completed', 't', 't', 'r', NULL, NULL)");
  // Two rows are ended. In a the backup replaces the unfinished text, the status becomes completed
  // and the flag is set; b fails with a message. Both lose their attempt id, so a late write for
  // it no longer matches. Rows c and d stay as they were.
  EXPECT_EQ(*summaries::reconcile_interrupted_summaries(pool_), 2);
  EXPECT_EQ(column("SELECT status || '|' || coalesce(error,'-') || '|' || regeneration_failed || '|' || coalesce(result,'-') "
                   "|| '|' || coalesce(current_attempt,'-') FROM summary_processes ORDER BY meeting_id"),
            (std::vector<std::string>{R"(completed|-|1|{"markdown":"old"}|-)",
                                      "failed|Summary generation was interrupted by an app restart|0|-|-",
                                      "Pending|-|0|-|z", "completed|-|0|r|-"}));
  // A second sweep finds nothing to end, so running it again does no harm.
  EXPECT_EQ(*summaries::reconcile_interrupted_summaries(pool_), 0);
}

TEST_F(Repo, SummaryEditsKeepMarkersAndReportMissingRows) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  add_meeting("m", "t", "2025-01-01");
  add_meeting("n", "t", "2025-01-01");
  // No summary row: the edit is not saved and says so.
  EXPECT_FALSE(*summaries::update_meeting_summary(pool_, "n", json{{"markdown", "x"}}));
  EXPECT_FALSE(*summaries::update_meeting_summary(pool_, "ghost", json{{"markdown", "x"}}));
  exec(R"(INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m', 'failed', 't', 't', '{"markdown":"old","partial":{"done":3,"total":5}}'))");
  // The edit brings markdown alone, and the partial marker of the stored result is carried over
  // into the new one. The comparison is on parsed JSON, so key order does not matter.
  EXPECT_TRUE(*summaries::update_meeting_summary(pool_, "m", json{{"markdown", "new"}}));
  EXPECT_EQ(json::parse(scalar("SELECT result FROM summary_processes")),
            json::parse(R"({"markdown":"new","partial":{"done":3,"total":5}})"));
  // Editing the text leaves the status as it is; a failed run stays failed.
  EXPECT_EQ(scalar("SELECT status FROM summary_processes"), "failed");
  exec("UPDATE summary_processes SET status = 'PENDING'");
  // An external summary is refused while a run is active, and the status is compared without
  // regard to case.
  EXPECT_EQ(*summaries::upsert_external_summary(pool_, "m", json{{"markdown", "ext"}}),
            summaries::UpsertOutcome::SummaryGenerating);
  exec("UPDATE summary_processes SET status = 'failed', result = 'not json'");
  // The marker cannot be carried over from text that does not parse, so the edit is refused
  // instead of silently dropping it.
  EXPECT_FALSE(*summaries::update_meeting_summary(pool_, "m", json{{"markdown", "x"}}));
  // The log line says why the stored text did not read (the reader's own message).
  EXPECT_EQ(log.count("Stored summary result is not valid JSON for m: [json.exception.parse_error"), 1u) << log.text();
  // The external summary replaces the result as a whole, so the unreadable text does not stand in
  // its way. For n, which has no row yet, it creates one with the status completed.
  EXPECT_EQ(*summaries::upsert_external_summary(pool_, "m", json{{"markdown", "ext"}}), summaries::UpsertOutcome::Upserted);
  EXPECT_EQ(*summaries::upsert_external_summary(pool_, "n", json{{"markdown", "ext"}}), summaries::UpsertOutcome::Upserted);
  EXPECT_EQ(scalar("SELECT status FROM summary_processes WHERE meeting_id = 'n'"), "completed");
  EXPECT_EQ(*summaries::upsert_external_summary(pool_, "ghost", json{}), summaries::UpsertOutcome::MeetingNotFound);

  EXPECT_EQ(summaries::normalize_summary_status("pending", false, false), "idle");
  // Only the exact lower-case spelling becomes idle here; other spellings pass through unchanged.
  EXPECT_EQ(summaries::normalize_summary_status("PENDING", false, false), "PENDING");
  EXPECT_TRUE(summaries::is_active_summary_status(std::string("Processing")));
  // The active check ignores case but does not trim, so a trailing space makes the status
  // inactive.
  EXPECT_FALSE(summaries::is_active_summary_status(std::string("processing ")));
}

TEST_F(Repo, SettingsKeysAndCustomEndpoint) {
  using namespace settings;
  // On an empty table, saving a key creates the settings row with that provider and an empty
  // model.
  ASSERT_TRUE(save_api_key(pool_, "groq", "gk").ok());
  EXPECT_EQ(scalar("SELECT provider || '|' || model || '|' || groqApiKey FROM settings"), "groq||gk");
  ASSERT_TRUE(save_model_config(pool_, "ollama", "llama", "base", std::string("http://x")).ok());
  // The provider name claude maps to the anthropicApiKey column. Saving its key leaves the chosen
  // provider at ollama and the groq key in place, which gives ollama, ck and gk joined below.
  ASSERT_TRUE(save_api_key(pool_, "claude", "ck").ok());
  EXPECT_EQ(scalar("SELECT provider || anthropicApiKey || groqApiKey FROM settings"), "ollamackgk");
  EXPECT_EQ(*get_api_key(pool_, "claude"), std::optional<std::string>("ck"));
  // A known provider without a stored key gives an empty string, whereas hosted gives no value at
  // all. Callers have to handle both.
  EXPECT_EQ(*get_api_key(pool_, "openai"), std::optional<std::string>(""));
  EXPECT_FALSE(get_api_key(pool_, "hosted")->has_value());
  // Provider names are matched exactly, so the capital G is refused. A name outside the known set
  // is an error and is repeated in the message unchanged.
  EXPECT_EQ(save_api_key(pool_, "Groq", "k").error().text(), kInvalidData + "Invalid provider: Groq");
  EXPECT_EQ(delete_api_key(pool_, "x\"; DROP TABLE settings; --").error().text(),
            kInvalidData + "Invalid provider: x\"; DROP TABLE settings; --");
  EXPECT_EQ(save_api_key(pool_, "custom-openai", "k").error().text(),
            kInvalidData + "custom-openai provider should use save_custom_openai_config() instead of save_api_key()");
  // Saving without an endpoint clears the stored one; it does not mean keep the old value.
  ASSERT_TRUE(save_model_config(pool_, "ollama", "llama", "base", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT ollamaEndpoint FROM settings"), "NULL");

  // Unset fields are written as null here, unlike in the word timings, where they are left out.
  // 0.3f again prints in its short form.
  CustomOpenAIConfig cfg{"http://e", std::nullopt, "m", 512, 0.3f, std::nullopt};
  ASSERT_TRUE(save_custom_openai_config(pool_, cfg).ok());
  EXPECT_EQ(scalar("SELECT customOpenAIConfig FROM settings"),
            R"({"endpoint":"http://e","apiKey":null,"model":"m","maxTokens":512,"temperature":0.3,"topP":null})");
  auto got = get_custom_openai_config(pool_);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->max_tokens, 512);
  EXPECT_FALSE(get_api_key(pool_, "custom-openai")->has_value());
  // The custom provider keeps its key inside the config, so deleting that key removes the whole
  // config, endpoint and model included.
  ASSERT_TRUE(delete_api_key(pool_, "custom-openai").ok());
  EXPECT_FALSE(get_custom_openai_config(pool_)->has_value());
  // Valid JSON with a field of the wrong type is reported as an error, so a damaged config is not
  // mistaken for an absent one.
  exec("UPDATE settings SET customOpenAIConfig = '{\"endpoint\":1}'");
  EXPECT_EQ(get_custom_openai_config(pool_).error().text().rfind(kInvalidData + "Invalid JSON in customOpenAIConfig: ", 0), 0u);

  ASSERT_TRUE(save_transcript_api_key(pool_, "localWhisper", "wk").ok());
  // The call succeeds for parakeet but stores nothing: the row still names localWhisper with the
  // key wk.
  ASSERT_TRUE(save_transcript_api_key(pool_, "parakeet", "ignored").ok());
  EXPECT_EQ(scalar("SELECT provider || '|' || model || '|' || whisperApiKey FROM transcript_settings"), "localWhisper||wk");
  // Switching the transcript provider keeps the keys of the others. After a delete, a known
  // provider reads as an empty string, not as no value.
  ASSERT_TRUE(save_transcript_settings(pool_, "deepgram", "nova").ok());
  EXPECT_EQ(*get_transcript_api_key(pool_, "localWhisper"), std::optional<std::string>("wk"));
  ASSERT_TRUE(delete_transcript_api_key(pool_, "localWhisper").ok());
  EXPECT_EQ(*get_transcript_api_key(pool_, "localWhisper"), std::optional<std::string>(""));
  auto row = get_transcript_settings(pool_);
  EXPECT_EQ((*row)->provider, "deepgram");
}

TEST_F(Repo, MeetingSpeakersWritesAndReview) {
  using namespace meeting_speakers;
  add_meeting("m", "t", "2025-01-01");
  EXPECT_EQ(*next_display_order(pool_, "m"), 0);
  // The inserts take a connection, not the pool. It is given back further down by assigning an
  // empty PooledConnection, before the calls that go through pool_.
  auto c = pool_->acquire();
  NewMeetingSpeaker a{"m", std::string("k1"), 0, "Speaker 1", std::nullopt, "auto", std::vector<float>(192, 0.5f), 1.0, 2.0};
  auto id1 = insert_meeting_speaker(c.value().get(), a);
  ASSERT_TRUE(id1.ok()) << id1.error().text();
  NewMeetingSpeaker b{"m", std::string("k2"), 3, "Speaker 2", std::nullopt, "auto", std::nullopt, std::nullopt, std::nullopt};
  auto id2 = insert_meeting_speaker(c.value().get(), b);
  NewMeetingSpeaker user{"m", std::nullopt, 4, "Me", std::nullopt, "manual", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(insert_meeting_speaker(c.value().get(), user).ok());
  c = PooledConnection();
  // The embedding is stored as raw 4-byte floats: 192 values make 768 bytes. The row read back
  // below exposes the bytes, hence the same 768 there.
  EXPECT_EQ(scalar("SELECT length(embedding) || '/' || embedding_dim FROM meeting_speakers WHERE id = " + std::to_string(*id1)),
            "768/192");
  // The next order is one past the highest in use, 4, and not the number of rows, which is 3.
  EXPECT_EQ(*next_display_order(pool_, "m"), 5);
  EXPECT_TRUE(*speaker_belongs_to_meeting(pool_, "m", *id1));
  EXPECT_FALSE(*speaker_belongs_to_meeting(pool_, "other", *id1));
  auto listed = list_by_meeting(pool_, "m");
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at(0).embedding->size(), 768u);

  // t2 was detected as the first speaker but assigned to the second by hand; t1 has a detected
  // speaker alone.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
       "detected_meeting_speaker_id, assigned_meeting_speaker_id) VALUES "
       "('t1', 'm', 'x', 't', 0, 2, " + std::to_string(*id1) + ", NULL), ('t2', 'm', 'y', 't', NULL, 3, " +
       std::to_string(*id1) + ", " + std::to_string(*id2) + ")");
  // An assignment takes precedence over detection, so each speaker has one segment. The first
  // lasts from 0 to 2, which gives 2.0; counting t2 by detection would have given it two segments.
  auto stats = get_meeting_speaker_stats(pool_, "m");
  EXPECT_EQ(stats->at(*id1).segment_count, 1);
  EXPECT_DOUBLE_EQ(stats->at(*id1).total_duration, 2.0);
  EXPECT_EQ(stats->at(*id2).segment_count, 1);

  // A merge whose source has no segments left fails the whole review.
  SpeakerChanges stale{{{"k1", "  Alice  "}}, {{{999}, *id1}}};
  auto err = commit_speaker_review(pool_, "m", stale, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, std::optional<std::string>("stale_merge_source"));
  // The rename to Alice was in the same review as the stale merge and must not survive it.
  EXPECT_EQ(scalar("SELECT placeholder_label FROM meeting_speakers WHERE source_cluster_key = 'k1'"), "Speaker 1");
  // The same rename with a source that still owns a segment. The label is trimmed to Alice, and t2
  // moves from the second speaker to the first.
  SpeakerChanges good{{{"k1", "  Alice  "}}, {{{*id2}, *id1}}};
  EXPECT_TRUE(commit_speaker_review(pool_, "m", good, {}));
  EXPECT_EQ(scalar("SELECT placeholder_label FROM meeting_speakers WHERE source_cluster_key = 'k1'"), "Alice");
  EXPECT_EQ(scalar("SELECT assigned_meeting_speaker_id FROM transcripts WHERE id = 't2'"), std::to_string(*id1));

  c = pool_->acquire();
  ASSERT_TRUE(delete_cluster_speakers(c.value().get(), "m").ok());
  c = PooledConnection();
  // Speakers that came from clusters are deleted. Me has no cluster key and was entered by hand,
  // so it stays.
  EXPECT_EQ(scalar("SELECT group_concat(placeholder_label) FROM meeting_speakers"), "Me");
}

TEST_F(Repo, SummaryOperationStatusIsRememberedAndSuperseded) {
  using namespace summary_operations;
  // Remembered operations live in the process and not in the database, so a fresh database file
  // does not reset them. They are cleared here and again at the end to keep tests apart.
  clear_operations();
  add_meeting("m", "t", "2025-01-01");
  auto start = [&](const std::string& attempt) {
    auto tx = Transaction::begin(pool_);
    ASSERT_TRUE(summaries::create_or_reset_process(tx->conn(), "m", attempt).ok());
    ASSERT_TRUE(tx->commit().ok());
  };
  EXPECT_FALSE(refresh_summary_operation(pool_, "m", "never").has_value());
  start("op1");
  EXPECT_EQ(refresh_summary_operation(pool_, "m", "op1")->state, OperationState::Running);
  ASSERT_TRUE(*summaries::update_process_completed(pool_, "m", "op1", json{{"markdown", "v1"}}, 1, 1));
  auto done = refresh_summary_operation(pool_, "m", "op1");
  EXPECT_EQ(done->state, OperationState::Completed);
  EXPECT_TRUE(done->content_available);
  // 24 characters is the length of a UTC time with milliseconds, such as 2099-01-01T00:00:00.000Z.
  EXPECT_EQ(done->updated_at.size(), 24u);
  EXPECT_EQ(done->updated_at.back(), 'Z');
  // The attempt id alone is not enough: asked for under another meeting, op1 is not reported.
  EXPECT_FALSE(refresh_summary_operation(pool_, "n", "op1").has_value());

  start("op2");
  // This refresh is needed for the check further down. The process row names just the current
  // attempt, so op2 has to be remembered while it runs to be recognised as superseded once op3 has
  // taken the row.
  EXPECT_EQ(refresh_summary_operation(pool_, "m", "op2")->state, OperationState::Running);
  start("op3");
  // An operation that had finished keeps its outcome after later runs; one that was still running
  // turns into superseded.
  EXPECT_EQ(refresh_summary_operation(pool_, "m", "op1")->state, OperationState::Completed);
  EXPECT_EQ(refresh_summary_operation(pool_, "m", "op2")->state, OperationState::Superseded);
  // A regeneration that failed over a previous summary is reported failed.
  EXPECT_EQ(*summaries::mark_summary_failed(pool_, "m", "op3", "x"), summaries::FailedWriteOutcome::BackupRestored);
  // The row itself reads completed with v1 restored, yet the operation is reported as failed. Its
  // error is a fixed text, and the x given to mark_summary_failed is not passed on.
  auto failed = refresh_summary_operation(pool_, "m", "op3");
  EXPECT_EQ(failed->state, OperationState::Failed);
  EXPECT_EQ(failed->error, std::optional<std::string>("summary generation failed"));
  EXPECT_EQ(nlohmann::ordered_json(*failed)["state"], "failed");

  clear_operations();
  // 257 entries is one more than is kept. The second time rises by one second per entry, from
  // 00:00 for t000 to 04:16 for t256, so t000 is the oldest and the one dropped, while t001 stays.
  for (int i = 0; i < 257; ++i)
    store_operation({fmt::format("t{:03}", i), "big", fmt::format("2099-01-01T00:00:{:02}.000Z", i % 60),
                     fmt::format("2099-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60), std::nullopt, std::nullopt, false,
                     OperationState::Completed});
  EXPECT_FALSE(lookup_operation("t000").has_value());
  EXPECT_TRUE(lookup_operation("t001").has_value());
  // An entry older than all those held is itself the one to go, so it cannot be looked up even
  // right after being stored.
  store_operation({"old", "x", "2000-01-01T00:00:00.000Z", "2000-01-01T00:00:00.000Z", std::nullopt, std::nullopt,
                   false, OperationState::Failed});
  EXPECT_FALSE(lookup_operation("old").has_value());
  clear_operations();
}

TEST(Titles, HumanisesAutomaticTitlesOnly) {
  // An empty second value means that the title is not recognised. Hours turn into the 12-hour
  // clock: 14 gives 2 PM, 0 gives 12 AM. The date digits are not range-checked, so 99_99_99
  // passes, but hour 24 and minute 60 do not. A two-digit year goes with underscores throughout, a
  // four-digit year with dashes, and mixtures are refused.
  const std::pair<const char*, const char*> cases[] = {
      {"Meeting 25_03_07_14_05_09", "New Meeting · 2:05 PM"},
      {"Meeting 2025-03-07_14-05-09", "New Meeting · 2:05 PM"},
      {"Meeting 25_03_07_00_07_33", "New Meeting · 12:07 AM"},
      {"Meeting 25_03_07_12_30_00", "New Meeting · 12:30 PM"},
      {"Meeting 25_03_07_09_05_00", "New Meeting · 9:05 AM"},
      {"Meeting 99_99_99_10_30_00", "New Meeting · 10:30 AM"},
      {"Meeting 25_03_07_24_00_00", ""},
      {"Meeting 25_03_07_09_60_00", ""},
      {" Meeting 25_03_07_14_05_09", ""},
      {"Meeting 25_03_07_14_05_09x", ""},
      {"meeting 25_03_07_14_05_09", ""},
      {"Meeting 2025_03_07_14_05_09", ""},
      {"Meeting 2025_03_07_14-05-09", ""},
      {"New Meeting · 2:05 PM", ""},
      // Any decimal digit counts in the date; the time must be written in ASCII digits.
      {"Meeting \u0662\u0665_03_07_14_05_09", "New Meeting · 2:05 PM"},
      {"Meeting \u0968\u0966\u0968\u096B-03-07_14-05-09", "New Meeting · 2:05 PM"},
      {"Meeting 25_03_07_\uFF11\uFF14_05_09", ""},
      {"Meeting 2025-03-07_14-\u0660\u0665-09", ""},
      {"Meeting 25_03_07_14_05_0\xE2", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(humanize_legacy_meeting_title(in).value_or(""), out) << in;
  // The wrapper returns a title it does not recognise unchanged instead of giving no value.
  EXPECT_EQ(humanize_meeting_title("Weekly sync"), "Weekly sync");
}

TEST(TimeText, Rfc3339FractionsAndParsing) {
  auto t = parse_datetime("2025-01-31 14:05:09.5");
  ASSERT_TRUE(t);
  // Fractions are written in groups of three digits: .5 becomes .500, microseconds take six
  // digits, and a whole second has no fraction at all.
  EXPECT_EQ(rfc3339(*t), "2025-01-31T14:05:09.500+00:00");
  EXPECT_EQ(rfc3339(*parse_datetime("2025-01-31T14:05:09.000001Z")), "2025-01-31T14:05:09.000001+00:00");
  // An offset is converted to UTC, not kept: 16:05 at +02:00 is 14:05.
  EXPECT_EQ(rfc3339(*parse_datetime("2025-01-31T16:05:09+02:00")), "2025-01-31T14:05:09+00:00");
  // The SQL form keeps all nine digits, so nanoseconds survive being stored.
  EXPECT_EQ(sql_datetime(*parse_datetime("2025-01-31T14:05:09.123456789+00:00")), "2025-01-31 14:05:09.123456789");
  // The leading zero counts: .05 is 50 milliseconds, written .050, and not 5 or 500.
  EXPECT_EQ(rfc3339(*parse_datetime("1970-01-01T00:00:00.05Z")), "1970-01-01T00:00:00.050+00:00");
  EXPECT_EQ(minute_stamp(*parse_datetime("2025-01-02T03:04:05Z")), "2025-01-02 03:04");
  EXPECT_FALSE(parse_datetime("yesterday"));
  EXPECT_EQ(unicode_lower("ÄÖÜ ПРИВЕТ Σ"), "äöü привет σ");
  // The signs @ and [ sit directly before A and after Z in ASCII, so a range that is off by one
  // would change them.
  EXPECT_EQ(unicode_lower("Quarterly BUDGET, 2025 [Q4]_@Z"), "quarterly budget, 2025 [q4]_@z");
  EXPECT_EQ(unicode_lower("Weekly ÜBER sync"), "weekly über sync") << "ASCII before the first other letter";
  // A single bad byte stops folding for the whole string, including the ASCII letters before and
  // after it.
  EXPECT_EQ(unicode_lower("Bad \xC3 BYTES"), "Bad \xC3 BYTES") << "invalid UTF-8 stays as it is";
}

}  // namespace
