// The meeting library's commands on a seeded database and real meeting
// folders, through corvane-invoke; the export's failed write in-process.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "database/records.hpp"
#include "meetings/services.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
// Declared by hand here, so the signature must stay the same as the definition's or the test no
// longer links.
void register_meetings(AppContext& ctx);
}

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;
using test::invoke_command;

namespace {

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// fails when the file has gone.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders and replaces what the file held. The stream is a temporary, closed at
// the end of its statement, so the text is on disk before a following command looks for it.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A fresh library: the database, a recordings root and meeting folders.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database must exist before the helpers below can insert rows. The extra parentheses
    // around the expected JSON keep the macro from splitting the braces at their commas.
    ASSERT_EQ(invoke_command("initialize_fresh_database"), (json{{"ok", nullptr}}));
    // The root is asked of the application instead of being built here, so the folders made by the
    // tests lie where the commands look for them.
    root = invoke_command("get_default_recordings_folder_path")["ok"].get<std::string>();
    fs::create_directories(root);
  }
  // The answer is one string in which a semicolon follows each value, row after row. Two columns
  // holding b and an empty text therefore read "b;;".
  std::string sql(const std::string& statements) { return test::sqlite_query(home.app_data() / "meeting_minutes.sqlite", statements); }
  // A meeting row, optionally with a folder (relative to the root) holding metadata.json.
  void add_meeting(const std::string& id, const std::string& title, const std::string& created,
                   const std::string& folder = "") {
    // An empty folder argument stores NULL, not an empty string; a test that needs '' sets it with
    // its own UPDATE. The values are pasted between single quotes, so they must not contain one.
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" + id + "', '" + title +
        "', '" + created + "', '" + created + "', " + (folder.empty() ? "NULL" : "'" + folder + "'") + ")");
    // An absolute folder is stored but gets no metadata.json, so nothing on disk ties it to the
    // meeting. Joining an absolute path to the root would also drop the root and write somewhere
    // else.
    if (!folder.empty() && fs::path(folder).is_relative())
      write_text(root / folder / "metadata.json", json{{"meeting_id", id}, {"version", "1.0"}}.dump());
  }
  // The id, meeting and text are quoted here, but start, end, words and speaker are pasted as raw
  // SQL: pass 5.0, NULL or a literal with its own quotes, such as 'mic'. The timestamp is the same
  // for each row, and the search test reads it back.
  void add_segment(const std::string& meeting, const std::string& id, const std::string& text,
                   const std::string& start = "NULL", const std::string& end = "NULL",
                   const std::string& words = "NULL", const std::string& speaker = "'mic'") {
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, words, "
        "speaker) VALUES ('" + id + "', '" + meeting + "', '" + text + "', '2025-03-07T14:05:10Z', " + start + ", " +
        end + ", " + words + ", " + speaker + ")");
  }
  // GoogleTest builds a new fixture object for each test, so each one gets its own home and
  // database.
  test::IsolatedHome home;
  fs::path root;
};

}  // namespace

TEST_F(Library, ListDetailsAndUsageStatistics) {
  // The two creation times are written differently, one with milliseconds and an offset, one in
  // SQLite's plain form with a space. The list must give both with a T and +00:00.
  add_meeting("m1", "Planning", "2025-03-07T14:05:09.250+00:00", "Planning_2025-03-07_14-05");
  add_meeting("m2", "Empty", "2025-03-08 09:00:00");
  // The rows go in against their time order, so the order checked below cannot come from
  // insertion. Their texts have 6, 5 and 7 characters, which make the 18 in the usage statistics
  // at the end.
  add_segment("m1", "t2", "second", "5.0", "9.5", R"('[{"word":"second","startSec":5,"endSec":6,"confidence":0.9}]')");
  add_segment("m1", "t1", "first", "1.0", "4.0", "'not json'");
  add_segment("m1", "t0", "untimed");
  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'completed', "
      "'2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00')");

  auto list = invoke_command("api_get_meetings")["ok"];
  ASSERT_EQ(list.size(), 2u) << list;
  // The newer meeting comes first. Comparing the whole object also shows that a meeting without
  // timed lines has no duration_seconds key, rather than a zero.
  EXPECT_EQ(list[0], (json{{"id", "m2"}, {"title", "Empty"}, {"created_at", "2025-03-08T09:00:00+00:00"},
                           {"status", "completed"}}));
  EXPECT_EQ(list[1]["created_at"], "2025-03-07T14:05:09.250+00:00");
  // 9.5 is the latest end among the segments: t1 ends at 4.0, t2 at 9.5, and t0 has no times.
  EXPECT_EQ(list[1]["duration_seconds"], 9.5);

  auto details = invoke_command("api_get_meeting", {{"meetingId", "m1"}})["ok"];
  ASSERT_EQ(details["transcripts"].size(), 3u) << details;
  std::vector<std::string> order;
  for (auto& t : details["transcripts"]) order.push_back(t["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "t0"}));  // untimed rows last
  EXPECT_FALSE(details["transcripts"][0].contains("words"));      // unreadable words are left out
  // Comparing the printed form catches a confidence that went through a 32-bit float, which would
  // print as 0.8999999761581421.
  EXPECT_EQ(details["transcripts"][1]["words"][0]["confidence"].dump(), "0.9");
  // The meeting has a stored folder, but its path is not part of these details.
  EXPECT_FALSE(details.contains("folder_path"));

  EXPECT_EQ(details["duration_seconds"], 9.5) << "as far as the transcript reaches, as in the list";
  // Without a recorded length a meeting counts as far as its transcript
  // reaches, in the list and in the usage statistics alike.
  EXPECT_EQ(invoke_command("api_get_usage_stats")["ok"]["totalRecordingSeconds"], 9.5);
  EXPECT_FALSE(invoke_command("api_get_meeting", {{"meetingId", "m2"}})["ok"].contains("duration_seconds"));

  // A stopped recording's folder knows how long its audio lasts: the
  // library and the meeting's page both give that, not where the words end.
  write_text(root / "Planning_2025-03-07_14-05" / "metadata.json",
             json{{"meeting_id", "m1"}, {"version", "1.0"}, {"duration_seconds", 22.25}}.dump());
  // Index 1 is m1, since m2 is newer. The folder's 22.25 now wins over the 9.5 that the rows still
  // give.
  EXPECT_EQ(invoke_command("api_get_meetings")["ok"][1]["duration_seconds"], 22.25);
  EXPECT_EQ(invoke_command("api_get_meeting", {{"meetingId", "m1"}})["ok"]["duration_seconds"], 22.25);
  // Its audio file, as the player plays it, has the last word.
  auto made = test::run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "anullsrc=r=16000:cl=mono", "-t", "3", "-c:a", "aac",
                                 (root / "Planning_2025-03-07_14-05" / "audio.mp4").string()});
  // The next checks need a real, decodable file; if ffmpeg is absent or fails, the test stops here
  // with its error output.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The encoded length need not be exactly three seconds: an AAC frame of 1024 samples at 16 kHz
  // lasts 64 ms, so the tolerance of 0.1 covers one frame of padding. The measured value is kept,
  // because the page and the statistics must repeat it exactly.
  const double lasts = invoke_command("api_get_meetings")["ok"][1]["duration_seconds"].get<double>();
  EXPECT_NEAR(lasts, 3.0, 0.1);
  EXPECT_EQ(invoke_command("api_get_meeting", {{"meetingId", "m1"}})["ok"]["duration_seconds"], lasts);

  // An unknown id and a blank one fail with different messages: the first is a lookup that found
  // nothing, the second is refused as invalid data.
  EXPECT_EQ(invoke_command("api_get_meeting", {{"meetingId", "nope"}}), (json{{"error", "Meeting not found: nope"}}));
  EXPECT_EQ(invoke_command("api_get_meeting", {{"meetingId", "  "}}),
            (json{{"error", "Failed to retrieve meeting: encountered unexpected or invalid data: meeting_id cannot be empty"}}));
  // The usage statistics total the same lengths as the list.
  EXPECT_EQ(invoke_command("api_get_usage_stats"),
            (json{{"ok",
                   {{"meetingCount", 2},
                    {"totalRecordingSeconds", lasts},
                    {"meetingsWithTranscript", 1},
                    {"totalTranscriptChars", 18},
                    {"summariesGenerated", 1}}}}));
}

TEST_F(Library, TranscriptAndSpeakerEditsPersist) {
  add_meeting("m1", "Review", "2025-03-07T14:05:09+00:00");
  add_meeting("m2", "Other", "2025-03-07T15:05:09+00:00");
  add_segment("m1", "a", "hello");
  add_segment("m1", "b", "world");
  add_segment("m2", "c", "elsewhere");

  // Rows inserted straight through SQL do not count as edits, so the key is absent until a command
  // changes a line.
  EXPECT_FALSE(invoke_command("api_get_meeting", {{"meetingId", "m1"}})["ok"].contains("transcript_changed_at"));

  // A bad value anywhere in the batch writes nothing.
  auto bad = invoke_command("api_update_transcript_speaker_segments",
                            {{"meetingId", "m1"}, {"updates", {{{"id", "a"}, {"speaker", "system"}},
                                                               {{"id", "b"}, {"speaker", "Mic"}}}}});
  // The speaker values are case-sensitive: 'Mic' is refused where 'mic' would pass.
  EXPECT_EQ(bad, (json{{"error", "Invalid speaker value 'Mic' for transcript b (expected 'mic' or 'system')"}}));
  // Row a came first in the batch with a valid value, yet it keeps 'mic', so the batch is stored
  // as a whole or not at all.
  EXPECT_EQ(sql("SELECT speaker FROM transcripts WHERE id = 'a'"), "mic;");

  // Rows of another meeting are not touched; a repeated id counts twice.
  auto ok = invoke_command("api_update_transcript_speaker_segments",
                           {{"meetingId", "m1"},
                            {"updates", {{{"id", "a"}, {"speaker", "system"}}, json::array({"a", "system"}),
                                         {{"id", "c"}, {"speaker", "system"}}}}});
  // The count is 2: row a once as an object and once as a plain array in field order. Row c
  // belongs to m2 and adds nothing, and its presence is no error.
  EXPECT_EQ(ok, (json{{"ok", {{"updated", 2}}}}));
  // An empty text is a valid edit: the line stays as a row with no words.
  auto text = invoke_command("api_update_transcript_segments",
                             {{"meetingId", "m1"}, {"updates", {{{"id", "b"}, {"text", ""}}}}});
  EXPECT_EQ(text, (json{{"ok", {{"updated", 1}}}}));
  EXPECT_EQ(sql("SELECT id, speaker, transcript FROM transcripts ORDER BY id"),
            "a;system;hello;b;mic;;c;mic;elsewhere;");
  // Each edit is the transcript's latest change, for the summary's staleness note.
  const json changed = invoke_command("api_get_meeting", {{"meetingId", "m1"}})["ok"]["transcript_changed_at"];
  ASSERT_TRUE(changed.is_string()) << changed;
  // An unknown segment id is a success with a count of 0, unlike an unknown meeting id in the
  // title command below, which is an error.
  EXPECT_EQ(invoke_command("api_update_transcript_segments", {{"meetingId", "m2"}, {"updates", {{{"id", "zz"}, {"text", "x"}}}}}),
            (json{{"ok", {{"updated", 0}}}}));
  EXPECT_EQ(sql("SELECT transcript_changed_at IS NULL FROM meetings WHERE id = 'm2'"), "1;")
      << "an edit that changed no line of the meeting changes nothing";

  EXPECT_EQ(invoke_command("api_save_meeting_title", {{"meetingId", "m1"}, {"title", "Renamed"}}),
            (json{{"ok", {{"message", "Meeting title saved successfully"}}}}));
  EXPECT_EQ(invoke_command("api_save_meeting_title", {{"meetingId", "zz"}, {"title", "x"}}),
            (json{{"error", "No meeting found with id zz"}}));
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = 'm1'"), "Renamed;");
  ASSERT_EQ(invoke_command("api_dismiss_interrupted_notice", {{"meetingId", "m1"}}), (json{{"ok", nullptr}}));
  // The first dismissal time is remembered and must survive the second call, so dismissing twice
  // succeeds without moving the stored time.
  auto first = sql("SELECT interrupted_dismissed_at FROM meetings WHERE id = 'm1'");
  ASSERT_EQ(invoke_command("api_dismiss_interrupted_notice", {{"meetingId", "m1"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(sql("SELECT interrupted_dismissed_at FROM meetings WHERE id = 'm1'"), first);
}

TEST_F(Library, SearchMatchesTitlesAndWordStartsLiterallyAndFoldsNonAsciiCase) {
  add_meeting("m1", "Budget", "2025-03-07T14:05:09+00:00");
  add_meeting("m2", "Quarterly review with Ärzte", "2025-03-08T14:05:09+00:00");
  add_segment("m1", "s1", "We are 50% done", "1.0");
  // This row differs from the one before it in a single character, 0 in place of the percent sign.
  // If % worked as a wildcard, the query "0%" would find this row too.
  add_segment("m1", "s2", "We are 500 done");
  add_segment("m1", "s3", "file_name.txt");
  add_segment("m1", "s4", "filename.txt");
  // SQLite's own case folding covers ASCII letters only, so finding Ü and É by their small letters
  // shows that the search folds them itself.
  add_segment("m1", "s5", "Über alles und ÉCOLE");
  // This line belongs to m2 while the title "Budget" belongs to m1, so the query "budget" must
  // gather hits from both meetings and put the title first.
  add_segment("m2", "s6", "The engineers budgeted it");
  struct Case {
    std::string query;
    std::vector<std::string> hits;  // kind and matchContext of each hit, in order
  };
  const std::vector<Case> cases = {
      {"0%", {"text We are 50% done"}},  // % is a literal, not a wildcard
      {"e_n", {"text file_name.txt"}},   // so is _
      {"über", {"text Über alles und ÉCOLE"}},
      {"école", {"text Über alles und ÉCOLE"}},
      {"engin", {"text The engineers budgeted it"}},  // the start of a word
      {"quarterly rev", {"title Quarterly review with Ärzte"}},
      {"ärzte", {"title Quarterly review with Ärzte"}},
      // Titles first, then the lines.
      {"budget", {"title Budget", "text The engineers budgeted it"}},
      {"   ", {}},
  };
  // Hits are compared in order, and a hit of a kind other than title or text is passed over. The
  // query of blanks must still answer ok, with an empty list of such hits, not with an error.
  for (const auto& c : cases) {
    auto r = invoke_command("api_search_transcripts", {{"query", c.query}});
    ASSERT_TRUE(r.contains("ok")) << r;
    std::vector<std::string> got;
    for (auto& h : r["ok"])
      if (h["kind"] == "title" || h["kind"] == "text")
        got.push_back(h["kind"].get<std::string>() + " " + h["matchContext"].get<std::string>());
    EXPECT_EQ(got, c.hits) << c.query;
  }
  auto hit = invoke_command("api_search_transcripts", {{"query", "50%"}})["ok"][0];
  // A hit in a line carries that line's own timestamp and its start in the audio, while the title
  // is the meeting's.
  EXPECT_EQ(hit, (json{{"id", "m1"}, {"title", "Budget"}, {"matchContext", "We are 50% done"},
                       {"timestamp", "2025-03-07T14:05:10Z"}, {"audioStartTime", 1.0}, {"kind", "text"}}));
  auto title = invoke_command("api_search_transcripts", {{"query", "budget"}})["ok"][0];
  // A title hit carries the meeting's creation time as its timestamp and has no audioStartTime
  // key, since it points to no place in the audio.
  EXPECT_EQ(title, (json{{"id", "m1"}, {"title", "Budget"}, {"matchContext", "Budget"},
                         {"timestamp", "2025-03-07T14:05:09+00:00"}, {"kind", "title"}}));
}

TEST_F(Library, SaveAndRecoverTranscripts) {
  add_meeting("m1", "Sync", "2025-03-07T14:05:09+00:00", "Sync_2025-03-07_14-05");
  // The second segment has neither timestamp nor sequence_id, so a save must accept lines without
  // them; the text is required, as the bad save below shows.
  json segments = json::array({{{"id", "x1"}, {"text", "one"}, {"timestamp", "t"}, {"audio_start_time", 0},
                                {"audio_end_time", 2}, {"sequence_id", 1}},
                               {{"id", "x2"}, {"text", "two"}, {"audio_start_time", 2}, {"audio_end_time", 4}}});
  auto saved = invoke_command("api_save_transcript",
                              {{"meetingId", "m1"}, {"meetingTitle", "Sync"}, {"transcripts", segments}});
  EXPECT_EQ(saved, (json{{"ok", {{"meeting_id", "m1"}, {"message", "Transcript saved successfully"},
                                 {"status", "success"}}}}));
  EXPECT_EQ(sql("SELECT transcript FROM transcripts WHERE meeting_id = 'm1' ORDER BY audio_start_time"), "one;two;");

  auto bad = invoke_command("api_save_transcript", {{"meetingId", "m1"}, {"meetingTitle", "Sync"},
                                                     {"transcripts", json::array({{{"id", "y"}}})}});
  EXPECT_EQ(bad, (json{{"error", "Invalid transcript data format: missing field `text`. Please check the data "
                                 "structure."}}));

  // Recovery adds only what the stored rows do not cover.
  json more = json::array({{{"id", "r1"}, {"text", "one again"}, {"audio_start_time", 0}, {"audio_end_time", 2}},
                           {{"id", "r2"}, {"text", "three"}, {"audio_start_time", 4}, {"audio_end_time", 6}}});
  // The candidate r1 spans 0 to 2 seconds, which x1 already covers, so it is dropped although its
  // id and text are new. The candidate r2 starts at 4, exactly where x2 ends; touching is not
  // covering, so it is the one inserted.
  EXPECT_EQ(invoke_command("api_recover_missing_transcripts", {{"meetingId", "m1"}, {"transcripts", more}}),
            (json{{"ok", {{"inserted", 1}, {"unproven", 0}}}}));
  EXPECT_EQ(invoke_command("api_recover_missing_transcripts", {{"meetingId", "ghost"}, {"transcripts", more}}),
            (json{{"error", "No meeting found with id ghost"}}));
  // Three rows: x1, x2 and r2. The save without a text and the recovery for an unknown meeting
  // added none.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM transcripts"), "3;");

  // A kept folder marked deleted is not written to, and the answer says so.
  ASSERT_TRUE(invoke_command("api_delete_meeting", {{"meetingId", "m1"}, {"deleteFiles", false}}).contains("ok"));
  // Keeping the files removes the database row but leaves a deleted_at mark in the folder. With
  // the row gone, that mark is what a late save can still find.
  EXPECT_NE(read_text(root / "Sync_2025-03-07_14-05" / "metadata.json").find("deleted_at"), std::string::npos);
  auto skipped = invoke_command("api_save_transcript", {{"meetingId", "m1"}, {"meetingTitle", "Sync"},
                                                         {"transcripts", segments},
                                                         {"folderPath", (root / "Sync_2025-03-07_14-05").string()}});
  EXPECT_EQ(skipped, (json{{"error", "Transcript not saved: meeting m1 was deleted (tombstoned)"}}));
  // The refused save must not bring the meeting's row back.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
}

// A save without a folder merges the copy the recording left in the stored
// folder: segments the front end lacks are kept. When that copy cannot be
// read, rows the meeting already holds are kept too.
TEST_F(Library, ASaveWithoutAFolderKeepsWhatOnlyTheFolderHolds) {
  add_meeting("m1", "Sync", "2025-03-07T14:05:09+00:00", "Sync_2025-03-07_14-05");
  const fs::path folder = root / "Sync_2025-03-07_14-05";
  // One number sets the id, the times and the sequence: segment 2 is "s2" and runs from second 2
  // to 3. Distinct numbers therefore never overlap in time.
  auto seg = [](int seq, const std::string& text) {
    return json{{"id", "s" + std::to_string(seq)}, {"text", text}, {"timestamp", "t"}, {"audio_start_time", seq},
                {"audio_end_time", seq + 1}, {"sequence_id", seq}};
  };
  // The fourth segment has no sequence_id. It is there to show that such a line is not rescued by
  // the merge.
  json disk = json::array({seg(0, "zero"), seg(1, "one"), seg(2, "two"),
                           json{{"id", "n"}, {"text", "no sequence"}, {"timestamp", "t"}}});
  write_text(folder / "transcripts.json",
             json{{"version", "1.0"}, {"last_updated", "t"}, {"total_segments", 4}, {"segments", disk}}.dump());
  // When no path is given, the folderPath key is left out altogether, which is a different request
  // from a key that holds blanks.
  auto save = [&](const json& segments, const std::string& title, std::optional<std::string> folder_path = {}) {
    json args = {{"meetingId", "m1"}, {"meetingTitle", title}, {"transcripts", segments}};
    if (folder_path) args["folderPath"] = *folder_path;
    return invoke_command("api_save_transcript", args);
  };
  // The log line that holds `text` ("" when none does).
  auto logged = [&](const std::string& text) {
    // Returns the whole first line, so a caller can also check the level and module written before
    // the text. If nothing matches, the empty result makes the following find fail.
    std::istringstream in(read_text(home.app_data() / "logs" / "Corvane Pro.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return line;
    return std::string();
  };
  const std::string info = "[INFO][app_lib::database::finalize]", warn = "[WARN][app_lib::database::finalize]";
  const auto rows = [&] { return sql("SELECT transcript FROM transcripts WHERE meeting_id = 'm1' ORDER BY sequence_id"); };

  // No folder, or only white space: the folder's copy is merged in.
  for (const auto& given : std::vector<std::optional<std::string>>{std::nullopt, "   "}) {
    ASSERT_TRUE(save(json::array({seg(0, "zero edited")}), "Sync", given).contains("ok"));
    // The front end sends segment 0 and the folder holds 0, 1, 2 and one without a sequence. The
    // sent text wins for 0, then 1 and 2 are added, which is the "1 -> 3" in the log. The second
    // pass gives the same three rows, so a save replaces the stored rows instead of adding to
    // them.
    EXPECT_EQ(rows(), "zero edited;one;two;") << given.value_or("absent");
  }
  EXPECT_NE(logged("[H-1] rescued 2 disk-only transcript segments for meeting m1 (1 -> 3)").find(info),
            std::string::npos);
  // A folder named by the front end: its copy is taken as it is.
  ASSERT_TRUE(save(json::array({seg(0, "zero")}), "Sync", folder.string()).contains("ok"));
  // Segments 1 and 2 are still in the folder's file, but naming the folder turns the merge off, so
  // the save leaves just what was sent.
  EXPECT_EQ(rows(), "zero;");

  // The folder's copy cannot be read: the rows stored with a sequence id stay,
  // only what they lack is added, and the meeting row keeps its title.
  fs::remove(folder / "transcripts.json");
  // A directory in the file's place exists but cannot be read as a file, so the failure is a read
  // error and not a missing copy. The file has to be removed first, since a directory cannot be
  // created over it.
  fs::create_directory(folder / "transcripts.json");
  ASSERT_TRUE(save(json::array({seg(0, "zero again"), seg(5, "five")}), "Renamed").contains("ok"));
  // Sequence 0 is already stored, so "zero again" is ignored; 5 is new and is added. That one row
  // is the inserted=1 in the log line checked below.
  EXPECT_EQ(rows(), "zero;five;");
  // The save sent "Renamed", but in this fallback the title stays as it was.
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = 'm1'"), "Sync;");
  EXPECT_NE(logged("[H-1] disk transcripts read failed for meeting m1 (").find(warn), std::string::npos);
  EXPECT_NE(logged("[FINALIZE] webview save kept the core rows after a disk read error meeting=m1 inserted=1").find(warn),
            std::string::npos);
  // Without such rows the front end's copy is saved as it is.
  sql("DELETE FROM transcripts");
  // The folder's copy is still unreadable, but with no stored rows to protect the save goes
  // through in the ordinary way and the new title is taken too.
  ASSERT_TRUE(save(json::array({seg(3, "three")}), "Renamed").contains("ok"));
  EXPECT_EQ(rows(), "three;");
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = 'm1'"), "Renamed;");
}

TEST_F(Library, SavedFolderPathsAreNormalisedAndConfined) {
  // A folder outside the root (no metadata of this meeting) beside it.
  write_text(root.parent_path() / "outside" / "M_2025-03-07_14-05" / "report.pdf", "pdf");
  add_meeting("m1", "Sync", "2025-03-07T14:05:09+00:00", "Sync_2025-03-07_14-05");
  json segments = json::array({{{"id", "x1"}, {"text", "one"}, {"audio_start_time", 0}, {"audio_end_time", 2}}});
  // The second field is the folder_path expected after the save. For a path that leaves the root,
  // it is the value the row already had.
  struct Case {
    std::string given, stored;
  };
  // The outside folder exists, so it is passed over for where it lies, not for being missing. In
  // the second case "a/.." cancels out and the next ".." leaves the root, so checking only how the
  // path begins would not catch it.
  for (const auto& c : std::vector<Case>{
           {"../outside/M_2025-03-07_14-05", "Sync_2025-03-07_14-05"},            // climbs out: ignored
           {"a/../../outside/M_2025-03-07_14-05", "Sync_2025-03-07_14-05"},       // the same, hidden
           {(root / ".." / "outside" / "M_2025-03-07_14-05").string(), "Sync_2025-03-07_14-05"},
           {"x/../Sync_2025-03-07_14-05", "Sync_2025-03-07_14-05"},               // inside: stored normalised
           {"./New_2025-03-07_14-05/", "New_2025-03-07_14-05"},
       }) {
    auto saved = invoke_command("api_save_transcript", {{"meetingId", "m1"},
                                                         {"meetingTitle", "Sync"},
                                                         {"transcripts", segments},
                                                         {"folderPath", c.given}});
    // A path that is ignored does not fail the save: the transcript is stored and just the folder
    // is left alone.
    ASSERT_TRUE(saved.contains("ok")) << c.given << ": " << saved;
    EXPECT_EQ(sql("SELECT folder_path FROM meetings WHERE id = 'm1'"), c.stored + ";") << c.given;
    // Puts the starting folder back, so that a value stored by one case cannot pass for the result
    // of the next.
    sql("UPDATE meetings SET folder_path = 'Sync_2025-03-07_14-05' WHERE id = 'm1'");
  }
  EXPECT_TRUE(fs::exists(root.parent_path() / "outside" / "M_2025-03-07_14-05" / "report.pdf"));
}

TEST_F(Library, FolderAudioPathAndDegradationRate) {
  add_meeting("m1", "Call", "2025-03-07T14:05:09+00:00", "Call_2025-03-07_14-05");
  fs::path folder = root / "Call_2025-03-07_14-05";
  // Both audio formats are present, so the answer below shows which is preferred: the mp4.
  write_text(folder / "audio.wav", "w");
  write_text(folder / "audio.mp4", "m");
  json seg = {{"id", "s"}, {"text", "t"}, {"timestamp", "x"}};
  json with_words = seg;
  with_words["words"] = json::array({{{"word", "t"}, {"startSec", 0}, {"endSec", 1}}});
  // An empty word list and a missing one are both written, because the rate must treat them alike.
  json empty_words = seg;
  empty_words["words"] = json::array();
  write_text(folder / "transcripts.json",
             json{{"version", "1.0"}, {"last_updated", "x"}, {"total_segments", 3},
                  {"segments", {with_words, empty_words, seg}}}
                 .dump());
  EXPECT_EQ(invoke_command("api_get_meeting_folder_path", {{"meetingId", "m1"}}), (json{{"ok", folder.string()}}));
  EXPECT_EQ(invoke_command("api_get_meeting_audio_path", {{"meetingId", "m1"}}),
            (json{{"ok", (folder / "audio.mp4").string()}}));
  // Two of the three segments have no word timings, counting the empty list, so the rate is 2/3.
  // The printed form has seven digits, as for a 32-bit float, and not 0.6666666666666666.
  EXPECT_EQ(invoke_command("api_get_meeting_degradation_rate", {{"meetingId", "m1"}})["ok"].dump(), "0.6666667");
  // For an unknown meeting, asking for the audio path answers null, while opening the folder is an
  // error.
  EXPECT_EQ(invoke_command("api_get_meeting_audio_path", {{"meetingId", "none"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke_command("open_meeting_folder", {{"meetingId", "none"}}), (json{{"error", "Meeting not found"}}));
}

// A stored folder path that names the recordings root itself ("", "A/..")
// is no meeting folder: the root's own files are never read as the
// meeting's, granted, tombstoned or deleted with it.
TEST_F(Library, AFolderPathNamingTheRootIsNoFolder) {
  // A save without a folder merges the transcript file of the meeting's folder. This one, with a
  // sequence number of its own, would turn up in the rows if the root were taken for that folder.
  write_text(root / "transcripts.json",
             json{{"version", "1.0"}, {"last_updated", "x"}, {"total_segments", 1},
                  {"segments", {{{"id", "alien"}, {"text", "another meeting's words"}, {"timestamp", "t"},
                                 {"audio_start_time", 50.0}, {"audio_end_time", 51.0}, {"sequence_id", 9}}}}}
                 .dump());
  // The text is kept so that the file can be compared byte by byte; a deletion mark added to it
  // would show at once.
  const std::string users_file = json{{"version", "1.0"}, {"note", "the user's own"}}.dump();
  write_text(root / "metadata.json", users_file);
  write_text(root / "audio.mp4", "x");
  // Both spellings lead to the root: an empty path joined to it is the root itself, and in the
  // second the ".." takes back the folder before it.
  for (const std::string stored : {"", "A_2025-03-07_14-05/.."}) {
    SCOPED_TRACE("folder_path '" + stored + "'");
    // Both tables are emptied because the second round uses the same meeting id again.
    sql("DELETE FROM meetings; DELETE FROM transcripts;");
    add_meeting("m", "T", "2025-03-07T14:05:09+00:00");
    // The helper stores NULL when given no folder, so the path under test, which may be an empty
    // string, has to be set afterwards.
    sql("UPDATE meetings SET folder_path = '" + stored + "'");
    EXPECT_EQ(invoke_command("api_get_meeting_folder_path", {{"meetingId", "m"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(invoke_command("api_get_meeting_audio_path", {{"meetingId", "m"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(invoke_command("open_meeting_folder", {{"meetingId", "m"}}),
              (json{{"error", "Recording folder path not available for this meeting"}}));
    json mine = {{"id", "mine"}, {"text", "mine"}, {"timestamp", "t"}, {"audio_start_time", 1.0},
                 {"audio_end_time", 2.0}, {"sequence_id", 1}};
    auto saved = invoke_command("api_save_transcript",
                                {{"meetingId", "m"}, {"meetingTitle", "T"}, {"transcripts", json::array({mine})}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    // The line with the id "alien" is missing, so the root's transcript file was not merged into
    // the meeting.
    EXPECT_EQ(sql("SELECT transcript FROM transcripts WHERE meeting_id = 'm'"), "mine;");
    EXPECT_EQ(invoke_command("api_delete_meeting", {{"meetingId", "m"}, {"deleteFiles", false}}),
              (json{{"ok", {{"status", "success"}, {"message", "Meeting deleted successfully"}}}}));
    // Deleting while keeping files marks a meeting folder's metadata.json. The same bytes here
    // show that the root's own file was not marked.
    EXPECT_EQ(read_text(root / "metadata.json"), users_file);
    // The first delete removed the row, so the meeting is set up again for the delete that also
    // removes files.
    add_meeting("m", "T", "2025-03-07T14:05:09+00:00");
    sql("UPDATE meetings SET folder_path = '" + stored + "'");
    // With no folder of its own, the meeting is still deleted successfully; there are simply no
    // files to remove.
    EXPECT_EQ(invoke_command("api_delete_meeting", {{"meetingId", "m"}, {"deleteFiles", true}}),
              (json{{"ok", {{"status", "success"}, {"message", "Meeting deleted successfully"}}}}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
    EXPECT_TRUE(fs::exists(root / "audio.mp4"));
    EXPECT_EQ(read_text(root / "metadata.json"), users_file);
  }
}

TEST_F(Library, DeleteWithFilesRefusesSymlinksAndForeignFolders) {
  // Inside the root: folder and rows go.
  add_meeting("inside", "A", "2025-03-07T14:05:09+00:00", "A_2025-03-07_14-05");
  add_segment("inside", "t", "x");
  EXPECT_EQ(invoke_command("api_delete_meeting", {{"meetingId", "inside"}, {"deleteFiles", true}}),
            (json{{"ok", {{"status", "success"}, {"message", "Meeting deleted successfully"}}}}));
  EXPECT_FALSE(fs::exists(root / "A_2025-03-07_14-05"));
  // Deleting the meeting takes its transcript rows with it.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM transcripts"), "0;");

  // A symlinked meeting folder: refused, target and row kept.
  fs::path elsewhere = home.home() / "precious";
  write_text(elsewhere / "keep.txt", "keep");
  // The link has a name that fits a meeting folder and lies inside the root, so name and place do
  // not give it away.
  fs::create_directory_symlink(elsewhere, root / "B_2025-03-07_14-05");
  // No folder is passed to the helper, since it would write metadata.json through the link into
  // the target. The path is set by the UPDATE instead.
  add_meeting("linked", "B", "2025-03-07T14:05:09+00:00");
  sql("UPDATE meetings SET folder_path = 'B_2025-03-07_14-05' WHERE id = 'linked'");
  auto r = invoke_command("api_delete_meeting", {{"meetingId", "linked"}, {"deleteFiles", true}});
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_NE(r["error"].get<std::string>().find("symlink"), std::string::npos) << r;
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  // The row must outlive the refusal, otherwise the folder would be left on disk with no meeting
  // pointing to it.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings WHERE id = 'linked'"), "1;");

  // A folder outside the root that is not this meeting's own: refused.
  fs::path foreign = home.home() / "Documents" / "C_2025-03-07_14-05";
  // The folder name has the usual form, but there is no metadata.json naming this meeting, so
  // nothing shows that the folder belongs to it.
  write_text(foreign / "report.pdf", "pdf");
  add_meeting("outside", "C", "2025-03-07T14:05:09+00:00", foreign.string());
  r = invoke_command("api_delete_meeting", {{"meetingId", "outside"}, {"deleteFiles", true}});
  ASSERT_TRUE(r.contains("error")) << r;
  // Calling rfind with position 0 tests for a prefix; the reason that follows the colon is left
  // open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to delete meeting recording folder: ", 0), 0u);
  EXPECT_TRUE(fs::exists(foreign / "report.pdf"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings WHERE id = 'outside'"), "1;");

  EXPECT_EQ(invoke_command("api_delete_meeting", {{"meetingId", "ghost"}, {"deleteFiles", true}}),
            (json{{"error", "Meeting not found or could not be deleted: ghost"}}));
}

TEST_F(Library, DeleteAllRemovesMeetingFoldersOnly) {
  add_meeting("a", "A", "2025-03-07T14:05:09+00:00", "A_2025-03-07_14-05");
  add_meeting("b", "B", "2025-03-08T14:05:09+00:00", "B_2025-03-08_14-05");
  fs::path outside = home.home() / "old-root" / "C_2025-03-01_10-00";
  write_text(outside / "audio.mp4", "x");
  add_meeting("c", "C", "2025-03-01T10:00:00+00:00", outside.string());
  // A file of the user's own lies directly in the root, to show that the command removes meeting
  // folders and does not empty the root.
  write_text(root / "notes.txt", "my own notes");
  write_text(root / "A_2025-03-07_14-05" / "audio.mp4", "a");

  // Without confirmation the command is refused, even though no mode was given.
  EXPECT_EQ(invoke_command("api_delete_all_recordings", {{"confirm", false}}),
            (json{{"error", "Delete-all requires explicit confirmation"}}));
  // An unknown mode is an argument error, refused before anything is checked or deleted.
  EXPECT_EQ(invoke_command("api_delete_all_recordings", {{"confirm", true}, {"mode", "everything"}}),
            (json{{"error", "invalid args `mode` for command `api_delete_all_recordings`: unknown variant "
                            "`everything`, expected `audio_only` or `whole_meeting`"}}));
  EXPECT_TRUE(fs::exists(root / "A_2025-03-07_14-05" / "audio.mp4"));
  auto audio = invoke_command("api_delete_all_recordings", {{"confirm", true}, {"mode", "audio_only"}});
  // Meeting b has no audio file at all and still counts, so 2 is the number of meetings dealt
  // with, not of files removed. Meeting c lies outside the root and is not among them.
  EXPECT_EQ(audio["ok"]["audioPurged"], 2) << audio;
  EXPECT_FALSE(fs::exists(root / "A_2025-03-07_14-05" / "audio.mp4"));
  // The audio mode leaves the rest of the folder, and the rows stay as well: the next call still
  // finds two meetings to delete.
  EXPECT_TRUE(fs::exists(root / "A_2025-03-07_14-05" / "metadata.json"));

  // With no mode given, whole meetings are deleted.
  auto all = invoke_command("api_delete_all_recordings", {{"confirm", true}});
  EXPECT_EQ(all, (json{{"ok",
                        {{"status", "success"},
                         {"deletedMeetings", 2},
                         {"audioPurged", 0},
                         {"audioPurgeFailed", 0},
                         {"skippedOutsideRoot", 1},
                         {"wholeMeetingFailed", 0},
                         {"skippedAbsent", 0}}}}));
  EXPECT_EQ(read_text(root / "notes.txt"), "my own notes");
  EXPECT_FALSE(fs::exists(root / "A_2025-03-07_14-05"));
  EXPECT_FALSE(fs::exists(root / "B_2025-03-08_14-05"));
  EXPECT_TRUE(fs::exists(outside / "audio.mp4"));
  // The meeting outside the root keeps its row as well as its file, so the two stay in step.
  EXPECT_EQ(sql("SELECT id FROM meetings"), "c;");
}

TEST_F(Library, DeleteAllKeepsMeetingsWhoseFoldersItWouldRefuse) {
  // One ordinary meeting, and three whose folders a per-meeting delete
  // refuses: a linked folder, a folder below a linked parent, and a folder
  // whose name is not a meeting folder's. Each link leads out of the root.
  add_meeting("plain", "A", "2025-03-07T14:05:09+00:00", "A_2025-03-07_14-05");
  const fs::path precious = home.home() / "precious";
  const fs::path elsewhere = home.home() / "elsewhere";
  // Both files name the right meeting, so the contents alone would pass the folders as the
  // meetings' own. What bars them is the link on the way.
  const std::string precious_meta = json{{"meeting_id", "linked"}, {"version", "1.0"}}.dump();
  const std::string elsewhere_meta = json{{"meeting_id", "parent"}, {"version", "1.0"}}.dump();
  write_text(precious / "metadata.json", precious_meta);
  write_text(precious / "keep.txt", "keep");
  write_text(elsewhere / "D_2025-03-09_10-00" / "metadata.json", elsewhere_meta);
  fs::create_directory_symlink(precious, root / "B_2025-03-07_14-05");
  fs::create_directory_symlink(elsewhere, root / "sub");
  // As with any linked folder here, the path is set by UPDATE, so that the helper does not write
  // through the link and change the file compared below.
  add_meeting("linked", "B", "2025-03-07T14:06:09+00:00");
  sql("UPDATE meetings SET folder_path = 'B_2025-03-07_14-05' WHERE id = 'linked'");
  add_meeting("parent", "D", "2025-03-09T10:00:00+00:00");
  sql("UPDATE meetings SET folder_path = 'sub/D_2025-03-09_10-00' WHERE id = 'parent'");
  // The helper gives this folder a matching metadata.json, so its name, which has no date and
  // time, is what sets it apart.
  add_meeting("named", "E", "2025-03-10T10:00:00+00:00", "my-notes");

  // A kept (not deleted) linked folder is not tombstoned through its link.
  auto kept = invoke_command("api_delete_meeting", {{"meetingId", "linked"}, {"deleteFiles", false}});
  // Even a delete that keeps the files is refused here, because marking the folder would write
  // into the link's target.
  ASSERT_TRUE(kept.contains("error")) << kept;
  EXPECT_NE(kept["error"].get<std::string>().find("symbolic link"), std::string::npos) << kept;
  EXPECT_NE(kept["error"].get<std::string>().find(
                "put the folder the link points to in its place, or remove the link, then delete the meeting again"),
            std::string::npos)
      << kept;
  EXPECT_EQ(read_text(precious / "metadata.json"), precious_meta);

  auto all = invoke_command("api_delete_all_recordings", {{"confirm", true}});
  // One meeting is deleted and three are counted as failed. The links lead out of the root, yet
  // they count as failures and not as skippedOutsideRoot, and the overall status remains
  // "success".
  EXPECT_EQ(all, (json{{"ok",
                        {{"status", "success"},
                         {"deletedMeetings", 1},
                         {"audioPurged", 0},
                         {"audioPurgeFailed", 0},
                         {"skippedOutsideRoot", 0},
                         {"wholeMeetingFailed", 3},
                         {"skippedAbsent", 0}}}}));
  EXPECT_EQ(sql("SELECT id FROM meetings ORDER BY id"), "linked;named;parent;");
  EXPECT_FALSE(fs::exists(root / "A_2025-03-07_14-05"));
  // Nothing behind a link was removed or written.
  EXPECT_EQ(read_text(precious / "metadata.json"), precious_meta);
  EXPECT_EQ(read_text(precious / "keep.txt"), "keep");
  EXPECT_EQ(read_text(elsewhere / "D_2025-03-09_10-00" / "metadata.json"), elsewhere_meta);
  EXPECT_TRUE(fs::exists(root / "my-notes" / "metadata.json"));
  // The folder was refused before it was marked. A mark left behind would make the next start
  // finish a deletion that was never allowed.
  EXPECT_EQ(json::parse(read_text(root / "my-notes" / "metadata.json")).count("deleted_at"), 0u);
}

// Delete-all killed at a watched step (an LD_PRELOAD fault ends the process
// with SIGKILL just before the step's call): as the first meeting folder
// loses its first file, and as the second folder is being marked. The next
// start (corvane-invoke's) finishes what was marked: those meetings' rows
// and folders go; the meetings not yet reached keep both, whole.
TEST_F(Library, ADeleteAllCutShortIsFinishedAtTheNextStart) {
  struct Case {
    const char* kill_at;
    std::size_t finished;  // of the four, newest first
  };
  // The names run from newest to oldest, the order in which delete-all works, and index i goes
  // with the id "m" plus i. The counts of finished meetings rely on this.
  const std::vector<std::string> names = {"D_2025-03-10_09-00", "C_2025-03-09_09-00", "B_2025-03-08_09-00",
                                          "A_2025-03-07_09-00"};
  // The fields name a call, a file and which occurrence to stop at. At the first audio.mp4 removal
  // the four folders are already marked, so four are finished later. At the second metadata.json
  // rename just the first folder is marked, so one is. Marking therefore comes before the first
  // removal.
  for (const Case& c : {Case{"unlink:audio.mp4:1", 4}, Case{"rename:metadata.json:2", 1}}) {
    SCOPED_TRACE(c.kill_at);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string id = "m" + std::to_string(i);
      // For "D_2025-03-10_09-00" the title is D and the ten characters from position 2 are the
      // date, so the creation times fall in the same order as the names.
      add_meeting(id, names[i].substr(0, 1), names[i].substr(2, 10) + "T09:00:00+00:00", names[i]);
      write_text(root / names[i] / "audio.mp4", std::string(4096, 'a'));
      write_text(root / names[i] / "transcripts.json", R"({"segments":[]})");
    }
    // Declared outside the block so that the result outlives the environment settings. These must
    // end before the next command, or that process would load the fault as well.
    test::ProcessResult killed;
    {
      test::ScopedEnv preload("LD_PRELOAD", (test::bin_dir() / "libkill_at_call.so").string());
      test::ScopedEnv at("CORVANE_KILL_AT", std::string(c.kill_at));
      // Under AddressSanitizer the fault comes before its runtime.
      const char* options = std::getenv("ASAN_OPTIONS");
      // The option is appended to those already set, so that the settings of the surrounding run
      // remain in force.
      test::ScopedEnv asan("ASAN_OPTIONS", std::string(options ? options : "") + ":verify_asan_link_order=0");
      killed = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "api_delete_all_recordings",
                                  R"({"confirm":true})"});
    }
    // If the process ended in the ordinary way, the deletion was not interrupted and the checks
    // below would prove nothing.
    ASSERT_EQ(killed.signal, SIGKILL) << "not killed at its step: " << killed.out << killed.err;

    // The next start.
    auto listed = invoke_command("api_get_meetings");
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::string rows;
    // The ids expected to remain: none in the first case, "m1;m2;m3;" in the second.
    for (std::size_t i = c.finished; i < names.size(); ++i) rows += "m" + std::to_string(i) + ";";
    EXPECT_EQ(sql("SELECT id FROM meetings ORDER BY created_at DESC"), rows);
    EXPECT_EQ(listed["ok"].size(), names.size() - c.finished) << listed;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const fs::path folder = root / names[i];
      if (i < c.finished) {
        EXPECT_FALSE(fs::exists(folder)) << folder;
        continue;
      }
      // A survivor must be whole: its audio has its full 4096 bytes, and its metadata has no
      // deletion mark that a later start would act on.
      EXPECT_EQ(read_text(folder / "audio.mp4").size(), 4096u) << folder;
      EXPECT_EQ(json::parse(read_text(folder / "metadata.json")).count("deleted_at"), 0u) << folder;
    }
    // A second run must manage the rest without trouble: no meetings in the first case, three in
    // the second. It also clears the library, since the next case uses the same ids and folders.
    auto again = invoke_command("api_delete_all_recordings", {{"confirm", true}});
    EXPECT_EQ(again["ok"]["deletedMeetings"], names.size() - c.finished) << again;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
    for (const auto& name : names) EXPECT_FALSE(fs::exists(root / name)) << name;
  }
}

TEST_F(Library, ExportWritesTheGivenPathInAWindowFreeRun) {
  // Neither "exports" nor "new" exists yet, so the save has to create the parent folders.
  fs::path out = home.home() / "exports" / "new" / "t.txt";
  EXPECT_EQ(invoke_command("save_text_file", {{"filePath", out.string()}, {"content", "héllo"}}),
            (json{{"ok", out.string()}}));
  EXPECT_EQ(read_text(out), "héllo");
  // The path is the one just written, so this also checks that an existing file is replaced. The
  // bytes include a zero and 255, which must pass through unchanged.
  EXPECT_EQ(invoke_command("save_binary_file", {{"filePath", out.string()}, {"data", {0, 255, 10}}}),
            (json{{"ok", out.string()}}));
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(read_text(out), std::string("\0\xff\n", 3));
  auto dir = invoke_command("save_text_file", {{"filePath", out.parent_path().string()}, {"content", "x"}});
  // The target is an existing directory, so the save fails while clearing the way, before it
  // writes any content.
  EXPECT_EQ(dir["error"].get<std::string>().rfind("Failed to remove existing file: ", 0), 0u) << dir;
}

TEST(MeetingExport, WritesThePickedFileAndKeepsTheOldOneOnAFailedWrite) {
  test::TempDir tmp;
  auto runtime = std::make_shared<Runtime>(1);
  app::AppContext ctx(tmp / "data", std::make_shared<test::CapturingSink>(), runtime);
  // Registration puts the services in place; the dialog can be replaced below only after it has
  // run.
  app::register_meetings(ctx);
  fs::path picked = tmp / "picked.md";
  std::optional<std::string> answer = picked.string();
  // The lambda holds the answer by reference, so resetting the variable later makes the same
  // callback report a cancelled dialog.
  ctx.states().get<meetings::MeetingServices>()->pick_save_path = [&](const std::string&) -> Result<std::optional<std::string>> {
    return answer;
  };
  auto save = [&](const std::string& content) {
    // The requested path differs from the picked one on purpose, so that a save to the wrong one
    // of the two is noticed.
    return ctx.dispatcher().invoke("save_text_file", {{"filePath", (tmp / "requested.md").string()}, {"content", content}});
  };
  auto saved = save("old summary");
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.value, picked.string()) << "the answer names the file the dialog chose";
  EXPECT_EQ(read_text(picked), "old summary");
  EXPECT_FALSE(fs::exists(tmp / "requested.md"));  // only the path the user picked is written

  // A write that fails part-way (the file size limit) leaves the old file whole.
  auto failed = [&] {
    // The limit lives only inside this lambda, which is called on the spot. It is 4 bytes against
    // 4096 to be written, and it is lifted again before the checks run.
    test::FileSizeLimit limit(4);
    return save(std::string(4096, 'n'));
  }();
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.get<std::string>().rfind("Failed to write text file: ", 0), 0u) << failed.value;
  EXPECT_EQ(read_text(picked), "old summary");
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, 1u);  // picked.md alone: no temporary left behind

  answer.reset();
  auto cancelled = save("new");
  EXPECT_FALSE(cancelled.ok);
  // Cancelling comes back as a failure with this message, so a caller has to tell it from a real
  // write error by the text.
  EXPECT_EQ(cancelled.value, "Save cancelled");
  EXPECT_EQ(read_text(picked), "old summary");
}

TEST(TranscriptSegmentRecord, ReadsStrictlyAndWritesBack) {
  struct Case {
    json in;
    std::string out_or_error;  // the JSON written back, or the reader's message
  };
  // A missing timestamp gets the 1970 default, but a null one is refused. The integer 3 is written
  // back as 3.0, the unknown key "Speaker" is dropped, and an empty word list is kept. A
  // sequence_id must be a whole number from 0, so both -1 and 2.0 fail. The array form needs its
  // nine places, where null means absent.
  const std::vector<Case> cases = {
      {{{"id", "a"}, {"text", "t"}}, R"({"id":"a","text":"t","timestamp":"1970-01-01T00:00:00Z"})"},
      {{{"id", "a"}, {"text", "t"}, {"timestamp", "x"}, {"audio_start_time", 3}, {"Speaker", "mic"},
        {"words", json::array()}},
       R"({"id":"a","text":"t","timestamp":"x","audio_start_time":3.0,"words":[]})"},
      {{{"id", "a"}, {"text", "t"}, {"timestamp", nullptr}}, "invalid type: null, expected a string"},
      {{{"text", "t"}}, "missing field `id`"},
      {{{"id", "a"}, {"text", "t"}, {"sequence_id", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"id", "a"}, {"text", "t"}, {"sequence_id", 2.0}}, "invalid type: floating point `2.0`, expected u64"},
      {{{"id", "a"}, {"text", "t"}, {"words", {{{"word", "w"}, {"startSec", nullptr}, {"endSec", 1}}}}},
       "invalid type: null, expected f64"},
      {json::array({"a", "t", "x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
       R"({"id":"a","text":"t","timestamp":"x"})"},
      {json::array({"a", "t"}), "invalid length 2, expected struct TranscriptSegment with 9 elements"},
      {json("text"), "invalid type: string \"text\", expected struct TranscriptSegment"},
  };
  for (const auto& c : cases) {
    try {
      // Reading throws on bad input. If a case that expects a message is read without an error,
      // the comparison below fails, because the JSON written back is not that message.
      auto s = c.in.get<database::TranscriptSegment>();
      // Written through ordered_json so that the keys keep the order in which the record writes
      // them; the default json type would sort them by name.
      EXPECT_EQ(nlohmann::ordered_json(s).dump(), c.out_or_error) << c.in;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.out_or_error) << c.in;
    }
  }
}
