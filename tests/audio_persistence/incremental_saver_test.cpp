// The incremental saver: checkpoints cut from one continuous encoder, joined
// gapless; FFmpeg restarts, failing checkpoint writes, and the join's errors.
#include <signal.h>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/incremental_saver.hpp"
#include "audio/persistence/mp4.hpp"
#include "fixture.hpp"

namespace corvane::audio::persistence::test {
namespace {

// Feeds a generated 440 Hz tone in small chunks into an IncrementalSaver, finalizes it and checks
// the joined file for missing audio. The tone is addressed by absolute sample position, so
// separate feeds form one continuous signal and a lost or repeated stretch can show up in the
// result. The checkpoint folder must exist before a saver is created, and finalize comes after the
// last feed. Failures are provoked from outside: a killed encoder, a blocked temporary file, an
// FFmpeg that cannot be found, a deleted checkpoint. The last test needs no encoder and checks the
// name, list-line and duration helpers alone.
constexpr double kHz = 440.0;
constexpr std::size_t kChunk = 1600;

capture::PipelineChunk chunk_of(std::vector<float> s) {
  capture::PipelineChunk c;
  c.samples = std::move(s);
  return c;
}

// Feeds [first, first + n) of the test tone; the errors add_chunk returned.
std::vector<std::string> feed(IncrementalSaver& saver, std::uint64_t first, std::uint64_t n) {
  std::vector<std::string> errors;
  // Full chunks go first and the remainder last: n = 4321 gives 1600, 1600 and 1121. With n = 0
  // nothing is added.
  for (std::uint64_t done = 0; done < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - done));
    // The position first + done keeps the phase running across chunks and across calls; starting
    // each chunk at 0 would put a jump at every border.
    auto st = saver.add_chunk(chunk_of(tone(kHz, first + done, k)));
    // An error does not end the feed: later chunks still go in, as they would during a live
    // recording.
    if (!st) errors.push_back(st.error().message);
    done += k;
  }
  return errors;
}

struct Folder {
  TempDir dir;
  fs::path meeting() const { return dir.path(); }
  // IncrementalSaver::create refuses a meeting without this folder, so it is made here. The member
  // dir is already constructed when the body runs.
  Folder() { fs::create_directories(dir / ".checkpoints"); }
};

// The test:: qualifier is needed: this overload hides the fixture's three-argument one from an
// unqualified call.
void expect_gapless(const fs::path& file, std::uint64_t n) { test::expect_gapless(file, kHz, n); }

TEST(IncrementalSaver, CheckpointsJoinGaplessAndAreDeleted) {
  REQUIRE_FFMPEG();
  Folder f;
  std::vector<CheckpointResult> ledger;
  // Checkpoints are written off the feeding thread, so the ledger callback may run while the test
  // thread is active.
  std::mutex ledger_mu;
  IncrementalSaver::Options opts;
  opts.ledger = [&](const CheckpointResult& r) {
    std::lock_guard lk(ledger_mu);
    ledger.push_back(r);
  };
  auto saver = IncrementalSaver::create(f.meeting(), kRate, ".checkpoints", "audio.mp4", opts).value();
  // 95 s is three 30 s checkpoints and about 5 s over; the odd 4321 samples keep the end away from
  // a whole second.
  const std::uint64_t n = 95 * kRate + 4321;
  EXPECT_TRUE(feed(*saver, 0, n).empty());
  auto out = saver->finalize();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, f.meeting() / "audio.mp4");
  expect_gapless(*out, n);
  EXPECT_FALSE(fs::exists(f.dir / ".checkpoints"));

  auto& c = *saver->counters();
  EXPECT_EQ(c.received_samples, n);
  EXPECT_EQ(c.saved_samples, n);
  EXPECT_EQ(c.checkpoints, 4u);  // three of about 30 s and the rest
  EXPECT_TRUE(c.finished);
  std::lock_guard lk(ledger_mu);
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[0].channel, 0);
  // Ledger numbers start at 1, while the file names start at 000.
  EXPECT_EQ(ledger[0].checkpoint, 1u);
  EXPECT_GE(ledger[0].samples, 30u * kRate);
  EXPECT_TRUE(ledger[3].ok);
}

TEST(IncrementalSaver, AKilledEncoderIsRestartedWithoutAGap) {
  REQUIRE_FFMPEG();
  Folder f;
  auto saver = IncrementalSaver::create(f.meeting(), kRate, ".checkpoints", "audio.mp4").value();
  // The kill falls about 10 s after the first 30 s checkpoint, so the audio at risk is the stretch
  // not yet in any checkpoint.
  const std::uint64_t first = 40 * kRate + 123, second = 35 * kRate;
  feed(*saver, 0, first);
  auto pid = saver->encoder_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Continues at the sample where the first feed stopped; the join is gapless only if the
  // restarted encoder takes over exactly there.
  auto errors = feed(*saver, first, second);
  EXPECT_FALSE(errors.empty());  // reported once, for the caller's notice
  auto out = saver->finalize();
  ASSERT_TRUE(out.ok()) << out.error().message;
  expect_gapless(*out, first + second);
  EXPECT_EQ(saver->counters()->dropped_samples, 0u);
}

TEST(IncrementalSaver, FailedCheckpointWritesAreRetriedWithTheirAudio) {
  REQUIRE_FFMPEG();
  Folder f;
  auto saver = IncrementalSaver::create(f.meeting(), kRate, ".checkpoints", "audio.mp4").value();
  // A folder where the second checkpoint's temporary file goes blocks its writes.
  auto blocker = f.dir / ".checkpoints" / ".audio_chunk_001.mp4.tmp";
  // The child folder x keeps the blocker non-empty, so a plain file removal cannot clear it out of
  // the way.
  fs::create_directories(blocker / "x");
  // 70 s passes the 30 s and 60 s marks, so the second checkpoint, number 001 on disk, falls due.
  std::vector<std::string> errors = feed(*saver, 0, 70 * kRate);
  // Checkpoints are written off the feeding thread: wait for the failures to come back.
  for (int i = 0; i < 200 && saver->counters()->failed < 2; ++i) {
    auto more = feed(*saver, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait ends after 200 rounds of 10 ms, about 2 s, even if a second failure has not come; one
  // is enough here.
  EXPECT_GE(saver->counters()->failed, 1u);
  // The way must be clear before the next feed and finalize, or the retry would fail again.
  fs::remove_all(blocker);
  auto more = feed(*saver, 70 * kRate, 20 * kRate);
  errors.insert(errors.end(), more.begin(), more.end());
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("Failed to write checkpoint"), std::string::npos) << errors.front();
  auto out = saver->finalize();
  ASSERT_TRUE(out.ok()) << out.error().message;
  expect_gapless(*out, 90 * kRate);
}

TEST(IncrementalSaver, FinalizeFailures) {
  TempDir dir;
  // The missing folder is reported by create itself, with its full path, before any audio is
  // accepted.
  EXPECT_EQ(IncrementalSaver::create(dir.path(), kRate, ".checkpoints_mic", "audio_mic.mp4").error().message,
            "Checkpoints directory does not exist: " + (dir / ".checkpoints_mic").string());

  // Nothing received: no process is started.
  Folder empty;
  // Captured by reference below, so it is declared before the saver and outlives it.
  int lookups = 0;
  IncrementalSaver::Options counting;
  counting.ffmpeg = [&] {
    ++lookups;
    return ffmpeg_path();
  };
  auto none = IncrementalSaver::create(empty.meeting(), kRate, ".checkpoints", "audio.mp4", counting).value();
  EXPECT_EQ(none->finalize().error().message, "No audio checkpoints to merge - recording may have failed");
  EXPECT_EQ(lookups, 0);

  // No FFmpeg: every add reports it (under its back-off) and the stop fails with it.
  Folder missing;
  IncrementalSaver::Options no_ffmpeg;
  no_ffmpeg.ffmpeg = locator(std::nullopt);
  auto blind = IncrementalSaver::create(missing.meeting(), kRate, ".checkpoints", "audio.mp4", no_ffmpeg).value();
  auto errors = feed(*blind, 0, 5 * kRate);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "FFmpeg not found. Please install FFmpeg to save recordings.");
  EXPECT_LT(errors.size(), 5u);  // tried after 1, 2, 4 s of audio, not on every chunk
  EXPECT_EQ(blind->finalize().error().message, "FFmpeg not found. Please install FFmpeg to save recordings.");
  EXPECT_TRUE(blind->counters()->save_failed);
}

TEST(IncrementalSaver, AMissingCheckpointStopsTheJoin) {
  REQUIRE_FFMPEG();
  Folder f;
  auto saver = IncrementalSaver::create(f.meeting(), kRate, ".checkpoints", "audio.mp4").value();
  // 65 s leaves two checkpoints due, 000 and 001, and about 5 s still to be saved by finalize.
  feed(*saver, 0, 65 * kRate);
  auto second = f.dir / ".checkpoints" / "audio_chunk_001.mp4";
  // The write happens on another thread, so the file is polled for, up to 500 times 10 ms, before
  // it is removed.
  for (int i = 0; i < 500 && !fs::exists(second); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::remove(second);
  auto out = saver->finalize();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "Checkpoint file missing: " + second.string());
  // A failed join keeps the remaining checkpoints, so the audio can still be recovered, and leaves
  // no list file behind.
  EXPECT_TRUE(fs::exists(f.dir / ".checkpoints" / "audio_chunk_000.mp4"));
  EXPECT_FALSE(fs::exists(f.dir / ".checkpoints" / "concat_list.txt"));
  EXPECT_TRUE(saver->counters()->save_failed);
}

TEST(CheckpointNames, NumbersListLinesAndDurations) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> number;
  };
  // One leading plus is accepted and padding is optional. The number must fit 32 bits: 4294967295
  // is the largest, and one more is rejected instead of wrapping to 0. Prefix and extension are
  // case-sensitive.
  for (const auto& c : std::vector<Case>{{"audio_chunk_000.mp4", 0},
                                         {"audio_chunk_7.mp4", 7},
                                         {"audio_chunk_+12.mp4", 12},
                                         {"audio_chunk_1000.mp4", 1000},
                                         {"audio_chunk_4294967295.mp4", 4294967295u},
                                         {"audio_chunk_.mp4", std::nullopt},
                                         {"audio_chunk_+.mp4", std::nullopt},
                                         {"audio_chunk_-1.mp4", std::nullopt},
                                         {"audio_chunk_4294967296.mp4", std::nullopt},
                                         {"Audio_chunk_001.mp4", std::nullopt},
                                         {"audio_chunk_001.MP4", std::nullopt}})
    EXPECT_EQ(parse_checkpoint_number(c.name), c.number) << c.name;
  // Numbers are padded to at least three digits, never cut: 0 becomes 000 and 1000 keeps all four.
  EXPECT_EQ(checkpoint_file_name(0), "audio_chunk_000.mp4");
  EXPECT_EQ(checkpoint_file_name(1000), "audio_chunk_1000.mp4");
  // Inside single quotes a quote cannot be escaped, so the string is closed, an escaped quote
  // added, and the string opened again.
  EXPECT_EQ(concat_list_line("/rec/Bob's sync/.checkpoints/audio_chunk_000.mp4"),
            "file '/rec/Bob'\\''s sync/.checkpoints/audio_chunk_000.mp4'\n");

  // A movie header of version 0: timescale 1000, duration 30000.
  TempDir dir;
  auto mvhd = [](std::uint32_t timescale) {
    // The 20 bytes are version and flags, two times, the timescale at offset 12 and the duration
    // at offset 16, each four bytes and big-endian.
    std::string p(20, '\0');
    p[12] = static_cast<char>(timescale >> 24), p[13] = static_cast<char>(timescale >> 16);
    p[14] = static_cast<char>(timescale >> 8), p[15] = static_cast<char>(timescale);
    p[18] = 0x75, p[19] = 0x30;  // 30000
    // The explicit length 4 keeps the leading zero bytes, which would otherwise end the string.
    // Sizes include the 8-byte box header: 8 + 20 = 0x1c here, 8 + 28 = 0x24 for the outer box.
    std::string box = std::string("\0\0\0\x1c", 4) + "mvhd" + p;
    return std::string("\0\0\0\x24", 4) + "moov" + box;
  };
  write_text(dir / "a.mp4", mvhd(1000));
  write_text(dir / "b.mp4", mvhd(0));
  EXPECT_EQ(mp4_duration_seconds(dir / "a.mp4"), 30.0);
  // A timescale of 0 cannot divide the duration, so there is no value instead of an infinite one.
  EXPECT_EQ(mp4_duration_seconds(dir / "b.mp4"), std::nullopt);
}

}  // namespace
}  // namespace corvane::audio::persistence::test
