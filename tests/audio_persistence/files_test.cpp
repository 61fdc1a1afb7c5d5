// Meeting folders, the transcript files and the audio file names of a folder.
#include <sys/stat.h>
#include <time.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "audio/persistence/folder_audio.hpp"
#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "core/unicode_text.hpp"
#include "database/finalize.hpp"
#include "fixture.hpp"

namespace corvane::audio::persistence::test {
namespace {

using nlohmann::json;
using corvane::test::ScopedEnv;

// sys_days takes the calendar fields as UTC, so the result does not shift with the TZ values the
// tests set.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(MeetingFolder, TitlesBecomeFolderNames) {
  struct Case {
    const char* title;
    const char* sanitized;
  };
  // Each forbidden character becomes one underscore, so the `>` and the quote side by side give
  // two. Spaces at the ends are trimmed, the Unicode ones included, but a leading tab is replaced
  // and not trimmed: "\tlead" gives "_lead".
  for (const auto& c : std::vector<Case>{{"Team: Q3/Q4 review?", "Team_ Q3_Q4 review_"},
                                         {"  padded  ", "padded"},
                                         {"\tlead", "_lead"},
                                         {"ab|c*d", "ab_c_d"},
                                         {"a<b>\"c\\d", "a_b__c_d"},
                                         {"Réunion équipe", "Réunion équipe"},
                                         {"\xC2\xA0" "x\xE3\x80\x80", "x"},  // no-break and ideographic spaces
                                         {"line\nbreak", "line_break"},
                                         {"", ""},
                                         {"   ", ""}})
    EXPECT_EQ(sanitize_folder_name(c.title), c.sanitized) << c.title;
}

TEST(MeetingFolder, EveryMeetingGetsAFolderOfItsOwn) {
  ScopedEnv tz("TZ", "Pacific/Kiritimati");  // +14: the stamp must still be UTC
  // Makes the C library take up the changed TZ. In that zone 23:59 UTC on the 7th is 13:59 on the
  // 8th, so a local stamp would show in both the date and the time.
  tzset();
  TempDir dir;
  // None of these levels exists, so the call has to create the whole chain.
  auto base = dir / "not/yet/there";
  auto t = utc(2025, 3, 7, 23, 59, 30);
  // The third argument asks for the checkpoint folders. The seconds are dropped, 23:59:30 giving
  // 23-59, and the double underscore is the replaced "?" followed by the one that starts the
  // stamp.
  auto first = create_meeting_folder_at(base, "Team: Q3/Q4 review?", true, t);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, base / "Team_ Q3_Q4 review__2025-03-07_23-59");
  for (const char* sub : {".checkpoints", ".checkpoints_mic", ".checkpoints_system", ".checkpoints_mic_post_aec"})
    EXPECT_TRUE(fs::is_directory(*first / sub)) << sub;
  // What the call made is owner-only (the folders it found keep their modes).
  for (const fs::path made : {dir / "not", base, *first, *first / ".checkpoints_mic"})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  const fs::path chosen = dir / "chosen";
  fs::create_directories(chosen);
  // The mode is set explicitly so that the umask of the test run has no say in it.
  fs::permissions(chosen, fs::perms(0755));
  auto inside = create_meeting_folder_at(chosen, "Team", false, t);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(fs::status(chosen).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(*inside).permissions(), fs::perms::owner_all);

  // The same title in the same minute: a folder of its own, same name pattern.
  auto second = create_meeting_folder_at(base, "Team: Q3/Q4 review?", false, t);
  ASSERT_TRUE(second.ok());
  // The counter goes before the stamp, so the name still ends in the date and time.
  EXPECT_EQ(*second, base / "Team_ Q3_Q4 review_ (2)_2025-03-07_23-59");
  EXPECT_FALSE(fs::exists(*second / ".checkpoints"));

  // The title is empty after trimming, which is accepted: the name is then the separator and the
  // stamp alone.
  auto blank = create_meeting_folder_at(base, "   ", false, t);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->filename(), "_2025-03-07_23-59");

  // A title longer than a file name may be is cut at a character boundary.
  std::string long_title;
  // 300 characters of two bytes each make 600 bytes. With 17 bytes for the stamp, at most 238 of
  // the 255 remain for the title, and a cut inside a character would leave invalid UTF-8.
  for (int i = 0; i < 300; ++i) long_title += "é";
  auto cut = create_meeting_folder_at(base, long_title, true, t);
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  std::string name = cut->filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(text::is_valid_utf8(name));
  EXPECT_EQ(name.substr(name.size() - 17), "_2025-03-07_23-59");
  EXPECT_TRUE(fs::is_directory(*cut / ".checkpoints_mic_post_aec"));

  write_text(dir / "file", "x");
  // The base is a regular file, so no folder can be made in it; that comes back as an error
  // result.
  EXPECT_FALSE(create_meeting_folder_at(dir / "file", "x", false, t).ok());
}

// The id and the sequence number both come from `seq`, and each segment lasts one second from
// `start`, so the end time and the duration agree.
HeldTranscriptSegment held(std::uint64_t seq, std::string text, double start) {
  HeldTranscriptSegment s;
  s.id = "seg_" + std::to_string(seq);
  s.text = std::move(text);
  s.timestamp = "2025-05-02T07:30:00+00:00";
  s.audio_start_time = start;
  s.audio_end_time = start + 1.0;
  s.duration = 1.0;
  s.sequence_id = seq;
  return s;
}

// The writer takes held segments while the functions that build a whole text take plain ones.
// Converting in the same order lets the tests compare the two.
std::vector<TranscriptSegment> plain(const std::vector<HeldTranscriptSegment>& held) {
  std::vector<TranscriptSegment> out;
  for (const auto& h : held) out.push_back(to_transcript_segment(h));
  return out;
}

// The same inode before and after a write means the file was changed in place; a new file put in
// its place has another one. If stat fails, the zeroed struct gives 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(TranscriptFiles, RunningWriterKeepsBothFilesExactAndChangesThemInPlace) {
  TempDir dir;
  TranscriptFileWriter writer(dir.path());
  TranscriptHeader header{"Sync", "2025-05-02T07:30:00+00:00"};
  std::vector<HeldTranscriptSegment> segs;
  // Without a Change the writer has no hint of what differs and writes everything. With no
  // segments the JSON file is still created, unlike the text file.
  ASSERT_TRUE(writer.write_json(segs, std::nullopt).ok());  // an empty envelope first
  ASSERT_TRUE(writer.write_txt(header, segs, std::nullopt).ok());
  EXPECT_FALSE(fs::exists(dir / "transcripts.txt"));  // nothing to read yet
  auto json_file = dir / "transcripts.json";
  auto json_inode = inode(json_file);

  auto check = [&](const char* step) {
    std::string text = read_text(json_file);
    auto parsed = json::parse(text);  // valid JSON at every step
    // The expected text is built from scratch out of the full list, taking only the time from the
    // file because it comes from the clock. Byte equality proves that in-place edits end in the
    // same file as a whole write.
    EXPECT_EQ(text, transcripts_json_text(plain(segs), parsed["last_updated"].get<std::string>())) << step;
    EXPECT_EQ(parsed["total_segments"], segs.size()) << step;
    EXPECT_EQ(read_text(dir / "transcripts.txt"),
              transcripts_txt_text("Sync", transcript_date_text(header.created_at, true), plain(segs)))
        << step;
  };
  for (std::uint64_t seq = 1; seq <= 12; ++seq) {  // 10 and on widen the count: a whole rewrite, then in place again
    segs.push_back(held(seq, "segment " + std::to_string(seq), seq * 61.0));
    // The list is updated first, as the index in Change refers to the new list: true with the last
    // index stands for an append, false for a replaced segment.
    ASSERT_TRUE(writer.write_json(segs, TranscriptFileWriter::Change{true, segs.size() - 1}).ok());
    ASSERT_TRUE(writer.write_txt(header, segs, TranscriptFileWriter::Change{true, segs.size() - 1}).ok());
    check("append");
    // From the empty envelope's 0 up to 5 the count stays one digit wide, so nothing has moved and
    // the inode must still be the first one.
    if (seq == 5) {
      EXPECT_EQ(inode(json_file), json_inode);  // appended in place, not rewritten
    }
  }
  auto txt_inode = inode(dir / "transcripts.txt");
  // The old text was longer, so its leftover bytes have to be cut off; a stale tail would fail the
  // byte comparison.
  segs.back().text = "a shorter one";  // the last segment again, shorter: cut in place
  ASSERT_TRUE(writer.write_json(segs, TranscriptFileWriter::Change{false, segs.size() - 1}).ok());
  ASSERT_TRUE(writer.write_txt(header, segs, TranscriptFileWriter::Change{false, segs.size() - 1}).ok());
  check("replace last");
  // Index 2 has later segments behind it, which would all move with the new length. The text
  // file's new inode shows that it was replaced.
  segs[2].text = "an older segment, edited";  // an older one: whole files
  ASSERT_TRUE(writer.write_json(segs, TranscriptFileWriter::Change{false, 2}).ok());
  ASSERT_TRUE(writer.write_txt(header, segs, TranscriptFileWriter::Change{false, 2}).ok());
  check("replace older");
  EXPECT_NE(inode(dir / "transcripts.txt"), txt_inode);

  // Someone else replaced the file: the writer notices and writes it whole.
  write_text(json_file, "{}");
  segs.push_back(held(13, "after", 900));
  // The file now holds "{}" and none of the twelve earlier segments, so appending to it would lose
  // them; the check wants all thirteen.
  ASSERT_TRUE(writer.write_json(segs, TranscriptFileWriter::Change{true, segs.size() - 1}).ok());
  ASSERT_TRUE(writer.write_txt(header, segs, TranscriptFileWriter::Change{true, segs.size() - 1}).ok());
  check("after an outside change");
}

// A power cut inside an in-place change: the file as it was before the
// change, with the change's writes applied in the writer's order up to any
// byte (and, for a write that extends the file, its new length filled with
// zeros instead of data). Every such file reads back as the segments before
// the change or after it, and the launch's mending leaves a file that parses.
TEST(TranscriptFiles, APowerCutInsideTheLastWriteLeavesReadableFiles) {
  TempDir dir;
  TranscriptFileWriter writer(dir.path());
  const TranscriptHeader header{"Sync", "2025-05-02T07:30:00+00:00"};
  const fs::path json_file = dir / "transcripts.json", txt_file = dir / "transcripts.txt";
  std::vector<HeldTranscriptSegment> segs;
  // Only the JSON envelope exists at first, so round 0 has no earlier text file and skips the text
  // part below.
  ASSERT_TRUE(writer.write_json(segs, std::nullopt).ok());

  // Texts are enough to tell the two states apart, because each round adds exactly one segment.
  auto texts = [](const std::vector<TranscriptSegment>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.text);
    return out;
  };
  std::size_t states = 0, read_old = 0, read_new = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string before = read_text(json_file);
    const std::string before_txt = fs::exists(txt_file) ? read_text(txt_file) : "";
    const auto old_texts = texts(plain(segs));
    // Round 0 is plain. Round 1 has quotes and characters of several bytes, so cuts fall inside
    // escapes and inside characters. Round 2 adds words, which nest another array in the segment.
    auto seg = held(segs.size() + 1, round == 1 ? "café \"quoted\" ünïcode" : "segment " + std::to_string(round), round);
    if (round == 2) seg.words = std::vector<WordTiming>{{"segment", 2.0, 2.5, 0.9f}, {"two", 2.5, 3.0, {}}};
    segs.push_back(seg);
    const TranscriptFileWriter::Change change{true, segs.size() - 1};
    ASSERT_TRUE(writer.write_json(segs, change).ok());
    ASSERT_TRUE(writer.write_txt(header, segs, change).ok());
    const std::string after = read_text(json_file);
    const std::string after_txt = read_text(txt_file);
    const auto new_texts = texts(plain(segs));

    // The writes of the change, in order: the new tail, then the header's fields.
    struct Write {
      std::size_t at;
      std::string bytes;
    };
    std::vector<Write> writes;
    // 12 is the length of `"segments": ` with its quotes, colon and space, so header_end is the
    // offset of the opening bracket. The offset holds for `before` and `after` alike, since the
    // count stays one digit and the time keeps its width.
    const std::size_t header_end = before.find("\"segments\": ") + 12;
    // The tail write starts at the first byte that differs. In round 0 "[]" becomes "[" and a line
    // break, so the bracket is skipped and the write begins at the old "]".
    std::size_t from = header_end;
    while (from < before.size() && before[from] == after[from]) ++from;
    writes.push_back({from, after.substr(from)});
    // Every run of differing header bytes becomes a write of its own, for example the single digit
    // of the count going from 0 to 1. Bytes that stay the same need no write, as rewriting them
    // would not change the file. Skipping byte j after a run loses nothing: it is equal or the end
    // of the header.
    for (std::size_t i = 0; i < header_end; ++i) {
      if (before[i] == after[i]) continue;
      std::size_t j = i;
      while (j < header_end && before[j] != after[j]) ++j;
      writes.push_back({i, after.substr(i, j - i)});
      i = j;
    }
    // The torn text is put on disk because the reader works on a folder. An ASSERT that fails in
    // here leaves only this lambda, so the loops go on with the next state.
    auto check = [&](const std::string& torn, const std::string& what) {
      ++states;
      write_text(json_file, torn);
      auto read = database::read_folder_transcripts(dir.path());
      ASSERT_TRUE(read.ok()) << what << ": " << read.error().message;
      const auto got = texts(*read);
      ASSERT_TRUE(got == old_texts || got == new_texts) << what;
      (got == old_texts ? read_old : read_new)++;
      // The launch's mending (on disk for some states: it syncs each file).
      std::string mended_text = database::repair_torn_transcripts_json(torn).value_or(torn);
      // One state in 97 also goes through the repair on disk, so that path is covered without a
      // sync for every state.
      if (states % 97 == 0) {
        ASSERT_TRUE(repair_transcript_files(dir.path()).ok()) << what;
        mended_text = read_text(json_file);
      }
      // With exceptions off, text that does not parse comes back as a discarded value, which the
      // next line can report with its state.
      const auto mended = json::parse(mended_text, nullptr, false);
      ASSERT_FALSE(mended.is_discarded()) << what;
      // The reader and the mending must agree: a file read as the old list may not gain a segment
      // by being mended, nor one read as the new list lose it.
      EXPECT_EQ(mended["segments"].size(), got.size()) << what;
    };
    // Holds the file with every earlier write applied in full, so a cut in write w is tried on top
    // of writes 0 to w-1.
    std::string state = before;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const auto& [at, bytes] = writes[w];
      // Both ends are included: k = 0 is a cut before the first byte of this write, k =
      // bytes.size() a cut right after its last.
      for (std::size_t k = 0; k <= bytes.size(); ++k) {
        std::string torn = state;
        // Grown first so that the range to replace exists in full. Bytes behind it stay as they
        // were, so a cut header write leaves a mix of old and new digits.
        if (torn.size() < at + k) torn.resize(at + k);
        torn.replace(at, k, bytes, 0, k);
        check(torn, "round " + std::to_string(round) + " write " + std::to_string(w) + " byte " + std::to_string(k));
        // True only for a write that reaches past the current end; header writes keep the length
        // and have no such state.
        if (at + bytes.size() > state.size()) {  // the new length without its data
          torn.resize(at + bytes.size(), '\0');
          check(torn, "round " + std::to_string(round) + " zeros after byte " + std::to_string(k));
        }
      }
      if (state.size() < at + bytes.size()) state.resize(at + bytes.size());
      state.replace(at, bytes.size(), bytes);
    }
    // The modelled writes must add up to the file the writer really left, otherwise the torn
    // states would not stand for its changes.
    ASSERT_EQ(state, after);

    // transcripts.txt: an append cut at every byte is mended to a whole line.
    if (!before_txt.empty()) {
      // The old text must be an exact prefix of the new one. That is what makes each cut from the
      // old length onward a possible state of an append.
      ASSERT_EQ(after_txt.rfind(before_txt, 0), 0u);
      for (std::size_t k = before_txt.size(); k <= after_txt.size(); ++k) {
        for (bool zeros : {false, true}) {
          std::string torn = after_txt.substr(0, k);
          if (zeros) torn.resize(after_txt.size(), '\0');
          const std::string mended = repair_torn_transcripts_txt(torn).value_or(torn);
          // Only the two complete texts are allowed, so a partly written segment has to be dropped
          // and not kept as a fragment.
          EXPECT_TRUE(mended == before_txt || mended == after_txt) << "txt byte " << k << (zeros ? " zeros" : "");
        }
      }
    }
    // The checks left a torn file in the folder. The real contents go back before the next round
    // takes its snapshot and appends.
    write_text(json_file, after);
    write_text(txt_file, after_txt);
  }
  std::printf("[POWER_CUT] %zu torn files: %zu read as before the last write, %zu as after it, none unreadable\n",
              states, read_old, read_new);
  // Both outcomes must have occurred; a reader that gave the old list for every torn file would
  // otherwise pass.
  EXPECT_GT(read_old, 0u);
  EXPECT_GT(read_new, 0u);
}

TEST(TranscriptFiles, JsonTextAndTimeLabels) {
  EXPECT_EQ(transcripts_json_text({}, "2025-03-07T14:05:59.250+00:00"),
            "{\n  \"version\": \"1.0\",\n  \"last_updated\": \"2025-03-07T14:05:59.250+00:00\",\n"
            "  \"total_segments\": 0,\n  \"segments\": []\n}");
  // The empty braces are unset optional fields. Their keys must be left out, not written as null,
  // which the two searches for missing names below check for the segment and its word.
  TranscriptSegment bare{"s", "a \"q\" \\ \x01 é", "t", {}, {}, {}, {}, {}, std::vector<WordTiming>{{"w", 12, 13, {}}}};
  auto text = transcripts_json_text({bare}, "x");
  // Quotes, the backslash and the control character are escaped, while "é" stays as it is.
  EXPECT_NE(text.find(R"("text": "a \"q\" \\ \u0001 é")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"startSec\": 12.0,"), std::string::npos);  // whole floats keep ".0"
  EXPECT_EQ(text.find("audio_start_time"), std::string::npos);
  EXPECT_EQ(text.find("confidence"), std::string::npos);
  // "last_updated" keeps its width on a whole second, so the running writer
  // can still change it in place.
  const std::chrono::sys_seconds whole{std::chrono::seconds{1741356359}};
  EXPECT_EQ(last_updated_text(whole), "2025-03-07T14:05:59.000+00:00");
  // 250,900 microseconds give .250: the rest of the millisecond is cut off, not rounded up.
  EXPECT_EQ(last_updated_text(whole + std::chrono::microseconds{250'900}), "2025-03-07T14:05:59.250+00:00");

  struct Case {
    std::optional<double> start;
    const char* label;
  };
  // Seconds are cut, never rounded, so 59.99 stays below the minute. Hours appear from 3600 on and
  // do not wrap at a day: 363600 / 3600 is 101. A missing, negative or non-finite start gives
  // zero.
  for (const auto& c : std::vector<Case>{{5.9, "[00:05]"},
                                         {59.99, "[00:59]"},
                                         {3599.99, "[59:59]"},
                                         {3600, "[01:00:00]"},
                                         {363600, "[101:00:00]"},
                                         {std::nullopt, "[00:00]"},
                                         {-3.0, "[00:00]"},
                                         {std::nan(""), "[00:00]"},
                                         {std::numeric_limits<double>::infinity(), "[00:00]"}})
    EXPECT_EQ(transcript_time_label(c.start), c.label) << (c.start ? *c.start : -1);
}

TEST(TranscriptFiles, DateLineAndTheImportWriter) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  // Berlin is two hours ahead of UTC in May, so 07:30 becomes 09:30.
  EXPECT_EQ(transcript_date_text("2025-05-02T07:30:00+00:00", true), "2025-05-02 09:30");
  EXPECT_EQ(transcript_date_text("yesterday", true), "yesterday");  // the recording's files keep it
  EXPECT_NE(transcript_date_text("yesterday", false), "yesterday");  // import: now instead

  TempDir dir;
  // An empty list is a success that creates no file.
  ASSERT_TRUE(write_transcripts_txt(dir.path(), "Import", "2025-03-07T13:05:00+00:00", {}).ok());
  EXPECT_FALSE(fs::exists(dir / "transcripts.txt"));
  TranscriptSegment s{"s1", "two\nlines", "t", 59.9, {}, {}, {}, {}, {}};
  ASSERT_TRUE(write_transcripts_txt(dir.path(), "Import", "2025-03-07T13:05:00+00:00", {s}).ok());
  // In March the offset is one hour, so 13:05 becomes 14:05. The line break inside the text is
  // kept, and 59.9 seconds are cut to 59.
  EXPECT_EQ(read_text(dir / "transcripts.txt"), "Transcript: Import\nDate: 2025-03-07 14:05\n\n[00:59] two\nlines\n");
  // Unlike the text file, the JSON file is written for an empty list too, with a count of 0.
  ASSERT_TRUE(write_folder_transcripts_json(dir.path(), {}).ok());
  EXPECT_EQ(json::parse(read_text(dir / "transcripts.json"))["total_segments"], 0);
}

TEST(TranscriptFiles, WordsMoveOntoTheRecordingsTimeline) {
  // The first two stay in place (one short text, one too long to live inside
  // the string); the last moves past the dropped ones. Every text survives.
  const std::string long_word = "notwithstanding-the-aforementioned";
  std::vector<WordTiming> words{{"a", 0.5, 0.9, 0.8f},   {long_word, 1.0004, 1.2, {}}, {"nan", std::nan(""), 1, {}},
                                {"inf", 1, INFINITY, {}}, {"neg", -0.1, 1, {}},         {"zero", -0.0, 0.1, {}}};
  // The offset is in milliseconds: 65000 moves 0.5 to 65.5. Of the six words, those with a NaN
  // start, an infinite end or a negative start are dropped. Negative zero stays, as it does not
  // compare below zero.
  auto out = offset_words_to_recording_relative(words, 65000);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].word, "a");
  EXPECT_EQ(out[1].word, long_word);
  EXPECT_EQ(out[0].start_sec, 65.5);
  EXPECT_EQ(out[0].end_sec, 65.9);
  EXPECT_EQ(out[0].confidence, 0.8f);
  // 1.0004 + 65 is 66.0004, which becomes 66.0.
  EXPECT_EQ(out[1].start_sec, 66.0);  // the millisecond is rounded
  EXPECT_EQ(out[2].word, "zero");
  EXPECT_EQ(out[2].start_sec, 65.0);
}

TEST(FolderAudio, NameRulesAndTheProbe) {
  struct Case {
    const char* name;
    bool auxiliary;
    bool truth;
  };
  // Case does not matter, and "audio_mic" counts without any extension. "x.anchors" is auxiliary
  // but plain "anchors" is not, so the dot is part of the rule. A truth name also needs the right
  // ending: the .anchors file beside a truth recording is auxiliary only.
  for (const auto& c : std::vector<Case>{{"Audio_Mic.MP4", true, false},
                                         {"audio_mic_post_aec.mp4", true, false},
                                         {"audio.mp4", false, false},
                                         {"audio_m.mp4", false, false},
                                         {"audio_mic", true, false},
                                         {"notes_post_aec.txt", true, false},
                                         {"x.anchors", true, false},
                                         {"anchors", false, false},
                                         {"audio_truth_mic.wav", true, true},
                                         {"AUDIO_TRUTH_SYSTEM.FLAC", true, true},
                                         {"audio_truth_mic.anchors", true, false},
                                         {"", false, false}}) {
    EXPECT_EQ(is_auxiliary_audio_name(c.name), c.auxiliary) << c.name;
    EXPECT_EQ(is_truth_audio_name(c.name), c.truth) << c.name;
  }
  TempDir dir;
  EXPECT_FALSE(folder_has_audio(dir / "missing"));
  // A missing folder is a definite "no audio" and not an error.
  EXPECT_EQ(probe_folder_audio(dir / "missing").value(), false);
  write_text(dir / "audio.mp4", "");
  EXPECT_FALSE(folder_has_audio(dir.path()));  // empty
  // Truth recordings are auxiliary by name, yet one with content is enough for the folder to have
  // audio. The empty audio.mp4 beside it still does not count.
  write_text(dir / "audio_truth_mic.flac", "x");
  EXPECT_TRUE(folder_has_audio(dir.path()));
  // A second folder, so the truth file above cannot answer for this name.
  TempDir other;
  write_text(other / "audio_backup.wav", "x");
  EXPECT_TRUE(folder_has_audio(other.path()));
  write_text(dir / "not-a-folder", "x");
  // A file in place of the folder is an error, which lets a caller tell "no audio" from "could not
  // look".
  EXPECT_FALSE(probe_folder_audio(dir / "not-a-folder").ok());
}

}  // namespace
}  // namespace corvane::audio::persistence::test
