// Finalising meetings from their folders, the front end's save, and the
// launch reconciliation on seeded databases and folders.
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process_flags.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/launch_services.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "db_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::database;
using nlohmann::json;

namespace {

// Builds the text of a transcripts.json around the given segment array. total_segments is taken
// from the array itself, so the header agrees with the list, and a test of a broken file has to
// write its text by hand.
std::string envelope(const json& segments) {
  return json{{"version", "1.0"}, {"last_updated", "2025-03-07T14:10:00+00:00"},
              {"total_segments", segments.size()}, {"segments", segments}}
      .dump();
}

// Derives the id from the sequence number, so jseg(2, "world", 2, 4) is segment s2 spanning
// seconds 2 to 4. The timestamp text is the same for every segment; tests that depend on time vary
// start and end instead.
json jseg(std::uint64_t seq, const std::string& text, double start, double end) {
  return json{{"id", "s" + std::to_string(seq)}, {"text", text}, {"timestamp", "14:05"},
              {"audio_start_time", start}, {"audio_end_time", end}, {"sequence_id", seq}};
}

// Adds a recordings root beside the database folder and a set of service hooks to the database
// fixture. GoogleTest builds a new fixture object for each test, so a hook that one test sets is
// not seen by the next.
class Finalize : public test::DbFixture {
 protected:
  LaunchServices services;  // what the other areas answer (nothing unless a test says so)
  // Makes the meeting folder first and then only the files that were given. Passing nullopt leaves
  // a file out while the folder still exists, which is a different case from a folder that is
  // missing altogether.
  fs::path folder(const std::string& name, const std::optional<std::string>& metadata,
                  const std::optional<std::string>& transcripts) {
    fs::path p = root() / name;
    fs::create_directories(p);
    if (metadata) test::write_text(p / "metadata.json", *metadata);
    if (transcripts) test::write_text(p / "transcripts.json", *transcripts);
    return p;
  }
  fs::path root() { return dir_.path() / "recordings"; }
};

// Runs the same meeting through finalize_meeting twice. The second call brings another folder
// label and status: the status replaces the stored one, while the folder path of the first call
// stays.
TEST_F(Finalize, NewMeetingFromItsSavedFolder) {
  auto p = folder("Meeting_2025-03-07_14-05", R"({"meeting_name":"Meeting 25_03_07_14_05_09","status":"completed"})",
                  envelope(json::array({jseg(1, "hello", 0, 2), jseg(2, "world", 2, 4)})));
  auto r = finalize_meeting(pool_, "meeting-1", MeetingDir{p, "Meeting_2025-03-07_14-05"},
                            FinalizeRequest::with_status("completed"), services);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->kind, FinalizeOutcome::Kind::Finalized);
  EXPECT_EQ(r->inserted, 2u);
  // The metadata name is a placeholder holding a date and time, so it is not stored as it stands:
  // its 14_05 becomes 2:05 PM in a readable title. The last column is the result of the SQL
  // comparison, where 1 means that a new row starts with equal created_at and updated_at.
  EXPECT_EQ(scalar("SELECT title || '|' || folder_path || '|' || status || '|' || (created_at = updated_at) FROM meetings"),
            "New Meeting · 2:05 PM|Meeting_2025-03-07_14-05|completed|1");
  // Again: nothing duplicated, the user's title kept.
  exec("UPDATE meetings SET title = 'Board review'");
  r = finalize_meeting(pool_, "meeting-1", MeetingDir{p, "elsewhere"}, FinalizeRequest::with_status("interrupted"),
                       services);
  EXPECT_EQ(r->inserted, 0u);
  EXPECT_EQ(scalar("SELECT title || '|' || folder_path || '|' || status FROM meetings"),
            "Board review|Meeting_2025-03-07_14-05|interrupted");
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), "2");
}

TEST_F(Finalize, TitleAndFileRules) {
  auto bad_json = folder("a", std::nullopt, std::string("{not json"));
  // Unreadable transcript text does not fail the call: it succeeds with no segments inserted and
  // still creates the meeting row that the title check reads.
  auto r = finalize_meeting_from_disk(pool_, "m-a", "completed", MeetingDir{bad_json, "a"}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->inserted, 0u);
  // With neither metadata nor a stored title, a generated title is used. Only its first 12
  // characters are compared, the 11 of the bracketed word and a space, so the rest of the title is
  // left open.
  EXPECT_EQ(scalar("SELECT substr(title, 1, 12) FROM meetings WHERE id = 'm-a'"), "[Recording] ");
  // A placeholder stored title gives way to a folder name; a placeholder never replaces.
  auto named = folder("b", R"({"meeting_name":"  Design  "})", std::nullopt);
  ASSERT_TRUE(finalize_meeting_from_disk(pool_, "m-a", "completed", MeetingDir{named, "b"}, false).ok());
  EXPECT_EQ(scalar("SELECT title || '|' || folder_path FROM meetings WHERE id = 'm-a'"), "Design|a");
  add_meeting("m-c", "Meeting 2025-03-07_14-05-09", "2025-03-07");
  ASSERT_TRUE(finalize_meeting_from_disk(pool_, "m-c", "completed", MeetingDir{named, "b"}, false).ok());
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = 'm-c'"), "Design");
}

// A key given twice is refused wherever it stands, never read as its last
// copy: the meeting keeps its row, and no segment of that file is stored.
TEST_F(Finalize, AKeyGivenTwiceRefusesTheTranscriptFile) {
  const std::string seg = R"({"id":"s1","text":"hello","timestamp":"14:05","sequence_id":1})";
  struct Case {
    std::string file, duplicate, place;
  };
  // The column is where the second copy of the key ends. In the version case the opening brace,
  // the key, the colon, the value and the comma take 17 characters, and the 9 of the repeated
  // quoted key bring it to 26. In the text case the second key runs from 94 to 99. An edit to a
  // string before that point moves the expected number.
  for (const auto& c : std::vector<Case>{
           {R"({"version":"1.0","last_updated":"t","total_segments":1,"segments":[)"
            R"({"id":"s1","text":"hello","text":"edited","timestamp":"14:05"}]})",
            "text", "at line 1 column 99"},
           {R"({"version":"1.0","last_updated":"t","total_segments":1,"segments":[)"
            R"({"id":"s1","text":"hello","words":[{"word":"a","word":"b","startSec":0,"endSec":1}]}]})",
            "word", "at line 1 column 120"},
           {R"({"version":"1.0","version":"2.0","last_updated":"t","total_segments":1,"segments":[)" + seg + "]}",
            "version", "at line 1 column 26"},
       }) {
    auto p = folder("dup-" + c.duplicate, std::nullopt, c.file);
    auto read = read_folder_transcripts(p);
    ASSERT_FALSE(read.ok()) << c.duplicate;
    EXPECT_EQ(read.error().message, "duplicate field `" + c.duplicate + "` " + c.place);
    // Reading the file directly reports the error, but finalising the folder absorbs it: the call
    // succeeds, stores the meeting and inserts nothing.
    auto r = finalize_meeting_from_disk(pool_, "m-" + c.duplicate, "completed", MeetingDir{p, "dup"}, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->inserted, 0u) << c.duplicate;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "3");
}

// Whether a segment is already stored is decided here by how much of its time the stored row
// covers. That row runs from 10 to 20 seconds under sequence id 99, which none of the folder's
// segments carry, so a match by sequence id could not explain the result.
TEST_F(Finalize, RelaunchClassifiesByTimeCoverage) {
  add_meeting("m", "t", "2025-01-01");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, sequence_id) "
       "VALUES ('s', 'm', 'stored', 't', 10.0, 20.0, 99)");
  // The first segment runs from 15 to 25, and 5 of its 10 seconds are stored, so it counts as
  // present. The second runs from 18 to 30 with only 2 of its 12 seconds stored, about 17 percent,
  // so it is new. The limit lies above that share and at or below one half. The third has no
  // times, cannot be shown to be new and is left out.
  auto p = folder("m", std::nullopt,
                  envelope(json::array({jseg(1, "half-covered", 15, 25), jseg(2, "mostly-new", 18, 30),
                                        json{{"id", "x"}, {"text", "untimed"}, {"timestamp", "t"}, {"sequence_id", 3}}})));
  auto r = finalize_meeting(pool_, "m", MeetingDir{p, "m"}, FinalizeRequest::interrupted(), services);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->inserted, 1u);
  EXPECT_EQ(scalar("SELECT group_concat(transcript) FROM transcripts WHERE id != 's'"), "mostly-new");
  EXPECT_EQ(scalar("SELECT status FROM meetings"), "interrupted");
}

// Checks each refusal by its reason, since a refused call still returns a value. A deleted meeting
// must not come back through a late finalise, so no refusal may leave a row.
TEST_F(Finalize, GuardsAgainstDeletedMeetings) {
  std::string deleted = "gone";
  services.is_recently_deleted = [&](std::string_view id) { return id == deleted; };
  // The key deleted_at is present but null, and that is enough for tombstoned. The first call
  // below uses this folder too and yet answers recently_deleted, so that check comes first.
  auto p = folder("t", R"({"deleted_at":null})", envelope(json::array({jseg(1, "x", 0, 1)})));
  EXPECT_EQ(
      finalize_meeting(pool_, "gone", MeetingDir{p, "t"}, FinalizeRequest::with_status("completed"), services)->reason,
      "recently_deleted");
  EXPECT_EQ(
      finalize_meeting(pool_, "m", MeetingDir{p, "t"}, FinalizeRequest::with_status("completed"), services)->reason,
      "tombstoned");
  EXPECT_EQ(finalize_meeting(pool_, "m", std::nullopt, FinalizeRequest::with_status("completed"), services)->reason,
            "no_folder");
  EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "0");
}

// The save replaces the stored rows with the front end's list, and the speaker ids of the old rows
// have to survive on the new ones.
TEST_F(Finalize, WebviewSaveReplacesRowsButKeepsSpeakerAssignments) {
  add_meeting("m", "Kept title", "2025-01-01", "completed", "'stored-folder'");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, sequence_id, detected_meeting_speaker_id, "
       "assigned_meeting_speaker_id) VALUES ('row-1', 'm', 'a', 't', 1, 5, 6), ('row-2', 'm', 'b', 't', 2, 7, NULL), "
       "('row-3', 'm', 'c', 't', 3, NULL, NULL)");
  // Only a shares its id with a stored row. b arrives as fe-2, so its id cannot pair it with
  // row-2; the sequence id, the text and the timestamp still agree.
  TranscriptSegment a{"row-1", "a edited", "t", {}, {}, {}, {}, 1, {}};
  TranscriptSegment b{"fe-2", "b", "t", {}, {}, {}, {}, 2, {}};
  auto r = finalize_meeting(pool_, "m", std::nullopt, FinalizeRequest::webview_save("  ", {a, b}, false), services);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->kind, FinalizeOutcome::Kind::Saved);
  // coalesce turns a missing speaker id into a dash, because joining NULL with || would make the
  // whole text NULL. a keeps 5 and 6, b takes over the 7 of row-2, and row-3, which the front end
  // did not send, is gone.
  EXPECT_EQ(column("SELECT transcript || ':' || coalesce(detected_meeting_speaker_id,'-') || ':' || "
                   "coalesce(assigned_meeting_speaker_id,'-') FROM transcripts ORDER BY sequence_id"),
            (std::vector<std::string>{"a edited:5:6", "b:7:-"}));
  EXPECT_EQ(scalar("SELECT title || '|' || folder_path FROM meetings"), "Kept title|stored-folder");

  // An empty copy keeps the stored rows; a blank id gets a fresh one.
  ASSERT_TRUE(
      finalize_meeting(pool_, "m", std::nullopt, FinalizeRequest::webview_save("New", {}, false), services).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), "2");
  auto blank = finalize_meeting(pool_, "   ", std::nullopt, FinalizeRequest::webview_save("x", {b}, false), services);
  EXPECT_EQ(blank->meeting_id.rfind("meeting-", 0), 0u);
  EXPECT_EQ(blank->meeting_id.size(), 8u + 36u);
}

// Merges by sequence id: the front end holds 1 to 3, the folder 2 to 5. Where both have a segment
// the front end's text wins, and only 4 and 5 are taken from the folder.
TEST_F(Finalize, WebviewSaveMergesTheDiskCopy) {
  std::map<std::string, std::string> event;
  // The lambda fills event through a reference while the save runs, and only for the one event
  // name. If that event never came, the lookups below would give empty strings and the comparisons
  // would fail.
  services.track_event = [&](const std::string& name, const std::map<std::string, std::string>& props) {
    if (name == "stop_save_transcript_rescue") event = props;
  };
  // The last disk segment has no sequence id. It is included in disk_count, which is 5, but it
  // does not reach the stored rows, as it cannot be matched by sequence id.
  auto p = folder("m", std::nullopt,
                  envelope(json::array({jseg(2, "disk2", 2, 3), jseg(3, "disk3", 3, 4), jseg(4, "d4", 4, 5),
                                        jseg(5, "d5", 5, 6), json{{"id", "n"}, {"text", "noid"}, {"timestamp", "t"}}})));
  std::vector<TranscriptSegment> fe;
  // All three segments share the id f, and all three are expected in the result, so equal ids must
  // not make the merge or the insert drop one.
  for (std::uint64_t i = 1; i <= 3; ++i) fe.push_back({"f", "fe" + std::to_string(i), "t", {}, {}, {}, {}, i, {}});
  auto r = finalize_meeting(pool_, "m", MeetingDir{p, "m"}, FinalizeRequest::webview_save("T", fe, true), services);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(column("SELECT transcript FROM transcripts ORDER BY sequence_id"),
            (std::vector<std::string>{"fe1", "fe2", "fe3", "d4", "d5"}));
  EXPECT_EQ(event["store_count"], "3");
  EXPECT_EQ(event["disk_count"], "5");
  EXPECT_EQ(event["rescued_count"], "2");
  EXPECT_EQ(event["disk_read_failed"], "false");
}

// A recovered segment is added only when its times show it to be missing. b and d lie well outside
// the stored 0 to 5 seconds and are inserted. a is known to be stored, so it is neither inserted
// nor unproven. Only c, which has no times to judge by, is counted as unproven.
TEST_F(Finalize, RecoverAddsOnlyProvablyMissingSegments) {
  add_meeting("m", "t", "2025-01-01");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, sequence_id) "
       "VALUES ('s', 'm', 'stored', 't', 0.0, 5.0, 1)");
  std::vector<TranscriptSegment> segs = {{"a", "dup", "t", 0.0, 5.0, {}, {}, 1, {}},
                                         {"b", "new", "t", 10.0, 12.0, {}, {}, 2, {}},
                                         {"c", "untimed", "t", {}, {}, {}, {}, 3, {}},
                                         {"d", "new2", "t", 20.0, 21.0, {}, {}, 4, {}}};
  auto r = finalize_meeting(pool_, "m", std::nullopt, FinalizeRequest::recover(segs), services);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, FinalizeOutcome::Kind::Recovered);
  EXPECT_EQ(r->inserted, 2u);
  EXPECT_EQ(r->unproven, 1u);
}

TEST_F(Finalize, FinalizeAtStopFallsBackWithoutCoreFinalize) {
  add_meeting("m", "t", "2025-01-01", "recording");
  auto p = folder("stop", std::nullopt, std::nullopt);
  // The path is passed in full and stored as stop, relative to the root. With core_finalize off
  // and the audio saved, the meeting still ends as completed.
  finalize_at_stop(pool_, "m", p.string(), root(), /*core_finalize=*/false, /*audio_not_saved=*/false, services);
  EXPECT_EQ(scalar("SELECT folder_path || '|' || status FROM meetings"), "stop|completed");
  add_meeting("n", "t", "2025-01-01", "recording");
  finalize_at_stop(pool_, "n", (root() / "stop").string(), root(), true, /*audio_not_saved=*/true, services);
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'n'"), "interrupted");
  add_meeting("o", "t", "2025-01-01", "recording");
  finalize_at_stop(pool_, "o", std::string("/elsewhere/o"), root(), false, true, services);
  EXPECT_EQ(scalar("SELECT folder_path || '|' || status FROM meetings WHERE id = 'o'"), "/elsewhere/o|interrupted");
}

// The stop hands over the segments the recording holds. Where the folder's
// file is behind them (not written since a segment came, or an edit), they
// are what is stored; without a folder they join the meeting's row.
TEST_F(Finalize, TheStopStoresHeldSegmentsTheFolderFileLacks) {
  // Builds held segments through the JSON conversion, each one second long. held(1, "one", 0)
  // therefore carries the same values as the file's jseg(1, "one", 0, 1), and a difference in the
  // cases below is one of text or presence.
  auto held = [](std::uint64_t seq, const std::string& text, double start) {
    return jseg(seq, text, start, start + 1).get<TranscriptSegment>();
  };
  add_meeting("behind", "t", "2025-01-01", "recording");
  auto p = folder("behind", std::nullopt, envelope(json::array({jseg(1, "one", 0, 1), jseg(2, "tw", 1, 2)})));
  auto report = finalize_at_stop(pool_, "behind", p.string(), root(), true, false, services,
                                 {held(1, "one", 0), held(2, "two", 1), held(3, "three", 2)});
  EXPECT_TRUE(report.rows_written);
  // All three segments are inserted, whichever side they come from. from_memory counts only those
  // the file lacked or held with other text, here tw against two.
  EXPECT_EQ(report.inserted, 3u);
  EXPECT_EQ(report.from_memory, 2u);  // the edit of 2 and the new 3
  EXPECT_EQ(scalar("SELECT group_concat(transcript, ',') FROM (SELECT transcript FROM transcripts WHERE meeting_id = "
                   "'behind' ORDER BY sequence_id)"),
            "one,two,three");

  add_meeting("current", "t", "2025-01-01", "recording");
  p = folder("current", std::nullopt, envelope(json::array({jseg(1, "one", 0, 1)})));
  report = finalize_at_stop(pool_, "current", p.string(), root(), true, false, services, {held(1, "one", 0)});
  EXPECT_EQ(report.inserted, 1u);
  EXPECT_EQ(report.from_memory, 0u);

  add_meeting("nofolder", "t", "2025-01-01", "recording");
  // With no folder there is no file to compare, so the held segment is the only source, and the
  // stop still settles the status as completed.
  report = finalize_at_stop(pool_, "nofolder", std::nullopt, root(), true, false, services, {held(1, "only", 0)});
  EXPECT_TRUE(report.rows_written);
  EXPECT_EQ(scalar("SELECT transcript || '|' || (SELECT status FROM meetings WHERE id = 'nofolder') FROM transcripts "
                   "WHERE meeting_id = 'nofolder'"),
            "only|completed");
  // A meeting without a row gets none made for it.
  report = finalize_at_stop(pool_, "norow", std::nullopt, root(), true, false, services, {held(1, "lost", 0)});
  EXPECT_FALSE(report.rows_written);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings WHERE id = 'norow'"), "0");
}

// A stop that finds the database locked past its wait leaves a marker that
// the next launch finalises from, also for a meeting the library has no row
// of (its start could not write one either).
TEST_F(Finalize, AStopThatFindsTheDatabaseLockedIsFinalisedAtTheNextLaunch) {
  auto p = folder("locked", R"({"meeting_id":"meeting-7","meeting_name":"Locked out","status":"completed"})",
                  envelope(json::array({jseg(1, "kept", 0, 1), jseg(2, "whole", 1, 2)})));
  {
    // Another connection holds the write lock for the whole stop.
    auto other = Connection::open(pool_->path(), {});
    ASSERT_TRUE(other.ok()) << other.error().text();
    // BEGIN EXCLUSIVE takes the write lock at once, without waiting for a first write, and holds
    // it until the COMMIT at the end of this block. The stops in between have to cope without
    // writing to the database.
    ASSERT_TRUE((*other)->exec("BEGIN EXCLUSIVE").ok());
    // A wait of zero makes the stop give up on the lock straight away, so the test does not sit
    // through a timeout. The empty braces before it are the held segments: the two transcript rows
    // must later come from the folder.
    auto report = finalize_at_stop(pool_, "meeting-7", p.string(), root(), true, false, services, {},
                                   std::chrono::milliseconds(0));
    ASSERT_TRUE(report.pending.has_value());
    EXPECT_EQ(report.pending->status, "completed");
    EXPECT_NE(report.error.find("locked"), std::string::npos) << report.error;
    EXPECT_FALSE(report.rows_written);
    EXPECT_TRUE(fs::exists(pending_finalize_dir(pool_) / "meeting-7.json"));
    // While the lock stays, a retry finds it still pending.
    EXPECT_FALSE(finalize_pending_meeting(pool_, *report.pending, services));
    // Another one whose folder is gone by the next launch.
    auto gone = folder("gone", R"({"status":"completed"})", envelope(json::array({jseg(1, "x", 0, 1)})));
    EXPECT_TRUE(finalize_at_stop(pool_, "meeting-8", gone.string(), root(), true, false, services, {},
                                 std::chrono::milliseconds(0))
                    .pending);
    fs::remove_all(gone);
    // The lock has to go before the launch step, which would otherwise meet the same locked
    // database.
    ASSERT_TRUE((*other)->exec("COMMIT").ok());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "0");
  auto launch = reconcile_on_launch(pool_, root(), services);
  // The title comes from the folder's metadata, and the path is stored below the root. The
  // transcript count is not limited to this meeting, so 2 also shows that nothing was stored for
  // meeting-8.
  EXPECT_EQ(scalar("SELECT title || '|' || status || '|' || folder_path || '|' || (SELECT COUNT(*) FROM transcripts) "
                   "FROM meetings WHERE id = 'meeting-7'"),
            "Locked out|completed|locked|2");
  EXPECT_FALSE(fs::exists(pending_finalize_dir(pool_) / "meeting-7.json"));
  EXPECT_EQ(launch.finalized, 0u);  // no row was left 'recording'
  // Nothing is made up for a meeting whose folder went.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings WHERE id = 'meeting-8'"), "0");
  // The marker is dropped although nothing came of it; if it stayed, the next launch would meet it
  // again.
  EXPECT_FALSE(fs::exists(pending_finalize_dir(pool_) / "meeting-8.json"));
}

// A marker acts only for a meeting its stop left out of the library, never
// better than the folder says, and only what it finalised is counted.
TEST_F(Finalize, PendingMarkersActOnlyForMeetingsTheirStopLeftPending) {
  const auto marker = [&](const std::string& id, const std::string& dir, const std::string& status) {
    test::write_text(pending_finalize_dir(pool_) / (id + ".json"),
                     json{{"meeting_id", id}, {"folder", (root() / dir).string()}, {"folder_path", dir},
                          {"status", status}}
                         .dump());
  };
  // Gives a transcript file of n one-second segments. The folders get 2, 1 and 3 of them, so the
  // count stored for a meeting shows which folder it came from.
  const auto rows = [](int n) {
    json a = json::array();
    for (int i = 1; i <= n; ++i) a.push_back(jseg(i, "line " + std::to_string(i), i - 1, i));
    return envelope(a);
  };
  // A meeting the library holds completed: a marker of another status does not touch it.
  folder("done", R"({"meeting_id":"done","status":"completed"})", rows(2));
  add_meeting("done", "Retro", "2025-03-01 10:00:03", "completed", "'done'");
  marker("done", "done", "interrupted");
  // A marker for a recording whose stop never ran (the program was killed):
  // the meeting is interrupted, so the launch rebuilds its audio.
  folder("live", R"({"meeting_id":"live","status":"recording"})", rows(1));
  add_meeting("live", "Live", "2025-03-01 10:00:02", "recording", "'live'");
  // The marker says completed, the folder's metadata says recording. The lesser claim wins, and
  // the row ends as interrupted.
  marker("live", "live", "completed");
  // A stop's own marker for a meeting with no row, and one whose folder went.
  folder("nodb", R"({"meeting_id":"nodb","meeting_name":"Kept","status":"completed"})", rows(3));
  marker("nodb", "nodb", "completed");
  marker("gone", "gone", "completed");

  // live and nodb are the two counted. done is left alone, without even its folder's two segments,
  // and gone has no folder.
  EXPECT_EQ(finalize_pending_meetings(pool_, root(), services), 2u);
  EXPECT_EQ(column("SELECT id || '=' || status || ':' || (SELECT COUNT(*) FROM transcripts t WHERE t.meeting_id = m.id) "
                   "FROM meetings m ORDER BY id"),
            (std::vector<std::string>{"done=completed:0", "live=interrupted:1", "nodb=completed:3"}));
  EXPECT_TRUE(fs::is_empty(pending_finalize_dir(pool_)));
}

// A stop that finds the data folder's disk full keeps its marker beside the
// meeting's files; the launch adopts it from there.
TEST_F(Finalize, AMarkerTheDataFolderCannotTakeIsKeptInTheMeetingFolder) {
  auto p = folder("full", R"({"meeting_id":"meeting-5","meeting_name":"Full disk","status":"completed"})",
                  envelope(json::array({jseg(1, "kept", 0, 1)})));
  // The marker folder cannot be made: a file stands in its place.
  test::write_text(pending_finalize_dir(pool_), "not a folder");
  // Both places for the outcome are closed from here on: the database is about to be locked, and
  // the marker folder is blocked by a plain file.
  auto other = Connection::open(pool_->path(), {});
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_TRUE((*other)->exec("BEGIN EXCLUSIVE").ok());
  auto report = finalize_at_stop(pool_, "meeting-5", p.string(), root(), true, false, services, {},
                                 std::chrono::milliseconds(0));
  ASSERT_TRUE((*other)->exec("COMMIT").ok());
  ASSERT_TRUE(report.pending.has_value());
  EXPECT_EQ(report.pending->marker, p / kFolderPendingMarker);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "0");
  // The data folder holds no marker for this meeting, so the launch can learn of it only from the
  // recordings root it is given.
  reconcile_on_launch(pool_, root(), services);
  EXPECT_EQ(scalar("SELECT title || '|' || status || '|' || (SELECT COUNT(*) FROM transcripts) FROM meetings"),
            "Full disk|completed|1");
  EXPECT_FALSE(fs::exists(p / kFolderPendingMarker));
}

// A marker folder that is a link is not written through either.
TEST_F(Finalize, NoPendingMarkerIsWrittenThroughALink) {
  auto p = folder("locked", R"({"meeting_id":"meeting-9","status":"completed"})", envelope(json::array()));
  const fs::path target = dir_.path() / "elsewhere";
  fs::create_directories(target);
  // The link stands where the marker folder belongs and points to an existing folder, so a plain
  // create and write would succeed and land in elsewhere.
  fs::create_directory_symlink(target, pending_finalize_dir(pool_));
  auto other = Connection::open(pool_->path(), {});
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_TRUE((*other)->exec("BEGIN EXCLUSIVE").ok());
  auto report = finalize_at_stop(pool_, "meeting-9", p.string(), root(), true, false, services, {},
                                 std::chrono::milliseconds(0));
  ASSERT_TRUE((*other)->exec("COMMIT").ok());
  EXPECT_TRUE(report.pending.has_value());
  EXPECT_TRUE(fs::is_empty(target));
}

// Seeds ten meetings that are all still recording, with different folder states, and runs the
// launch step twice. The created_at seconds count down from 09 to 00, so sorting by created_at
// descending gives the order in which the rows are added.
TEST_F(Finalize, LaunchReconciliationSettlesInterruptedMeetingsOnce) {
  folder("done", R"({"status":"completed","meeting_name":"Retro"})", envelope(json::array({jseg(1, "x", 0, 1)})));
  folder("rec", R"({"status":"recording"})", std::nullopt);
  folder("err", R"({"status":"error"})", std::nullopt);
  folder("seal", R"({"status":"completed","truth":{"seal_pending":true}})", std::nullopt);
  folder("nometa", std::nullopt, std::nullopt);
  folder("tomb", R"({"deleted_at":"2025-01-01"})", std::nullopt);
  folder("badjson", "{oops", std::nullopt);
  add_meeting("done", "Meeting 25_03_07_13_05_00", "2025-03-01 10:00:09", "recording", "'done'");
  add_meeting("rec", "Meeting 25_03_07_13_05_00", "2025-03-01 10:00:08", "recording", "'rec'");
  add_meeting("err", "t", "2025-03-01 10:00:07", "recording", "'err'");
  add_meeting("seal", "t", "2025-03-01 10:00:06", "recording", "'seal'");
  add_meeting("nometa", "t", "2025-03-01 10:00:05", "recording", "'nometa'");
  add_meeting("tomb", "t", "2025-03-01 10:00:04", "recording", "'tomb'");
  add_meeting("badjson", "t", "2025-03-01 10:00:03", "recording", "'badjson'");
  add_meeting("nullpath", "Meeting 2025-03-07_00-07-00", "2025-03-01 10:00:02", "recording");
  add_meeting("emptypath", "t", "2025-03-01 10:00:01", "recording", "''");
  add_meeting("live", "t", "2025-03-01 10:00:00", "recording", "'gone-folder'");
  // Names live as the meeting being recorded at this moment, whose row the launch must leave alone
  // even though its folder does not exist.
  services.is_active_recording_meeting = [](std::string_view id) { return id == "live"; };

  auto report = reconcile_on_launch(pool_, root(), services);
  // The counts cover all ten rows. Six have a folder to settle them from, even where its metadata
  // is absent or unreadable; the two without a path are marked interrupted; tomb, which is
  // deleted, and live are skipped and stay recording.
  EXPECT_EQ(report.debug(), "ReconcileReport { finalized: 6, marked_interrupted: 2, skipped: 2 }");
  EXPECT_EQ(column("SELECT id || '=' || status FROM meetings ORDER BY created_at DESC"),
            (std::vector<std::string>{"done=completed", "rec=interrupted", "err=error", "seal=interrupted",
                                      "nometa=interrupted", "tomb=recording", "badjson=interrupted",
                                      "nullpath=interrupted", "emptypath=interrupted", "live=recording"}));
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = 'done'"), "Retro");
  // The metadata of rec has no name, so the title is derived from the stored placeholder: 13_05
  // becomes 1:05 PM. In the next check 00-07 becomes 12:07 AM, the midnight case of the same
  // conversion.
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = 'rec'"), "New Meeting · 1:05 PM");
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = 'nullpath'"), "New Meeting · 12:07 AM");

  // updated_at is part of the snapshot, so even a write that leaves the other values alone but
  // sets a new time would show up.
  std::string before = scalar("SELECT group_concat(id || status || title || updated_at) FROM meetings");
  auto second = reconcile_on_launch(pool_, root(), services);
  EXPECT_EQ(second.debug(), "ReconcileReport { finalized: 0, marked_interrupted: 0, skipped: 2 }");
  EXPECT_EQ(scalar("SELECT group_concat(id || status || title || updated_at) FROM meetings"), before);
}

// A launch settles a limited number of meetings, newest first. Row i is created at second i, so
// m05 to m24 are the newest twenty of the 25 and the five oldest stay as they are.
TEST_F(Finalize, LaunchReconciliationHandlesTheNewestTwentyAndHonoursTheFlag) {
  for (int i = 0; i < 25; ++i)
    add_meeting(fmt::format("m{:02}", i), "t", fmt::format("2025-03-01 10:00:{:02}", i), "recording");
  services.core_finalize_enabled = [] { return false; };
  reconcile_on_launch(pool_, root(), services);
  EXPECT_EQ(scalar("SELECT count(*) FROM meetings WHERE status = 'recording'"), "25");
  // An empty hook means the default, under which the launch step runs.
  services.core_finalize_enabled = {};
  reconcile_on_launch(pool_, root(), services);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM meetings WHERE status = 'recording' ORDER BY id"),
            "m00,m01,m02,m03,m04");
}

// The stored form of a meeting folder, which the backfill, the store and
// the stale-path repair share: below the root compared component by
// component, else the full path.
TEST(FolderPaths, RelativeFormUnderTheRoot) {
  const fs::path root = "/rec/corvane-recordings";
  struct Case {
    std::string folder;
    std::optional<std::string> relative;
  };
  // The path with .. is refused rather than resolved to b, and the root itself does not become an
  // empty path. The test creates none of these folders, so the comparison works on the paths as
  // written.
  for (const auto& c : std::vector<Case>{
           {"/rec/corvane-recordings/a/b", "a/b"},
           {"/rec//corvane-recordings/./M_2025-03-07_14-30", "M_2025-03-07_14-30"},  // "." and "//" do not count
           {"/rec/corvane-recordings/", std::nullopt},                             // the root itself
           {"/rec/corvane-recordings", std::nullopt},
           {"/rec/corvane-recordings/a/../b", std::nullopt},
           {"/Rec/corvane-recordings/x", std::nullopt},                            // letter case counts
           {"/rec/corvane-recordings-old/x", std::nullopt},                        // whole components only
           {"corvane-recordings/x", std::nullopt},                                 // relative: not below anything
       })
    EXPECT_EQ(relative_to_root(c.folder, root), c.relative) << c.folder;
  EXPECT_EQ(relative_to_root("/rec/corvane-recordings/x", "/rec/corvane-recordings/"), "x");  // a root's trailing separator
  EXPECT_EQ(folder_path_for_storage("/rec//corvane-recordings/M", root), "M");
  // A folder with no relative form is stored as it was passed in.
  EXPECT_EQ(folder_path_for_storage("/elsewhere/X_2025-01-01_00-00", root), "/elsewhere/X_2025-01-01_00-00");
}

// A stored folder path is read back below the root, and never as the root.
TEST(FolderPaths, AStoredPathNeverResolvesToTheRoot) {
  const fs::path root = "/rec/corvane-recordings";
  struct Case {
    std::string stored;
    std::optional<fs::path> folder;
  };
  // An absolute path outside the root is accepted as it stands, but a relative one may not climb
  // out of it. The forms that come down to the root, such as an empty text, a dot or M/.., are
  // refused because one meeting's folder would then stand for all the recordings. The trailing
  // separator of a/b/ matters to the comparison, as std::filesystem::path counts it as an empty
  // last component.
  for (const auto& c : std::vector<Case>{
           {"M_2025", root / "M_2025"},
           {"a/b/", root / "a/b/"},
           {"/elsewhere/M", fs::path("/elsewhere/M")},
           {"", std::nullopt},
           {".", std::nullopt},
           {"./", std::nullopt},
           {"M/..", std::nullopt},
           {"../other/M", std::nullopt},
           {"/rec/corvane-recordings", std::nullopt},
           {"/rec//corvane-recordings/.", std::nullopt},
       })
    EXPECT_EQ(resolve_stored_folder(c.stored, root), c.folder) << '"' << c.stored << '"';
}

// The function returns the status to store, as text. A pending seal outranks the written status,
// so an error with seal_pending set becomes interrupted, while a plain error stays. A status of
// recording becomes interrupted even with no seal pending, and an object without a status counts
// as completed.
TEST(MeetingMetadata, StatusToRecord) {
  EXPECT_EQ(metadata_status_is_sealed(json::parse(R"({"status":"recording","truth":{"seal_pending":false}})")),
            "interrupted");
  EXPECT_EQ(metadata_status_is_sealed(json::parse(R"({"status":"error","truth":{"seal_pending":true}})")),
            "interrupted");
  EXPECT_EQ(metadata_status_is_sealed(json::parse(R"({"status":"interrupted"})")), "interrupted");
  EXPECT_EQ(metadata_status_is_sealed(json::parse(R"({"status":"error"})")), "error");
  EXPECT_EQ(metadata_status_is_sealed(json::object()), "completed");
}

// Without the recordings area's answer, the root is still the folder the
// recordings go to by default, as the user's folders say.
TEST(LaunchDefaults, TheRecordingsRootFollowsTheUsersMusicFolder) {
  const LaunchServices none;
  struct Case {
    const char* user_dirs;  // nullptr: no user-dirs.dirs
    const char* root;       // below HOME
  };
  for (const auto& c : std::vector<Case>{{"XDG_MUSIC_DIR=\"$HOME/Tunes\"\n", "Tunes/corvane-recordings"},
                                         {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Docs/corvane-recordings"},
                                         {nullptr, "corvane-recordings"}}) {
    // Built anew in each pass, so the user-dirs.dirs of one case is not there for the next. The
    // last case depends on that, as it needs a home without the file.
    test::IsolatedHome home;
    if (c.user_dirs) test::write_text(home.home() / ".config/user-dirs.dirs", c.user_dirs);
    EXPECT_EQ(none.recordings_root(), home.home() / c.root) << (c.user_dirs ? c.user_dirs : "<none>");
  }
}

TEST_F(Finalize, LaunchBackfillRelativisesPathsUnderTheRoot) {
  add_meeting("a", "t", "2025-01-01", "completed", "'" + (root() / "m1").string() + "'");
  add_meeting("b", "t", "2025-01-01", "completed", "'/outside/m2'");
  add_meeting("c", "t", "2025-01-01", "completed", "'rel'");
  // Only a is changed: its full path lies below the root and becomes m1. b is outside and c is
  // already relative, so the count is 1.
  EXPECT_EQ(*backfill_folder_paths(pool_, root()), 1u);
  EXPECT_EQ(column("SELECT folder_path FROM meetings ORDER BY id"),
            (std::vector<std::string>{"m1", "/outside/m2", "rel"}));
  services.plan_stale_path_repair = [](const std::vector<FolderPathRow>& rows, const fs::path&) {
    std::vector<RepairPlanEntry> plan;
    for (auto& r : rows)
      if (r.folder_path.front() == '/') plan.push_back({r.id, std::string("m2")});
    return plan;
  };
  auto report = repair_stale_folder_paths(pool_, root(), services);
  // After the backfill b is the one row left with an absolute path. The plan's answer replaces it
  // even though the test makes no folder m2.
  EXPECT_EQ(report->examined, 1u);
  EXPECT_EQ(report->repaired, 1u);
  EXPECT_EQ(scalar("SELECT folder_path FROM meetings WHERE id = 'b'"), "m2");
}

}  // namespace

#include "database/community_import.hpp"

namespace {

class CommunityImport : public Finalize {};

// Seeds a second database with four meetings, one for each outcome: dup exists already, a has a
// free folder name, b has a name that is taken, and gone points to a folder that is not there.
TEST_F(CommunityImport, ImportsMissingMeetingsAndCopiesTheirFolders) {
  fs::path oss = dir_.path() / "oss";
  fs::create_directories(oss);
  test::write_text(oss / "rec" / "Standup_2025-03-07_14-05" / "audio.mp4", "AAAA");
  test::write_text(oss / "rec" / "Taken" / "audio.mp4", "BBBB");
  test::write_text(root() / "Taken" / "audio.mp4", "CCCC");  // same size, other meeting
  {
    auto m = open_database_with_wal_recovery(oss);
    ASSERT_TRUE(m.ok());
    auto c = (*m)->pool()->acquire();
    std::string sql =
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
        "('dup', 'Dup', 't', 't', NULL), "
        "('a', 'A', '2025-03-07T14:05:00+00:00', '2025-03-07T14:05:00+00:00', '" +
        (oss / "rec" / "Standup_2025-03-07_14-05").string() + "'), ('b', 'B', 't', 't', '" +
        (oss / "rec" / "Taken").string() + "'), ('gone', 'G', 't', 't', '/nowhere/at/all')";
    ASSERT_TRUE((*c)->exec(sql).ok());
    // Hands the borrowed connection back before the manager closes, so the checkpoint does not run
    // while it is still on loan.
    c = PooledConnection();
    (*m)->close_with_checkpoint();
  }
  // The checkpoint has moved the rows into the main database file, so removing the log loses
  // nothing, and the import has to find them there.
  fs::remove(oss / "meeting_minutes.sqlite-wal");
  add_meeting("dup", "Mine", "2025-01-01");
  auto r = import_community_meetings(pool_, oss, root(), services);
  ASSERT_TRUE(r) << r.error().message;
  auto counts = *r;
  // dup is skipped; a, b and gone are imported. A missing folder does not keep a meeting out: it
  // only leaves folder_path NULL and copies no file.
  EXPECT_EQ(counts.imported, 3u);
  EXPECT_EQ(counts.skipped_existing, 1u);
  EXPECT_EQ(counts.files_copied, 2u);
  EXPECT_EQ(column("SELECT id || '=' || coalesce(folder_path, 'NULL') FROM meetings ORDER BY id"),
            (std::vector<std::string>{"a=Standup_2025-03-07_14-05", "b=Taken (2)", "dup=NULL", "gone=NULL"}));
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = 'dup'"), "Mine");
  std::string copied;
  std::ifstream(root() / "Taken (2)" / "audio.mp4") >> copied;
  EXPECT_EQ(copied, "BBBB");
  // The slot is free again and a second run imports nothing.
  r = import_community_meetings(pool_, oss, root(), services);
  EXPECT_EQ(r->imported, 0u);
  // The four are dup from before and the three meetings of the first run.
  EXPECT_EQ(r->skipped_existing, 4u);
}

// Imported times come out in this store's form: epoch seconds and
// milliseconds converted, an unreadable created_at replaced, so that every
// reader of the meetings (the list, the retention sweep) can decode them.
TEST_F(CommunityImport, NormalisesTheTimesItCopies) {
  fs::path oss = dir_.path() / "oss";
  {
    auto m = open_database_with_wal_recovery(oss);
    ASSERT_TRUE(m.ok());
    auto c = (*m)->pool()->acquire();
    ASSERT_TRUE((*c)
                    ->exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
                           "('secs', 'S', '1709823600', '1709823600'), "
                           "('millis', 'M', '1709823600123', '1709823600123'), "
                           "('odd', 'O', 'yesterday', '2025-03-07 14:05:00'), "
                           "('plain', 'P', '2025-03-07T14:05:00Z', '2025-03-07T14:06:00+01:00')")
                    .ok());
    c = PooledConnection();
    (*m)->close_with_checkpoint();
  }
  auto r = import_community_meetings(pool_, oss, root(), services);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->imported, 4u);
  // 1709823600 seconds come to 15:00:00 UTC, and the milliseconds form keeps its .123. odd takes
  // its readable updated_at for the unreadable created_at. For plain, 14:06 at +01:00 is 13:06 in
  // UTC, which puts updated_at before created_at; each value is converted and the two are not put
  // in order.
  EXPECT_EQ(column("SELECT id || '=' || created_at || '|' || updated_at FROM meetings ORDER BY id"),
            (std::vector<std::string>{"millis=2024-03-07T15:00:00.123+00:00|2024-03-07T15:00:00.123+00:00",
                                      "odd=2025-03-07T14:05:00+00:00|2025-03-07T14:05:00+00:00",
                                      "plain=2025-03-07T14:05:00+00:00|2025-03-07T13:06:00+00:00",
                                      "secs=2024-03-07T15:00:00+00:00|2024-03-07T15:00:00+00:00"}));
  ASSERT_TRUE(meetings::get_meetings(pool_)) << "every imported row decodes";
}

// The model migration copies the regular files inside the other edition's
// models folder, never what a link inside it points at.
TEST_F(CommunityImport, ModelCopyFollowsNoLinks) {
  fs::path models = dir_.path() / "oss-models";
  test::write_text(models / "a.bin", "A");
  test::write_text(models / "sub" / "b.bin", "B");
  test::write_text(dir_.path() / "elsewhere" / "secret.txt", "not a model");
  // One link to a file and one to a folder, both leading out of the models folder, cover the two
  // ways a copy could pull in foreign content.
  fs::create_symlink(dir_.path() / "elsewhere" / "secret.txt", models / "link-to-file.bin");
  fs::create_symlink(dir_.path() / "elsewhere", models / "link-to-folder");
  fs::path dest = dir_.path() / "app" / "models";
  auto n = copy_community_models(models, dest);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::is_regular_file(dest / "a.bin"));
  EXPECT_TRUE(fs::is_regular_file(dest / "sub" / "b.bin"));
  // symlink_status looks at the link itself. A plain exists would follow it and miss a copied link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link-to-file.bin")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link-to-folder")));
  // A models folder that is itself a link copies nothing.
  fs::create_symlink(dir_.path() / "elsewhere", dir_.path() / "linked-models");
  EXPECT_EQ(copy_community_models(dir_.path() / "linked-models", dir_.path() / "app2").value(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "app2" / "secret.txt"));
}

TEST_F(CommunityImport, RefusesWhileRecordingOrWhenTheSlotIsTaken) {
  fs::path oss = dir_.path() / "oss";
  // Creates a real database to import, so that the refusals below cannot come from a missing one.
  ASSERT_TRUE(open_database_with_wal_recovery(oss).ok());
  services.is_recording_in_progress = [] { return true; };
  EXPECT_EQ(import_community_meetings(pool_, oss, root(), services).error().message,
            "refusing OSS import while a recording is in progress or finishing");
  // Clears the first reason for refusal, so that the next call fails because of the taken slot
  // alone.
  services.is_recording_in_progress = {};
  auto transfer = ExclusiveStorageOp::try_acquire(StorageOpKind::Transfer);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(import_community_meetings(pool_, oss, root(), services).error().message,
            "A recordings transfer is in progress. Try again in a moment.");
  // Released before the last call, which must get past the slot to reach its own case, a source
  // folder that does not exist. That counts as nothing to import and not as an error.
  transfer->release();
  auto none = import_community_meetings(pool_, dir_.path() / "no-oss", root(), services);
  EXPECT_EQ(none.value().imported, 0u);
}

}  // namespace
