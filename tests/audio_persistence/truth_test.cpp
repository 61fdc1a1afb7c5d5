// Truth copy of a recording: the file formats, the feed, the writer threads
// on real files (with a factory that can refuse writes), the start and the
// hand-over into the meeting folder, and the volume probe.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/capture/truth_feed.hpp"
#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/truth_format.hpp"
#include "audio/persistence/truth_release.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "audio/persistence/volume.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::persistence {
namespace {

using namespace std::chrono_literals;
using capture::TruthFeed;
using capture::TruthFeedState;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so a missing file shows
// up in the size check or the journal parse that follows.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Reads little-endian. The top byte is widened before its shift because a byte promotes to int,
// where 0x80 and above shifted by 24 would reach the sign bit. There is no bounds check: off + 3
// must lie inside b.
std::uint32_t u32_at(const Bytes& b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
// Little-endian two's complement: the bytes 01 80 make 0x8001, which reads as -32767. As above,
// the caller must have checked the size first.
std::int16_t s16_at(const Bytes& b, std::size_t off) { return static_cast<std::int16_t>(b[off] | (b[off + 1] << 8)); }

// Builds a journal image for the parser: a real header patched in place, one encoded record per
// entry of kinds, then tail filler bytes that stand for a record cut off mid-write. The kinds are
// not checked, so bad ones can be fed in on purpose.
Bytes journal(std::uint16_t version, std::uint8_t track, std::vector<std::uint8_t> kinds, std::size_t tail = 0) {
  auto h = anchors_header(TrackKind::Microphone);
  Bytes b(h.begin(), h.end());
  // Patches the low byte of the version alone, so a version above 255 would not survive the cast.
  b[8] = static_cast<std::uint8_t>(version);
  b[16] = track;
  for (auto k : kinds) {
    AnchorRecord r;
    r.kind = k;
    r.index = 7;
    auto e = encode_anchor_record(r);
    b.insert(b.end(), e.begin(), e.end());
  }
  b.insert(b.end(), tail, 0xAB);
  return b;
}

// Pins all 60 bytes: 12 of RIFF, 24 of fmt, 16 of the extra chunk and 8 of the data header. The
// rate 0x3E80 is 16000 and the byte rate 0x7D00 is 32000, two bytes for each mono sample. Both
// size fields start as 0xFFFFFFFF, which marks a file that has not been closed.
TEST(TruthFormat, WavHeaderBytes) {
  auto h = truth_wav_header(1);
  const Bytes expected = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                          16,  0,   0,   0,   1,    0,    1,    0,    0x80, 0x3E, 0,  0,   0x00, 0x7D, 0, 0,
                          2,   0,   16,  0,   'c',  't',  't',  '1',  8,    0,    0,  0,   1,    0,    0, 0,
                          0,   0,   0,   0,   'd',  'a',  't',  'a',  0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Bytes(h.begin(), h.end()), expected);
}

TEST(TruthFormat, JournalParsing) {
  // For a journal that parses, records and trailing are compared; for one that does not, the exact
  // message is, and the two counts are ignored.
  struct Case {
    Bytes bytes;
    std::string error;  // empty: parses
    std::size_t records = 0, trailing = 0;
  };
  // One byte less than the 32-byte header, so the parser has to refuse by length before it reads
  // any field.
  Bytes short31(31, 0);
  Bytes wrong_magic = journal(1, 0, {});
  wrong_magic[0] = 'X';
  // Leftover bytes too few for a record are reported as trailing and do not fail the parse, while
  // an unknown kind fails the whole journal and names the position of the record, counted from 0.
  // Kinds 1 to 5 ahead of a 9 show that the position is not simply the first one.
  const std::vector<Case> cases = {
      {journal(1, 0, {}), "", 0, 0},
      {journal(1, 1, {1, 2, 7}, 7), "", 3, 7},
      {journal(2, 0, {1}), "anchors journal version 2 is not supported"},
      {journal(1, 2, {1}), "anchors journal names unknown track 2"},
      {journal(1, 0, {1, 9}), "record 1 has an unknown kind 9"},
      {journal(1, 0, {0}), "record 0 has an unknown kind 0"},
      {journal(1, 0, {1, 2, 3, 4, 5, 9}), "record 5 has an unknown kind 9"},
      {short31, "not a truth anchors journal"},
      {wrong_magic, "not a truth anchors journal"},
  };
  for (const auto& c : cases) {
    auto r = anchors_journal_parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->records.size(), c.records);
      EXPECT_EQ(r->trailing, c.trailing);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Bytes 2 and 3 of a record are not part of its value.
  Bytes a = journal(1, 0, {1}), b = a;
  // Offset 32 skips the header, so these are bytes 2 and 3 of the first record. They differ
  // between a and b, yet the parsed records must compare equal.
  b[32 + 2] = 0x55;
  b[32 + 3] = 0x66;
  EXPECT_EQ(anchors_journal_parse(a)->records, anchors_journal_parse(b)->records);
}

// Every record the capture side feeds becomes the journal record its readers expect.
TEST(TruthFormat, FeedItemsBecomeJournalRecords) {
  namespace cap = capture;
  struct Case {
    cap::TruthItem item;
    AnchorRecord record;  // index 9
  };
  // Each record reads kind, detail, index, then three values whose use depends on the kind. A rate
  // change packs both rates into one value, the first in the upper 32 bits; the ull suffix
  // matters, since shifting a 32-bit int by 32 is undefined. A gap puts its cause into detail and
  // its two bounds into the first two values, and an empty gap such as 500 to 500 is still
  // recorded.
  const std::vector<Case> cases = {
      {cap::Anchor{5'000, 480, 160}, {1, 0, 9, 5'000, 480, 160}},
      {cap::Paused{6'000, 320}, {2, 0, 9, 6'000, 0, 320}},
      {cap::Resumed{7'000, 330}, {3, 0, 9, 7'000, 0, 330}},
      {cap::RateChanged{48'000, 44'100, 8'000, 340}, {4, 0, 9, 8'000, (48'000ull << 32) | 44'100, 340}},
      {cap::Gap{cap::GapCause::MissingFrames, 100, 200}, {5, 2, 9, 100, 200, 0}},
      {cap::Gap{cap::GapCause::RestartGap, 300, 400}, {5, 4, 9, 300, 400, 0}},
      {cap::Gap{cap::GapCause::Overrun, 500, 500}, {5, 1, 9, 500, 500, 0}},
      {cap::Gap{cap::GapCause::Unconverted, 600, 700}, {5, 3, 9, 600, 700, 0}},
      {cap::TruthLoss{1'280}, {6, kLossQueueFull, 9, 0, 1'280, 0}},
      {cap::TruthSourceChange{}, {7, 0, 9, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = anchor_record_of(c.item, 9);
    // The cases carry no name, so the item's tag is printed to show which one failed.
    ASSERT_TRUE(r) << int(cap::truth_tag(c.item));
    EXPECT_EQ(*r, c.record) << int(cap::truth_tag(c.item));
  }
  EXPECT_FALSE(anchor_record_of(cap::TruthSamples{{0.1f}}, 9));  // audio goes to the WAV
  // An index too large for the 32-bit field is held at the maximum. Plain truncation would turn
  // 2^33 into 0 and place the record at the start of the recording.
  EXPECT_EQ(anchor_record_of(cap::TruthSourceChange{}, 1ull << 33)->index, 0xFFFFFFFFu);
}

// The folder key keeps letters, digits and hyphens with their case and puts an underscore in place
// of a space, a slash or a non-ASCII letter. The é gives one underscore although it takes two
// bytes in UTF-8, so the replacement goes by character.
TEST(TruthFormat, FolderKeyAndSessionFile) {
  EXPECT_EQ(truth_folder_key("meeting 1/é-x"), "meeting_1__-x");
  EXPECT_EQ(truth_folder_key("3f2a-ZZ"), "3f2a-ZZ");

  TruthSession s;
  s.session_key = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.truth_dir = "/data/truth-staging/0f8fad5b-d9cb-469f-a165-70867728950e";
  s.place = TruthPlace::Temporary;
  s.started_at = "2026-01-02T03:04:05.123+00:00";
  // The text is compared whole, so key order, the two-space indent, the explicit nulls and the
  // absence of a final newline are all part of the format.
  EXPECT_EQ(serialize_truth_session(s),
            "{\n  \"version\": 1,\n  \"session_key\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": null,\n  \"tracks\": [\n    \"mic\",\n    \"system\"\n  ],\n"
            "  \"recording_folder\": null,\n"
            "  \"truth_dir\": \"/data/truth-staging/0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"place\": \"Temporary\",\n  \"started_at\": \"2026-01-02T03:04:05.123+00:00\",\n  \"clock\": \"qpc\"\n}");
}

// ---- the writer ----

// Creates real files; while `fail` is set every write and create fails.
class FlakyFactory final : public TruthFileFactory {
 public:
  // Atomic because the test flips it while the writer thread may be reading it in the middle of a
  // write.
  std::atomic<bool> fail{false};
  Result<std::unique_ptr<TruthFile>> create(const fs::path& path) override {
    if (fail) return Error::io("disk refused");
    auto f = real_->create(path);
    if (!f) return f.error();
    return std::unique_ptr<TruthFile>(std::make_unique<File>(std::move(*f), fail));
  }

 private:
  // Wraps a real file and checks the flag before passing a write on, so a refused write leaves no
  // partial bytes behind.
  struct File final : TruthFile {
    File(std::unique_ptr<TruthFile> f, std::atomic<bool>& fail) : f_(std::move(f)), fail_(fail) {}
    Status write_all(std::span<const std::uint8_t> b) override {
      if (fail_) return Error::io("disk refused");
      return f_->write_all(b);
    }
    Status write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
      if (fail_) return Error::io("disk refused");
      return f_->write_at(o, b);
    }
    // Truncating and syncing ignore the flag: the simulated failure covers creation and data
    // writes, not these calls.
    Status truncate_to(std::uint64_t l) override { return f_->truncate_to(l); }
    Status sync() override { return f_->sync(); }
    int sync_handle() override { return f_->sync_handle(); }
    std::unique_ptr<TruthFile> f_;
    // A reference to the factory's flag, not a copy, so flipping it also affects files that are
    // already open. The factory must therefore outlive the files it made.
    std::atomic<bool>& fail_;
  };
  std::shared_ptr<TruthFileFactory> real_ = posix_truth_file_factory();
};

// Shortens the waits so that a failure episode fits into a fast test. The pauses of 60 ms and 200
// ms in the episode test are chosen around the 150 ms retry wait; change them together.
TruthWriter::Options fast_options() {
  TruthWriter::Options o;
  o.retry_after = 150ms;
  o.sync_every = 100ms;
  o.sync_tick = 20ms;
  return o;
}

// A constant level, not a wave. At 16 samples per millisecond, 160 samples are 10 ms and 4000 are
// 250 ms.
std::vector<float> tone(std::size_t n, float v = 0.25f) { return std::vector<float>(n, v); }

TEST(TruthWriter, WritesBufferedItemsAnchorsAndClosesCleanly) {
  test::TempDir dir;
  auto feed = TruthFeed::create();
  feed->open();
  auto mic = feed->attach(TrackKind::Microphone);
  // Pushed before the writer attaches: written first, in order.
  mic.push(capture::Anchor{5'000'000'000, 480, 0});
  // Covers the conversion edges: 1.5 and -2.0 are clipped to 32767 and -32767, 0.5 scales to
  // 16383.5 and rounds to 16384, and NaN becomes 0 without counting as clipped, which is why the
  // counter below ends at 2.
  mic.push(capture::TruthSamples{std::vector<float>{1.5f, -2.0f, 0.5f, NAN}});
  // These anchors sit at samples 4, 1004, 2004 and 3004, after the first one at 0. The distance is
  // measured from the last anchor kept: 4 and 1004 are too close to 0, 2004 is kept, and 3004 is
  // too close to 2004.
  for (std::uint64_t i = 0; i < 4; ++i) {
    mic.push(capture::Anchor{6'000'000'000 + i, 0, 4 + 1000 * i});  // every 1000 samples: every second one kept
    mic.push(capture::TruthSamples{tone(1000)});
  }
  auto writer = TruthWriter::spawn(feed, dir.path(), posix_truth_file_factory(), {}, fast_options());
  ASSERT_TRUE(writer);
  // A feed takes one writer at a time, so the second spawn is refused and the first carries on
  // undisturbed.
  EXPECT_FALSE(TruthWriter::spawn(feed, dir.path(), posix_truth_file_factory(), {}));  // already attached
  mic.push(capture::Paused{7, 4004});
  // Finishing the feed has to come before the wait: it tells the writer that nothing more follows,
  // so it can drain the queue and close the files.
  feed->finish();
  ASSERT_TRUE(writer->wait_finished(30s));

  const std::size_t n = 4 + 4000;
  auto wav = read_bytes(dir / "audio_truth_mic.wav");
  // With n = 4004 the file is 60 + 8008 = 8068 bytes. A clean close replaces the open sizes: the
  // RIFF field at 4 leaves out its own first 8 bytes and holds 8060, the data field at 56 holds
  // 8008.
  ASSERT_EQ(wav.size(), 60 + 2 * n);
  EXPECT_EQ(u32_at(wav, 4), 52 + 2 * n);
  EXPECT_EQ(u32_at(wav, 56), 2 * n);
  EXPECT_EQ(s16_at(wav, 60), 32767);
  EXPECT_EQ(s16_at(wav, 62), -32767);
  EXPECT_EQ(s16_at(wav, 64), 16384);
  EXPECT_EQ(s16_at(wav, 66), 0);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).clipped.load(), 2u);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).written.load(), n);

  auto j = anchors_journal_parse(read_bytes(dir / "audio_truth_mic.anchors"));
  ASSERT_TRUE(j);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> kinds;
  for (const auto& r : j->records) kinds.emplace_back(r.kind, r.index);
  // Pairs of kind and sample index: the two anchors that were kept, then the pause, which was
  // pushed after the writer had attached.
  EXPECT_EQ(kinds, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{1, 0}, {1, 2004}, {2, 4004}}));
  EXPECT_DOUBLE_EQ(*first_sample_time_ns(j->records), 5'000'000'000.0);
  EXPECT_FALSE(fs::exists(dir / "audio_truth_system.wav"));  // a silent track leaves no files
}

// With the writer's own cadence, the tracks are forced to disk again and
// again while a meeting runs, never more often than every second. How wide
// the gaps between rounds get on this disk is printed, not asserted (a busy
// machine stretches them); bench_crash measures what a kill costs.
TEST(TruthWriter, TheTracksAreForcedToDiskEverySecond) {
  test::TempDir dir;
  auto feed = TruthFeed::create();
  feed->open();
  auto mic = feed->attach(TrackKind::Microphone);
  // Taken before the spawn, so the elapsed time includes the wait for the first round and the
  // lower bound at the end holds.
  const auto begun = std::chrono::steady_clock::now();
  // No options are passed on purpose: the default cadence is what is being measured.
  auto writer = TruthWriter::spawn(feed, dir.path(), posix_truth_file_factory(), {});
  ASSERT_TRUE(writer);
  // 10 ms of audio in real time until three rounds are done (or half a minute).
  while (writer->sync_stats().rounds < 3 && std::chrono::steady_clock::now() - begun < 30s) {
    mic.push(capture::TruthSamples{tone(160)});
    std::this_thread::sleep_for(10ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - begun;
  // Read before the feed is finished, so that syncing done while closing cannot count as a round
  // of the running meeting.
  const auto stats = writer->sync_stats();
  feed->finish();
  ASSERT_TRUE(writer->wait_finished(30s));
  std::printf("[TRUTH_SYNC] %llu rounds in %.1f s, %.2f ms each on average, slowest %.2f ms, widest gap %.0f ms\n",
              static_cast<unsigned long long>(stats.rounds), std::chrono::duration<double>(elapsed).count(),
              stats.rounds ? std::chrono::duration<double, std::milli>(stats.busy).count() / stats.rounds : 0.0,
              std::chrono::duration<double, std::milli>(stats.longest).count(),
              std::chrono::duration<double, std::milli>(stats.widest_gap).count());
  ASSERT_GE(stats.rounds, 3u);
  // The third round comes a cadence after the second, the first a cadence after the start.
  EXPECT_GE(elapsed, 3 * TruthWriterOptions{}.sync_every);
}

// After a clean stop the truth tracks go only when every saved channel's
// final file lasts what its saver saved; otherwise they stay and the
// metadata says why.
TEST(TruthRelease, TheTruthTracksGoOnlyWhenTheFinalAudioVerifies) {
  CORVANE_REQUIRE(ffmpeg_path(), "ffmpeg");
  struct Case {
    const char* name;
    double mixed_saved_s;
    SaveStatus mic_status;
    std::string reason;  // empty: verified
  };
  test::TempDir made;
  // One three-second AAC file is made once and copied for every case, so the true length stays
  // fixed and the cases vary just the length the report claims.
  auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=3:sample_rate=16000", "-c:a", "aac", "-f", "mp4",
                                       (made / "three-seconds.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second case claims 3.2 s for a file of 3.0 s and still verifies, so a small difference is
  // tolerated; 10.0 s is not. A Disabled track does not block verification, but a Failed one does,
  // even though its file exists with the right length.
  for (const auto& c : std::vector<Case>{
           {"verified", 3.0, SaveStatus::Ok, ""},
           {"verified, a track without a saver", 3.2, SaveStatus::Disabled, ""},
           {"short", 10.0, SaveStatus::Ok, "audio.mp4 lasts 3.0 s of the 10.0 s saved"},
           {"a track failed", 3.0, SaveStatus::Failed, "audio_mic.mp4 was not saved whole"},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const char* file : {"audio.mp4", "audio_mic.mp4"}) fs::copy_file(made / "three-seconds.mp4", dir / file);
    MeetingMetadata m;
    m.meeting_id = "meeting-1";
    m.created_at = "2025-05-02T07:30:00+00:00";
    m.status = "completed";
    // The metadata has to be in place before settling, because the reason for keeping the truth
    // files is recorded in it.
    ASSERT_TRUE(write_metadata_file(dir.path(), m).ok());
    // One byte of content is enough: whether these files stay is decided by the check result, not
    // by what is in them.
    for (auto name : {truth_wav_name(TrackKind::Microphone), truth_anchors_name(TrackKind::Microphone),
                      std::string(kTruthSessionFile)})
      std::ofstream(dir / name) << "x";

    ReliabilityReport report;
    report.tracks[0].channel = SaveChannel::Mixed;
    report.tracks[0].status = SaveStatus::Ok;
    report.tracks[0].saved_s = c.mixed_saved_s;
    report.tracks[1].channel = SaveChannel::Mic;
    report.tracks[1].status = c.mic_status;
    report.tracks[1].saved_s = 3.0;
    const auto check = verify_final_audio(dir.path(), report);
    EXPECT_EQ(check.verified, c.reason.empty());
    EXPECT_EQ(check.reason, c.reason);
    // Two separate answers: ok() says that settling worked, and the value says whether the truth
    // files were removed. Keeping them is a successful outcome with the value false.
    auto settled = settle_truth_files(dir.path(), check);
    ASSERT_TRUE(settled.ok()) << settled.error().message;
    EXPECT_EQ(*settled, c.reason.empty());
    EXPECT_EQ(fs::exists(dir / truth_wav_name(TrackKind::Microphone)), !c.reason.empty());
    EXPECT_EQ(fs::exists(dir / kTruthSessionFile), !c.reason.empty());
    std::ifstream meta_in(dir / "metadata.json");
    auto meta = nlohmann::json::parse(meta_in);
    if (c.reason.empty()) {
      EXPECT_FALSE(meta.contains("truth"));
    } else {
      EXPECT_EQ(meta["truth"], (nlohmann::json{{"kept", true}, {"reason", c.reason}}));
    }
  }
}

TEST(TruthWriter, FullQueueRefusesAudioAndMarksTheLoss) {
  test::TempDir dir;
  auto feed = TruthFeed::create();
  feed->open();
  auto sys = feed->attach(TrackKind::System);
  // A single push of exactly the limit is still accepted, so the limit is inclusive and the next
  // sample is the first one refused.
  sys.push(capture::TruthSamples{tone(TruthFeed::kQueueLimitSamples)});
  sys.push(capture::TruthSamples{tone(1)});  // refused
  EXPECT_EQ(feed->counters(TrackKind::System).lost.load(), 1u);
  // Attaching to the same track again cuts off the earlier producer. What that one still pushes is
  // dropped and counted as stale, not as lost, so it does not appear in the loss record below.
  auto rebound = feed->attach(TrackKind::System);  // the first producer is now stale
  sys.push(capture::TruthSamples{tone(5)});
  EXPECT_EQ(feed->counters(TrackKind::System).stale.load(), 5u);
  auto writer = TruthWriter::spawn(feed, dir.path(), posix_truth_file_factory(), {}, fast_options());
  // Waits up to 5 s for the queue to drain. Without it the next push could meet a full queue, be
  // refused as well and change the expected loss of 1 sample.
  for (int i = 0; i < 500 && feed->counters(TrackKind::System).written.load() < TruthFeed::kQueueLimitSamples; ++i)
    std::this_thread::sleep_for(10ms);
  rebound.push(capture::TruthSamples{tone(10)});  // accepted: the loss is marked before it
  feed->finish();
  ASSERT_TRUE(writer->wait_finished(30s));
  auto j = anchors_journal_parse(read_bytes(dir / "audio_truth_system.anchors"));
  ASSERT_TRUE(j);
  ASSERT_EQ(j->records.size(), 2u);
  EXPECT_EQ(j->records[0].kind, 7);  // source changed
  EXPECT_EQ(j->records[1].kind, 6);
  EXPECT_EQ(j->records[1].detail, kLossQueueFull);
  EXPECT_EQ(j->records[1].b, 1u);
  // The index is the place in the written audio where the lost sample would have stood, right
  // after the full queue's worth.
  EXPECT_EQ(j->records[1].index, TruthFeed::kQueueLimitSamples);
}

TEST(TruthWriter, FailureEpisodeIsCountedAnnouncedAndRecovered) {
  test::LogCapture logs;
  test::TempDir dir;
  auto factory = std::make_shared<FlakyFactory>();
  auto feed = TruthFeed::create();
  feed->open();
  std::vector<devices::RecordingNotice> notices;
  // Guards notices while the sink may be called from the writer's side. The checks at the end read
  // without it, which is fine once wait_finished has returned. Both are declared before the
  // writer, so they outlive its callback.
  std::mutex mu;
  auto writer = TruthWriter::spawn(feed, dir.path(), factory,
                                   [&](const devices::RecordingNotice& n) {
                                     std::lock_guard lk(mu);
                                     notices.push_back(n);
                                   },
                                   fast_options());
  auto mic = feed->attach(TrackKind::Microphone);
  const auto& c = feed->counters(TrackKind::Microphone);
  // Each push is one write (250 ms); wait until the writer has dealt with it
  // (written or counted lost), so the disk's state at that write is the one
  // set here however late the writer thread runs. 60 ms apart, the pushes of
  // the episode meet both the retry wait and a retry that fails again.
  std::uint64_t pushed = 0;
  // The flag must not be flipped until the previous push is settled, or that push might meet the
  // wrong disk state. An ASSERT inside a lambda leaves the lambda alone, so after a timeout the
  // test body still runs on.
  auto push_and_settle = [&](std::size_t n) {
    mic.push(capture::TruthSamples{tone(n)});
    pushed += n;
    for (int i = 0; i < 3000 && c.written.load() + c.lost.load() < pushed; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(c.written.load() + c.lost.load(), pushed);
    std::this_thread::sleep_for(60ms);
  };
  push_and_settle(4000);  // written
  factory->fail = true;
  // Six pushes at least 60 ms apart span more than two retry waits, so at least one retry happens
  // while the disk still refuses. It must extend the running episode, not open a second one.
  for (int i = 0; i < 6; ++i) push_and_settle(4000);  // lost: one warning, one notice
  factory->fail = false;
  std::this_thread::sleep_for(200ms);  // past the retry wait of the last failure (150 ms)
  push_and_settle(4000);  // recovered
  feed->finish();
  ASSERT_TRUE(writer->wait_finished(30s));

  EXPECT_EQ(c.episodes.load(), 1u);
  // Eight pushes in all, one before, six during and one after the failure. The six lost ones are
  // 24000 samples, the 1500 ms named in the recovery message.
  EXPECT_EQ(c.written.load() + c.lost.load(), 8u * 4000);
  EXPECT_EQ(c.lost.load(), 6u * 4000);
  // Only the write failure counts here: a nearly full disk on the test machine adds its own notice.
  std::erase_if(notices, [](const auto& n) { return n.code != "truth_write_failed"; });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].track, devices::NoticeTrack::Mic);
  EXPECT_EQ(logs.count("[TRUTH_LOSS] mic truth write failed in "), 1u);
  EXPECT_EQ(logs.count("[TRUTH] mic writes recovered; 1500 ms lost in the episode"), 1u);

  auto wav = read_bytes(dir / "audio_truth_mic.wav");
  EXPECT_EQ(wav.size(), 60 + 2 * c.written.load());  // nothing torn left in the file
  auto j = anchors_journal_parse(read_bytes(dir / "audio_truth_mic.anchors"));
  ASSERT_TRUE(j);
  // All six losses merge into one record. Its index 4000 is the end of the first push, and the
  // lost time is not padded with silence: the WAV holds 8000 samples and the journal alone tells
  // that 24000 are missing between them.
  ASSERT_EQ(j->records.size(), 1u);
  EXPECT_EQ(j->records[0].kind, 6);
  EXPECT_EQ(j->records[0].detail, kLossWriteFailed);
  EXPECT_EQ(j->records[0].b, 6u * 4000);
  EXPECT_EQ(j->records[0].index, 4000u);
}

TEST(TruthWriter, StopDuringAnEpisodeLeavesTheFileOpenSized) {
  test::LogCapture logs;
  test::TempDir dir;
  auto factory = std::make_shared<FlakyFactory>();
  auto feed = TruthFeed::create();
  feed->open();
  auto writer = TruthWriter::spawn(feed, dir.path(), factory, {}, fast_options());
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(capture::TruthSamples{tone(4000)});
  const auto& c = feed->counters(TrackKind::Microphone);
  for (int i = 0; i < 3000 && c.written.load() < 4000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(c.written.load(), 4000u);  // the first write went through before the disk fails
  // Set after the first push is confirmed on file, so the track exists with good data and the
  // failure hits the second push.
  factory->fail = true;
  mic.push(capture::TruthSamples{tone(4000)});
  feed->finish();
  ASSERT_TRUE(writer->wait_finished(30s));
  auto wav = read_bytes(dir / "audio_truth_mic.wav");
  // The header still carries its open size, unlike after a clean close, so a reader can tell that
  // this track did not end properly.
  EXPECT_EQ(u32_at(wav, 4), 0xFFFFFFFFu);
  EXPECT_EQ(logs.count("truth left open-sized (the last write failed)"), 1u);
}

// The two thresholds have separate flags. The first call crosses the lower one and gives a log
// line and the single notice; 700 MB then still gets its own log line, without a notice. The
// repeat, the even lower value and an unknown amount of free space stay silent.
TEST(TruthWriter, DiskWarningsComeOncePerThreshold) {
  test::LogCapture logs;
  DiskWarningFlags flags;
  int notices = 0;
  NoticeSink sink = [&](const devices::RecordingNotice& n) {
    EXPECT_EQ(n.code, "disk_low");
    ++notices;
  };
  truth_disk_low(flags, 400'000'000, sink);
  truth_disk_low(flags, 700'000'000, sink);
  truth_disk_low(flags, 700'000'000, sink);
  truth_disk_low(flags, 100, sink);
  truth_disk_low(flags, std::nullopt, sink);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(logs.count("[TRUTH] disk almost full: 400000000 bytes free"), 1u);
  EXPECT_EQ(logs.count("[TRUTH] disk space low: 700000000 bytes free"), 1u);
}

// ---- start and hand-over ----

TEST(TruthStart, RefusalsAndPlaces) {
  test::TempDir dir;
  const std::string key = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto feed = TruthFeed::create();

  // A refused start turns the feed off, so it is opened again before each attempt.
  feed->open();
  TruthStartRequest req{std::nullopt, dir.path(), std::nullopt, true};
  auto r = start_truth_writer(feed, std::nullopt, req, posix_truth_file_factory(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no start snapshot");
  EXPECT_EQ(feed->state(), TruthFeedState::Off);
  // The refusal comes before any folder is created, so nothing is left to clean up.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  feed->open();
  r = start_truth_writer(feed, TruthStartSnapshot{false, key}, req, posix_truth_file_factory(), {});
  EXPECT_EQ(r.error().message, "flag off");

  feed->open();
  // Without auto-save the copy goes under temporary-audio, named by the session key, and finishing
  // removes it. With auto-save it goes under truth-staging.
  req.auto_save = false;
  r = start_truth_writer(feed, TruthStartSnapshot{true, key}, req, posix_truth_file_factory(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->place, TruthPlace::Temporary);
  EXPECT_EQ(r->folder, dir / "temporary-audio" / key);
  auto session = read_truth_session(r->folder);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->place, TruthPlace::Temporary);
  EXPECT_FALSE(session->meeting_id);
  feed->finish();
  ASSERT_TRUE(finish_truth(*r, std::nullopt, 5s));
  EXPECT_FALSE(fs::exists(r->folder));  // a recording without saved audio keeps no truth copy

  feed->open();
  req.auto_save = true;
  // With a meeting id present, the folder is named after the id instead of the session key, in its
  // cleaned form. The session file keeps the id exactly as given, since the cleaned form cannot be
  // turned back.
  req.meeting_id = "meeting 7/x";
  r = start_truth_writer(feed, TruthStartSnapshot{true, key}, req, posix_truth_file_factory(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->folder, dir / "truth-staging" / "meeting_7_x");
  EXPECT_EQ(read_truth_session(r->folder)->meeting_id, "meeting 7/x");
  feed->finish();
  ASSERT_TRUE(finish_truth(*r, std::nullopt, 5s));

  // A folder that cannot be created: refused, the feed closed.
  feed->open();
  test::TempDir blocked;
  // A plain file at this path makes creating the staging folder fail whatever the user's
  // permissions are, so the case also works when the tests run as root.
  std::ofstream(blocked / "truth-staging") << "a file where a folder belongs";
  req.local_data_dir = blocked.path();
  r = start_truth_writer(feed, TruthStartSnapshot{true, key}, req, posix_truth_file_factory(), {});
  EXPECT_EQ(r.error().message, "truth folder not writable");
  EXPECT_EQ(feed->state(), TruthFeedState::Off);
}

TEST(TruthStart, StagedFilesAreSealedIntoTheMeetingFolder) {
  test::TempDir data, meetings;
  const fs::path meeting = meetings / "Standup 2026-01-02";
  fs::create_directories(meeting);
  auto feed = TruthFeed::create();
  feed->open();
  // Although the meeting folder is already known, the writer works in the staging folder under the
  // data directory; the files move across when the recording is finished.
  auto started = start_truth_writer(feed, TruthStartSnapshot{true, "k"},
                                    TruthStartRequest{meeting, data.path(), "meeting-1", true},
                                    posix_truth_file_factory(), {});
  ASSERT_TRUE(started);
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(capture::Anchor{1, 0, 0});
  mic.push(capture::TruthSamples{tone(16000)});
  feed->finish();
  // The hand-over takes the session file along with the audio and the anchors, and then removes
  // the staging folder.
  ASSERT_TRUE(finish_truth(*started, meeting, 5s));
  EXPECT_EQ(fs::file_size(meeting / "audio_truth_mic.wav"), 60u + 32000u);
  EXPECT_TRUE(fs::exists(meeting / "audio_truth_mic.anchors"));
  EXPECT_TRUE(fs::exists(meeting / "truth-session.json"));
  EXPECT_FALSE(fs::exists(started->folder));

  // A run killed before its stop leaves its files staged; the launch pass seals them.
  feed->open();
  started = start_truth_writer(feed, TruthStartSnapshot{true, "k2"},
                               TruthStartRequest{meeting, data.path(), "meeting-2", true}, posix_truth_file_factory(),
                               {});
  ASSERT_TRUE(started);
  // The producer is a temporary that is gone after this statement; the audio it pushed belongs to
  // the feed and is still written.
  feed->attach(TrackKind::System).push(capture::TruthSamples{tone(8000)});
  feed->finish();
  // Waiting for the writer without calling finish_truth skips the hand-over, which leaves the
  // files staged as a killed run would.
  ASSERT_TRUE(started->writer->wait_finished(30s));
  const fs::path other = meetings / "other";
  fs::create_directories(other);
  // Staged files are found by meeting id, and finding none is a success with the count 0, not an
  // error. The 3 on the next line are the track's WAV, its anchors and the session file.
  EXPECT_EQ(*seal_staged_truth(data.path(), "meeting-3", other), 0u);  // nothing staged for that one
  EXPECT_EQ(*seal_staged_truth(data.path(), "meeting-2", other), 3u);
  EXPECT_EQ(fs::file_size(other / "audio_truth_system.wav"), 60u + 16000u);
}

// ---- volumes ----

TEST(Volume, MountTableAndKinds) {
  // The three valid lines carry one, none and two optional fields before the lone dash, so the
  // file system type has to be found from the dash and not by counting columns. \040 is the octal
  // escape for a space in a path, and a line that does not parse is skipped without failing the
  // rest.
  auto entries = parse_mountinfo(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 0:45 / /mnt/my\\040share rw - cifs //srv/share rw\n"
      "41 22 0:46 / /run/user/1000 rw,nosuid shared:5 master:2 - tmpfs tmpfs rw\n"
      "garbage\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].mount_point, "/mnt/my share");
  EXPECT_EQ(entries[1].fs_type, "cifs");
  EXPECT_EQ(entries[0].major, 8u);
  EXPECT_EQ(entries[0].minor, 2u);
  EXPECT_EQ(entries[2].fs_type, "tmpfs");
  EXPECT_TRUE(is_network_fs_type("nfs4"));
  EXPECT_FALSE(is_network_fs_type("ext4"));

  test::TempDir dir;
  const VolumeKind here = volume_kind(dir.path());
  // Assumes that the temporary directory of the test machine is on a local file system of a known
  // kind.
  EXPECT_NE(here, VolumeKind::Unknown);
  EXPECT_NE(here, VolumeKind::Network);
  EXPECT_EQ(volume_kind(dir / "not" / "yet" / "there"), here);  // answered for the nearest existing parent

  // The mount table decides by its longest mount point that holds the path...
  const std::string folder = fs::canonical(dir.path()).string();
  const std::string proc_only = "23 22 0:21 / /proc rw - proc proc rw\n";
  // Both the root entry and the one for the folder itself hold the path. The longer mount point
  // wins, so the answer is Network even though the root is ext4, and even though x does not exist
  // yet.
  EXPECT_EQ(volume_kind_name(volume_kind_by_table(dir / "x", proc_only + "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n" +
                                                                  "50 22 0:50 / " + folder + " rw - nfs4 srv:/export rw\n")),
            "Network");
  // ...and one that holds no entry for it (a chroot into a folder, whose
  // root's mount is hidden) still answers for the root's file system.
  EXPECT_EQ(volume_kind_name(volume_kind_by_table(dir.path(), proc_only)), volume_kind_name(here));
  EXPECT_EQ(volume_kind_name(volume_kind_by_table(dir.path(), "")), volume_kind_name(here));
}

}  // namespace
}  // namespace corvane::audio::persistence
