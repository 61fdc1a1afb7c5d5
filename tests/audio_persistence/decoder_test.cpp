// The audio decoder on files made here with the real FFmpeg (tones of known
// length), the MP4 canonical timeline rules, and the FFmpeg pre-conversion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <fstream>
#include <regex>

#include "audio/persistence/decoder.hpp"
#include "audio/persistence/mp4_timeline.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::audio::persistence {
namespace {

namespace fs = std::filesystem;
using test::fake_ffmpeg;
using test::read_text;
using test::locator;
using test::TempDir;

// A 440 Hz tone of `seconds` made by FFmpeg into `name`; extra encoder arguments follow the input.
fs::path make_tone(const TempDir& dir, const std::string& name, double seconds, int rate, int channels,
                   std::vector<std::string> codec = {}) {
  // The extension in `name` picks the container, and the encoder too where `codec` is empty:
  // FFmpeg guesses both from the output's file name.
  fs::path out = dir / name;
  std::vector<std::string> argv = {ffmpeg_path()->string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                   fmt::format("sine=frequency=440:duration={}:sample_rate={}", seconds, rate),
                                   "-ac", std::to_string(channels)};
  // These options must stand after the input and before the output path. FFmpeg applies options to
  // the file that follows them, so anywhere else they would configure the wrong side.
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  auto r = corvane::test::run_process(argv);
  // Not fatal: the path comes back even if FFmpeg failed, and its stderr is printed here so the
  // caller's later decode failure has an explanation.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

// The root mean square of `n` values from index `from`, counted over interleaved values and not
// frames. The sum stops at the end of `s` but is still divided by `n`, so a range reaching past
// the end reads as quieter. `n` must not be 0.
double rms(const std::vector<float>& s, std::size_t from, std::size_t n) {
  double acc = 0;
  for (std::size_t i = from; i < from + n && i < s.size(); ++i) acc += s[i] * s[i];
  return std::sqrt(acc / static_cast<double>(n));
}

// The decode as the program runs it, its blocks joined.
struct Joined {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Frames as the decoder counts them, one per channel set, kept apart from `samples.size()` so
  // tests can hold one against the other.
  std::uint64_t frames = 0;
  double duration_secs = 0;
  std::size_t blocks = 0;
  // Set when the read stopped before the end of the file; the samples before that point are still
  // in `samples`.
  std::optional<std::string> unread;
};
// Runs the streaming decode with a sink that appends each block. An error from the stream is
// returned alone, and the samples gathered until then are dropped; a file that is merely cut short
// comes back as a success with `unread` set.
Result<Joined, AudioDecodeError> decode_joined(const fs::path& file, DecodeProgressFn progress = {},
                                               const AbortSignal* abort = nullptr,
                                               std::optional<std::uint64_t> ceiling = {},
                                               const DecodeOptions& options = {}) {
  Joined j;
  auto r = stream_audio_file(
      file,
      [&](const DecodedBlock& b) -> Status {
        ++j.blocks;
        // The counter was raised just above, so the first block passes whatever its format is, and
        // later ones must match the format stored from the block before.
        EXPECT_TRUE(j.blocks == 1 || (b.sample_rate == j.sample_rate && b.channels == j.channels));
        j.sample_rate = b.sample_rate;
        j.channels = b.channels;
        j.samples.insert(j.samples.end(), b.samples.begin(), b.samples.end());
        return ok_status();
      },
      std::move(progress), abort, ceiling, options);
  if (!r) return r.error();
  // The totals come from the decoder's own summary and not from the blocks, which is what makes
  // comparing `frames` with the joined samples a real check.
  j.sample_rate = r->sample_rate;
  j.channels = r->channels;
  j.frames = r->frames;
  j.duration_secs = r->duration_secs;
  j.unread = r->unread;
  return j;
}

// Averages the channels of each frame: a stereo frame of 0.2 and 0.4 becomes 0.3. Needs `channels`
// above 0, so it is for use on a successful decode.
std::vector<float> mono_of(const Joined& j) {
  std::vector<float> out(j.samples.size() / j.channels);
  for (std::size_t f = 0; f < out.size(); ++f) {
    float sum = 0;
    for (std::uint16_t c = 0; c < j.channels; ++c) sum += j.samples[f * j.channels + c];
    out[f] = sum / static_cast<float>(j.channels);
  }
  return out;
}

// Each case goes through an encoder and back, and must keep its rate, channel count, length and
// level. The tolerance follows the codec: 0.03 s at 44.1 kHz is 1323 frames, a little over one MP3
// frame of 1152, while 0.005 s at 48 kHz is 240 frames, far less than one AAC frame of 1024, so
// priming left in place would fail.
TEST(Decoder, CommonFormats) {
  REQUIRE_FFMPEG();
  TempDir dir;
  struct Case {
    std::string name;
    int rate, channels;
    std::vector<std::string> codec;
    double tolerance_s;
  };
  const std::vector<Case> cases = {
      {"tone.mp3", 44100, 2, {"-c:a", "libmp3lame"}, 0.03},
      {"tone.m4a", 48000, 2, {"-c:a", "aac"}, 0.005},  // priming trimmed by the edit list
      {"tone.mp4", 16000, 1, {"-c:a", "aac", "-movflags", "+faststart"}, 0.005},
      {"tone.flac", 48000, 1, {}, 0.001},
      {"tone.ogg", 44100, 2, {"-c:a", "libvorbis"}, 0.03},
      {"tone.wav", 44100, 2, {}, 0.001},
      {"tone.WEBM", 48000, 2, {"-c:a", "libopus"}, 0.03},  // through the FFmpeg pre-conversion
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = make_tone(dir, c.name, 2.0, c.rate, c.channels, c.codec);
    auto r = decode_joined(file);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->unread);
    EXPECT_EQ(r->sample_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_NEAR(r->duration_secs, 2.0, c.tolerance_s);
    // The tone (amplitude 1/8) starts at once: no encoder priming left at the front.
    EXPECT_GT(rms(r->samples, 0, static_cast<std::size_t>(c.rate / 50) * c.channels), 0.04);
    // A second look at the middle, where a decode that goes silent after its first blocks would
    // show. A sine of amplitude 1/8 has an RMS near 0.088, so 0.04 tolerates a weakened tone but
    // not silence.
    EXPECT_GT(rms(r->samples, r->samples.size() / 2, 4096), 0.04);
  }
  // The conversion's temporary WAV never lands beside the input.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".corvane_decode_"), std::string::npos);
}

// The decode hands a long file out in several blocks, every frame once.
TEST(Decoder, ALongFileComesInBlocks) {
  REQUIRE_FFMPEG();
  TempDir dir;
  struct Case {
    std::string name;
    int rate, channels;
    std::vector<std::string> codec;
  };
  // Nine seconds is long enough that the decoder has to split the file, whichever of these paths
  // it takes.
  for (const auto& c : std::vector<Case>{
           {"long.mp3", 44100, 2, {"-c:a", "libmp3lame"}},
           {"long.m4a", 48000, 2, {"-c:a", "aac"}},  // canonical timeline: start cut, length fitted
           {"long.mp4", 16000, 1, {"-c:a", "aac", "-movflags", "+faststart"}},
           {"long.wav", 22050, 1, {}},
           {"long.mkv", 48000, 1, {"-c:a", "libopus"}},  // through the FFmpeg pre-conversion
       }) {
    SCOPED_TRACE(c.name);
    auto file = make_tone(dir, c.name, 9.0, c.rate, c.channels, c.codec);
    auto joined = decode_joined(file);
    ASSERT_TRUE(joined) << joined.error().text();
    EXPECT_GT(joined->blocks, 1u);
    EXPECT_EQ(joined->sample_rate, static_cast<std::uint32_t>(c.rate));
    // The reported frames must match what the sink received. For 9 s of 48 kHz stereo that is
    // about 432000 frames and 864000 values; a block lost or handed out twice breaks the equality.
    EXPECT_EQ(joined->frames * c.channels, joined->samples.size());
    EXPECT_NEAR(joined->duration_secs, 9.0, 0.03);
    // The duration has to be derived from the frames handed out, not taken from the container's
    // header, which can differ from them slightly.
    EXPECT_DOUBLE_EQ(joined->duration_secs, static_cast<double>(joined->frames) / c.rate);
  }
  // A sink that cannot take a block ends the decode with its reason.
  auto file = dir / "long.wav";
  // Uses the long.wav the loop above left in the folder, so it depends on that case staying in the
  // list.
  auto stopped = stream_audio_file(file, [](const DecodedBlock&) -> Status { return Error::io("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
}

// The 16 kHz pass: mono, the file's length at 16 kHz, within full scale,
// the tone's level kept (mixdown, resampling up and down, none at 16 kHz),
// and a file louder than full scale scaled down to it in a second pass.
TEST(Decoder, ThePipelineRatePassIsMonoAt16kHzWithinFullScale) {
  // Decodes each file twice, once at its own rate as the reference and once through the pipeline
  // pass, then compares length and level.
  REQUIRE_FFMPEG();
  TempDir dir;
  struct Case {
    std::string name;
    int rate, channels;
    std::vector<std::string> codec;
    int passes;
  };
  for (const auto& c : std::vector<Case>{
           {"p.mp3", 44100, 2, {"-c:a", "libmp3lame"}, 1},
           {"p.m4a", 48000, 1, {"-c:a", "aac"}, 1},
           {"p16.wav", 16000, 1, {}, 1},
           {"p8.wav", 8000, 2, {}, 1},
           {"loud.wav", 22050, 1, {"-af", "volume=16", "-c:a", "pcm_f32le"}, 2},
       }) {
    SCOPED_TRACE(c.name);
    auto file = make_tone(dir, c.name, 7.0, c.rate, c.channels, c.codec);
    auto source = decode_joined(file);
    ASSERT_TRUE(source) << source.error().text();
    const auto mono = mono_of(*source);
    // The peak is measured after the mixdown, since it is the mono signal that must fit full
    // scale. The loud case reaches about 1/8 x 16 = 2.0, and its float WAV keeps values above 1
    // instead of clipping them.
    float peak = 0;
    for (float v : mono) peak = std::max(peak, std::fabs(v));
    std::vector<float> got;
    // Starts at 1 because the callback below reports only a restart, not the first pass.
    int passes = 1;
    auto streamed = stream_audio_file_at_pipeline_rate(
        file,
        [&](std::span<const float> block) -> Status {
          got.insert(got.end(), block.begin(), block.end());
          return ok_status();
        },
        [&] {
          ++passes;
          // The second pass delivers the file again from its start, so what the first pass gave
          // has to go, or `got` would hold both.
          got.clear();
        });
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(streamed->samples, got.size());
    EXPECT_EQ(streamed->source.frames, source->frames);
    // The length is the source's frame count rescaled and rounded, not a sum of rounded blocks: 7
    // s at 8 kHz is 56000 frames and must give exactly 112000.
    EXPECT_EQ(got.size(), static_cast<std::size_t>(std::llround(static_cast<double>(source->frames) * 16000 / c.rate)));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v >= -1.0f && v <= 1.0f; }));
    // Only a peak above 1 scales the level down; a quieter file keeps its level and is not raised.
    // For the loud case an RMS near 1.41 over a peak near 2 gives about 0.71. The 5 % margin
    // covers what resampling changes.
    const double want_rms = rms(mono, 0, mono.size()) / std::max(1.0f, peak);
    EXPECT_NEAR(rms(got, 0, got.size()), want_rms, want_rms * 0.05);
    if (c.rate == 16000) {
      EXPECT_TRUE(got == mono) << "at the pipeline's rate the samples pass as they are";
    }
  }
}

// The same 3 s WAV serves three checks: the progress reports, the two abort reasons and the size
// ceiling.
TEST(Decoder, ProgressAbortAndCeiling) {
  REQUIRE_FFMPEG();
  TempDir dir;
  auto file = make_tone(dir, "tone.wav", 3.0, 16000, 1);
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  auto r = decode_joined(file, [&](std::uint32_t p, const std::string& m) { seen.emplace_back(p, m); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::uint32_t, std::string>{100, "Decoding complete"}));
  // Reports before the last are at least 10 points apart. The last is left out because completion
  // may follow closely on the one before it, as 100 would after 95.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first + 10);

  // The pause flag is up before the decode begins, so no timing is involved.
  std::atomic<bool> pause{true}, cancel{false};
  AbortSignal abort{&pause, &cancel};
  auto paused = decode_joined(file, {}, &abort);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind, AudioDecodeError::Kind::Aborted);
  EXPECT_EQ(paused.error().reason, AbortReason::Paused);
  // Both flags are up now, and the cancel must win over the pause.
  cancel = true;
  EXPECT_EQ(decode_joined(file, {}, &abort).error().reason, AbortReason::Cancelled);

  // The ceiling counts decoded bytes at 4 per float sample: 3 s of 16 kHz mono is 48000 samples,
  // 192000 bytes. It is inclusive, so exactly that many pass and a ceiling one byte lower is
  // refused.
  const std::uint64_t bytes = r->samples.size() * 4;
  EXPECT_TRUE(decode_joined(file, {}, nullptr, bytes));
  auto big = decode_joined(file, {}, nullptr, bytes - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, AudioDecodeError::Kind::TooLarge);
}

TEST(Decoder, TruncatedAndBrokenFiles) {
  REQUIRE_FFMPEG();
  TempDir dir;
  // Copies the first `keep` bytes of a file. Writing `gcount()` bytes keeps a `keep` beyond the
  // file's end from adding zeros, and the unnamed output stream closes at the end of its
  // statement, so the file is complete when its path is returned.
  auto cut = [&](const fs::path& from, const std::string& name, std::size_t keep) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes(keep, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(keep));
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(in.gcount()));
    return dir / name;
  };
  // A file whose media data stops part way: the decode hands out the part
  // before the cut and says where the read stopped, instead of passing the
  // readable part off as the whole recording.
  auto full_m4a = make_tone(dir, "full.m4a", 2.0, 48000, 2, {"-c:a", "aac", "-movflags", "+faststart"});
  auto full_wav = make_tone(dir, "full.wav", 2.0, 16000, 1);
  // The M4A has its index in front of the media data, so half of the file can still be opened. The
  // WAV holds 32000 bytes per second; the cut leaves about one second and, with the odd byte, may
  // end inside a 16-bit sample.
  for (const auto& short_file :
       {cut(full_m4a, "short.m4a", fs::file_size(full_m4a) / 2), cut(full_wav, "short.wav", 100 + 16000 * 2 + 1)}) {
    std::uint64_t handed = 0;
    auto part = stream_audio_file(short_file, [&](const DecodedBlock& b) {
      handed += b.samples.size() / b.channels;
      return ok_status();
    });
    ASSERT_TRUE(part) << short_file << ": " << part.error().text();
    ASSERT_TRUE(part->unread.has_value()) << short_file;
    // Matched as a prefix, since the rest of the message depends on where the read stopped.
    EXPECT_EQ(part->unread->rfind("Failed to read audio file after ", 0), 0u) << *part->unread;
    // The frame count must cover just the part handed out, not the length the header promises.
    EXPECT_EQ(handed, part->frames);
    EXPECT_GT(part->duration_secs, 0.5) << short_file;
    EXPECT_LT(part->duration_secs, 1.5) << short_file;
  }
  // Read to its end: nothing is said.
  auto whole = stream_audio_file(full_wav, [](const DecodedBlock&) { return ok_status(); });
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->unread.has_value());
  EXPECT_NEAR(whole->duration_secs, 2.0, 0.01);
  // A file cut before its first sample yields nothing: never a success.
  std::size_t header = 0;
  {
    std::ifstream in(full_wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The chunk's name and its size field take 4 bytes each, so the samples begin 8 bytes after
    // the start of "data". The cut below keeps one byte more, half of a 16-bit sample, so there is
    // no whole sample to decode.
    header = bytes.find("data") + 8;
  }
  auto empty = stream_audio_file(cut(full_wav, "header only.wav", header + 1), [](const DecodedBlock&) { return ok_status(); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, AudioDecodeError::Kind::Failed);

  std::ofstream(dir / "notes.txt") << "not audio at all";
  // A file that opens but is not audio fails at the probe, while a missing one fails at the open,
  // and the message tells the two apart.
  EXPECT_EQ(decode_joined(dir / "notes.txt").error().text().rfind("Failed to probe audio format: ", 0), 0u);
  EXPECT_EQ(decode_joined(dir / "missing.wav").error().text().rfind("Failed to open audio file '", 0), 0u);
}

// Runs without a real FFmpeg: the locator is told there is none, or is given a script in its
// place. The input's bytes therefore don't matter, only its extension, which sends it to the
// conversion.
TEST(Decoder, PreConversionFailuresAndAbort) {
  TempDir dir;
  std::ofstream(dir / "talk.webm") << "webm bytes";
  DecodeOptions none;
  none.ffmpeg = locator(std::nullopt);
  EXPECT_EQ(decode_joined(dir / "talk.webm", {}, nullptr, {}, none).error().text(),
            "FFmpeg is not currently available. FFmpeg is required to decode .webm files. Please install FFmpeg and "
            "try again.");

  struct Case {
    std::string script;
    std::string message;
  };
  // A failing exit code is one case; the other two exit with 0 but leave an empty file or none, so
  // the exit code alone must not count as success.
  for (const Case& c : std::vector<Case>{
           {"echo 'bad input' >&2; exit 3",
            "FFmpeg conversion failed with exit code: 3. The file may be corrupted or in an unsupported format."},
           {": > \"$out\"; exit 0", "FFmpeg produced an empty output file. The input may contain no audio."},
           {"rm -f \"$out\"; exit 0", "FFmpeg output file not found: "}}) {
    // A fresh folder for each case, so the emptiness check below speaks for this decode alone.
    TempDir tmp;
    DecodeOptions o;
    o.ffmpeg = locator(fake_ffmpeg(dir.path(), c.script));
    o.temp_root = tmp.path();
    auto r = decode_joined(dir / "talk.webm", {}, nullptr, {}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << r.error().text();
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // the private folder went with the decode
  }

  // A conversion that hangs is ended by the cancel flag.
  TempDir tmp;
  // The script would sleep for 30 s, well past the 10 s allowed below, so a pass shows that the
  // cancel ended it and not the script's own exit.
  DecodeOptions slow;
  slow.ffmpeg = locator(fake_ffmpeg(dir.path(), "sleep 30"));
  slow.temp_root = tmp.path();
  std::atomic<bool> pause{false}, cancel{false};
  AbortSignal abort{&pause, &cancel};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = decode_joined(dir / "talk.webm", {}, &abort, {}, slow);
  // Joined before any fatal assertion: leaving the test with the thread still joinable would end
  // the whole process through `std::terminate`.
  later.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioDecodeError::Kind::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The pre-conversion's FFmpeg child is registered under its process id
// until it is reaped: a conversion that runs to its end and one killed on a
// cancel both end their registration, and nothing is reported as a leak.
TEST(Decoder, PreConversionChildIsRegisteredUntilReaped) {
  REQUIRE_FFMPEG();
  TempDir dir;
  // In place before the first decode, so the log lines of both conversions are caught.
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // Reads the log afresh on each call and returns the process ids of the decoder's ended children
  // in the order logged.
  auto ended_pids = [&] {
    static const std::regex end_line(R"(\[RESOURCE\] end child_process decoder age_ms=\d+ detail=pid=(\d+))");
    // Kept in a named string because the regex iterators point into it; iterating over a temporary
    // would leave them dangling.
    const std::string text = log.text();
    std::vector<std::string> pids;
    for (std::sregex_iterator it(text.begin(), text.end(), end_line), end; it != end; ++it) pids.push_back((*it)[1]);
    return pids;
  };

  auto file = make_tone(dir, "talk.webm", 1.0, 48000, 1, {"-c:a", "libopus"});
  auto whole = decode_joined(file);
  ASSERT_TRUE(whole) << whole.error().text();
  auto pids = ended_pids();
  ASSERT_EQ(pids.size(), 1u) << log.text();
  // The registration has to carry the child's id, not that of the process doing the decode.
  EXPECT_NE(pids[0], std::to_string(::getpid()));

  // A conversion that hangs, cancelled once it has started: its line names
  // the child that was killed.
  const fs::path pid_file = dir / "child.pid";
  TempDir tmp;
  DecodeOptions slow;
  // The script writes its own id first, and `exec` then turns that same process into the sleep.
  // Without `exec` the sleep would be a separate child, with an id other than the one in the file.
  slow.ffmpeg = locator(fake_ffmpeg(dir.path(), "echo $$ > '" + pid_file.string() + "'; exec sleep 30"));
  slow.temp_root = tmp.path();
  std::atomic<bool> pause{false}, cancel{false};
  AbortSignal abort{&pause, &cancel};
  std::thread later([&] {
    // Cancels once the id is on disk, so the child is known to have started. After about 30 s it
    // cancels anyway, which lets the test fail on the empty file instead of waiting without end.
    for (int waited = 0; waited < 30000 && read_text(pid_file).empty(); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  auto cancelled = decode_joined(file, {}, &abort, {}, slow);
  later.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, AudioDecodeError::Kind::Aborted);
  std::string child = read_text(pid_file);
  while (!child.empty() && child.back() == '\n') child.pop_back();
  ASSERT_FALSE(child.empty());
  pids = ended_pids();
  // The log still holds the first conversion's line, so this one's is the second.
  ASSERT_EQ(pids.size(), 2u) << log.text();
  EXPECT_EQ(pids[1], child);
  EXPECT_EQ(log.count("[RESOURCE_LEAK]"), 0u) << log.text();
}

// ---- the canonical timeline rules ----

TEST(Mp4Timeline, CandidatesSpansAndPlacement) {
  // The extension is matched without regard to case. The temporary WAV of the pre-conversion is
  // not a candidate, so the MP4 rules are not applied to it.
  for (auto [name, yes] : std::vector<std::pair<std::string, bool>>{
           {"song.M4A", true}, {"a.mp4", true}, {"a.mov", true}, {"a.aac", true}, {"song.m4b", false},
           {"song.mp3", false}, {".corvane_decode_abc123.wav", false}, {"noext", false}})
    EXPECT_EQ(is_canonical_timeline_candidate(name), yes) << name;

  const TimeBase tb{1, 48000};
  EXPECT_FALSE(packet_frame_span(tb, 100, 99, 10, 48000));  // before the origin
  // With a time base of 1/48000 and a rate of 48 kHz, one tick is one frame: a packet at tick
  // 48000 lasting 1000 ticks covers frames 48000 up to, but not including, 49000.
  auto span = packet_frame_span(tb, 0, 48000, 1000, 48000);
  ASSERT_TRUE(span);
  EXPECT_EQ(*span, (std::pair<std::uint64_t, std::uint64_t>{48000, 49000}));

  // 1024 decoded frames over a 1000-frame span: kept at 48 kHz (24 ≤ 48 per ms), cut at 16 kHz.
  EXPECT_EQ(choose_placement(std::make_pair(0ull, 1000ull), 1024, 1, 48, std::nullopt).count, 1024u);
  // The 24 surplus frames are more than the 16 that make up one millisecond here, so the packet is
  // cut back to its span.
  EXPECT_EQ(choose_placement(std::make_pair(0ull, 1000ull), 1024, 1, 16, std::nullopt).count, 1000u);
  EXPECT_TRUE(choose_placement(std::make_pair(500ull, 600ull), 100, 1, 16, 500).append);  // at the cap

  std::vector<float> out;
  place_frames(out, std::vector<float>{1, 1, 1, 1}, 2, 2, 2);
  place_frames(out, std::vector<float>{2, 2}, 2, 1, 2);  // overlaps: the later packet wins
  EXPECT_EQ(out, (std::vector<float>{0, 0, 2, 2, 0, 0, 1, 1}));
}

// The tolerance is a quarter of a second, 12000 frames at 48 kHz, and on the short side exactly
// 12000 is still padded while 12001 is refused.
TEST(Mp4Timeline, LengthFitTolerance) {
  struct Case {
    std::uint64_t decoded, target;
    FitKind kind;
  };
  for (const Case& c : std::vector<Case>{{48000 - 11999, 48000, FitKind::Padded},
                                         {48000 - 12000, 48000, FitKind::Padded},
                                         {48000 - 12001, 48000, FitKind::ShortfallTooLarge},
                                         {48000 + 100, 48000, FitKind::Truncated},
                                         {48000 + 12001, 48000, FitKind::ExcessTooLarge},
                                         {48000, 48000, FitKind::Exact}}) {
    auto fit = canonical_length_fit(c.decoded, c.target, 48000);
    EXPECT_EQ(fit.kind, c.kind) << c.decoded;
    // The count is the plain distance between the two lengths, also for a refused fit. The larger
    // comes first because the values are unsigned and would wrap around.
    EXPECT_EQ(fit.frames, c.decoded > c.target ? c.decoded - c.target : c.target - c.decoded) << c.decoded;
  }
}

// Hand-built boxes: the first sound track with a positive media time wins.
TEST(Mp4Timeline, EditListReader) {
  // MP4 stores its integers with the highest byte first, whatever the machine's own order.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto box = [&](const std::string& type, const std::string& payload) {
    // A box's size field counts its own 8 bytes of size and type as well as the payload.
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
  };
  auto trak = [&](const std::string& handler, std::int32_t media_time) {
    std::string hdlr = box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0'));
    // A version 0 edit list with one entry: duration 1000, the media time, and a rate of 1.0 in
    // 16.16 fixed point. A media time of -1 becomes 0xFFFFFFFF, the mark of an empty edit.
    std::string elst = box("elst", std::string(1, '\0') + std::string(3, '\0') + be32(1) + be32(1000) +
                                       be32(static_cast<std::uint32_t>(media_time)) + be32(0x00010000));
    // The edit list comes before the handler, so the reader meets the media time before it can
    // know whether the track is sound.
    return box("trak", box("edts", elst) + box("mdia", hdlr));
  };
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // Lies between the file type and the index, so the reader has to step over a large box to reach
  // the tracks.
  const std::string big_mdat = box("mdat", std::string(100'000, 'x'));
  EXPECT_EQ(read_edit_list_media_time(
                write("a.m4a", box("ftyp", "M4A ") + big_mdat + box("moov", trak("soun", -1) + trak("soun", 2048)))),
            2048);
  // A media time of 0 means nothing to skip and gives no value, the same as having no sound track.
  EXPECT_FALSE(read_edit_list_media_time(write("b.m4a", box("moov", trak("soun", 0)))));
  EXPECT_FALSE(read_edit_list_media_time(write("c.m4a", box("moov", trak("vide", 2048)))));
  // A top-level box running to the end of the file ends the search.
  EXPECT_FALSE(read_edit_list_media_time(
      write("d.m4a", be32(0) + "free" + "xxxx" + box("moov", trak("soun", 2048)))));
  // Reuses the a.m4a written above. With no codec delay given, the edit list's 2048 ticks at
  // 1/44100 become 2048 frames at 44.1 kHz.
  EXPECT_EQ(start_skip_frames(dir / "a.m4a", std::nullopt, TimeBase{1, 44100}, 44100), 2048u);
  EXPECT_EQ(start_skip_frames(dir / "a.m4a", 1024, TimeBase{1, 44100}, 44100), 1024u);  // the codec delay first
}

}  // namespace
}  // namespace corvane::audio::persistence
