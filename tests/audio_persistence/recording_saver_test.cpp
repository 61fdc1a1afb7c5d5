// The recording saver end to end: channels fed faster than real time, the
// stop's final files (audio, transcripts, metadata) against golden files,
// and the stop's bounded waits and failure paths.
#include <time.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "audio/persistence/recording_saver.hpp"
#include "core/time_format.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::audio::persistence::test {
namespace {

using nlohmann::json;
using corvane::test::CapturingSink;
using corvane::test::ScopedEnv;

// The index is shared: feed() sends tone i to sender i, and the ten-minute test looks for tone i
// in file i, so the lists must keep one order. The pitches differ, so audio that lands in another
// track's file does not match the tone expected there.
constexpr double kTones[4] = {440.0, 523.25, 659.25, 783.99};  // mixed, mic, system, mic after AEC
constexpr std::size_t kChunk = 1600;

// Plays the pipeline's part: it keeps what the saver hands over at the start, and the test then
// sends the audio itself. The callbacks hold `this`, so a Harness must stay in place and outlive
// the saver; the tests declare it first for that reason.
struct Harness {
  TempDir root;
  std::shared_ptr<CapturingSink> events = std::make_shared<CapturingSink>();
  std::mutex mu;
  // Empty until the saver calls start_pipeline, so take_channels() may be used only after a start
  // that got that far.
  std::optional<SaverPipelineStart> started;  // guarded by mu
  std::vector<devices::RecordingNotice> notices;  // guarded by mu

  RecordingSaverCollaborators collaborators(FfmpegLocator ffmpeg = default_ffmpeg_locator()) {
    RecordingSaverCollaborators c;
    c.start_pipeline = [this](SaverPipelineStart ps) {
      std::lock_guard lk(mu);
      started = std::move(ps);
      return ok_status();
    };
    c.events = events;
    c.ffmpeg = std::move(ffmpeg);
    return c;
  }
  NoticeSink notice_sink() {
    return [this](const devices::RecordingNotice& n) {
      std::lock_guard lk(mu);
      notices.push_back(n);
    };
  }
  // Moves the senders out, so the harness keeps no second set that would hold the channels open
  // after the test drops its own. The names in `started` stay readable afterwards.
  SaverChannels take_channels() {
    std::lock_guard lk(mu);
    return std::move(started->channels);
  }
  std::vector<std::string> notice_codes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.code);
    return out;
  }
};

// Sends [first, first + n) of each channel's tone, chunk by chunk, as fast as the channels take them.
void feed(const SaverChannels& ch, std::uint64_t first, std::uint64_t n) {
  const Sender<PipelineChunk>* senders[4] = {&ch.mixed, &ch.mic, &ch.system, &ch.mic_post_aec};
  for (std::uint64_t done = 0; done < n; done += kChunk) {
    // The last chunk is cut to what is left: n = 4000 goes out as 1600, 1600 and 800 samples.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - done));
    // One chunk per channel in turn, so the tracks advance together and no channel gets its whole
    // length before the next one starts.
    for (int i = 0; i < 4; ++i) {
      // A channel may have no sender, either because the saver offered none or because a test
      // cleared it to leave that track silent.
      if (!senders[i]->valid()) continue;
      PipelineChunk c;
      // The tone is computed from the absolute position, so consecutive calls such as (0, n/2) and
      // (n/2, n - n/2) join into one unbroken wave. Starting again at 0 would put a jump in the
      // middle.
      c.samples = tone(kTones[i], first + done, k);
      senders[i]->send(std::move(c));
    }
  }
}

// The duration is taken as given, not computed from start and end. display_time is the same for
// all segments, so a line time such as [01:05] in transcripts.txt can't have come from it. `words`
// and `speaker` stay unset unless the test fills them in.
HeldTranscriptSegment segment(std::uint64_t seq, std::string text, double start, double end, double duration,
                              std::string timestamp) {
  HeldTranscriptSegment s;
  s.id = "seg_" + std::to_string(seq);
  s.text = std::move(text);
  s.display_time = "09:30:01";
  s.timestamp = std::move(timestamp);
  s.audio_start_time = start;
  s.audio_end_time = end;
  s.duration = duration;
  s.sequence_id = seq;
  s.confidence = 0.9f;
  return s;
}

// The file with the values of `keys` replaced by "{KEY}" (their text is checked apart).
std::string with_placeholders(std::string text, const std::vector<std::string>& keys, std::map<std::string, std::string>& values) {
  for (const auto& k : keys) {
    // Matches a string value written with exactly one space after the colon and no quote inside. A
    // key that isn't found leaves the text as it is and adds nothing to `values`, so the later
    // look-up yields an empty string. The first match is the one kept, though every match is
    // replaced.
    std::regex re("\"" + k + "\": \"([^\"]*)\"");
    std::smatch m;
    if (std::regex_search(text, m, re)) {
      values[k] = m[1];
      std::string upper = k;
      for (auto& c : upper) c = static_cast<char>(std::toupper(c));
      text = std::regex_replace(text, re, "\"" + k + "\": \"{" + upper + "}\"");
    }
  }
  return text;
}

// Gives the time in the process's own zone, cut to the minute: with TZ at +05:45, 07:30 UTC
// becomes 13:15. The text must parse, since the result is dereferenced directly.
std::string local_minutes(const std::string& rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(*t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Starts `saver`, named `name`, without audio saving (the system device
// "Speakers"); answers the channels it handed the pipeline.
SaverChannels start_without_audio(RecordingSaver& saver, Harness& h, const std::string& name) {
  saver.set_meeting_name(name);
  saver.set_recordings_folder(h.root.path());
  // EXPECT and not ASSERT: GoogleTest's fatal assertions return from the function without a value,
  // which a function returning channels can't do.
  EXPECT_TRUE(saver.start(std::nullopt, "Speakers", false).ok());
  return h.take_channels();
}

TEST(RecordingSaver, TenMinutesOfFourChannelsEndInGaplessFilesAndTheGoldenTexts) {
  REQUIRE_FFMPEG();
  ScopedEnv tz("TZ", "Asia/Kathmandu");  // +05:45: the date line is really converted
  // localtime_r need not look at TZ again by itself, so the changed variable is applied here,
  // before any time is converted.
  tzset();
  Harness h;
  RecordingSaver saver(h.collaborators());
  saver.set_meeting_name("Weekly sync");
  saver.set_recordings_folder(h.root.path());
  saver.set_notice_sink(h.notice_sink());
  saver.set_meeting_id("meeting-1746171000000");
  saver.set_start_snapshot({"7f3c",
                            MetadataTranscription{"localWhisper", "large-v3-turbo", "auto", true, true},
                            MetadataCapture{true, true, {{"truth_writer", "Default"}, {"core_finalize", "EnvOverride"}}},
                            true});
  auto speech = saver.start("USB Mic", "Speakers", true);
  ASSERT_TRUE(speech.ok()) << speech.error().message;
  {
    std::lock_guard lk(h.mu);
    // Fatal, because the lines below dereference `started`.
    ASSERT_TRUE(h.started);
    EXPECT_EQ(h.started->mic_name, "USB Mic");
    EXPECT_EQ(h.started->system_name, "Speakers");
    EXPECT_TRUE(h.started->channels.speech.valid());
  }
  SaverChannels ch = h.take_channels();
  auto folder = saver.meeting_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(json::parse(read_text(*folder / "metadata.json"))["status"], "recording");

  // Ten minutes and a bit, so the last AAC frame is a partial one.
  const std::uint64_t n = 600 * kRate + 4800;
  // Half of the audio goes in before the segments and half after, so the transcripts are written
  // in the middle of a running recording.
  feed(ch, 0, n / 2);
  auto w0 = WordTiming{"Good", 0.4, 0.7, 0.95f};
  auto w1 = WordTiming{"morning", 0.7, 1.2, std::nullopt};
  auto a = segment(1, "Good morning everyone.", 0.4, 2.9, 2.5, "2025-05-02T07:30:01.500+00:00");
  a.speaker = "mic";
  a.words = std::vector<WordTiming>{w0, w1};
  saver.add_segment(a);
  saver.add_segment(segment(2, "Let's start", 65.2, 66.0, 0.8, "2025-05-02T07:31:05.200+00:00"));
  // The same sequence id as the line before, so this replaces that segment. Its end, 4000.25, lies
  // beyond segment 3's 3726.0: a stop that took the latest end instead of the last segment's would
  // get another length. The quotes in the text must be escaped in the JSON.
  saver.add_segment(segment(2, "Let's start with the \"roadmap\".", 65.2, 4000.25, 3935.05,
                            "2025-05-02T07:31:05.200+00:00"));  // a new text of the last segment
  // Starts at 3725.5 s, which is 1 h 2 min 5 s, so the text file has to show a time past the hour.
  // The accents and the tab test how the text is written out.
  auto c = segment(3, "Réunion terminée\tfin", 3725.5, 3726.0, 0.5, "2025-05-02T08:32:05+00:00");
  // An empty word list, while segment 2 has no list at all and segment 1 a filled one; the golden
  // JSON covers the three cases.
  c.words = std::vector<WordTiming>{};
  saver.add_segment(c);
  a.text = "Good morning, everyone.";  // an older segment changes
  // The change falls on the first of three segments, so the writer can't get by with rewriting the
  // end of the list.
  a.words->at(1).word = "morning,";
  saver.add_segment(a);
  feed(ch, n / 2, n - n / 2);
  ch = SaverChannels{};  // the pipeline has stopped: its senders are gone

  auto stopped = saver.stop(std::nullopt);  // no duration given: where the list's last segment ends
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  // Two layers: the outer one says whether the stop worked, the inner one holds the audio file's
  // path and is empty when no audio was saved.
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ(**stopped, (*folder / "audio.mp4").string());

  const char* files[4] = {"audio.mp4", "audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4"};
  for (int i = 0; i < 4; ++i) expect_gapless(*folder / files[i], kTones[i], n);
  for (const char* dir : {".checkpoints", ".checkpoints_mic", ".checkpoints_system", ".checkpoints_mic_post_aec"})
    EXPECT_FALSE(fs::exists(*folder / dir)) << dir;

  std::map<std::string, std::string> values;
  std::string transcripts = with_placeholders(read_text(*folder / "transcripts.json"), {"last_updated"}, values);
  EXPECT_EQ(transcripts, read_text(corvane::test::fixture("audio_persistence/transcripts.json")));
  std::string metadata =
      with_placeholders(read_text(*folder / "metadata.json"), {"created_at", "completed_at"}, values);
  EXPECT_EQ(metadata, read_text(corvane::test::fixture("audio_persistence/metadata.json")));
  for (const char* k : {"last_updated", "created_at", "completed_at"}) {
    EXPECT_TRUE(parse_rfc3339(values[k])) << k;
    // The files keep UTC even though the process runs at +05:45; local time belongs in the text
    // file's date line.
    EXPECT_NE(values[k].find("+00:00"), std::string::npos) << k;
  }
  std::string txt = read_text(corvane::test::fixture("audio_persistence/transcripts.txt"));
  // 6 is the length of "{DATE}", which the golden text must contain, or replace() throws. The date
  // comes from the metadata's created_at, so the two files must agree on when the meeting began.
  txt.replace(txt.find("{DATE}"), 6, local_minutes(values["created_at"]));
  EXPECT_EQ(read_text(*folder / "transcripts.txt"), txt);

  auto saved = h.events->named("recording-saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].payload, (json{{"audio_file", (*folder / "audio.mp4").string()},
                                    {"meeting_folder", folder->string()},
                                    {"meeting_name", "Weekly sync"},
                                    {"transcript_file", (*folder / "transcripts.json").string()}}));
  auto counters = saver.save_counters();
  ASSERT_EQ(counters.size(), 4u);
  for (const auto& [channel, cnt] : counters) {
    EXPECT_EQ(cnt->saved_samples, n) << int(channel);
    // 20 checkpoints in ten minutes means one per 30 seconds on average, or more often.
    EXPECT_GE(cnt->checkpoints, 20u) << int(channel);
  }
  EXPECT_TRUE(h.notice_codes().empty());
}

TEST(RecordingSaver, WithoutAudioSavingOnlyTranscriptsAndACompletedMetadataRemain) {
  Harness h;
  RecordingSaver saver(h.collaborators());
  saver.set_meeting_name("Notes only");
  saver.set_recordings_folder(h.root.path());
  ASSERT_TRUE(saver.start(std::nullopt, "Speakers", false).ok());
  SaverChannels ch = h.take_channels();
  EXPECT_FALSE(ch.mic.valid());
  EXPECT_FALSE(ch.mic_post_aec.valid());
  {
    std::lock_guard lk(h.mu);
    // A missing device has two forms: the pipeline is given a readable name, the metadata a null.
    EXPECT_EQ(h.started->mic_name, "No Microphone");
  }
  auto folder = *saver.meeting_folder();
  auto meta = json::parse(read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["audio_file"], "");
  EXPECT_TRUE(meta["devices"]["microphone"].is_null());
  EXPECT_EQ(meta["devices"]["system_audio"], "Speakers");
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));

  feed(ch, 0, 2 * kRate);  // taken and dropped
  saver.add_segment(segment(1, "Only words.", 1.0, 2.5, 1.5, "2025-05-02T07:30:01+00:00"));
  ch = SaverChannels{};
  // The caller's 12.5 wins over the end of the last segment, 2.5.
  auto stopped = saver.stop(12.5);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_FALSE(stopped->has_value());
  meta = json::parse(read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["status"], "completed");  // a finished meeting never reads as interrupted
  EXPECT_EQ(meta["duration_seconds"], 12.5);
  EXPECT_TRUE(fs::exists(folder / "transcripts.txt"));
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_TRUE(h.events->named("recording-saved").empty());
}

// Without audio saving and without a length from the caller, the meeting
// lasts until the end of the list's last segment, even when an earlier one
// ends later. A transcripts.json that cannot be written is logged as the
// write's own error, and the stop goes on.
TEST(RecordingSaver, WithoutAudioSavingTheLastSegmentGivesTheLengthAndAFailedWriteIsOnlyLogged) {
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  Harness h;
  RecordingSaver saver(h.collaborators());
  SaverChannels ch = start_without_audio(saver, h, "Notes only");
  auto folder = *saver.meeting_folder();
  saver.add_segment(segment(1, "The others talk long.", 1.0, 9.0, 8.0, "2025-05-02T07:30:01+00:00"));
  saver.add_segment(segment(2, "Short.", 2.0, 2.5, 0.5, "2025-05-02T07:30:02+00:00"));
  // Adding segments has already written the file, and a directory can't be created under a regular
  // file's path, so the file has to go first.
  fs::remove(folder / "transcripts.json");
  fs::create_directories(folder / "transcripts.json" / "blocked");  // the final write cannot replace it
  ch = SaverChannels{};
  auto stopped = saver.stop(std::nullopt);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  auto meta = json::parse(read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["status"], "completed");
  // 2.5 is the end of the second segment; the first one ends later, at 9.0.
  EXPECT_EQ(meta["duration_seconds"], 2.5);
  EXPECT_EQ(log.count("Final transcripts not saved (auto-save off): Failed to write transcripts.json: "), 1u)
      << log.text();
  // These two counts make sure the same failure isn't logged again under another prefix.
  EXPECT_EQ(log.count("Failed to save transcripts: "), 0u);
  EXPECT_EQ(log.count("Failed to write final transcripts: "), 0u);
}

TEST(RecordingSaver, AMeetingRenamedWhileRecordedHasItsNewTitleInTheTranscriptText) {
  Harness h;
  RecordingSaver saver(h.collaborators());
  SaverChannels ch = start_without_audio(saver, h, "Weekly sync");
  auto folder = *saver.meeting_folder();
  auto first_line = [&] {
    std::string txt = read_text(folder / "transcripts.txt");
    return txt.substr(0, txt.find('\n'));
  };
  saver.add_segment(segment(1, "Good morning.", 0.4, 1.2, 0.8, "2025-05-02T07:30:00+00:00"));
  // Read without any wait: the text file must be up to date when add_segment() returns.
  EXPECT_EQ(first_line(), "Transcript: Weekly sync");

  saver.set_meeting_name("Roadmap review");  // the folder keeps its name
  saver.add_segment(segment(2, "Let's start.", 65.2, 66.0, 0.8, "2025-05-02T07:31:05+00:00"));
  EXPECT_EQ(first_line(), "Transcript: Roadmap review");
  std::string txt = read_text(folder / "transcripts.txt");
  // The line times come from the audio start, cut to whole seconds: 0.4 gives [00:00] and 65.2
  // gives [01:05]. The first segment must survive the rewrite under the new title.
  EXPECT_NE(txt.find("\n\n[00:00] Good morning.\n[01:05] Let's start.\n"), std::string::npos) << txt;
  EXPECT_EQ(*saver.meeting_folder(), folder);

  ch = SaverChannels{};
  ASSERT_TRUE(saver.stop(70.0).ok());
  EXPECT_EQ(first_line(), "Transcript: Roadmap review");
}

TEST(RecordingSaver, FolderThatCannotBeMadeIsReportedAtTheStop) {
  Harness h;
  // A regular file stands where the parent folder should be, so creating the meeting folder fails
  // whatever the user's permissions are.
  write_text(h.root / "not-a-folder", "x");
  RecordingSaver saver(h.collaborators());
  saver.set_meeting_name("Weekly sync");
  saver.set_recordings_folder(h.root / "not-a-folder");
  ASSERT_TRUE(saver.start("Mic", "Speakers", true).ok());  // the recording itself goes on
  EXPECT_FALSE(saver.meeting_folder());
  auto counters = saver.save_counters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].first, 0);
  EXPECT_TRUE(counters[0].second->save_failed);
  SaverChannels ch = h.take_channels();
  // The channels must still accept audio although there is nowhere to save it.
  feed(ch, 0, kRate);
  ch = SaverChannels{};
  EXPECT_EQ(saver.stop(std::nullopt).error().message, "audio not saved: the recordings folder could not be created");
}

TEST(RecordingSaver, FailedFinalTranscriptsStillCompleteTheMetadataAndAreReported) {
  REQUIRE_FFMPEG();
  Harness h;
  RecordingSaver saver(h.collaborators());
  saver.set_meeting_name("Weekly sync");
  saver.set_recordings_folder(h.root.path());
  saver.set_notice_sink(h.notice_sink());
  ASSERT_TRUE(saver.start("Mic", std::nullopt, true).ok());
  SaverChannels ch = h.take_channels();
  // feed() passes over an empty sender. The mixed channel keeps its own, which is why audio.mp4 is
  // still expected below.
  ch.system = {};  // only the microphone is recorded
  ch.mic_post_aec = {};
  feed(ch, 0, 3 * kRate);
  ch = SaverChannels{};
  auto folder = *saver.meeting_folder();
  fs::create_directories(folder / "transcripts.json" / "blocked");  // the final write cannot replace it
  auto stopped = saver.stop(3.0);
  ASSERT_FALSE(stopped.ok());
  // rfind(..., 0) == 0 tests for a prefix; the rest of the message is left open. With audio saving
  // on, this failure is the stop's result, while with it off it is just logged.
  EXPECT_EQ(stopped.error().message.rfind("Failed to save transcripts: Failed to write transcripts.json: ", 0), 0u)
      << stopped.error().message;
  EXPECT_TRUE(fs::exists(folder / "audio.mp4"));
  auto meta = json::parse(read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_EQ(meta["audio_mic_file"], "audio_mic.mp4");
  EXPECT_FALSE(meta.contains("audio_system_file"));  // that track had no audio
  EXPECT_EQ(h.notice_codes(), std::vector<std::string>{"transcript_save_failed"});
  EXPECT_TRUE(h.events->named("recording-saved").empty());
}

TEST(RecordingSaver, SaveFailuresNotifyOncePerRecording) {
  Harness h;
  RecordingSaver saver(h.collaborators(locator(std::nullopt)));
  saver.set_meeting_name("No encoder");
  saver.set_recordings_folder(h.root.path());
  saver.set_notice_sink(h.notice_sink());
  ASSERT_TRUE(saver.start("Mic", "Speakers", true).ok());
  SaverChannels ch = h.take_channels();
  feed(ch, 0, 10 * kRate);  // every channel fails, repeatedly
  ch = SaverChannels{};
  auto stopped = saver.stop(std::nullopt);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message,
            "Failed to finalize audio: FFmpeg not found. Please install FFmpeg to save recordings.");
  EXPECT_EQ(h.notice_codes(), std::vector<std::string>{"audio_save_failing"});
  // With no audio finalized the meeting stays "recording", unlike a failed transcript write, after
  // which it is "completed".
  EXPECT_EQ(json::parse(read_text(*saver.meeting_folder() / "metadata.json"))["status"], "recording");
}

TEST(RecordingSaver, AStuckEncoderCannotHoldUpTheStopAndLosesNoAudio) {
  REQUIRE_FFMPEG();
  Harness h;
  // The first FFmpeg of the recording never reads its input; later ones are the real one.
  auto marker = h.root / "stuck-once";
  // `exec` puts sleep in the shell's place, so stopping the process stops the sleep itself and
  // leaves no child behind. The marker exists from then on, and later runs pass their arguments to
  // the real FFmpeg.
  auto fake = fake_ffmpeg(h.root.path(), "if [ ! -e '" + marker.string() + "' ]; then : > '" + marker.string() +
                                             "'; exec sleep 300; fi\nexec '" + ffmpeg_path()->string() + "' \"$@\"");
  RecordingSaver saver(h.collaborators(locator(fake)));
  saver.set_meeting_name("Stuck");
  saver.set_recordings_folder(h.root / "rec");
  saver.set_notice_sink(h.notice_sink());
  // Only the mixed channel gets audio here.
  ASSERT_TRUE(saver.start(std::nullopt, std::nullopt, true).ok());
  SaverChannels ch = h.take_channels();
  const std::uint64_t n = 40 * kRate;
  {
    SaverChannels only_mixed;
    // A copy, so the mixed channel now has two senders. This one ends with the block; otherwise
    // clearing `ch` below would not close the channel before the stop.
    only_mixed.mixed = ch.mixed;
    feed(only_mixed, 0, n);
  }
  ch = SaverChannels{};
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = saver.stop(std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  // Far below the fake encoder's 300 seconds, so the stop can't have waited for it to end by
  // itself.
  EXPECT_LT(took, std::chrono::seconds(30));
  expect_gapless(*saver.meeting_folder() / "audio.mp4", kTones[0], n);
  // The encoder the stop had to stop lost nothing: nobody is told that saving fails.
  EXPECT_EQ(h.notice_codes(), std::vector<std::string>{});
}

TEST(RecordingSaver, TheMixedChannelProbesFreeSpaceAtMostOnceAMinute) {
  for (bool truth_writer : {false, true}) {
    Harness h;
    std::mutex mu;
    std::vector<fs::path> asked;
    std::vector<std::optional<std::uint64_t>> answers;
    // No encoder is available, so the probe has to happen even while saving fails; the stop's
    // result is ignored for the same reason.
    auto c = h.collaborators(locator(std::nullopt));
    // The callbacks use the test's locals by reference, so those are declared before the saver and
    // outlive it. The lock covers calls from another thread.
    c.free_space = [&](const fs::path& p) -> std::optional<std::uint64_t> {
      std::lock_guard lk(mu);
      asked.push_back(p);
      return 123456789;
    };
    c.disk_space_check = [&](std::optional<std::uint64_t> bytes, const NoticeSink&) {
      std::lock_guard lk(mu);
      answers.push_back(bytes);
    };
    RecordingSaver saver(std::move(c));
    saver.set_meeting_name("Probe");
    saver.set_recordings_folder(h.root.path());
    SaverStartSnapshot snap;
    snap.truth_writer = truth_writer;  // the truth writer watches the disk itself
    saver.set_start_snapshot(snap);
    ASSERT_TRUE(saver.start(std::nullopt, std::nullopt, true).ok());
    SaverChannels ch = h.take_channels();
    SaverChannels mixed;
    mixed.mixed = ch.mixed;
    feed(mixed, 0, kRate);
    // Waits at most 300 rounds of 10 ms, some 3 seconds plus the feeding. With the truth writer on
    // no answer is expected, so the loop ends at once.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(mu);
        if (!answers.empty() || truth_writer) break;
      }
      feed(mixed, 0, kChunk);  // the answer is taken as chunks come
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    feed(mixed, 0, 5 * kRate);
    // `ch` and `mixed` both hold a sender of the mixed channel, so both are emptied before the
    // stop.
    ch = SaverChannels{};
    mixed = SaverChannels{};
    (void)saver.stop(std::nullopt);
    std::lock_guard lk(mu);
    if (truth_writer) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);  // the next one is due a minute later
      EXPECT_EQ(asked[0], *saver.meeting_folder());
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], 123456789u);
    }
  }
}

}  // namespace
}  // namespace corvane::audio::persistence::test
