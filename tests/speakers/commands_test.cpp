// The speaker commands through the real program (corvane-invoke: every
// call is a fresh process on the same data folder, so what a command
// stored has survived a relaunch when the next call reads it).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "fixture.hpp"

namespace corvane::speakers::test {
namespace {

using nlohmann::json;

// Tests that run a command in a child process, read its JSON output and check both the answer and
// what is left in the database, metadata.json or the log. SetUp seeds a new home folder per test
// with two meetings, four speakers and three transcript lines, and the tests rely on the row ids
// that follow from that order. invoke() is the one route to the program; ok() and err() unwrap its
// answer, while sql() goes around the program to plant states or look at rows. names() condenses
// the roster to "name:segments" strings, so one comparison shows whether a step changed it.
struct Invoked {
  json answer;
  std::vector<json> events;
};

// Output is read line by line: an object with an "event" key is collected in order, and other JSON
// replaces the answer, so the last such line wins. Lines that are not JSON are skipped.
Invoked invoke(const std::string& command, const json& payload = json::object()) {
  auto r = corvane::test::run_process(
      {(corvane::test::bin_dir() / "corvane-invoke").string(), command, payload.dump()}, {}, 120000);
  // The answer starts out as an error holding the child's stderr, so a process that dies silently
  // fails the caller's check with a reason instead of an empty value.
  Invoked out{{{"error", "corvane-invoke printed nothing: " + r.err}}, {}};
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // The third argument turns parser exceptions off; a bad line comes back as a discarded value,
    // which the next check drops.
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("event"))
      out.events.push_back(j);
    else
      out.answer = j;
  }
  return out;
}
// The expectation is not fatal: on failure the test goes on with a null value. A command that
// succeeds without a result also gives null, so callers that need the difference compare the whole
// answer from invoke().
json ok(const std::string& command, const json& payload = json::object()) {
  auto a = invoke(command, payload).answer;
  EXPECT_TRUE(a.contains("ok")) << command << ": " << a;
  return a.value("ok", json());
}
// The error is returned as JSON because its shape varies: many commands give a plain string, while
// a commit can give an object with a code.
json err(const std::string& command, const json& payload = json::object()) {
  auto a = invoke(command, payload).answer;
  EXPECT_TRUE(a.contains("error")) << command << ": " << a;
  return a.value("error", json());
}

class Commands : public ::testing::Test {
 protected:
  // Insert order matters. On the fresh database the m1 speakers get ids 1 to 3 and the m2 speaker
  // gets id 4, which later tests use as a speaker of the wrong meeting.
  void SetUp() override {
    ASSERT_EQ(invoke("initialize_fresh_database").answer, (json{{"ok", nullptr}}));
    root = ok("get_default_recordings_folder_path").get<std::string>();
    fs::create_directories(root / "m1");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next process reads it. The same holds for the other one-line writes in these tests.
    std::ofstream(home.app_data() / "speaker_diarization_config.json") << R"({"enabled": true})";
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Review', '2025-03-07T14:05:09+00:00', "
        "'2025-03-07T14:05:09+00:00', 'm1'), ('m2', 'Other', '2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00', NULL)");
    std::ofstream(root / "m1" / "metadata.json") << R"({"meeting_id": "m1", "version": "1.0", "title": "Review"})";
    // Speaker i gets display order i - 1, and its cluster key and label are the same text. Renames
    // change the label, so the key "Speaker 1" still finds the row after it is called something
    // else.
    for (int i = 1; i <= 3; ++i)
      sql("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, display_order, placeholder_label, created_at, "
          "updated_at, preview_start_seconds, preview_end_seconds) VALUES ('m1', 'Speaker " + std::to_string(i) + "', " +
          std::to_string(i - 1) + ", 'Speaker " + std::to_string(i) + "', 't0', 't0', 1.0, 3.5)");
    sql("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, placeholder_label, created_at, updated_at) "
        "VALUES ('m2', 'Speaker 1', 'Elsewhere', 't', 't')");
    // Line r1 runs from 10 to 12 seconds, r2 from 20 to 22 and r3 from 30 to 32, each detected as
    // the speaker with the same number. That gives each m1 speaker one segment of 2 seconds.
    for (int i = 1; i <= 3; ++i)
      sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
          "detected_meeting_speaker_id) VALUES ('r" + std::to_string(i) + "', 'm1', 'text', '2025-03-07T14:05:10Z', " +
          std::to_string(i * 10) + ", " + std::to_string(i * 10 + 2) + ", " + std::to_string(i) + ")");
  }
  // Opens the same database file the commands use, between their processes. Each result row comes
  // back ended by a semicolon, hence expected values such as "0;".
  std::string sql(const std::string& s) { return corvane::test::sqlite_query(home.app_data() / "meeting_minutes.sqlite", s); }
  // Keeps the listing's own order, so comparisons check the sorting as well as names and counts.
  // It goes through the command, not the table, and therefore shows only what a user would be
  // shown.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const json listed = ok("get_meeting_speakers", {{"meetingId", "m1"}});
    for (const auto& v : listed["speakers"])
      out.push_back(v["displayName"].get<std::string>() + ":" + std::to_string(v["segmentCount"].get<int>()));
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so this member is new each time and no
  // rows or files carry over from one test to the next.
  corvane::test::IsolatedHome home;
  fs::path root;
};

TEST_F(Commands, RosterListingCreationAndReassignment) {
  auto listed = ok("get_meeting_speakers", {{"meetingId", "m1"}});
  EXPECT_EQ(listed["hasSpeakerDiarization"], true);
  ASSERT_EQ(listed["speakers"].size(), 3u);
  // Comparing the dumped text pins more than the values: a renamed or added field fails, and so
  // does 2.0 turning into the integer 2. Keys are in alphabetical order because nlohmann::json
  // sorts them.
  EXPECT_EQ(listed["speakers"][0].dump(),
            R"({"bindingSource":"auto","boundProfileId":null,"boundProfileName":null,"colorToken":"","description":"","displayName":"Speaker 1",)"
            R"("displayOrder":0,"meetingSpeakerId":1,"placeholderLabel":"Speaker 1","previewAvailable":true,)"
            R"("previewEndSeconds":3.5,"previewStartSeconds":1.0,"sampleQuote":null,"segmentCount":1,)"
            R"("sourceClusterKey":"Speaker 1","totalDurationSeconds":2.0})");

  // A speaker bound to a stored voice profile carries the profile's name.
  sql("INSERT INTO speaker_profiles (display_name, created_at, updated_at) VALUES ('Dana Reyes', 't', 't')");
  // MAX(id) picks the profile inserted just above. Speaker id 2 is at index 1 of the listing.
  sql("UPDATE meeting_speakers SET bound_profile_id = (SELECT MAX(id) FROM speaker_profiles) WHERE id = 2");
  listed = ok("get_meeting_speakers", {{"meetingId", "m1"}});
  EXPECT_EQ(listed["speakers"][1]["boundProfileName"], "Dana Reyes");
  // The binding fills boundProfileName only; displayName still comes from the speaker's own label.
  EXPECT_EQ(listed["speakers"][1]["displayName"], "Speaker 2");
  EXPECT_EQ(listed["speakers"][2]["boundProfileName"], nullptr);

  // The name is stored trimmed, and the new speaker goes after the existing orders 0, 1 and 2, so
  // it gets 3.
  auto guest = ok("create_meeting_speaker", {{"meetingId", "m1"}, {"displayName", "  Guest  "}});
  EXPECT_EQ(guest["displayName"], "Guest");
  EXPECT_EQ(guest["bindingSource"], "manual");
  EXPECT_EQ(guest["displayOrder"], 3);
  EXPECT_EQ(guest["previewAvailable"], false);
  // Taken from the answer and not assumed to be 4, since that id already belongs to the speaker of
  // m2.
  const auto guest_id = guest["meetingSpeakerId"].get<std::int64_t>();
  EXPECT_EQ(err("create_meeting_speaker", {{"meetingId", "nope"}, {"displayName", "X"}}), "meeting nope not found");
  EXPECT_EQ(err("create_meeting_speaker", {{"meetingId", "m1"}, {"displayName", " "}}), "display name cannot be empty");
  EXPECT_EQ(err("create_meeting_speaker", {{"meetingId", " "}, {"displayName", "X"}}), "meetingId must not be empty");

  // A user speaker appears once a segment points at it; the line's new
  // speaker is the transcript's latest change (a summary written before it
  // says so), and a line the meeting lacks changes nothing.
  const std::string changed = "SELECT transcript_changed_at IS NOT NULL FROM meetings WHERE id = 'm1'";
  // The guest exists by now but has no segment, so the listing leaves it out.
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 1:1", "Speaker 2:1", "Speaker 3:1"}));
  EXPECT_EQ(err("set_segment_speaker", {{"meetingId", "m1"}, {"transcriptId", "r9"}, {"meetingSpeakerId", guest_id}}),
            "segment r9 not found in meeting m1");
  // The rejected reassignment must not stamp the meeting; otherwise a summary would look outdated
  // although no line changed.
  EXPECT_EQ(sql(changed), "0;");
  ok("set_segment_speaker", {{"meetingId", "m1"}, {"transcriptId", "r1"}, {"meetingSpeakerId", guest_id}});
  // Speaker 1 lost its only line to the guest and drops out of the listing. The guest comes last
  // because of its display order 3.
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 2:1", "Speaker 3:1", "Guest:1"}));
  EXPECT_EQ(sql(changed), "1;");
  EXPECT_EQ(err("set_segment_speaker", {{"meetingId", "m1"}, {"transcriptId", "r1"}, {"meetingSpeakerId", 4}}),
            "speaker does not belong to this meeting");
  // A null speaker removes the manual assignment, and the line falls back to its detected speaker.
  // r1 counts for Speaker 1 again and the guest disappears from the listing.
  ok("set_segment_speaker", {{"meetingId", "m1"}, {"transcriptId", "r1"}, {"meetingSpeakerId", nullptr}});
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 1:1", "Speaker 2:1", "Speaker 3:1"}));

  // Switched off in the settings: changes are refused, reading still works.
  std::ofstream(home.app_data() / "speaker_diarization_config.json") << R"({"enabled": false})";
  EXPECT_EQ(err("create_meeting_speaker", {{"meetingId", "m1"}, {"displayName", "X"}}),
            "Speaker Diarization is disabled in Settings.");
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(Commands, ReviewCommitIsOneTransactionAndSurvivesARelaunch) {
  // Returns the whole answer, so the comparisons below also fix whether the error is an object
  // with a code or a plain string.
  auto commit = [](json changes) { return invoke("commit_meeting_speaker_changes", {{"meetingId", "m1"}, {"changes", changes}}).answer; };
  const json validation = {{"error", {{"code", "validation"}}}};
  struct Case {
    std::string name;
    json changes;
  };
  // Each case breaks one rule. " speaker 2 " collides with "Speaker 2" because names are compared
  // trimmed and without regard to case; in the chained case speaker 2 is the target of one merge
  // and a source of the next; id 4 belongs to m2. Empty lists are spelled json::array() because
  // bare braces would not make an array.
  for (const auto& c : std::vector<Case>{
           {"unknown group", {{"tags", {{{"groupKey", "Speaker 9"}, {"displayName", "A"}}}}, {"merges", json::array()}}},
           {"duplicate visible names", {{"tags", {{{"groupKey", "Speaker 1"}, {"displayName", " speaker 2 "}}}}, {"merges", json::array()}}},
           {"empty sources", {{"tags", json::array()}, {"merges", {{{"sourceMeetingSpeakerIds", json::array()}, {"targetMeetingSpeakerId", 2}}}}}},
           {"chained merges", {{"tags", json::array()}, {"merges", {{{"sourceMeetingSpeakerIds", {1}}, {"targetMeetingSpeakerId", 2}},
                                                                 {{"sourceMeetingSpeakerIds", {2}}, {"targetMeetingSpeakerId", 3}}}}}},
           {"another meeting's speaker", {{"tags", json::array()}, {"merges", {{{"sourceMeetingSpeakerIds", {4}}, {"targetMeetingSpeakerId", 2}}}}}},
       })
    EXPECT_EQ(commit(c.changes), validation) << c.name;
  // A payload of the wrong shape is turned down with a plain message, not with the validation
  // code.
  EXPECT_EQ(commit({{"tags", json::array()}}), (json{{"error", "invalid args `changes` for command "
                                                                "`commit_meeting_speaker_changes`: missing field `merges`"}}));

  // The merge's update fails after the rename was written: both are rolled back.
  sql("CREATE TRIGGER fail_r3 BEFORE UPDATE OF assigned_meeting_speaker_id ON transcripts WHEN NEW.id = 'r3' BEGIN "
      "SELECT RAISE(ABORT, 'disk on fire'); END");
  // The same change set is sent three times: against a failing write, against an unreadable roster
  // and then with nothing in the way. Merging speaker 3 into 2 has to reassign r3, which is the
  // row the trigger guards.
  const json rename_and_merge = {{"tags", {{{"groupKey", "Speaker 1"}, {"displayName", "Alice"}}}},
                                 {"merges", {{{"sourceMeetingSpeakerIds", {3}}, {"targetMeetingSpeakerId", 2}}}}};
  EXPECT_EQ(commit(rename_and_merge), (json{{"error", {{"code", "persistence"}}}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 1:1", "Speaker 2:1", "Speaker 3:1"}));

  sql("DROP TRIGGER fail_r3");

  // A roster that cannot be read is a persistence failure too; the log says
  // which read failed.
  const auto log_file = home.app_data() / "logs" / "Corvane Pro.log";
  // The log already holds output of the commit that failed above. Remembering its length limits
  // the checks to text added by the next commit, so the earlier save failure cannot match the
  // search for its message.
  const std::size_t logged_before = read_file(log_file).value_or("").size();
  // SQLite accepts text in a numeric column, so this plants a value that the roster query cannot
  // read as a number.
  sql("UPDATE meeting_speakers SET display_order = 'first' WHERE id = 1");
  EXPECT_EQ(commit(rename_and_merge), (json{{"error", {{"code", "persistence"}}}}));
  const std::string log = read_file(log_file).value_or("").substr(logged_before);
  EXPECT_NE(log.find("failed to list meeting speakers: "), std::string::npos) << log;
  // The commit stopped while reading, so the message for a failed save must not appear as well.
  EXPECT_EQ(log.find("failed to save meeting speaker changes"), std::string::npos) << log;
  sql("UPDATE meeting_speakers SET display_order = 0 WHERE id = 1");

  EXPECT_EQ(commit(rename_and_merge), (json{{"ok", nullptr}}));
  // Speaker 2 now counts r2 and r3, and Speaker 3 has no segments left and is not listed.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alice:1", "Speaker 2:2"}));
  // A merge writes the assigned speaker, 2, and leaves the detected one, 3, in place.
  EXPECT_EQ(sql("SELECT assigned_meeting_speaker_id || '/' || detected_meeting_speaker_id FROM transcripts WHERE id = 'r3'"),
            "2/3;");

  // A pending retranscription of the meeting holds commits back: tested with
  // the job manager in job_test.cpp (corvane-invoke has no running jobs).
}

TEST_F(Commands, TagsAreAllOrNothingAndReviewStateFollowsTheRoster) {
  auto tag = [](json tags) {
    return invoke("apply_meeting_speaker_tags", {{"meetingId", "m1"}, {"tags", tags}}).answer;
  };
  // The third name is bad: nothing is renamed.
  EXPECT_EQ(tag({{{"groupKey", "Speaker 1"}, {"displayName", "Ann"}}, {{"groupKey", "Speaker 2"}, {"displayName", "Bo"}},
                 {{"groupKey", "Speaker 3"}, {"displayName", std::string(101, 'x')}}}),
            (json{{"error", "display name too long (max 100 characters)"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 1:1", "Speaker 2:1", "Speaker 3:1"}));
  // A failing write part-way rolls back the renames before it.
  sql("CREATE TRIGGER fail_s2 BEFORE UPDATE OF placeholder_label ON meeting_speakers WHEN OLD.id = 2 BEGIN "
      "SELECT RAISE(ABORT, 'disk on fire'); END");
  auto failed = tag({{{"groupKey", "Speaker 1"}, {"displayName", "Ann"}}, {{"groupKey", "Speaker 2"}, {"displayName", "Bo"}}});
  // rfind with position 0 is a prefix test; the rest of the message is the database's own text and
  // is not pinned.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("failed to rename speaker 2: ", 0), 0u) << failed;
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 1:1", "Speaker 2:1", "Speaker 3:1"}));
  sql("DROP TRIGGER fail_s2");

  auto state = ok("get_speaker_review_state", {{"meetingId", "m1"}});
  ASSERT_TRUE(state["reviewKey"].is_string()) << state;
  EXPECT_EQ(state["reviewed"], false);
  EXPECT_EQ(state["speakerCount"], 3);
  // The key is a digest of the roster: id, cluster key, label and the seeded time 't0' of each
  // speaker, joined by colons, with '|' between speakers. A rename alters that text and so the
  // key.
  EXPECT_EQ(state["reviewKey"], sha256_hex("1:Speaker 1:Speaker 1:t0|2:Speaker 2:Speaker 2:t0|3:Speaker 3:Speaker 3:t0"));
  // Marking stores the key in the meeting's metadata.json. The state counts as reviewed while the
  // stored key equals the one computed from the current roster, so nothing has to be cleared when
  // a speaker changes.
  ok("mark_speaker_reviewed", {{"meetingId", "m1"}, {"reviewKey", state["reviewKey"]}});
  EXPECT_EQ(ok("get_speaker_review_state", {{"meetingId", "m1"}})["reviewed"], true);
  std::ifstream meta(root / "m1" / "metadata.json");
  const auto doc = json::parse(meta);
  EXPECT_EQ(doc["title"], "Review");  // the file's other keys stay
  EXPECT_EQ(doc["speaker_diarization"]["reviewed_key"], state["reviewKey"]);
  EXPECT_EQ(err("mark_speaker_reviewed", {{"meetingId", "m1"}, {"reviewKey", "  "}}), "review_key cannot be empty");

  // Renaming (unknown keys skipped) makes the meeting unreviewed again.
  EXPECT_EQ(tag({{{"groupKey", "Speaker 9"}, {"displayName", "Nobody"}}, {{"groupKey", "Speaker 1"}, {"displayName", " Ann "}}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Ann:1", "Speaker 2:1", "Speaker 3:1"}));
  EXPECT_EQ(ok("get_speaker_review_state", {{"meetingId", "m1"}})["reviewed"], false);
}

TEST_F(Commands, TheReviewStateIsWrittenLikeEveryOtherMetadataChange) {
  // A folder without metadata.json gets one; a folder that is a link to
  // somewhere else is refused and nothing lands behind the link.
  const fs::path outside = home.home() / "outside";
  // The link's target is a real directory, so a write that followed the link would succeed and
  // leave a file for the last check to find.
  fs::create_directories(outside);
  fs::create_directories(root / "fresh");
  fs::create_symlink(outside, root / "linked");
  sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
      "('m3', 'Fresh', 't', 't', 'fresh'), ('m4', 'Linked', 't', 't', 'linked')");

  // m3 has no speakers, and "k3" is no digest of a roster: the command stores the key it is given
  // without comparing it.
  ok("mark_speaker_reviewed", {{"meetingId", "m3"}, {"reviewKey", "k3"}});
  std::ifstream fresh(root / "fresh" / "metadata.json");
  EXPECT_EQ(json::parse(fresh), (json{{"meeting_id", "m3"}, {"speaker_diarization", {{"reviewed_key", "k3"}}},
                                      {"version", "1.0"}}));

  const auto refused = err("mark_speaker_reviewed", {{"meetingId", "m4"}, {"reviewKey", "k4"}}).get<std::string>();
  EXPECT_NE(refused.find("symbolic link"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(outside / "metadata.json"));
}

// A metadata.json that is not a document the key can go into is refused
// with its own text and left as it was; a folder that is gone is a failed
// write. Each failure names its step once.
TEST_F(Commands, TheReviewStateRefusesDocumentsItCannotHoldAndSaysWhy) {
  // Both texts are valid JSON, so they get past the parser and fail on structure: one has no
  // object at its root, the other has a string where the object for the key belongs.
  const std::string array_root = R"([{"meeting_id": "m5"}])";
  const std::string text_member = R"({"speaker_diarization": "reviewed"})";
  fs::create_directories(root / "array");
  fs::create_directories(root / "text");
  std::ofstream(root / "array" / "metadata.json") << array_root;
  std::ofstream(root / "text" / "metadata.json") << text_member;
  // No folder is created for 'gone', so m7 reaches the write step and fails there.
  sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
      "('m5', 'Array', 't', 't', 'array'), ('m6', 'Text', 't', 't', 'text'), ('m7', 'Gone', 't', 't', 'gone')");
  struct Case {
    std::string meeting;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"m5", "metadata.json root is not an object"},
           {"m6", "metadata.json speaker_diarization is not an object"},
           {"m7", "failed to write metadata.json: No such file or directory (os error 2)"},
       })
    EXPECT_EQ(err("mark_speaker_reviewed", {{"meetingId", c.meeting}, {"reviewKey", "k"}}), c.error) << c.meeting;
  // Compares raw text, because comparing parsed documents would miss a file that was rewritten
  // with the same content in another layout.
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(root / "array" / "metadata.json"), array_root);
  EXPECT_EQ(slurp(root / "text" / "metadata.json"), text_member);
  // The failed write must not create the missing folder on its way.
  EXPECT_FALSE(fs::exists(root / "gone"));

  // Text that is not JSON: both commands give the parser's words and place.
  std::ofstream(root / "m1" / "metadata.json") << "{\n  \"title\": \"Review\",\n}";
  const std::string broken =
      "failed to parse metadata.json: syntax error while parsing object key - unexpected '}'; expected string literal "
      "at line 3 column 1";
  EXPECT_EQ(err("get_speaker_review_state", {{"meetingId", "m1"}}), broken);
  EXPECT_EQ(err("mark_speaker_reviewed", {{"meetingId", "m1"}, {"reviewKey", "k"}}), broken);

  // A document that takes it keeps every other key and value as it was.
  std::ofstream(root / "m1" / "metadata.json") << R"({"version": "1.0", "title": "Review", "b": {"z": 1, "a": 2}})";
  ok("mark_speaker_reviewed", {{"meetingId", "m1"}, {"reviewKey", "k1"}});
  // Values are kept but the text is laid out anew: two-space indentation, keys sorted at each
  // level (so "a" now precedes "z") and no newline at the end.
  EXPECT_EQ(slurp(root / "m1" / "metadata.json"),
            "{\n  \"b\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n  \"speaker_diarization\": {\n    \"reviewed_key\": \"k1\"\n  },\n"
            "  \"title\": \"Review\",\n  \"version\": \"1.0\"\n}");
}

TEST_F(Commands, ASavedTranscriptIsReattributedFromDiarizationJson) {
  // The same string is written as the audio file and hashed for source_audio_sha256 below, which
  // ties the diarization result to this recording. Changing one without the other would make them
  // disagree.
  const std::string audio = "the meeting's audio bytes";
  std::ofstream(root / "m1" / "audio.wav") << audio;
  json artifact = {{"version", 2},
                   {"engine", "diarize:segmentor"},
                   {"created_at", "2025-03-07T14:05:09+00:00"},
                   {"speaker_order", {"Speaker 1", "Speaker 2"}},
                   {"meeting_speakers", json::array()},
                   {"diarized_segments", {{{"speaker_key", "Speaker 1"}, {"start_seconds", 0.0}, {"end_seconds", 15.0}},
                                          {{"speaker_key", "Speaker 2"}, {"start_seconds", 15.0}, {"end_seconds", 30.0}}}},
                   {"source_audio_sha256", sha256_hex(audio)}};
  std::ofstream(root / "m1" / "diarization.json") << artifact.dump(2);
  // The lines carry no speaker. n1 at 1 to 4 seconds lies inside Speaker 1's stretch of 0 to 15,
  // and n2 at 16 to 18 inside Speaker 2's stretch of 15 to 30, so the times alone decide the
  // result.
  json segments = json::array({{{"id", "n1"}, {"text", "hello"}, {"timestamp", "t"}, {"audio_start_time", 1.0},
                                {"audio_end_time", 4.0}},
                               {{"id", "n2"}, {"text", "hi"}, {"timestamp", "t"}, {"audio_start_time", 16.0},
                                {"audio_end_time", 18.0}}});
  // The command's Info lines are written in the verbose mode only.
  corvane::test::ScopedEnv verbose{"CORVANE_DEBUG_LOG", "1"};
  auto saved = invoke("api_save_transcript", {{"meetingId", "m1"}, {"meetingTitle", "Review"}, {"transcripts", segments}});
  ASSERT_TRUE(saved.answer.contains("ok")) << saved.answer;
  // The query has no meeting filter, so it also shows that the save replaced the seeded lines r1
  // to r3.
  EXPECT_EQ(sql("SELECT transcript || '=' || detected_meeting_speaker_id FROM transcripts ORDER BY audio_start_time"),
            "hello=1;hi=2;");
  // The command says what the re-attribution did, under its own target.
  std::ifstream log(home.app_data() / "logs" / "Corvane Pro.log");
  std::string wrote;
  // Keeps the last matching line; if there is none, the string stays empty and both checks fail.
  for (std::string line; std::getline(log, line);)
    if (line.find("post-save re-attribution wrote") != std::string::npos) wrote = line;
  EXPECT_NE(wrote.find("[INFO][app_lib::api::api]"), std::string::npos) << wrote;
  EXPECT_TRUE(wrote.ends_with("post-save re-attribution wrote 2 transcript assignments for meeting m1 (R15 / PR-276)"))
      << wrote;
}

TEST_F(Commands, PreviewClipGrantsOnlyTheMeetingsOwnAudio) {
  std::ofstream(root / "m1" / "audio.wav") << "bytes";
  auto clip = ok("get_speaker_group_preview_clip", {{"meetingId", "m1"}, {"clusterKey", "Speaker 2"}});
  // The times are the preview range seeded for the speaker, 1.0 to 3.5 seconds, and the path is
  // the audio file found in the meeting's folder.
  EXPECT_EQ(clip.dump(), json({{"audioPath", (root / "m1" / "audio.wav").string()}, {"endSeconds", 3.5},
                                {"startSeconds", 1.0}}).dump());
  // Cluster keys are matched exactly, including case, unlike the visible names in a commit.
  EXPECT_EQ(err("get_speaker_group_preview_clip", {{"meetingId", "m1"}, {"clusterKey", "speaker 2"}}),
            "cluster speaker 2 not found for meeting m1");
  // A folder outside the recordings folder whose metadata.json names another meeting.
  const fs::path outside = home.home() / "elsewhere";
  // The audio file does exist in this folder, so the refusal comes from where it lies and not from
  // a missing file.
  fs::create_directories(outside);
  std::ofstream(outside / "audio.wav") << "bytes";
  std::ofstream(outside / "metadata.json") << R"({"meeting_id": "someone-else"})";
  sql("UPDATE meetings SET folder_path = '" + outside.string() + "' WHERE id = 'm1'");
  EXPECT_EQ(err("get_speaker_group_preview_clip", {{"meetingId", "m1"}, {"clusterKey", "Speaker 2"}}),
            "recording audio of meeting m1 lies outside the recordings folder");
}

TEST_F(Commands, OnDemandRunWithoutAndWithModels) {
  const auto& m = meeting("tracks", "a");
  encode_mp4(m.dir / "mixed.wav", root / "m1" / "audio.mp4");
  // No models installed: the status says which files go where, the run
  // fails with the same sentence, says so once, and the meeting stands.
  const std::string folder = (home.app_data() / "models/diarization").string();
  // The order matters, since the status answer is compared as a whole. With nothing installed,
  // this one list serves as both "files" and "missing".
  const std::vector<std::string> files = {"segmentation-3.0-fp16.onnx", "wespeaker-resnet34-LM.onnx", "plda.npz",
                                          "xvec_transform.npz", "wespeaker-backbone.onnx", "wespeaker-fc.npz",
                                          "manifest.json"};
  const std::string needed =
      "Speaker identification needs its model files in " + folder +
      ": segmentation-3.0-fp16.onnx, wespeaker-resnet34-LM.onnx, plda.npz, xvec_transform.npz, "
      "wespeaker-backbone.onnx and wespeaker-fc.npz, with a manifest.json that lists their sizes and SHA-256 digests "
      "(missing: segmentation-3.0-fp16.onnx, wespeaker-resnet34-LM.onnx, plda.npz, xvec_transform.npz, "
      "wespeaker-backbone.onnx, wespeaker-fc.npz and manifest.json).";
  EXPECT_EQ(ok("get_diarization_models_status"),
            (json{{"ready", false}, {"folder", folder}, {"files", files}, {"missing", files}, {"message", needed}}));
  auto failed = invoke("run_diarization", {{"meetingId", "m1"}});
  EXPECT_EQ(failed.answer, (json{{"error", needed}}));
  // Only the degraded events are gathered, whatever else the run reports. Comparing the full list
  // fails on a second event as well as on none.
  std::vector<json> degraded;
  for (const auto& e : failed.events)
    if (e["event"] == "diarization-degraded") degraded.push_back(e["payload"]);
  EXPECT_EQ(degraded, (std::vector<json>{{{"meetingId", "m1"}, {"reason", "diarization_failed"}}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Speaker 1:1", "Speaker 2:1", "Speaker 3:1"}));
  EXPECT_EQ(ok("api_get_meeting", {{"meetingId", "m1"}})["transcripts"].size(), 3u);
  // Nothing is running at this point, and cancelling still succeeds with a null result.
  EXPECT_EQ(ok("cancel_diarization", {{"meetingId", "m1"}}), nullptr);
  // After the failed run there is no staged result to discard, which the command reports as false
  // and not as an error.
  EXPECT_EQ(ok("discard_staged_diarization_result_for_folder", {{"meetingFolderPath", "m1"}}), false);

  install_models(home.app_data());
  EXPECT_EQ(ok("get_diarization_models_status"), (json{{"ready", true}, {"folder", folder}, {"files", files},
                                                       {"missing", json::array()}, {"message", nullptr}}));
  auto ran = ok("run_diarization", {{"meetingId", "m1"}});
  // Counts are reported as ranges: the meeting's three lines fall into "1-10".
  EXPECT_EQ(ran, (json{{"assignedSegmentCountBucket", "1-10"}, {"reason", "completed"}, {"speakerCountBucket", "2"},
                       {"status", "success"}}));
  EXPECT_TRUE(fs::exists(root / "m1" / "diarization.json"));
  // The three seeded speakers have given way to the two that the run found, in line with the
  // bucket above.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = 'm1' AND source_cluster_key IS NOT NULL"), "2;");

  // The user names a speaker; identifying the speakers again keeps the name.
  const json listed = ok("get_meeting_speakers", {{"meetingId", "m1"}})["speakers"];
  // The listing shows only speakers with segments, so it could be empty; the fatal check stops the
  // test before index 0 is read.
  ASSERT_FALSE(listed.empty());
  const json first = listed[0];
  ASSERT_TRUE(first["sourceClusterKey"].is_string()) << first;
  ok("commit_meeting_speaker_changes",
     {{"meetingId", "m1"},
      {"changes", {{"tags", {{{"groupKey", first["sourceClusterKey"]}, {"displayName", "Alice"}}}},
                   {"merges", json::array()}}}});
  // Taken after the rename, so the comparison below covers the segment counts and order as well as
  // the name.
  const auto before = names();
  ASSERT_EQ(ok("run_diarization", {{"meetingId", "m1"}})["status"], "success");
  EXPECT_EQ(names(), before);
  // Without this check the equality above would also hold if the rename had never taken effect.
  EXPECT_EQ(before[0].rfind("Alice:", 0), 0u) << before[0];
}

}  // namespace
}  // namespace corvane::speakers::test
