// Files an import looks at and writes: the source checks, the duration of
// real FFmpeg-made files, the lookup of a meeting's audio, the copy's video
// strip and AAC container, the playable copy, and metadata.json with its
// one lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/persistence/metadata.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "audio/persistence/rebuild.hpp"
#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "imports/folder_files.hpp"
#include "imports/validation.hpp"

namespace corvane::imports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parent folders are made first, so a test may name a nested path. An existing file is truncated,
// which later tests use to replace a metadata.json, and the one-byte default keeps a file from
// counting as empty.
void write(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each bad source breaks one rule or several, and the expected text shows which check speaks
// first: type of file, then extension, then size, then content.
TEST(Validation, SourceChecksInOrderWithTheirTexts) {
  test::TempDir dir;
  fs::copy_file(test::speech_wav("talk", "Talk."), dir / "talk.wav");
  write(dir / "notes.txt");
  write(dir / "noext");
  write(dir / "empty.mp3", "");
  write(dir / "empty.txt", "");
  fs::create_directories(dir / "folder.wav");
  fs::create_symlink(dir / "talk.wav", dir / "link.wav");
  {
    std::ofstream(dir / "huge.mp3").close();
    // Growing an empty file by resize writes no data, so the size costs no real I/O. One byte over
    // the limit disappears in two decimals, hence the text "20.00GB" below.
    fs::resize_file(dir / "huge.mp3", kMaxImportBytes + 1);
    // A real MP3 at its start, then zeros up to exactly the limit.
    fs::copy_file(test::short_mp3(), dir / "max.mp3");
    // The limit itself is accepted, so only a larger size is refused. The real MP3 start matters
    // because the source must also be readable as audio.
    fs::resize_file(dir / "max.mp3", kMaxImportBytes);
  }
  write(dir / "text.mp3", "These are notes, not a recording.");
  const std::string list = "mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // link.wav points at a valid WAV and is still refused, so the check looks at the link itself and
  // not at its target. For noext the extension is empty: the dot before it and the full stop after
  // it give "..". empty.mp3 is reported as empty, not as damaged, so the size is tested before the
  // content.
  for (const auto& c : std::vector<Case>{
           {"talk.wav", ""},
           {"max.mp3", ""},
           {"missing.mp3", "Cannot read file 'missing.mp3': No such file or directory"},
           {"folder.wav", "Source path must be a file: folder.wav"},
           {"link.wav", "Source path must be a file: link.wav"},
           {"notes.txt", "Unsupported format: .txt. Supported: " + list},
           {"noext", "Unsupported format: .. Supported: " + list},
           {"empty.txt", "Unsupported format: .txt. Supported: " + list},  // the extension is tested first
           {"empty.mp3", "Audio file is empty: empty.mp3"},
           {"huge.mp3", "File too large: 20.00GB. Maximum supported size is 20GB"},
           {"text.mp3", "The file 'text.mp3' could not be read as audio: it is damaged or not an audio file."}}) {
    auto r = check_import_source(dir / c.name);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not
      // touched for an accepted file.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      // A fatal assertion is needed here: the next line reads the error, which an accepted file
      // does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  EXPECT_EQ(check_import_source(dir / "talk.wav")->format, "wav");
  // Added after the loop to show that the extension is matched without regard to case and reported
  // in lower case: "MP3" gives "mp3".
  fs::copy_file(test::short_mp3(), dir / "song.MP3");
  EXPECT_EQ(check_import_source(dir / "song.MP3")->format, "mp3");
}

TEST(Validation, DurationsOfRealFilesWithoutDecodingThem) {
  // The MP3 declares no frame count in its header: ffprobe reads it instead.
  auto mp3 = validate_audio_file(test::short_mp3().string());
  ASSERT_TRUE(mp3) << mp3.error().message;
  // The filename field is the stem, without folder or extension.
  EXPECT_EQ(mp3->filename, "short");
  EXPECT_EQ(mp3->format, "mp3");
  // The length of synthesized speech is not fixed, so anything from 1.9 to 4.9 seconds passes.
  EXPECT_NEAR(mp3->duration_seconds, 3.4, 1.5);
  auto wav = validate_audio_file(test::speech_wav("team sync", "Team sync notes.").string());
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->filename, "team sync");
  EXPECT_TRUE(header_duration(test::speech_wav("team sync", "Team sync notes.")));  // the header has it
  EXPECT_EQ(to_json(*wav).begin().key(), "path");

  auto video = validate_audio_file(test::spoken_video_mp4().string());
  ASSERT_TRUE(video);
  // The source is named talk.MP4, so this also covers the lower-casing of the format.
  EXPECT_EQ(video->format, "mp4");
  EXPECT_GT(video->duration_seconds, 1.0);

  test::TempDir dir;
  // Not empty and with a supported extension, so only reading the content can reject it.
  write(dir / "corrupt.mp3", std::string(4096, 'z'));
  auto corrupt = validate_audio_file((dir / "corrupt.mp3").string());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message,
            "The file 'corrupt.mp3' could not be read as audio: it is damaged or not an audio file.");

  write(dir / "x.aac");
  write(dir / "x.txt");
  EXPECT_TRUE(has_supported_audio_extension(dir / "x.aac"));  // an imported raw AAC meeting is audio like any other
  // Only x.aac was written: the extension test judges the name, ignores case and needs no audio
  // behind it.
  EXPECT_TRUE(has_supported_audio_extension(dir / "X.AAC"));
  EXPECT_FALSE(has_supported_audio_extension(dir / "x.txt"));
}

TEST(MeetingAudio, LookupByNameThenByScan) {
  struct Case {
    std::vector<std::string> files;
    std::string found;  // empty: an error
    std::string error_start;
  };
  for (const auto& c : std::vector<Case>{{{"audio.wav", "audio.mp4"}, "audio.mp4", ""},
                                         {{"recording.mp4", "audio.mkv"}, "recording.mp4", ""},
                                         {{"talk.mp3"}, "talk.mp3", ""},
                                         {{"b.wav", "a.mp3"}, "a.mp3", ""},
                                         {{"audio.aac"}, "audio.aac", ""},
                                         {{"audio_mic.wav", "audio.mp4"}, "audio.mp4", ""},
                                         {{"audio_mic.wav", "audio_system.wav"},
                                          "",
                                          "this folder has only per-track audio; the whole-meeting file is missing: "},
                                         {{}, "", "No audio file found in: "}}) {
    // A new folder for each case, since a file left from the case before would change the lookup.
    test::TempDir dir;
    for (const auto& f : c.files) write(dir / f);
    auto r = find_meeting_audio_file(dir.path());
    if (!c.found.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->filename(), c.found);
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 is a prefix test. The expected texts stop before the folder's path,
      // which differs on each run.
      EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
    }
  }
}

TEST(ImportCopy, VideoStrippedAndRawAacContained) {
  test::TempDir dir;
  // A file named talk.MP4 is copied as audio.mp4 and loses its picture.
  const fs::path copy = dir / "audio.mp4";
  ASSERT_TRUE(copy_source_file(test::spoken_video_mp4(), copy));
  EXPECT_EQ(test::stream_types(copy), (std::vector<std::string>{"video", "audio"}));
  EXPECT_TRUE(is_video_container_extension("MP4"));
  EXPECT_FALSE(is_video_container_extension("m4a"));
  // The strip works in place: the same path holds the sound alone afterwards, and the temporary
  // file beside it is gone.
  strip_video_stream(copy, "mp4");
  EXPECT_EQ(test::stream_types(copy), (std::vector<std::string>{"audio"}));
  EXPECT_FALSE(fs::exists(dir / "audio.tmp.mp4"));
  {
    // A picture without sound: FFmpeg refuses the copy, the file stays as copied.
    test::ScopedEnv debug("CORVANE_DEBUG_LOG", "1");
    test::LogCapture log;
    test::TempDir silent;
    const fs::path mute = silent / "audio.mp4";
    // The only input is a generated one-second black picture, so dropping the video would leave no
    // stream to write.
    auto made = test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=1",
                                   "-c:v", "mpeg4", mute.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto size = fs::file_size(mute);
    strip_video_stream(mute, "mp4");
    EXPECT_EQ(fs::file_size(mute), size);
    EXPECT_FALSE(fs::exists(silent / "audio.tmp.mp4"));
    // The strip gives its caller no failure to handle here; the log line, written exactly once, is
    // the only sign that it did nothing.
    EXPECT_EQ(log.count("ffmpeg video strip exited non-zero (file may be audio-only already): "), 1u) << log.text();
  }

  // Raw AAC goes into an .m4a container, which every lookup of a meeting's
  // audio knows (the recording rebuild's included).
  test::TempDir meeting;
  ASSERT_TRUE(copy_source_file(test::spoken_aac(), meeting / "audio.aac"));
  // The file changes its name, so a caller has to go on with the returned path; the old one no
  // longer exists.
  auto moved = remux_raw_aac(meeting / "audio.aac");
  EXPECT_EQ(moved.filename(), "audio.m4a");
  EXPECT_FALSE(fs::exists(meeting / "audio.aac"));
  EXPECT_EQ(test::stream_types(moved), (std::vector<std::string>{"audio"}));
  EXPECT_EQ(find_meeting_audio_file(meeting.path())->filename(), "audio.m4a");
  // The unqualified call above finds this namespace's own lookup. This one is a separate function,
  // and both must agree on the meeting's audio.
  EXPECT_EQ(audio::persistence::find_meeting_audio_file(meeting.path())->filename(), "audio.m4a");

  // The copy never follows a link and never replaces a file.
  fs::create_symlink(test::short_mp3(), dir / "link.mp3");
  EXPECT_FALSE(copy_source_file(dir / "link.mp3", dir / "linked-copy.mp3"));
  // The destination is the audio.mp4 made at the start of the test, so its existence is what makes
  // the copy fail.
  EXPECT_FALSE(copy_source_file(test::short_mp3(), copy));
}

TEST(ImportCopy, PlayableCopyOfFormatsThePlayerMayNotPlay) {
  // Upper-case entries in both lists show that case is ignored here too.
  for (const char* ext : {"mp4", "M4A", "wav", "mp3", "ogg", "webm", "flac"}) EXPECT_TRUE(player_plays_extension(ext)) << ext;
  for (const char* ext : {"mkv", "WMA", "aac"}) EXPECT_FALSE(player_plays_extension(ext)) << ext;

  // AC-3 5.1 in Matroska becomes stereo AAC in audio.m4a, which replaces it.
  test::TempDir meeting;
  const fs::path mkv = meeting / "audio.mkv";
  // "-ac 6" spreads the speech over six channels, so the stereo result checked below shows a real
  // downmix.
  auto made = test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", test::speech_wav("surround", "Surround sound.").string(),
                                 "-ac", "6", "-c:a", "ac3", mkv.string()});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  auto copy = make_playable_copy(mkv);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->filename(), "audio.m4a");
  EXPECT_FALSE(fs::exists(mkv));
  EXPECT_FALSE(fs::exists(meeting / "audio.tmp.m4a"));
  auto probe = test::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels", "-of", "csv=p=0",
                                  copy->string()});
  // ffprobe prints one line per stream, so this exact text also proves that the copy has a single
  // stream.
  EXPECT_EQ(probe.out, "aac,2\n");
  EXPECT_EQ(find_meeting_audio_file(meeting.path())->filename(), "audio.m4a");

  // No copy over an existing file, and the original stays the meeting's audio.
  test::TempDir other;
  // The bytes are a valid MP3 under a .wma name, so FFmpeg could convert them; the audio.m4a
  // already in the folder is the reason for the refusal.
  ASSERT_TRUE(copy_source_file(test::short_mp3(), other / "audio.wma"));
  write(other / "audio.m4a");
  auto refused = make_playable_copy(other / "audio.wma");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(other / "audio.wma"));
  // A file FFmpeg cannot read: the failure says so, nothing is left behind.
  test::TempDir broken;
  write(broken / "audio.wma", std::string(4096, 'z'));
  auto failed = make_playable_copy(broken / "audio.wma");
  ASSERT_FALSE(failed);
  // The rest of the message depends on FFmpeg's own output, so only the fixed part is searched
  // for.
  EXPECT_NE(failed.error().message.find("FFmpeg failed"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(fs::exists(broken / "audio.wma"));
  // Neither the temporary nor the final name may remain: a leftover audio.m4a would be in the way
  // of a later attempt, as the refusal above shows.
  EXPECT_FALSE(fs::exists(broken / "audio.tmp.m4a"));
  EXPECT_FALSE(fs::exists(broken / "audio.m4a"));
}

TEST(FolderFiles, ImportFilesAndTheirFailure) {
  test::TempDir dir;
  TranscriptSegment s;
  s.id = "transcript-1";
  s.text = "hello";
  s.timestamp = "2025-03-01T10:00:00+00:00";
  s.audio_start_time = 1.0;
  s.audio_end_time = 2.0;
  s.duration = 1.0;
  s.sequence_id = 0;
  ASSERT_TRUE(write_import_outputs(dir.path(), "meeting-1", "Planning", 12.5, "audio.mp3", {s}));
  auto meta = json::parse(*read_file(dir / "metadata.json"));
  std::vector<std::string> keys;
  // nlohmann::json keeps its keys sorted, so this list compares the set of keys whatever their
  // order in the file. The order on disk is checked on the raw text further down.
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds", "meeting_id",
                                            "meeting_name", "source", "status", "transcript_file", "version"}));
  // Both times are the same value, so an import counts as created and completed at one moment.
  EXPECT_EQ(meta["created_at"], meta["completed_at"]);
  EXPECT_EQ(meta["source"], "import");
  EXPECT_EQ(meta["version"], "1.0");
  auto text = *read_file(dir / "metadata.json");
  EXPECT_NE(text.find("\n  \"audio_file\""), std::string::npos);  // two-space pretty print, keys sorted

  // A folder whose files cannot be written says so (each file is still tried).
  test::TempDir blocked;
  // A folder that already has the file's name makes this one write fail, while the other two files
  // can still be written.
  fs::create_directories(blocked / "transcripts.json");
  auto failed = write_import_outputs(blocked.path(), "meeting-2", "Blocked", 1.0, "audio.mp3", {s});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("Failed to write transcripts.json: ", 0), 0u) << failed.error().message;
  EXPECT_TRUE(fs::exists(blocked / "transcripts.txt"));
  EXPECT_TRUE(fs::exists(blocked / "metadata.json"));
}

TEST(FolderFiles, TranscriptFilesWaitForTheMetadataLock) {
  test::TempDir dir;
  write(dir / "metadata.json", json({{"meeting_name", "Weekly"}}).dump());
  TranscriptSegment s;
  s.id = "transcript-1";
  s.text = "hello";
  s.audio_start_time = 0.0;
  s.audio_end_time = 1.0;
  s.sequence_id = 0;
  // Another writer of metadata.json holds the folder's lock: the
  // retranscription's transcript files wait for it.
  std::promise<void> holding, release;
  std::thread other([&] {
    // The callback runs while the folder's lock is held, so blocking inside it keeps the lock. It
    // returns success with an empty optional, so it supplies no new text for the file.
    ASSERT_TRUE(audio::persistence::edit_metadata_file(
        dir.path(), [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
          holding.set_value();
          release.get_future().wait();
          return std::optional<std::string>();
        }));
  });
  // The writer may start only once the lock is held; started earlier it could finish first and the
  // test would prove nothing.
  holding.get_future().wait();
  // The async policy forces a thread of its own. A deferred task would not start by itself, and
  // wait_for would report deferred instead of timeout.
  auto writer = std::async(std::launch::async, [&] {
    return write_retranscription_outputs(dir.path(), "m1", {"Weekly", "2025-01-01T09:00:00+00:00"}, 1.0, "audio.wav",
                                         "localWhisper", {s});
  });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The transcripts are written under the lock as well, not just metadata.json, so a waiting
  // writer leaves no half-updated folder.
  EXPECT_FALSE(fs::exists(dir / "transcripts.json"));
  release.set_value();
  // The thread uses this function's locals and must be joined before they go; destroying a
  // joinable std::thread ends the program.
  other.join();
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(fs::exists(dir / "transcripts.json"));
  EXPECT_TRUE(fs::exists(dir / "transcripts.txt"));
}

TEST(FolderFiles, RetranscriptionMetadataKeepsOtherKeysAndSharesTheWritersLock) {
  test::TempDir dir;
  write(dir / "metadata.json",
        json({{"meeting_name", "Weekly"}, {"created_at", "2025-01-01T09:00:00+00:00"}, {"transcript_gaps", json::array()},
              {"status", "recording"}})
            .dump());
  // Another writer of the file updates it at the same time: nothing is lost.
  std::thread other([&] {
    // Each round adds a key of its own, other_0 to other_39. If either side read the file, lost
    // the race and wrote its old view back, at least one of these keys could be missing at the
    // end.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(audio::persistence::update_metadata_in_place(
          dir.path(), [i](nlohmann::ordered_json& j) { j["other_" + std::to_string(i)] = i; }));
  });
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(update_retranscription_metadata(dir.path(), "m1", 60.0, "audio.mp4", "parakeet"));
  other.join();
  auto meta = json::parse(*read_file(dir / "metadata.json"));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(meta.contains("other_" + std::to_string(i))) << i;
  EXPECT_EQ(meta["meeting_name"], "Weekly");
  EXPECT_EQ(meta["created_at"], "2025-01-01T09:00:00+00:00");
  // The gaps belong to the transcript that was replaced, so this key is removed while the name and
  // the creation time stay.
  EXPECT_FALSE(meta.contains("transcript_gaps"));
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_EQ(meta["retranscribed_with_provider"], "parakeet");
  EXPECT_EQ(meta["transcript_file"], "transcripts.json");

  // Only the retranscription's own keys change: the file keeps its version.
  test::TempDir older;
  write(older / "metadata.json", json({{"meeting_name", "Old"}, {"version", "1.0"}}).dump());
  ASSERT_TRUE(update_retranscription_metadata(older.path(), "m1", 60.0, "audio.mp4", "parakeet"));
  EXPECT_EQ(json::parse(*read_file(older / "metadata.json"))["version"], "1.0");

  // Invalid JSON is left alone and the call fails.
  test::TempDir bad;
  write(bad / "metadata.json", "{not json");
  // The failure must leave the bytes as they were: replacing unreadable metadata with a fresh
  // object would lose what is in it.
  EXPECT_FALSE(update_retranscription_metadata(bad.path(), "m1", 1.0, "audio.mp4", "groq"));
  EXPECT_EQ(*read_file(bad / "metadata.json"), "{not json");

  // No file: a fresh one with the retranscription's keys.
  test::TempDir fresh;
  ASSERT_TRUE(update_retranscription_metadata(fresh.path(), "m2", 3.5, "audio.wav", "openai"));
  auto made = json::parse(*read_file(fresh / "metadata.json"));
  EXPECT_EQ(made["source"], "retranscription");
  EXPECT_EQ(made["meeting_id"], "m2");
  // With no earlier creation time to keep, the new file uses the time of the retranscription for
  // both.
  EXPECT_EQ(made["retranscribed_at"], made["created_at"]);

  // The header falls back to the folder's name.
  write(fresh / "metadata.json", json({{"meeting_name", "   "}}).dump());
  EXPECT_EQ(read_meeting_title_and_created_at(fresh.path()).title, fresh.path().filename().string());
}

}  // namespace
}  // namespace corvane::imports
