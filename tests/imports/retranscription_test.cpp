// A retranscription through the command and the job manager of the whole
// back end: a span transcribed again adds only what the span holds, and the
// names the user gave to speakers come back after the speakers are rebuilt.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "imports/service.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Spells floats as an SQLite blob literal, two hex digits for each byte in the machine's own
// memory order. On a little-endian machine 1.0f becomes 0000803F, so four floats give 32 digits
// between X' and the closing quote. fake_speakers pastes the result straight into its INSERT.
std::string blob_hex(const std::vector<float>& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "X'";
  for (float f : v) {
    // Unsigned bytes matter here: with a signed char, a byte of 0x80 or more would shift to a
    // negative index into hex.
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    for (unsigned char c : b) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "'";
}

class Retranscription : public ImportApp {
 protected:
  // A stand-in speaker service: every run rebuilds the meeting's roster
  // (two speakers with fixed voices and default names) and gives the rows
  // to them in turn.
  void fake_speakers() {
    // The handler runs for the import's speaker step as well as for the retranscription's. It has
    // to be installed before the import starts if the import's run is to be counted.
    stand_in_speakers([this](imports::DiarizeCall call) -> Result<imports::DiarizeSummary> {
      ++diarizations;
      const std::string m = call.meeting_id;
      // The order of the statements matters. The rows let go of their speakers before these are
      // deleted, the new roster is inserted next, and the last UPDATE looks up the new ids by
      // display_order. rowid % 2 gives 0 or 1, which are exactly the two display orders inserted,
      // so each row finds a speaker.
      sql("UPDATE transcripts SET assigned_meeting_speaker_id = NULL WHERE meeting_id = '" + m + "'; "
          "DELETE FROM meeting_speakers WHERE meeting_id = '" + m + "'; "
          "INSERT INTO meeting_speakers (meeting_id, display_order, placeholder_label, embedding, embedding_dim, "
          "created_at, updated_at) VALUES ('" + m + "', 0, 'Speaker 1', " + blob_hex({1, 0, 0, 0}) +
          ", 4, 'now', 'now'), ('" + m + "', 1, 'Speaker 2', " + blob_hex({0, 1, 0, 0}) + ", 4, 'now', 'now'); "
          "UPDATE transcripts SET assigned_meeting_speaker_id = (SELECT id FROM meeting_speakers WHERE "
          "meeting_id = '" + m + "' AND display_order = (transcripts.rowid % 2)) WHERE meeting_id = '" + m + "'");
      return imports::DiarizeSummary{2, 1, 0, 2, true};
    });
  }
  int diarizations = 0;

  // A meeting imported from `source`: its id and folder (an empty id, with
  // the failure added, when the import did not succeed).
  struct Imported {
    // Callers check this before they use folder. After a failed import both are empty, and an
    // empty path joined with "metadata.json" would point into the working directory.
    std::string meeting;
    fs::path folder;
  };
  Imported import_meeting(const fs::path& source, const std::string& title) {
    auto r = call("start_import_audio_command", {{"sourcePath", source.string()}, {"title", title}, {"model", kModel}});
    if (!r.ok) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
      // function that returns one. The caller's own ASSERT on the empty id then ends the test.
      ADD_FAILURE() << r.value;
      return {};
    }
    auto imported = wait_job(r.value["jobId"]);
    if (imported["state"] != "succeeded") {
      ADD_FAILURE() << imported;
      return {};
    }
    const std::string meeting = imported["meetingId"];
    const std::string stored = sql("SELECT folder_path FROM meetings WHERE id = '" + meeting + "'");
    // sql() ends each row with a semicolon, so the last character is cut off before the value
    // serves as a path. The library stores the folder relative to the recordings root.
    return {meeting, recordings_root() / stored.substr(0, stored.size() - 1)};
  }
};

// The meeting is first cut down to its first minute in both the library and the folder, then
// transcribed again from 60 s. Nothing old lies in the span, so whatever appears there came from
// the second run.
TEST_F(Retranscription, ASpanAddsOnlyItsRowsAndKeepsTheNamesUsersGave) {
  fake_speakers();
  auto r = call("start_import_audio_command",
                {{"sourcePath", two_minute_mp3().string()}, {"title", "Span"}, {"model", kModel}});
  ASSERT_TRUE(r.ok) << r.value;
  auto imported = wait_job(r.value["jobId"]);
  ASSERT_EQ(imported["state"], "succeeded") << imported;
  const std::string meeting = imported["meetingId"];
  // The import itself ran the speaker step once. This is the base for the count of two at the end.
  ASSERT_EQ(diarizations, 1);
  // Ends with an open WHERE clause, so that each query below can add its own AND conditions and
  // ORDER BY.
  const std::string q = "WHERE meeting_id = '" + meeting + "'";

  // The user names the first voice; the meeting's transcript is taken to end at 60 s.
  sql("UPDATE meeting_speakers SET placeholder_label = 'Alice' " + q + " AND display_order = 0");
  // The same bound, a start of 60 s or later, is applied to the rows here and to transcripts.json
  // below, so the two agree before the run. A row that starts at 58 s and runs past 60 s stays in
  // both.
  sql("DELETE FROM transcripts " + q + " AND audio_start_time >= 60");
  const std::string stored = sql("SELECT folder_path FROM meetings WHERE id = '" + meeting + "'");
  const fs::path folder = recordings_root() / stored.substr(0, stored.size() - 1);
  auto envelope = json::parse(*read_file(folder / "transcripts.json"));
  json kept = json::array();
  for (const auto& s : envelope["segments"])
    if (s["audio_start_time"].get<double>() < 60) kept.push_back(s);
  envelope["segments"] = kept;
  ASSERT_TRUE(write_file_atomically(folder / "transcripts.json", envelope.dump(2)));
  // Ids are read along with the text, so a row that was deleted and written again with the same
  // words would still show up as changed. The later query stops at 59.5 s, so the two results can
  // match only if no kept row starts between 59.5 s and 60 s.
  const std::string before = sql("SELECT id, transcript FROM transcripts " + q + " ORDER BY audio_start_time");
  // With no old rows the comparison after the run would hold trivially and prove nothing.
  ASSERT_FALSE(before.empty());

  // The folder is passed just as the library stores it. A path that is not the meeting's own is
  // refused, while an empty string, used in the other tests, leaves the choice to the meeting.
  auto started = call("start_retranscription_command", {{"meetingId", meeting},
                                                        {"meetingFolderPath", stored.substr(0, stored.size() - 1)},
                                                        {"force", false},
                                                        {"model", kModel},
                                                        {"spanStartS", 60}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["meeting_id"], meeting);
  EXPECT_EQ(started.value["message"], "Retranscription enqueued");
  auto done = wait_job(started.value["jobId"]);
  ASSERT_EQ(done["state"], "succeeded") << done;

  // The old rows are as they were; the new ones lie in the span, and the
  // outcome counts exactly the rows that went in.
  EXPECT_EQ(sql("SELECT id, transcript FROM transcripts " + q + " AND audio_start_time < 59.5 ORDER BY audio_start_time"),
            before);
  // The bound lies half a second before the span, because plan_span_cut may start the audio up to
  // 0.5 s ahead of the cut. std::stoul reads the digits and stops at the semicolon that sql()
  // appends.
  const auto added = std::stoul(sql("SELECT COUNT(*) FROM transcripts " + q + " AND audio_start_time >= 59.5"));
  EXPECT_GT(added, 0u);
  auto complete = events->named("retranscription-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["segments_count"].get<std::size_t>(), added);
  // One name, Alice, was there to be restored. Zero dropped means it found its voice in the new
  // roster.
  EXPECT_EQ(complete[0].payload["speaker_label_restore_dropped_count"], 0);
  // The finished job keeps the span in its retry manifest, so the start is not lost with the
  // request. The integer 60 that was sent compares equal to 60.0 in JSON.
  EXPECT_EQ(done["retryManifest"]["spanStartS"], 60.0);

  // The folder's transcript holds both, in time order, each with a sequence id.
  auto merged = json::parse(*read_file(folder / "transcripts.json"))["segments"];
  // The sum catches both kinds of error at once: an old row lost in the merge and a new one
  // written twice.
  EXPECT_EQ(merged.size(), kept.size() + added);
  std::set<std::uint64_t> ids;
  // Starts below zero so that a first row at 0 s passes. Equal start times are allowed, a step
  // back is not.
  double last = -1;
  for (const auto& s : merged) {
    ids.insert(s["sequence_id"].get<std::uint64_t>());
    EXPECT_GE(s["audio_start_time"].get<double>(), last);
    last = s["audio_start_time"];
  }
  // A set drops duplicates, so equal sizes mean that no two rows share a sequence id, even though
  // the old and the new ones come from different runs.
  EXPECT_EQ(ids.size(), merged.size());
  auto meta = json::parse(*read_file(folder / "metadata.json"));
  EXPECT_EQ(meta["retranscribed_with_provider"], "localWhisper");
  EXPECT_FALSE(fs::exists(home.app_data() / "retranscription-backups" / meeting)) << "the kept copy went with the commit";

  // The speakers were rebuilt, and the first voice has its name back.
  EXPECT_EQ(diarizations, 2);
  EXPECT_EQ(sql("SELECT placeholder_label FROM meeting_speakers " + q + " ORDER BY display_order"), "Alice;Speaker 2;");
}

// Here the rows after 60 s stay in place, so the first run has to replace them. A second run from
// 119.5 s finds no speech and has to leave the transcript alone. Both go through the same lambda,
// which refills steps each time.
TEST_F(Retranscription, FromATimeReplacesThatSpanAndKeepsTheRest) {
  auto r = call("start_import_audio_command",
                {{"sourcePath", two_minute_mp3().string()}, {"title", "Span again"}, {"model", kModel}});
  ASSERT_TRUE(r.ok) << r.value;
  auto imported = wait_job(r.value["jobId"]);
  ASSERT_EQ(imported["state"], "succeeded") << imported;
  const std::string meeting = imported["meetingId"];
  // Starts at FROM, so the queries below can put their own column list in front and further
  // conditions behind.
  const std::string q = "FROM transcripts WHERE meeting_id = '" + meeting + "'";
  const std::string before_span = sql("SELECT id, transcript " + q + " AND audio_start_time < 59.5 ORDER BY id");
  const std::string old_in_span = sql("SELECT id " + q + " AND audio_start_time >= 60 ORDER BY id");
  // Without old rows in the span, the loop that checks that they are gone would have nothing to
  // look at.
  ASSERT_FALSE(old_in_span.empty());
  // SQLite answers the IS NOT NULL test with 0 or 1, so the same query serves before and after the
  // run without comparing timestamps.
  const std::string changed = "SELECT transcript_changed_at IS NOT NULL FROM meetings WHERE id = '" + meeting + "'";
  EXPECT_EQ(sql(changed), "0;") << "an import is the transcript's start, no change";

  // Shared by the two lambdas below: from() clears and refills it, and position() searches it, so
  // a position is meaningful for the latest run alone.
  std::vector<std::pair<std::string, int>> steps;  // stage:message and percentage, of the last run
  // Runs one retranscription to its end and returns the payload of its completion event, or a null
  // JSON value unless there was exactly one such event. It uses EXPECT because an ASSERT cannot
  // leave a lambda that returns a value.
  auto from = [&](double seconds) {
    // Without this the second run would still see the first one's completion event, count two and
    // return null.
    events->clear();
    auto started = call("start_retranscription_command", {{"meetingId", meeting},
                                                          {"meetingFolderPath", ""},
                                                          {"force", false},
                                                          {"model", kModel},
                                                          {"spanStartS", seconds}});
    EXPECT_TRUE(started.ok) << started.value;
    auto done = wait_job(started.value["jobId"]);
    EXPECT_EQ(done["state"], "succeeded") << done;
    steps.clear();
    for (const auto& e : events->named("retranscription-progress"))
      steps.emplace_back(e.payload["stage"].get<std::string>() + ":" + e.payload["message"].get<std::string>(),
                         e.payload["progress_percentage"].get<int>());
    auto complete = events->named("retranscription-complete");
    return complete.size() == 1 ? complete[0].payload : json();
  };
  // Finds the first step that begins with the given text. rfind with position 0 tests the prefix
  // alone, so "vad:Found " matches whatever count follows. A step that never came gives -1, which
  // fails the comparison below even for the first milestone, since before starts at -1 too.
  auto position = [&](const std::string& step) {
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i].first.rfind(step, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  // The span's rows are the new ones; the rows before it are untouched.
  auto c = from(60);
  // Its progress comes in the order of the stages, never going back.
  {
    // These are landmarks and not the full list: other steps may come between them, as long as the
    // first match of each lies after that of the one before.
    const std::vector<std::string> milestones = {"decoding:Decoding audio file...",
                                                 "resampling:Preparing to resample audio...",
                                                 "vad:Detecting speech segments...",
                                                 "vad:Found ",
                                                 "transcribing:Loading transcription engine...",
                                                 "transcribing:Transcribing segment 1 of ",
                                                 "saving:Saving transcripts...",
                                                 "saving:Writing transcript files...",
                                                 "complete:Retranscription complete"};
    long before = -1;
    for (const auto& m : milestones) {
      const long at = position(m);
      EXPECT_GT(at, before) << m << "\n" << testing::PrintToString(steps);
      before = at;
    }
    int previous = 0;
    for (const auto& [step, pct] : steps) {
      // Equal percentages pass, since several messages can share one number. A drop fails and
      // names the step where it happened.
      EXPECT_GE(pct, previous) << step;
      previous = pct;
    }
  }
  // The duration is that of the whole two-minute recording, not of the 60 s that were transcribed
  // again.
  EXPECT_NEAR(c["duration_seconds"].get<double>(), 120.0, 0.5);
  const auto added = std::stoul(sql("SELECT COUNT(*) " + q + " AND audio_start_time >= 59.5"));
  EXPECT_GT(added, 0u);
  EXPECT_EQ(c["segments_count"].get<std::size_t>(), added);
  EXPECT_EQ(sql(changed), "1;") << "a retranscription is the transcript's latest change";
  // Compares ids as well as text, so the rows before the span must be the same rows and not copies
  // of them.
  EXPECT_EQ(sql("SELECT id, transcript " + q + " AND audio_start_time < 59.5 ORDER BY id"), before_span);
  // Walks the ids in a string such as "a;b;": the first pass takes a, the second b, and the search
  // after the last semicolon ends the loop. Each old id must be gone, because a count over the
  // span alone could not tell old rows from new ones.
  for (std::size_t at = 0, end; (end = old_in_span.find(';', at)) != std::string::npos; at = end + 1)
    EXPECT_EQ(sql("SELECT COUNT(*) " + q + " AND id = '" + old_in_span.substr(at, end - at) + "'"), "0;");
  // The folder's transcript holds the same rows, once each.
  const std::string stored = sql("SELECT folder_path FROM meetings WHERE id = '" + meeting + "'");
  const fs::path folder = recordings_root() / stored.substr(0, stored.size() - 1);
  const auto segments = json::parse(*read_file(folder / "transcripts.json"))["segments"];
  // The semicolon is added to match the form in which sql() returns its single row.
  EXPECT_EQ(std::to_string(segments.size()) + ";", sql("SELECT COUNT(*) " + q));

  // A span without speech changes nothing: it answers the rows kept and no
  // audio transcribed again.
  const std::string all = sql("SELECT id " + q + " ORDER BY id");
  // Half a second before the end of the recording. The run still ends as succeeded, which from()
  // checks.
  auto none = from(119.5);
  EXPECT_EQ(std::to_string(none["segments_count"].get<std::size_t>()) + ";", sql("SELECT COUNT(*) " + q));
  EXPECT_EQ(none["duration_seconds"].get<double>(), 0.0);
  EXPECT_EQ(sql("SELECT id " + q + " ORDER BY id"), all);
}

// The speaker step is held open while the test cancels, which fixes the order of events: save,
// speaker step, cancel, end of job. The speaker labels are lost to the cancel, the new transcript
// is not.
TEST_F(Retranscription, ACancelAfterTheSaveCompletesWithTheNewTranscript) {
  // The speaker step of the retranscription waits until the job is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  stand_in_speakers([&](imports::DiarizeCall call) -> Result<imports::DiarizeSummary> {
    if (call.step != "retranscription cold diarization") return imports::DiarizeSummary{};
    {
      // The flag is set under the mutex that the waiting test holds while it checks it, so the
      // wake-up cannot slip in between the check and the sleep. The lock is dropped before
      // notify_all, so the woken thread can take it directly.
      std::lock_guard lk(mu);
      inside = true;
    }
    cv.notify_all();
    // Bounds the wait, so that a cancel that never reaches this step ends in a failed check and
    // not in a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!call.stop->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return Error::cancelled("speaker diarization cancelled");
  });
  auto r = call("start_import_audio_command",
                {{"sourcePath", short_mp3().string()}, {"title", "Cancel late"}, {"model", kModel}});
  ASSERT_TRUE(r.ok) << r.value;
  auto imported = wait_job(r.value["jobId"]);
  ASSERT_EQ(imported["state"], "succeeded") << imported;
  const std::string meeting = imported["meetingId"];
  const std::string q = "FROM transcripts WHERE meeting_id = '" + meeting + "'";
  const std::string old_ids = sql("SELECT id " + q + " ORDER BY id");
  // An interrupted meeting: its whole new transcript settles the notice.
  sql("UPDATE meetings SET status = 'interrupted' WHERE id = '" + meeting + "'");

  auto started = call("start_retranscription_command",
                      {{"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", false}, {"model", kModel}});
  ASSERT_TRUE(started.ok) << started.value;
  {
    std::unique_lock lk(mu);
    // The predicate also covers the case where the handler was faster and notified before this
    // wait began. Cancelling before the flag is set could stop the job ahead of its save, which is
    // a different case with a different outcome.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return inside; }));
  }
  EXPECT_TRUE(call("jobs_cancel", {{"id", started.value["jobId"]}}).ok);
  // The new transcript was saved before the cancel: the job says so.
  auto end = wait_job(started.value["jobId"]);
  EXPECT_EQ(end["state"], "succeeded") << end;
  EXPECT_EQ(events->named("retranscription-complete").size(), 1u);
  // Waits up to a second for the event instead of reading the list at once, so it may arrive
  // slightly after the job's end.
  EXPECT_TRUE(events->wait_for(
      "diarization-degraded",
      [&](const json& p) { return p["meetingId"] == meeting && p["reason"] == "retranscription_diarization_cancelled"; },
      1s));
  const std::string new_ids = sql("SELECT id " + q + " ORDER BY id");
  EXPECT_FALSE(new_ids.empty());
  // No span was given, so the whole transcript is replaced and its rows have new ids, even if the
  // words are the same.
  EXPECT_NE(new_ids, old_ids);
  // Answers 1 for a timestamp written with the UTC offset. A column still NULL would make LIKE
  // yield NULL, so the same check shows that the value was set.
  EXPECT_EQ(sql("SELECT interrupted_dismissed_at LIKE '%+00:00' FROM meetings WHERE id = '" + meeting + "'"), "1;");
}

// Each refusal here comes from the start command itself. The job list at the end shows that none
// of them left a job behind.
TEST_F(Retranscription, TheFolderComesFromTheMeetingNotFromTheCaller) {
  auto r = call("start_import_audio_command",
                {{"sourcePath", short_mp3().string()}, {"title", "Own folder"}, {"model", kModel}});
  ASSERT_TRUE(r.ok) << r.value;
  auto imported = wait_job(r.value["jobId"]);
  ASSERT_EQ(imported["state"], "succeeded") << imported;
  const std::string meeting = imported["meetingId"];
  TempDir elsewhere;
  auto refused = call("start_retranscription_command",
                      {{"meetingId", meeting}, {"meetingFolderPath", elsewhere.path().string()}, {"force", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "The folder given is not this meeting's folder");
  auto unknown = call("start_retranscription_command", {{"meetingId", "meeting-nope"}, {"meetingFolderPath", ""},
                                                        {"force", true}});
  EXPECT_EQ(unknown.value, "Recording folder missing for this meeting");
  // force has no default: leaving it out fails the call, even for a meeting that exists.
  auto missing_force = call("start_retranscription_command", {{"meetingId", meeting}, {"meetingFolderPath", ""}});
  EXPECT_FALSE(missing_force.ok);

  // The meeting's folder became a link to somewhere else: nothing is rewritten there.
  const std::string stored = sql("SELECT folder_path FROM meetings WHERE id = '" + meeting + "'");
  const fs::path folder = recordings_root() / stored.substr(0, stored.size() - 1);
  // The files still exist and can be read through the link, so the refusal cannot come from a
  // missing folder. The path itself still lies under the recordings root, and following the link
  // is what shows where it leads. fs::rename needs both places on one file system.
  fs::rename(folder, elsewhere / "moved");
  fs::create_symlink(elsewhere / "moved", folder);
  auto linked = call("start_retranscription_command", {{"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", true}});
  EXPECT_FALSE(linked.ok);
  EXPECT_EQ(linked.value, "This meeting's folder leads outside the recordings folder");
  // A single job means that every refused start above stopped before anything was queued.
  EXPECT_EQ(call("jobs_list").value.size(), 1u);  // only the import
}

// The failure is forced at one file of the folder, after which the rows, the other folder file and
// the change mark must all be as before. A half-finished change would leave the library and the
// folder telling different stories.
TEST_F(Retranscription, FolderFilesThatCannotBeWrittenFailItAndChangeNothing) {
  const auto [meeting, folder] = import_meeting(short_mp3(), "Blocked");
  ASSERT_FALSE(meeting.empty());
  const std::string rows = sql("SELECT id FROM transcripts WHERE meeting_id = '" + meeting + "' ORDER BY id");
  ASSERT_FALSE(rows.empty());
  // transcripts.txt cannot be replaced any more.
  fs::remove(folder / "transcripts.txt");
  // A directory now has the file's name, and a file cannot be renamed over a directory. The x
  // inside keeps it from being removed as an empty one.
  fs::create_directories(folder / "transcripts.txt" / "x");
  const auto json_before = *read_file(folder / "transcripts.json");

  auto started = call("start_retranscription_command",
                      {{"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", false}, {"model", kModel}});
  ASSERT_TRUE(started.ok) << started.value;
  auto done = wait_job(started.value["jobId"]);
  ASSERT_EQ(done["state"], "failed") << done;
  // Just the start of the message is compared, as the rest depends on what went wrong.
  EXPECT_EQ(done["error"].get<std::string>().rfind("Failed to write transcripts.txt: ", 0), 0u) << done;
  EXPECT_EQ(sql("SELECT id FROM transcripts WHERE meeting_id = '" + meeting + "' ORDER BY id"), rows);
  EXPECT_EQ(*read_file(folder / "transcripts.json"), json_before);
  EXPECT_EQ(sql("SELECT transcript_changed_at IS NULL FROM meetings WHERE id = '" + meeting + "'"), "1;")
      << "a failed retranscription changed nothing";
}

// A metadata.json that holds JSON but no object is the meeting's own
// business: the retranscription writes it back as it is (pretty, the keys
// of its objects sorted) and goes through.
TEST_F(Retranscription, AMetadataFileThatIsNoObjectIsWrittenBackAndTheRunGoesThrough) {
  const auto [meeting, folder] = import_meeting(short_mp3(), "Listed");
  ASSERT_FALSE(meeting.empty());
  // The keys are out of order on purpose, z before a and y before b, so that the sorting done by
  // the rewrite shows in the result.
  ASSERT_TRUE(write_file_atomically(folder / "metadata.json", R"([{"z":1,"a":{"y":2,"b":3}},"kept"])"));
  // With the imported rows gone, any row counted at the end must come from this run.
  sql("DELETE FROM transcripts WHERE meeting_id = '" + meeting + "'");

  auto started = call("start_retranscription_command",
                      {{"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", false}, {"model", kModel}});
  ASSERT_TRUE(started.ok) << started.value;
  auto done = wait_job(started.value["jobId"]);
  ASSERT_EQ(done["state"], "succeeded") << done;
  // ordered_json keeps the keys in the order typed here, so the expected text states the sorted
  // order itself and does not lean on the sorting of the plain json type.
  EXPECT_EQ(*read_file(folder / "metadata.json"), nlohmann::ordered_json::parse(R"([{"a":{"b":3,"y":2},"z":1},"kept"])").dump(2));
  EXPECT_NE(sql("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'"), "0;");
}

// What a run killed between its folder's files and its commit leaves: the
// next start puts the old files back unless the library holds the change's
// row, and drops the copy either way.
TEST_F(Retranscription, AKeptCopyIsPutBackOnlyWhenItsChangeNeverReachedTheLibrary) {
  const auto [meeting, folder] = import_meeting(short_mp3(), "Kept copy");
  ASSERT_FALSE(meeting.empty());
  // Any row of the meeting will do, since the settlement just asks whether the library holds the
  // id named in change.json.
  const std::string row = sql("SELECT id FROM transcripts WHERE meeting_id = '" + meeting + "' LIMIT 1");
  const std::string now_json = *read_file(folder / "transcripts.json");
  const fs::path kept = home.app_data() / "retranscription-backups" / meeting;
  // Lays out a kept copy by hand: two old files and the change.json that names the meeting, the
  // row whose presence proves the commit, and the files that did not exist before the change. The
  // first write creates the directory, which is needed again for the second call because settling
  // removes it.
  const auto plant = [&](const std::string& commit_row) {
    ASSERT_TRUE(write_file_atomically(kept / "transcripts.json", "old json", {.create_parent = true}));
    ASSERT_TRUE(write_file_atomically(kept / "metadata.json", R"({"meeting_id":"old"})"));
    ASSERT_TRUE(write_file_atomically(
        kept / "change.json",
        json{{"meeting_id", meeting}, {"commit_row", commit_row}, {"absent", {"transcripts.txt"}}}.dump()));
  };
  plant(row.substr(0, row.size() - 1));  // the library holds it: the change committed
  // The result counts the changes put back, not the copies dropped: this copy is removed too, and
  // the answer is still 0.
  EXPECT_EQ(imports()->settle_interrupted_changes(), 0u);
  EXPECT_EQ(*read_file(folder / "transcripts.json"), now_json);
  EXPECT_FALSE(fs::exists(kept));
  plant("a row the library never got");
  EXPECT_EQ(imports()->settle_interrupted_changes(), 1u);
  EXPECT_EQ(*read_file(folder / "transcripts.json"), "old json");
  EXPECT_EQ(*read_file(folder / "metadata.json"), R"({"meeting_id":"old"})");
  // The file was listed as absent before the change, so putting the old state back means removing
  // it.
  EXPECT_FALSE(fs::exists(folder / "transcripts.txt"));
  EXPECT_FALSE(fs::exists(kept));
}

// The counterpart of the cancel after the save: here the job stops while it is still transcribing,
// so it ends as cancelled and neither the rows nor the files may differ.
TEST_F(Retranscription, ACancelEndsCancelledAndLeavesTheMeetingAsItWas) {
  const auto [meeting, folder] = import_meeting(short_mp3(), "Kept");
  ASSERT_FALSE(meeting.empty());
  const std::string rows = sql("SELECT id, transcript FROM transcripts WHERE meeting_id = '" + meeting + "' ORDER BY id");
  const auto json_before = *read_file(folder / "transcripts.json");
  const auto meta_before = *read_file(folder / "metadata.json");

  // The worker waits in the engine's stage until the job has been cancelled.
  HeldWorker worker(*hub, [](std::string_view name, const json& p) {
    return name == "retranscription-progress" && p["stage"] == "transcribing";
  });
  auto started = call("start_retranscription_command",
                      {{"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", false}, {"model", kModel}});
  ASSERT_TRUE(started.ok) << started.value;
  const std::string id = started.value["jobId"];
  // The order is held, cancelled, released. Released before the cancel, the job could run on, save
  // its transcript and end as succeeded.
  ASSERT_TRUE(worker.wait_held());
  EXPECT_TRUE(call("jobs_cancel", {{"id", id}}).ok);
  worker.release();
  auto end = wait_job(id);
  EXPECT_EQ(end["state"], "cancelled") << end;
  EXPECT_TRUE(events->named("retranscription-complete").empty());
  EXPECT_EQ(sql("SELECT id, transcript FROM transcripts WHERE meeting_id = '" + meeting + "' ORDER BY id"), rows);
  EXPECT_EQ(*read_file(folder / "transcripts.json"), json_before);
  EXPECT_EQ(*read_file(folder / "metadata.json"), meta_before);
}

}  // namespace
}  // namespace corvane::test
