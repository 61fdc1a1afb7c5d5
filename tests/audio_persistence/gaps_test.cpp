// Transcript gaps: stored in metadata.json, read back with the dismissal of
// the meeting row through the UI commands.
#include <fstream>
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/transcript_gap.hpp"
#include "config/neighbours.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "database/manager.hpp"
#include "database/sql.hpp"
#include "fixture.hpp"

namespace corvane::app {
// Declared by hand here; the command test calls it on its own context before it invokes the
// commands by name.
void register_audio_persistence(AppContext& ctx);
}

namespace corvane::audio::persistence::test {
namespace {

using nlohmann::json;

TEST(TranscriptGaps, EveryGapIsKeptAndReadBack) {
  TempDir dir;
  // Without a metadata.json there is nowhere to put the gap. That is reported as a successful call
  // with the value false, and no file is created for it.
  EXPECT_FALSE(record_transcript_gaps(dir.path(), {1, 2, 1, 1, "timed_out"}, "2025-01-01T00:00:00+00:00").value());
  EXPECT_FALSE(fs::exists(dir / "metadata.json"));

  // The metadata has to be written first, because recording a gap adds to an existing file.
  MeetingMetadata m;
  m.created_at = "2025-01-01T00:00:00+00:00";
  m.transcription = MetadataTranscription{"parakeet", std::nullopt, "de", false, false};
  ASSERT_TRUE(write_metadata_file(dir.path(), m).ok());
  auto gap = log_transcript_gap(3.5, 10.25, 4.0, 3, "ended_by_user");
  ASSERT_TRUE(record_transcript_gaps(dir.path(), gap, "2025-01-01T00:10:00+00:00").value());
  TranscriptGap later{600.0, std::numeric_limits<double>::infinity(), 20.0, 7, "timed_out"};
  ASSERT_TRUE(record_transcript_gaps(dir.path(), later, "2025-01-01T01:00:00+00:00").value());

  auto meta = json::parse(read_text(dir / "metadata.json"));
  ASSERT_EQ(meta["transcript_gaps"].size(), 2u);  // the first stop's gap survives the second
  // Objects compare by key and value, so the order in the file is free here. The "at" and "clock"
  // entries are added in writing and are not fields of the gap passed in.
  EXPECT_EQ(meta["transcript_gaps"][0], (json{{"at", "2025-01-01T00:10:00+00:00"},
                                              {"chunks", 3},
                                              {"clock", "player"},
                                              {"end_s", 10.25},
                                              {"reason", "ended_by_user"},
                                              {"speech_s", 4.0},
                                              {"start_s", 3.5}}));
  // An end that is not finite is written as the start plus the speech: the
  // gap and its chunks are kept, and read back.
  EXPECT_EQ(meta["transcript_gaps"][1]["end_s"], 620.0);

  auto info = read_transcript_gap_info(dir.path());
  ASSERT_EQ(info.gaps.size(), 2u);
  EXPECT_EQ(info.gaps[0].chunks, 3u);
  // This text is compared byte for byte: key order, ".0" on whole seconds and null for the unset
  // model all count. The dismissal is null because the folder does not hold it.
  EXPECT_EQ(serialize_transcript_gap_info(info),
            R"({"gaps":[{"startS":3.5,"endS":10.25,"speechS":4.0,"chunks":3,"reason":"ended_by_user"},)"
            R"({"startS":600.0,"endS":620.0,"speechS":20.0,"chunks":7,"reason":"timed_out"}],)"
            R"("transcription":{"provider":"parakeet","model":null,"language":"de"},"dismissedAt":null})");
}

TEST(TranscriptGaps, EntriesAndFilesThatDoNotRead) {
  struct Case {
    const char* entry;
    bool valid;
  };
  // The end must be present but may be null. The chunk count must be a whole number from zero up,
  // the reason may not be missing, and a number inside a string is refused, as is an entry that is
  // not an object.
  for (const auto& c : std::vector<Case>{
           {R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":0,"reason":"timed_out"})", true},
           {R"({"start_s":1,"end_s":null,"speech_s":1,"chunks":4,"reason":"timed_out"})", true},  // written so before
           {R"({"start_s":1,"speech_s":1,"chunks":4,"reason":"timed_out"})", false},
           {R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":-1,"reason":"timed_out"})", false},
           {R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":2.5,"reason":"timed_out"})", false},
           {R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":2})", false},
           {R"({"start_s":"1","end_s":2,"speech_s":1,"chunks":2,"reason":"x"})", false},
           {R"([1,2,3])", false}})
    EXPECT_EQ(parse_transcript_gap_entry(json::parse(c.entry)).has_value(), c.valid) << c.entry;

  TempDir dir;
  // A folder without metadata gives the empty answer, not an error.
  EXPECT_EQ(serialize_transcript_gap_info(read_transcript_gap_info(dir.path())),
            R"({"gaps":[],"transcription":null,"dismissedAt":null})");
  // The gaps are an object here instead of an array, which reads as no gaps.
  write_text(dir / "metadata.json", R"({"transcription":{"model":"m"},"transcript_gaps":{}})");
  auto info = read_transcript_gap_info(dir.path());
  EXPECT_TRUE(info.gaps.empty());
  EXPECT_FALSE(info.transcription);  // a model without a provider reads as nothing
  // A file that is not JSON at all gives the empty list as well; no exception reaches the caller.
  write_text(dir / "metadata.json", "{not json");
  EXPECT_TRUE(read_transcript_gap_info(dir.path()).gaps.empty());
}

// Gives the same fixed folder for both roots, so the relative folder path stored with a meeting
// resolves inside the test's temporary folder.
class RootSource final : public config::RecordingsRootSource {
 public:
  explicit RootSource(fs::path root) : root_(std::move(root)) {}
  fs::path recordings_root() override { return root_; }
  fs::path default_recordings_root() override { return root_; }

 private:
  fs::path root_;
};

// The queue journal a killed recording leaves: what no transcript segment
// covers, from the first chunk not known finished on, in runs; a line the
// kill cut short is not read.
TEST(TranscriptGaps, TheQueueAKilledRecordingLeftGivesItsUntranscribedStretches) {
  TempDir dir;
  auto journal = TranscriptionQueueJournal::open(dir.path());
  ASSERT_TRUE(journal);
  // The last argument rises to 1 in later lines, which marks the first chunk as finished; the
  // search then starts with the second, 3 to 5.
  journal->queued(0, 2, 0);    // finished (a later line says so), though no segment covers it
  journal->queued(3, 5, 0);    // covered by a segment
  journal->queued(6, 8, 1);
  journal->queued(9, 10, 1);   // with the one before: one stretch
  journal->queued(11, 12, 1);  // covered
  journal->queued(13, 15.5, 1);
  // The journal object is let go before the test appends to its file by hand.
  journal.reset();
  {
    std::ofstream torn(dir / ".transcription-queue", std::ios::app);
    // The line has no end and no line break, as when the process dies in the middle of writing it.
    torn << "16.000 1";
  }
  const auto seg = [](double a, double b) {
    database::TranscriptSegment s;
    s.audio_start_time = a;
    s.audio_end_time = b;
    return s;
  };
  // Overlap is enough to cover a chunk: 3.5 to 4.5 lies inside 3 to 5, and 11.2 to 11.8 inside 11
  // to 12.
  const std::vector<database::TranscriptSegment> segments{seg(3.5, 4.5), seg(11.2, 11.8)};
  const auto gaps = untranscribed_in_queue(dir.path(), segments, kGapInterrupted);
  // Chunks 6 to 8 and 9 to 10 follow each other uncovered and join into 6 to 10. Their speech is 2
  // + 1 = 3 seconds, as the pause between them does not count. The covered chunk at 11 ends that
  // run, so 13 to 15.5 stands alone.
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].start_s, 6);
  EXPECT_EQ(gaps[0].end_s, 10);
  EXPECT_EQ(gaps[0].speech_s, 3);
  EXPECT_EQ(gaps[0].chunks, 2u);
  EXPECT_EQ(gaps[1].start_s, 13);
  EXPECT_EQ(gaps[1].end_s, 15.5);
  EXPECT_EQ(gaps[1].chunks, 1u);
  EXPECT_EQ(gaps[1].reason, "interrupted");
  // A folder without a journal has no stretches to report.
  EXPECT_TRUE(untranscribed_in_queue(dir / "none", segments, kGapInterrupted).empty());
}

TEST(TranscriptGapCommands, DismissKeepsTheFirstTimeAndGetResolvesRelativeFolders) {
  TempDir dir;
  auto runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx(dir / "data", std::make_shared<corvane::test::CapturingSink>(), runtime);
  app::register_audio_persistence(ctx);
  auto db = database::open_database_with_wal_recovery(dir / "data");
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_TRUE(app::manage_app_state(ctx, std::make_shared<app::AppState>(*db)));
  // Cast to the interface so that the source is handed over under that type and not as the test's
  // own class.
  ctx.states().manage(std::static_pointer_cast<config::RecordingsRootSource>(std::make_shared<RootSource>(dir / "rec")));
  auto call = [&](const char* name, const std::string& id) { return ctx.dispatcher().invoke(name, {{"meetingId", id}}); };
  {
    // The inner block ends the connection's life before the commands below go to the same
    // database.
    auto conn = (*db)->pool()->acquire();
    ASSERT_TRUE(conn.ok());
    // The first meeting stores a folder relative to the recordings root, the second none at all.
    ASSERT_TRUE((*conn)->exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES "
                              "('m1', 'A', '2025-01-01', '2025-01-01', 'A_2025-01-01_10-00', 'completed'),"
                              "('m2', 'B', '2025-01-01', '2025-01-01', NULL, 'completed')")
                    .ok());
  }
  MeetingMetadata m;
  m.created_at = "2025-01-01T10:00:00+00:00";
  m.transcription = MetadataTranscription{"localWhisper", "base", std::nullopt, false, false};
  // This is the root from RootSource joined with the path stored for m1, the place the command has
  // to work out by itself.
  fs::create_directories(dir / "rec/A_2025-01-01_10-00");
  ASSERT_TRUE(write_metadata_file(dir / "rec/A_2025-01-01_10-00", m).ok());
  // Comes after the metadata is written; without that file the call would return false and store
  // nothing.
  ASSERT_TRUE(record_transcript_gaps(dir / "rec/A_2025-01-01_10-00", {1, 5, 4, 2, "timed_out"}, "x").value());

  auto got = call("get_transcript_gaps", "m1");
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["gaps"].size(), 1u);
  EXPECT_EQ(got.value["transcription"]["model"], "base");
  EXPECT_TRUE(got.value["dismissedAt"].is_null());

  ASSERT_TRUE(call("dismiss_transcript_gap", "m1").ok);
  auto first = call("get_transcript_gaps", "m1").value["dismissedAt"];
  ASSERT_TRUE(first.is_string());
  // Lets the clock move on, so a second dismissal that overwrote the first would show a different
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(call("dismiss_transcript_gap", "m1").ok);
  EXPECT_EQ(call("get_transcript_gaps", "m1").value["dismissedAt"], first);

  auto none = call("get_transcript_gaps", "m2");  // no folder stored
  ASSERT_TRUE(none.ok);
  // A meeting without a folder succeeds with the empty answer, the same text as for a folder
  // without metadata.
  EXPECT_EQ(none.value, json::parse(R"({"gaps":[],"transcription":null,"dismissedAt":null})"));
  auto missing = call("dismiss_transcript_gap", "nope");
  EXPECT_FALSE(missing.ok);
  // On failure the value carries the message itself, with the id that was asked for.
  EXPECT_EQ(missing.value, "No meeting found with id nope");
  (*db)->pool()->close(std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvane::audio::persistence::test
