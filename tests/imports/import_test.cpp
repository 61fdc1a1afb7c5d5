// Imports through the UI commands and the job manager of the whole back end,
// with the real FFmpeg and a generated Whisper model: what a finished import
// leaves (meeting, rows, files, events), refusals, and cancellation.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "audio/persistence/rebuild.hpp"
#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "gateway/host/bridge.hpp"
#include "imports/folder_files.hpp"
#include "imports/service.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Imports : public ImportApp {
 protected:
  // Starts an import; its job id.
  std::string import(const fs::path& source, const std::string& title, json extra = json::object()) {
    json args = {{"sourcePath", source.string()}, {"title", title}, {"model", kModel}};
    args.update(extra);
    auto r = call("start_import_audio_command", args);
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.value("message", ""), "Import enqueued");
    return r.value.value("jobId", "");
  }
  fs::path folder_of(const std::string& meeting_id) {
    auto stored = sql("SELECT folder_path FROM meetings WHERE id = '" + meeting_id + "'");
    return recordings_root() / stored.substr(0, stored.size() - 1);
  }
};

// A first start whose meeting database is not set up yet.
class ImportsWithoutDatabase : public ImportApp {
 protected:
  void SetUp() override { start(); }
};

TEST_F(ImportsWithoutDatabase, AnImportIsRefusedBeforeAnyWork) {
  auto r = call("start_import_audio_command",
                {{"sourcePath", short_mp3().string()}, {"title", "Too early"}, {"model", kModel}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Audio cannot be imported yet: the meeting database is not set up.");
  EXPECT_EQ(call("jobs_list").value, json::array());
  EXPECT_TRUE(meeting_folders().empty());
}

TEST_F(Imports, ATwoMinuteMp3BecomesAMeetingWithOrderedRowsAndTheStagesInOrder) {
  const auto id = import(two_minute_mp3(), "Weekly planning");
  auto done = wait_job(id);
  ASSERT_EQ(done["state"], "succeeded") << done;
  const std::string meeting = done["meetingId"];
  EXPECT_EQ(meeting.rfind("meeting-", 0), 0u);

  // The completion event and the stored rows agree.
  auto complete = events->named("import-complete");
  ASSERT_EQ(complete.size(), 1u);
  const auto& c = complete[0].payload;
  EXPECT_EQ(c["meeting_id"], meeting);
  EXPECT_EQ(c["title"], "Weekly planning");
  EXPECT_NEAR(c["duration_seconds"].get<double>(), 120.0, 0.5);
  const auto stored_rows = std::stoul(sql("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'"));
  EXPECT_EQ(c["segments_count"].get<std::size_t>(), stored_rows);
  EXPECT_GT(stored_rows, 0u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "' AND sequence_id IS NULL"), "0;");

  // The folder: the audio, the transcript files and the metadata.
  const auto folder = folder_of(meeting);
  EXPECT_EQ(folder.filename().string().rfind("Weekly planning_", 0), 0u) << folder;
  EXPECT_TRUE(fs::exists(folder / "audio.mp3"));
  EXPECT_TRUE(fs::exists(folder / "transcripts.txt"));
  auto meta = json::parse(*read_file(folder / "metadata.json"));
  EXPECT_EQ(meta["meeting_id"], meeting);
  EXPECT_EQ(meta["source"], "import");
  EXPECT_EQ(meta["audio_file"], "audio.mp3");
  auto envelope = json::parse(*read_file(folder / "transcripts.json"));
  const auto& segments = envelope["segments"];
  ASSERT_EQ(segments.size(), stored_rows);
  double last = -1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i]["sequence_id"], i);
    EXPECT_GT(segments[i]["audio_start_time"].get<double>(), last);
    last = segments[i]["audio_start_time"];
  }
  // The saved transcript shows every imported row.
  auto shown = call("read_saved_transcripts", {{"folderPath", folder.string()}});
  ASSERT_TRUE(shown.ok) << shown.value;
  EXPECT_EQ(shown.value.size(), stored_rows);

  // The progress events in the order of the stage table, all of this scope.
  std::vector<std::pair<std::string, int>> steps;
  std::string scope;
  for (const auto& e : events->named("import-progress")) {
    if (scope.empty()) scope = e.payload["scope_id"];
    EXPECT_EQ(e.payload["scope_id"], scope);
    steps.emplace_back(e.payload["stage"].get<std::string>() + ":" + e.payload["message"].get<std::string>(),
                       e.payload["progress_percentage"].get<int>());
  }
  EXPECT_EQ(c["scope_id"], scope);
  auto position = [&](const std::string& step) {
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i].first.rfind(step, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  const std::vector<std::string> milestones = {"copying:Creating meeting folder...",
                                               "copying:Copying audio file...",
                                               "decoding:Decoding audio file...",
                                               "resampling:Preparing to resample audio...",
                                               "vad:Detecting speech segments...",
                                               "vad:Found ",
                                               "transcribing:Loading transcription engine...",
                                               "saving:Creating meeting...",
                                               "saving:Writing transcript files...",
                                               "complete:Import complete"};
  long before = -1;
  for (const auto& m : milestones) {
    const long at = position(m);
    EXPECT_GT(at, before) << m;
    before = at;
  }
  int previous = 0;
  for (const auto& [step, pct] : steps) {
    EXPECT_GE(pct, previous) << step;
    previous = pct;
  }
  EXPECT_EQ(steps.back().second, 100);

  // The jobs view hears the same steps once each at most (the manager passes
  // on the newest of a burst), in the table's order, and nothing of the job
  // after its "job-completed".
  const std::vector<std::string> table = {"starting",     "copying", "decoding",  "resampling", "vad",
                                          "transcribing", "saving",  "diarizing", "complete"};
  std::vector<std::string> job_events;
  std::size_t job_steps = 0;
  long rank = -1;
  for (const auto& e : events->all()) {
    if (!e.payload.is_object() || e.payload.value("id", "") != id) continue;
    job_events.push_back(e.name);
    if (e.name != "job-progress") continue;
    const std::string stage = e.payload["stage"];
    const long at = std::find(table.begin(), table.end(), stage) - table.begin();
    EXPECT_GE(at, rank) << stage;
    rank = at;
    if (stage != "starting") ++job_steps;
  }
  EXPECT_GT(job_steps, 0u);
  EXPECT_LE(job_steps, steps.size());
  ASSERT_FALSE(job_events.empty());
  EXPECT_EQ(job_events.back(), "job-completed");
  // A file read to its end has no warning and no unread part.
  EXPECT_TRUE(done["message"].is_null()) << done;
  EXPECT_TRUE(events->named("import-warning").empty());
  EXPECT_EQ(call("get_transcript_gaps", {{"meetingId", meeting}}).value["gaps"], json::array());
}

TEST_F(Imports, ADamagedFileImportsWhatCanBeReadAndSaysHowMuch) {
  // Files cut short whose headers still declare two minutes: the first tenth
  // of an MP3 (its frame count), the first half of a WAV (its data chunk's
  // size), made with FFmpeg and then truncated.
  TempDir dir;
  const fs::path wav = dir / "whole.wav";
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", two_minute_mp3().string(), "-c:a",
                         "pcm_s16le", wav.string()},
                        {}, 300000)
                .exit_code,
            0);
  auto cut = [&](const fs::path& from, const std::string& name, double fraction) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir / name, std::ios::binary) << bytes.substr(0, static_cast<std::size_t>(bytes.size() * fraction));
    return dir / name;
  };
  auto clock = [](double seconds) {
    const int s = static_cast<int>(seconds);
    return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
  };
  struct Case {
    fs::path file;
    double read_s;
  };
  for (const Case& c : {Case{cut(two_minute_mp3(), "cut short.mp3", 0.1), 12.0}, Case{cut(wav, "cut in half.wav", 0.5), 60.0}}) {
    SCOPED_TRACE(c.file.filename().string());
    events->clear();
    auto done = wait_job(import(c.file, "Cut short"));
    ASSERT_EQ(done["state"], "succeeded") << done;
    const std::string meeting = done["meetingId"];
    EXPECT_NE(sql("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'"), "0;");

    // What was read, in the job, in the import's warning and on the meeting page.
    const double read = json::parse(*read_file(folder_of(meeting) / "metadata.json"))["duration_seconds"];
    EXPECT_NEAR(read, c.read_s, 1.5);
    const std::string how_much = clock(read) + " of 2:00 could be read";
    EXPECT_EQ(done["message"], "Only " + how_much + "; the rest of the file is damaged or missing.");
    auto warning = events->named("import-warning");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].payload["warning"], "Only part of the file could be read");
    EXPECT_EQ(warning[0].payload["details"], done["message"]);
    auto gaps = call("get_transcript_gaps", {{"meetingId", meeting}});
    ASSERT_TRUE(gaps.ok) << gaps.value;
    ASSERT_EQ(gaps.value["gaps"].size(), 1u) << gaps.value;
    const auto& gap = gaps.value["gaps"][0];
    EXPECT_NEAR(gap["startS"].get<double>(), read, 0.01);
    EXPECT_NEAR(gap["endS"].get<double>(), 120.0, 0.5);
    EXPECT_EQ(gap["reason"], "only " + how_much + "; the rest of the file is damaged or missing");
  }

  // The same WAV whole: read to its end, no warning and no gap.
  events->clear();
  auto whole = wait_job(import(wav, "Whole"));
  ASSERT_EQ(whole["state"], "succeeded") << whole;
  EXPECT_TRUE(whole["message"].is_null()) << whole;
  EXPECT_TRUE(events->named("import-warning").empty());
  EXPECT_EQ(call("get_transcript_gaps", {{"meetingId", whole["meetingId"]}}).value["gaps"], json::array());
}

// A 6 s AAC recording in an .m4a (its index first, as a phone writes it),
// cut in half: once as it is, once with its sample table damaged so that
// the packets' timestamps spread them over eight times the time. Either way
// the warning's figures are what was decoded out of what the file declares,
// never more than the 6 s it holds.
TEST_F(Imports, ADamagedM4aSaysHowMuchWasReadOfWhatItDeclares) {
  TempDir dir;
  const fs::path whole = dir / "six seconds.m4a";
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                         speech_wav("six-seconds", "A short meeting recorded on a phone and damaged on its way here.")
                             .string(),
                         "-af", "apad", "-t", "6", "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart",
                         whole.string()},
                        {}, 120000)
                .exit_code,
            0);
  std::string bytes = read_file(whole).value_or("");
  const auto stts = bytes.find("stts");
  ASSERT_NE(stts, std::string::npos);
  ASSERT_LT(stts, bytes.find("mdat")) << "the index comes first";
  auto write_half = [&](const std::string& name, std::string content) {
    std::ofstream(dir / name, std::ios::binary) << content.substr(0, content.size() / 2);
    return dir / name;
  };
  std::string stretched = bytes;
  // The first entry's sample delta (after the box's type, version and flags,
  // entry count and sample count), big-endian: 1024 becomes 8192.
  const std::size_t delta = stts + 4 + 4 + 4 + 4;
  ASSERT_EQ(static_cast<unsigned char>(stretched[delta + 2]), 0x04u);
  stretched[delta + 2] = 0x20;

  // The same packets are there in both: the same audio is read.
  std::vector<double> read_s;
  for (const fs::path& file : {write_half("cut in half.m4a", bytes), write_half("timestamps damaged.m4a", stretched)}) {
    SCOPED_TRACE(file.filename().string());
    events->clear();
    auto done = wait_job(import(file, "Damaged phone recording"));
    ASSERT_EQ(done["state"], "succeeded") << done;
    const std::string message = done["message"].is_string() ? done["message"].get<std::string>() : "";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m,
                                 std::regex(R"(Only 0:0(\d) of 0:06 could be read; the rest of the file is damaged or missing\.)")))
        << done;
    auto warning = events->named("import-warning");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].payload["details"], message);
    // The meeting page marks the same unread part, to the file's end.
    auto gaps = call("get_transcript_gaps", {{"meetingId", done["meetingId"]}});
    ASSERT_TRUE(gaps.ok) << gaps.value;
    ASSERT_EQ(gaps.value["gaps"].size(), 1u) << gaps.value;
    const double start = gaps.value["gaps"][0]["startS"];
    EXPECT_EQ(static_cast<int>(start), std::stoi(m[1])) << gaps.value;
    EXPECT_NEAR(gaps.value["gaps"][0]["endS"].get<double>(), 6.0, 0.1);
    read_s.push_back(start);
  }
  ASSERT_EQ(read_s.size(), 2u);
  // Half the bytes hold a part of the 6 s (the speech packets are the big ones).
  EXPECT_GT(read_s[0], 0.5);
  EXPECT_LT(read_s[0], 4.0);
  EXPECT_NEAR(read_s[1], read_s[0], 0.1);
}

// A 6 s phone recording (tests/fixtures/imports/six-seconds.m4a, its index
// first) damaged in its index: the media header's timescale set to 1 or to
// 100 (the header then declares a day and a half, or twenty minutes, and
// the packets' timestamps lie that far apart), the media header's box
// renamed (no length declared, the timestamps read in the movie's
// milliseconds), and bits of the index flipped at random as a fuzzer does
// (seeded). Whatever the damage, the figures stay within what the file
// holds: the meeting is never longer than its audio and the second of silence
// damaged timestamps may add, the warning names no more than was read and
// no length the file's size cannot hold.
TEST_F(Imports, ADamagedM4aIsNeverLongerThanWhatItHolds) {
  const std::string whole = read_file(fixture("imports/six-seconds.m4a")).value_or("");
  ASSERT_GT(whole.size(), 30000u);
  // Its 131 AAC packets decode to 1024 samples each at 22,050 Hz, the
  // encoder's delay and padding included.
  constexpr double kHolds = 131.0 * 1024 / 22050;
  const auto be32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  const std::size_t mdhd = whole.find("mdhd"), moov = whole.find("moov"), mdat = whole.find("mdat");
  ASSERT_LT(mdhd, mdat);
  // Version and flags, creation and modification times, then the timescale.
  const std::size_t timescale = mdhd + 4 + 4 + 4 + 4;
  const auto flipped = [&](unsigned seed) {
    std::string b = whole;
    std::mt19937 rng(seed);
    std::bernoulli_distribution flip(0.0015);
    for (std::size_t at = moov + 4; at < mdat - 4; ++at)
      for (int bit = 0; bit < 8; ++bit)
        if (flip(rng)) b[at] = static_cast<char>(b[at] ^ (1 << bit));
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {{"timescale 1", whole}, {"timescale 100", whole}, {"media header renamed", whole}};
  be32(cases[0].bytes, timescale, 1);
  be32(cases[1].bytes, timescale, 100);
  cases[2].bytes[mdhd] = 'M';
  for (unsigned seed : {189u, 248u}) cases.push_back({"bits flipped, seed " + std::to_string(seed), flipped(seed)});

  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (c.name + ".m4a");
    ASSERT_TRUE(write_file_atomically(file, c.bytes));
    events->clear();
    auto done = wait_job(import(file, "Damaged phone recording"));
    EXPECT_EQ(done["state"], "succeeded") << done;
    if (done["state"] != "succeeded") continue;
    const double stored = json::parse(*read_file(folder_of(done["meetingId"]) / "metadata.json"))["duration_seconds"];
    EXPECT_LE(stored, kHolds + 1.0 + 0.01);
    if (done["message"].is_null()) continue;
    const std::string message = done["message"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m,
                                 std::regex(R"(Only 0:0(\d)( of 0:06)? could be read; the rest of the file is damaged or missing\.)")))
        << message;
    EXPECT_LE(std::stoi(m[1]), stored);
    if (!m[2].matched) continue;
    // The meeting page's unread part starts where the read ended; the stream
    // holds no more than a second of silence past it.
    auto gaps = call("get_transcript_gaps", {{"meetingId", done["meetingId"]}});
    ASSERT_TRUE(gaps.ok) << gaps.value;
    ASSERT_EQ(gaps.value["gaps"].size(), 1u) << gaps.value;
    EXPECT_LE(stored, gaps.value["gaps"][0]["startS"].get<double>() + 1.0 + 0.01) << gaps.value;
  }
}

// A title's invisible characters name no folder: a direction override
// would make a file manager show the folder as another ("Invoice
// \u202Egpj.exe" reads "Invoice exe.jpg"), and an isolate, a zero-width
// space, a byte order mark or a line separator hide in its name. Each becomes
// "_" in the folder's name (the joiner an emoji needs stays); the meeting
// keeps its title as given.
TEST_F(Imports, ATitlesInvisibleCharactersNeverNameItsFolder) {
  const std::string title = "Invoice \u202Egpj.exe \u2066x\u2069 \u200B\uFEFF\u2028end \U0001F469\u200D\U0001F4BB";
  auto done = wait_job(import(short_mp3(), title));
  ASSERT_EQ(done["state"], "succeeded") << done;
  const std::string meeting = done["meetingId"];
  const std::string folder = folder_of(meeting).filename().string();
  EXPECT_EQ(folder.substr(0, folder.size() - std::string_view("_2026-01-01_00-00").size()),
            "Invoice _gpj.exe _x_ ___end \U0001F469\u200D\U0001F4BB")
      << folder;
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = '" + meeting + "'"), title + ";");
}

TEST_F(Imports, VideoLosesItsPictureAndRawAacIsFoundByEveryLookup) {
  // Speaker identification on, through a stand-in of the speaker service
  // that looks for the meeting's audio the way the real one does.
  std::vector<std::string> seen_audio;
  stand_in_speakers([&](imports::DiarizeCall call) -> Result<imports::DiarizeSummary> {
    auto found = audio::persistence::find_meeting_audio_file(call.meeting_folder);
    seen_audio.push_back(found ? found->filename().string() : "none");
    call.progress(4, 35);
    return imports::DiarizeSummary{1, 1, 0, 1, true};
  });
  const auto video = wait_job(import(spoken_video_mp4(), "Video"));
  ASSERT_EQ(video["state"], "succeeded") << video;
  const auto video_folder = folder_of(video["meetingId"]);
  EXPECT_EQ(stream_types(video_folder / "audio.mp4"), (std::vector<std::string>{"audio"}));

  const auto aac = wait_job(import(spoken_aac(), "Raw AAC"));
  ASSERT_EQ(aac["state"], "succeeded") << aac;
  const auto aac_folder = folder_of(aac["meetingId"]);
  EXPECT_TRUE(fs::exists(aac_folder / "audio.m4a"));
  EXPECT_FALSE(fs::exists(aac_folder / "audio.aac"));
  EXPECT_EQ(json::parse(*read_file(aac_folder / "metadata.json"))["audio_file"], "audio.m4a");
  EXPECT_EQ(imports::find_meeting_audio_file(aac_folder)->filename(), "audio.m4a");
  EXPECT_EQ(seen_audio, (std::vector<std::string>{"audio.mp4", "audio.m4a"}));
  // Both were read to their end.
  EXPECT_TRUE(video["message"].is_null()) << video;
  EXPECT_TRUE(aac["message"].is_null()) << aac;
  // The speaker step's progress reached the job as "diarizing".
  EXPECT_TRUE(events->wait_for(
      "import-progress", [](const json& p) { return p["stage"] == "diarizing" && p["progress_percentage"] == 88; },
      1s));
}

TEST_F(Imports, RefusalsAnswerTheirTextsAndLeaveNothingBehind) {
  TempDir dir;
  std::ofstream(dir / "notes.txt") << "x";
  fs::create_directories(dir / "folder.mp3");
  fs::create_symlink(short_mp3(), dir / "link.mp3");
  std::ofstream(dir / "notes.mp3") << "These are meeting notes, not a recording.\n";
  std::ofstream(dir / "huge.wav").close();
  fs::resize_file(dir / "huge.wav", (20ULL << 30) + 1);
  // WAV files whose header makes a small file decode to hours: 1 MiB of
  // 8-bit samples at 1 Hz (291 hours), of 16-bit ones at 100 Hz (an hour and
  // a half); and 215 MB at 4 kHz (fifteen hours, more than the import may
  // prepare). Silence, written sparse.
  auto wav = [&](const std::string& name, std::uint32_t rate, std::uint16_t bits, std::uint32_t data_bytes) {
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i)); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) h += static_cast<char>(v >> (8 * i)); };
    u32(36 + data_bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * bits / 8);
    u16(bits / 8);
    u16(bits);
    h += "data";
    u32(data_bytes);
    std::ofstream(dir / name, std::ios::binary) << h;
    fs::resize_file(dir / name, h.size() + data_bytes);
  };
  wav("one hertz.wav", 1, 8, 1 << 20);
  wav("a hundred hertz.wav", 100, 16, 1 << 20);
  wav("fifteen hours.wav", 4000, 8, 215'000'000);
  // A 6 s phone recording as a fuzzer left it (two of its bits flipped, as
  // zzuf's seed 2 flips them): its first box is no longer an MP4 box, and
  // the FFmpeg libraries take it for an Electronic Arts game sound at 28 Hz,
  // 22 s of noise out of 6 s of speech.
  {
    std::string bytes = read_file(fixture("imports/six-seconds.m4a")).value_or("");
    ASSERT_GT(bytes.size(), 8u);
    bytes[0] = static_cast<char>(bytes[0] ^ 0x04);
    bytes[7] = static_cast<char>(bytes[7] ^ 0x20);
    std::ofstream(dir / "phone recording.m4a", std::ios::binary) << bytes;
  }
  auto too_low = [](const std::string& name, int rate) {
    return "The file '" + name + "' cannot be imported: it declares a sample rate of " + std::to_string(rate) +
           " Hz, too low for recorded sound (at least 4000 Hz); its header is damaged or not an audio file's.";
  };
  struct Case {
    fs::path source;
    std::optional<std::string> provider;
    std::string error;
  };
  const std::string list = "mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";
  for (const auto& c : std::vector<Case>{
           {dir / "missing.mp3", std::nullopt, "Cannot read file 'missing.mp3': No such file or directory"},
           {dir / "folder.mp3", std::nullopt, "Source path must be a file: folder.mp3"},
           {dir / "link.mp3", std::nullopt, "Source path must be a file: link.mp3"},
           {dir / "notes.txt", std::nullopt, "Unsupported format: .txt. Supported: " + list},
           {dir / "huge.wav", std::nullopt, "File too large: 20.00GB. Maximum supported size is 20GB"},
           {dir / "notes.mp3", std::nullopt,
            "The file 'notes.mp3' could not be read as audio: it is damaged or not an audio file."},
           {dir / "one hertz.wav", std::nullopt, too_low("one hertz.wav", 1)},
           {dir / "a hundred hertz.wav", std::nullopt, too_low("a hundred hertz.wav", 100)},
           {dir / "phone recording.m4a", std::nullopt, too_low("phone recording.m4a", 28)},
           {dir / "fifteen hours.wav", std::nullopt,
            "This recording is too large to import: preparing it for transcription would need more than 4GB of "
            "memory. Try importing a shorter recording."},
           {short_mp3(), std::string("deepgram"),
            "Unsupported import provider 'deepgram'. Supported providers: localWhisper, parakeet, groq, openai, "
            "openai-compatible"}}) {
    json args = {{"sourcePath", c.source.string()}, {"title", "Refused"}};
    if (c.provider) args["provider"] = *c.provider;
    auto r = call("start_import_audio_command", args);
    EXPECT_FALSE(r.ok) << c.source;
    EXPECT_EQ(r.value, c.error);
    if (c.source != short_mp3()) {
      auto v = call("validate_audio_file_command", {{"path", c.source.string()}});
      EXPECT_EQ(v.value, c.error);
    }
  }
  // A retranscription with a provider its worker cannot serve is refused too.
  auto retr = call("start_retranscription_command",
                   {{"meetingId", "m"}, {"meetingFolderPath", "x"}, {"force", false}, {"provider", "local-whisper"}});
  EXPECT_EQ(retr.value,
            "Unsupported retranscription provider 'local-whisper'. Supported providers: localWhisper, parakeet, groq, "
            "openai, openai-compatible");
  EXPECT_EQ(call("jobs_list").value, json::array());
  EXPECT_TRUE(meeting_folders().empty());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");

  // The file dialog: a run without a window says so; the desktop's dialog answers a file or nothing.
  auto windowless = call("select_and_validate_audio_command");
  EXPECT_FALSE(windowless.ok);
  EXPECT_EQ(windowless.value.get<std::string>().rfind("File dialog task failed: ", 0), 0u);
  auto hooks = running->ctx->states().get<app::AppHooks>();
  ASSERT_TRUE(hooks);
  std::optional<std::string> choice;
  std::vector<std::string> offered;
  hooks->pick_file = [&](const std::string& name, const std::vector<std::string>& extensions) {
    offered = extensions;
    offered.insert(offered.begin(), name);
    return choice;
  };
  EXPECT_EQ(call("select_and_validate_audio_command").value, nullptr);
  ASSERT_EQ(offered.size(), 11u);
  EXPECT_EQ(offered.front(), "Audio Files");
  choice = short_mp3().string();
  auto picked = call("select_and_validate_audio_command");
  ASSERT_TRUE(picked.ok) << picked.value;
  EXPECT_EQ(picked.value["format"], "mp3");
  hooks->pick_file = nullptr;
}

// An import without a model takes the configured one; when the
// configuration cannot be read the import fails with the database's reason,
// which the log names too, and leaves nothing behind.
TEST_F(Imports, AnUnreadableTranscriptConfigFailsTheImport) {
  sql("DROP TABLE transcript_settings");
  auto r = call("start_import_audio_command", {{"sourcePath", short_mp3().string()}, {"title", "No config"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto end = wait_job(r.value["jobId"]);
  EXPECT_EQ(end["state"], "failed") << end;
  const std::string error = end["error"].is_string() ? end["error"].get<std::string>() : "";
  EXPECT_EQ(error.rfind("Failed to query transcript config: ", 0), 0u) << error;
  EXPECT_TRUE(meeting_folders().empty());
  std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
  std::string line, logged;
  while (std::getline(in, line))
    if (line.find("ERROR") != std::string::npos && line.find(error) != std::string::npos) logged = line;
  EXPECT_FALSE(logged.empty()) << "no Error line names " << error;
}

TEST_F(Imports, CancelDuringDecodingOrTranscriptionLeavesNoMeeting) {
  struct Stage {
    const char* stage;
    bool from_engine_step;  // the stage's own progress (not its first report)
  };
  for (const auto& s : std::vector<Stage>{{"decoding", true}, {"transcribing", true}}) {
    // The worker stops inside the stage until the job has been cancelled.
    const std::string stage = s.stage;
    HeldWorker worker(*hub, [&](std::string_view name, const json& p) {
      if (name != "import-progress" || p["stage"] != stage) return false;
      const std::string m = p["message"];
      if (stage == "decoding" && m == "Decoding audio file...") return false;
      if (stage == "transcribing" && m.rfind("Transcribing segment", 0) != 0) return false;
      return true;
    });
    const auto id = import(two_minute_mp3(), std::string("Cancel in ") + s.stage);
    ASSERT_TRUE(worker.wait_held()) << s.stage;
    EXPECT_TRUE(call("jobs_cancel", {{"id", id}}).ok);
    worker.release();
    auto end = wait_job(id);
    EXPECT_EQ(end["state"], "cancelled") << s.stage << end;
    EXPECT_TRUE(end["meetingId"].is_null());
    EXPECT_TRUE(events->wait_for(
        "import-error", [](const json& p) { return p["error"] == "Import cancelled"; }, 5s));
    EXPECT_TRUE(meeting_folders().empty()) << s.stage;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
    events->clear();
    if (stage == "decoding") {
      // The conversion that runs inside the decode says where it stopped.
      std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(log.find("Aborting mono conversion loop: Cancelled"), std::string::npos);
    }
  }
}

// A pause while the file is decoded parks the import; after the resume the
// decode starts again from the file's beginning and the import completes.
TEST_F(Imports, APauseDuringDecodingRestartsTheDecodeAfterTheResume) {
  HeldWorker worker(*hub, [](std::string_view name, const json& p) {
    return name == "import-progress" && p["stage"] == "decoding" && p["message"] != "Decoding audio file...";
  });
  const auto id = import(two_minute_mp3(), "Paused while decoding");
  ASSERT_TRUE(worker.wait_held());
  EXPECT_TRUE(call("jobs_pause", {{"id", id}}).ok);
  worker.release();
  ASSERT_TRUE(wait_state(id, "paused", 30s)) << job(id);
  auto resumed = call("jobs_resume", {{"id", id}});
  ASSERT_TRUE(resumed.ok) << resumed.value;
  auto end = wait_job(id);
  EXPECT_EQ(end["state"], "succeeded") << end;
  std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parked = log.find("Import: decode paused, parking work loop");
  const auto again = log.find("Import: decode restarting after resume");
  ASSERT_NE(parked, std::string::npos);
  ASSERT_NE(again, std::string::npos);
  EXPECT_LT(parked, again);
  EXPECT_NE(log.find(std::string("Loading Whisper model '") + kModel + "' (current: "), std::string::npos);
}

TEST_F(Imports, ACancelAfterTheMeetingWasStoredRemovesItAgain) {
  // A speaker step that runs until it is told to stop, or until the test lets it go.
  std::atomic<bool> in_step{false}, let_go{false}, honour_stop{true};
  stand_in_speakers([&](imports::DiarizeCall call) -> Result<imports::DiarizeSummary> {
    in_step = true;
    while (!let_go && !(honour_stop && call.stop->load())) std::this_thread::sleep_for(5ms);
    if (honour_stop && call.stop->load()) return Error::cancelled("stopped");
    return imports::DiarizeSummary{1, 1, 0, 1, true};
  });
  // Cancelled during speaker identification: the stored meeting goes again.
  auto id = import(short_mp3(), "Cancelled while identifying speakers");
  ASSERT_TRUE(wait_state(id, "running", 60s));
  for (int i = 0; i < 600 && !in_step; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(in_step);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "1;");
  EXPECT_TRUE(call("jobs_cancel", {{"id", id}}).ok);
  auto end = wait_job(id);
  EXPECT_EQ(end["state"], "cancelled") << end;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM transcripts"), "0;");
  EXPECT_TRUE(meeting_folders().empty());

  // A worker that does not stop within the drain: the job is recorded
  // cancelled, and when the worker finishes later its meeting is removed.
  auto options = imports::ImportService::Options{};
  options.drain_budget = 300ms;
  imports()->set_options(options);
  in_step = false;
  honour_stop = false;
  id = import(short_mp3(), "Late worker");
  for (int i = 0; i < 600 && !in_step; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(in_step);
  EXPECT_TRUE(call("jobs_cancel", {{"id", id}}).ok);
  end = wait_job(id);
  EXPECT_EQ(end["state"], "cancelled") << end;
  let_go = true;
  for (int i = 0; i < 300 && imports()->running_workers() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(imports()->running_workers(), 0u);
  EXPECT_EQ(job(id)["state"], "cancelled");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
  EXPECT_TRUE(meeting_folders().empty());
  EXPECT_TRUE(events->named("import-complete").empty());
}

TEST_F(Imports, AnImportAskedForThroughTheApiReadsOnlyWhatWasUploaded) {
  // Through the gateway's host bridge, as the API's import route submits.
  auto host = gateway::host::make_gateway_host(*running->ctx);
  ASSERT_TRUE(host.start_import_job);
  gateway::ImportJobRequest request{short_mp3().string(), "Agent", std::nullopt, kModel, std::nullopt};
  auto refused = host.start_import_job(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "An import asked for through the API must name a file it uploaded");
  EXPECT_EQ(call("jobs_list").value, json::array());
  const fs::path staged = home.app_data() / "agent-imports" / "upload-1.mp3";
  fs::create_directories(staged.parent_path());
  fs::copy_file(short_mp3(), staged);
  request.source_path = staged.string();
  auto accepted = host.start_import_job(request);
  ASSERT_TRUE(accepted) << accepted.error().message;
  auto done = wait_job(*accepted);
  EXPECT_EQ(done["state"], "succeeded") << done;
  EXPECT_EQ(done["origin"], "agent");
}

TEST_F(Imports, ACancelAbandonsAPendingCloudRequest) {
  LoopbackListener silent(16);  // never answers
  imports()->update_services([url = silent.url()](imports::ImportServices& s) {
    s.openai_compatible_base_url = [url]() -> Result<std::optional<std::string>> { return std::optional(url); };
  });
  auto r = call("start_import_audio_command",
                {{"sourcePath", short_mp3().string()}, {"title", "Cloud"}, {"provider", "openai-compatible"}});
  ASSERT_TRUE(r.ok) << r.value;
  const std::string id = r.value["jobId"];
  ASSERT_TRUE(events->wait_for(
      "import-progress",
      [](const json& p) { return p["message"].get<std::string>().rfind("Transcribing segment", 0) == 0; }, 60s));
  std::this_thread::sleep_for(200ms);  // the request is on its way
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("jobs_cancel", {{"id", id}}).ok);
  auto end = wait_job(id, 20s);
  EXPECT_EQ(end["state"], "cancelled") << end;
  // Well before the request's own 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(meeting_folders().empty());
}

TEST_F(Imports, AFileWithoutSpeechBecomesAnEmptyMeetingWithAWarning) {
  auto done = wait_job(import(tone_wav("hum", 20.0), "Hum"));
  ASSERT_EQ(done["state"], "succeeded") << done;
  auto warning = events->named("import-warning");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].payload["warning"], "No speech detected in audio file");
  auto complete = events->named("import-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["segments_count"], 0);
  EXPECT_TRUE(events->wait_for(
      "import-progress", [](const json& p) { return p["message"] == "Found 0 speech segments"; }, 1s));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM transcripts"), "0;");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "1;");
}

// A Matroska file runs every FFmpeg child an import has: the picture
// stripped and a playable copy made (the import's), and the conversion the
// decoder reads it through (the decoder's). Each child is registered under
// its process id until it is reaped, so each ends with its own line and none
// is left over as a leak when the import is done.
TEST_F(Imports, EveryFfmpegChildOfAnImportEndsItsRegistration) {
  const fs::path mkv = media_dir() / "talk.mkv";
  auto made = run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                           speech_wav("mkv-speech", "A Matroska file that the player cannot play.").string(), "-c:a",
                           "libopus", mkv.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto done = wait_job(import(mkv, "Matroska"));
  ASSERT_EQ(done["state"], "succeeded") << done;
  EXPECT_TRUE(fs::exists(folder_of(done["meetingId"]) / "audio.m4a"));

  std::ifstream in(running->ctx->app_data_dir() / "logs" / "Corvane Pro.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  const std::regex end_line(R"(\[RESOURCE\] end child_process (import|decoder) age_ms=\d+ detail=pid=(\d+))");
  std::vector<std::string> labels;
  std::set<std::string> pids;
  for (std::sregex_iterator it(log.begin(), log.end(), end_line), end; it != end; ++it) {
    labels.push_back((*it)[1]);
    pids.insert((*it)[2]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"import", "decoder", "import"})) << log;
  EXPECT_EQ(pids.size(), 3u);
  EXPECT_EQ(pids.count(std::to_string(::getpid())), 0u);
  EXPECT_EQ(log.find("[RESOURCE_LEAK]"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::test

