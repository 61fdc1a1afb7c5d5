// metadata.json: the saver's full writes and the in-place updates.
#include <nlohmann/json.hpp>

#include <thread>

#include "audio/persistence/channel_labels.hpp"
#include "audio/persistence/metadata.hpp"
#include "support/log_capture.hpp"
#include "fixture.hpp"

namespace corvane::audio::persistence::test {
namespace {

using json = nlohmann::ordered_json;

// Checks the two ways metadata.json is changed: a full write from a MeetingMetadata record, and an
// in-place update that parses the file, edits its JSON and writes it back. The record built here
// is the common starting point, a meeting still recording whose end time and duration are unset.
// Full writes must keep keys that other writers added, in-place updates must leave a damaged file
// alone, and neither may follow a link out of the folder. Concurrent writers of one folder must
// not lose each other's changes. The last test reads the channel labels back from the same file.
MeetingMetadata recording_record() {
  MeetingMetadata m;
  m.meeting_id = "meeting-1700000000000";
  m.meeting_name = "Weekly sync";
  m.created_at = "2025-05-02T07:30:00.250+00:00";
  m.audio_file = "audio.mp4";
  m.session_key = "42";
  m.transcription = MetadataTranscription{"parakeet", "parakeet-tdt-0.6b-v3-int8", std::nullopt, true, false};
  m.capture = MetadataCapture{std::nullopt, true, {{"truth_writer", "Default"}}};
  return m;
}

TEST(MetadataFile, FullWriteKeepsRecordOrderAndWhatOthersAdded) {
  TempDir dir;
  auto m = recording_record();
  ASSERT_TRUE(write_metadata_file(dir.path(), m).ok());
  // The exact text fixes both key order and layout. Unset optionals appear as null instead of
  // being left out, and fields the record above does not set, such as version, transcript_file and
  // sample_rate, come out with their defaults.
  EXPECT_EQ(read_text(dir / "metadata.json"), R"({
  "version": "1.1",
  "meeting_id": "meeting-1700000000000",
  "meeting_name": "Weekly sync",
  "created_at": "2025-05-02T07:30:00.250+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": null,
    "system_audio": null
  },
  "audio_file": "audio.mp4",
  "transcript_file": "transcripts.json",
  "sample_rate": 16000,
  "status": "recording",
  "session_key": "42",
  "transcription": {
    "provider": "parakeet",
    "model": "parakeet-tdt-0.6b-v3-int8",
    "language": null,
    "decode": {
      "word_timings": true,
      "custom_words": {
        "enabled": false,
        "words": []
      }
    }
  },
  "capture": {
    "channel_mode": null,
    "live_transcription": true,
    "flags": [
      {
        "name": "truth_writer",
        "source": "Default"
      }
    ]
  }
})");

  // During the recording a label command, a review and the truth seal
  // change the file in place; an earlier stop had named a mic track.
  ASSERT_TRUE(update_metadata_in_place(dir.path(), [](json& j) {
                // The first three keys are not part of the record, so the next full write has to
                // carry them over from the file. The fourth is one the record owns and leaves
                // unset, so that write drops it.
                j["host_label"] = "Ana";
                j["speaker_diarization"] = {{"reviewed_key", "k1"}};
                j["truth"] = {{"seal_pending", true}};
                j["audio_mic_file"] = "audio_mic.mp4";
              }).value());
  // The same record object goes on from recording to completed, as at a stop; only these three
  // fields change.
  m.status = "completed";
  m.completed_at = "2025-05-02T08:00:00+00:00";
  // JSON has no way to write infinity, so the value has to end up as null for the file to stay
  // parsable.
  m.duration_seconds = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(write_metadata_file(dir.path(), m).ok());
  auto j = json::parse(read_text(dir / "metadata.json"));
  EXPECT_EQ(j["status"], "completed");
  EXPECT_TRUE(j["duration_seconds"].is_null());  // not finite
  EXPECT_EQ(j["host_label"], "Ana");
  EXPECT_EQ(j["speaker_diarization"]["reviewed_key"], "k1");
  EXPECT_EQ(j["truth"]["seal_pending"], true);
  EXPECT_FALSE(j.contains("audio_mic_file"));  // the record owns the track names
  // No temporary file stays behind after a successful write.
  EXPECT_FALSE(fs::exists(dir / ".metadata.json.tmp"));
}

TEST(MetadataFile, InPlaceUpdates) {
  TempDir dir;
  // No file: nothing is created.
  EXPECT_FALSE(set_metadata_deleted_at(dir.path(), "2025-01-01T00:00:00+00:00").value());
  // A missing file gives the value false, not an error, so a caller can tell it from a failed
  // update.
  EXPECT_FALSE(clear_metadata_deleted_at(dir.path()).value());
  EXPECT_FALSE(fs::exists(dir / "metadata.json"));

  auto file = (dir / "metadata.json").string();
  // Valid JSON, but an array has no keys to set, so the update is refused.
  write_text(dir / "metadata.json", "[]");
  EXPECT_EQ(set_metadata_deleted_at(dir.path(), "x").error().message, file + " is not a JSON object");
  write_text(dir / "metadata.json", "{");
  // rfind with position 0 is a starts-with test; the parser's own text follows the prefix and is
  // not pinned down.
  EXPECT_EQ(set_metadata_deleted_at(dir.path(), "x").error().message.rfind("parse " + file + ": ", 0), 0u);
  EXPECT_EQ(read_text(dir / "metadata.json"), "{");  // a damaged file is left as it was

  ASSERT_TRUE(write_metadata_file(dir.path(), recording_record()).ok());
  ASSERT_TRUE(set_metadata_deleted_at(dir.path(), "2025-01-01T00:00:00+00:00").value());
  auto text = read_text(dir / "metadata.json");
  auto j = json::parse(text);
  EXPECT_EQ(j["deleted_at"], "2025-01-01T00:00:00+00:00");
  // A full write starts with version, so audio_file in first place shows that the in-place update
  // wrote the keys in sorted order.
  EXPECT_EQ(text.rfind("{\n  \"audio_file\"", 0), 0u) << text;  // keys sorted at every level
  // The full write puts word_timings first inside decode; here the order is reversed, so nested
  // objects are sorted too.
  EXPECT_LT(text.find("\"custom_words\""), text.find("\"word_timings\""));

  ASSERT_TRUE(clear_metadata_deleted_at(dir.path()).value());
  ASSERT_TRUE(clear_metadata_deleted_at(dir.path()).value());  // nothing to clear: still rewritten
  EXPECT_FALSE(json::parse(read_text(dir / "metadata.json")).contains("deleted_at"));
}

TEST(MetadataFile, TombstoneRetriesThenReturnsTheLastError) {
  TempDir dir;
  // Has to come before the blocker below, which stands at the path of the temporary file.
  ASSERT_TRUE(write_metadata_file(dir.path(), recording_record()).ok());
  // A folder where the temporary file must go makes every commit fail.
  fs::create_directories(dir / ".metadata.json.tmp" / "x");
  auto r = set_metadata_deleted_at_with_retry(dir.path(), "2025-01-01T00:00:00+00:00");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("write " + (dir / "metadata.json").string() + ": ", 0), 0u) << r.error().message;
  // The failed commits leave the previous metadata.json readable and without the tombstone.
  EXPECT_FALSE(json::parse(read_text(dir / "metadata.json")).contains("deleted_at"));
}

TEST(MetadataFile, NeverWritesThroughALink) {
  TempDir dir, away;
  // Content of the files outside the root; the comparisons at the end show whether any write
  // reached them.
  const std::string theirs = R"({"meeting_id":"not-ours"})";
  write_text(away / "metadata.json", theirs);
  write_text(away / "secret.txt", "secret");
  const fs::path root = dir / "Recordings";
  fs::create_directories(root / "real_2025-01-01_10-00");
  write_text(root / "real_2025-01-01_10-00" / "metadata.json", "{}");
  fs::create_directory_symlink(away.path(), root / "linked_2025-01-01_10-00");
  // A link in the middle of a path: the meeting folder reached through it is a real directory,
  // only its parent is not.
  fs::create_directory_symlink(away.path(), root / "sub");
  fs::create_directories(away / "m_2025-01-01_10-00");
  write_text(away / "m_2025-01-01_10-00" / "metadata.json", theirs);
  // Names the root that the meeting folder must lie in; the default options carry no such limit.
  MetadataWriteOptions confined{root};

  struct Case {
    fs::path folder;
    MetadataWriteOptions options;
  };
  // In order: a linked folder is refused even without a root, and again with one; a real folder
  // behind a linked parent is refused; and so is a real folder that simply lies outside the root.
  for (const auto& c : std::vector<Case>{{root / "linked_2025-01-01_10-00", {}},
                                         {root / "linked_2025-01-01_10-00", confined},
                                         {root / "sub" / "m_2025-01-01_10-00", confined},
                                         {away / "m_2025-01-01_10-00", confined}}) {
    auto r = set_metadata_deleted_at_with_retry(c.folder, "2025-01-01T00:00:00+00:00", c.options);
    ASSERT_FALSE(r.ok()) << c.folder;
    // The kind marks a refused path, as opposed to a write that was tried and failed.
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput)) << r.error().message;
  }
  // metadata.json itself a link, and a planted temporary link: the file
  // behind either is never written.
  fs::create_symlink(away / "secret.txt", root / "real_2025-01-01_10-00" / ".metadata.json.tmp");
  // The update succeeds despite the planted link, and secret.txt is compared below, so the link
  // must not be written through.
  ASSERT_TRUE(set_metadata_deleted_at(root / "real_2025-01-01_10-00", "t", confined).value());
  // The real file has to go first, as a link cannot be created over an existing name.
  fs::remove(root / "real_2025-01-01_10-00" / "metadata.json");
  fs::create_symlink(away / "metadata.json", root / "real_2025-01-01_10-00" / "metadata.json");
  // No root is given here: a linked metadata.json is refused without one, by the in-place update
  // and the full write alike.
  EXPECT_FALSE(set_metadata_deleted_at(root / "real_2025-01-01_10-00", "t").ok());
  EXPECT_FALSE(write_metadata_file(root / "real_2025-01-01_10-00", recording_record()).ok());

  EXPECT_EQ(read_text(away / "metadata.json"), theirs);
  EXPECT_EQ(read_text(away / "m_2025-01-01_10-00" / "metadata.json"), theirs);
  EXPECT_EQ(read_text(away / "secret.txt"), "secret");
}

TEST(MetadataFile, EveryWriterHoldsTheFolderLock) {
  // The saver's full writes, gap-like counters through two spellings of the
  // folder, and tombstone changes race on one file: none is lost.
  TempDir dir;
  // The folder x must exist for the spelling m/x/.. to resolve on disk.
  fs::create_directories(dir / "m" / "x");
  const fs::path folder = dir / "m";
  // Leads to the same folder as m. A lock chosen by the raw path text would treat the two as
  // different and let their writers overlap.
  const fs::path other_spelling = dir / "m" / "x" / ".." / ".";
  ASSERT_TRUE(write_metadata_file(folder, recording_record()).ok());
  constexpr int kRounds = 25;
  // Each round reads the counter, with 0 when the key is absent, and writes it back plus one. An
  // update lost to another writer would leave the total below 25.
  auto bump = [](const fs::path& f, const char* key) {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update_metadata_in_place(f, [&](json& j) { j[key] = j.value(key, 0) + 1; }).value());
  };
  std::vector<std::thread> writers;
  writers.emplace_back(bump, folder, "a");
  writers.emplace_back(bump, other_spelling, "b");
  writers.emplace_back([&] {
    // The record knows neither counter, so each full write must carry over the values found in the
    // file at that moment; a stale copy would set them back.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(write_metadata_file(folder, recording_record()).ok());
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Every round ends with the clear and no other thread sets the key, so deleted_at must be
      // absent once all have finished.
      ASSERT_TRUE(set_metadata_deleted_at(folder, "t").value());
      ASSERT_TRUE(clear_metadata_deleted_at(other_spelling).value());
    }
  });
  // All threads are joined before the file is read, so the checks see the final state.
  for (auto& t : writers) t.join();
  auto j = json::parse(read_text(folder / "metadata.json"));
  EXPECT_EQ(j["a"], kRounds);
  EXPECT_EQ(j["b"], kRounds);
  EXPECT_FALSE(j.contains("deleted_at"));
  EXPECT_EQ(j["meeting_id"], "meeting-1700000000000");
}

// The channels' labels of a folder: a blank or non-text label is none; an
// unparsable file says why in the log and leaves both at their defaults.
TEST(MetadataFile, ChannelLabelOverrides) {
  TempDir dir;
  // Set up before the first read, so that the absence of a message can be checked as well.
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto labels = read_channel_label_overrides(dir.path());
  EXPECT_FALSE(labels.mic || labels.system);
  // A folder without metadata.json is an ordinary case and is not logged.
  EXPECT_EQ(log.count("channel label"), 0u);
  // Labels are trimmed: the first becomes Alice, and the second has nothing left and counts as
  // none.
  write_text(dir / "metadata.json", R"({"host_label":"  Alice ","guest_label":"  "})");
  labels = read_channel_label_overrides(dir.path());
  EXPECT_EQ(labels.mic, "Alice");
  EXPECT_FALSE(labels.system);
  // Cut off after 23 characters, so the parser fails at column 24. The host label stands complete
  // before the cut, yet it is not used either.
  write_text(dir / "metadata.json", R"({"host_label": "Alice",)");
  labels = read_channel_label_overrides(dir.path());
  EXPECT_FALSE(labels.mic || labels.system);
  EXPECT_EQ(log.count("Unparsable metadata.json at "), 1u) << log.text();
  EXPECT_EQ(log.count(": [json.exception.parse_error.101] parse error at line 1, column 24: syntax error"), 1u) << log.text();
}

}  // namespace
}  // namespace corvane::audio::persistence::test
