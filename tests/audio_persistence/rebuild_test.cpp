// The launch-time rebuild of interrupted meetings on a real database file,
// real meeting folders and the real FFmpeg: truth tracks loaded and aligned
// by their anchors, the audio step's outcomes, the window of meetings a
// launch takes, and the checkpoint clean-up.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/mp4.hpp"
#include "audio/persistence/rebuild.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "database/db_fixture.hpp"
#include "fixture.hpp"

namespace corvane::audio::persistence {
namespace {

namespace fs = std::filesystem;
using test::locator;

// A truth WAV of `seconds` of a 440 Hz tone and its journal, whose first
// clock anchor puts the first sample at `start_ns` (none: no journal).
void write_truth(const fs::path& folder, TrackKind track, double seconds, std::optional<double> start_ns,
                 std::vector<std::uint8_t> extra_kinds = {}) {
  fs::create_directories(folder);
  auto h = truth_wav_header(1);
  std::string bytes(h.begin(), h.end());
  const auto n = static_cast<std::size_t>(seconds * 16000);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>((v >> 8) & 0xFF);
  }
  std::ofstream(folder / truth_wav_name(track), std::ios::binary) << bytes;
  if (!start_ns) return;
  auto jh = anchors_header(track);
  std::string j(jh.begin(), jh.end());
  AnchorRecord clock{1, 0, 16000, static_cast<std::uint64_t>(*start_ns + 1e9), 0, 16000};  // at sample 16000
  auto e = encode_anchor_record(clock);
  j.append(e.begin(), e.end());
  for (auto k : extra_kinds) {
    auto r = encode_anchor_record({k, 0, 0, 0, 0, 0});
    j.append(r.begin(), r.end());
  }
  std::ofstream(folder / truth_anchors_name(track), std::ios::binary) << j;
}

// A truth WAV of the given samples, its journal's first clock anchor
// putting the first sample at `start_ns`.
void write_truth_samples(const fs::path& folder, TrackKind track, const std::vector<float>& samples, double start_ns) {
  fs::create_directories(folder);
  auto h = truth_wav_header(1);
  std::string bytes(h.begin(), h.end());
  for (float x : samples) {
    const auto v = static_cast<std::uint16_t>(truth_pcm16(x));
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  }
  std::ofstream(folder / truth_wav_name(track), std::ios::binary) << bytes;
  auto jh = anchors_header(track);
  std::string j(jh.begin(), jh.end());
  auto e = encode_anchor_record({1, 0, 0, static_cast<std::uint64_t>(start_ns), 0, 0});
  j.append(e.begin(), e.end());
  std::ofstream(folder / truth_anchors_name(track), std::ios::binary) << j;
}

TEST(TruthTracks, LoadingAndAlignment) {
  test::TempDir dir;
  // Sizes: 60 bytes holds nothing; 32 060 bytes is one second.
  std::ofstream(dir / "audio_truth_mic.wav", std::ios::binary) << std::string(60, '\0');
  EXPECT_FALSE(load_truth_track(dir.path(), TrackKind::Microphone));
  std::ofstream(dir / "audio_truth_mic.wav", std::ios::binary) << std::string(32060, '\0');
  auto one = load_truth_track(dir.path(), TrackKind::Microphone);
  ASSERT_TRUE(one);
  EXPECT_DOUBLE_EQ(one->duration_s, 1.0);
  EXPECT_FALSE(one->anchored);

  struct Case {
    double sys_after_ms;
    std::uint64_t delay;
  };
  for (const Case& c : std::vector<Case>{{12.4, 12}, {12.5, 13}, {1500, 1500}}) {
    test::TempDir d;
    write_truth(d.path(), TrackKind::Microphone, 0.1, 5e9);
    write_truth(d.path(), TrackKind::System, 0.1, 5e9 + c.sys_after_ms * 1e6);
    auto mic = load_truth_track(d.path(), TrackKind::Microphone);
    auto sys = load_truth_track(d.path(), TrackKind::System);
    ASSERT_TRUE(mic && sys);
    EXPECT_DOUBLE_EQ(mic->start_ns, 5e9);  // the anchor at sample 16000 minus one second
    auto m = truth_mix_offsets({*mic, *sys});
    EXPECT_TRUE(m.aligned);
    EXPECT_EQ(m.delays_ms, (std::vector<std::uint64_t>{0, c.delay})) << c.sys_after_ms;
  }

  // A damaged record after the first clock anchor keeps the track's timing;
  // a track without any anchor makes the mix unaligned (and says so).
  test::TempDir d;
  write_truth(d.path(), TrackKind::Microphone, 0.1, 7e9, {2, 9});
  write_truth(d.path(), TrackKind::System, 0.1, std::nullopt);
  auto mic = load_truth_track(d.path(), TrackKind::Microphone);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->anchored);
  auto m = truth_mix_offsets({*mic, *load_truth_track(d.path(), TrackKind::System)});
  EXPECT_FALSE(m.aligned);
  EXPECT_EQ(m.delays_ms, (std::vector<std::uint64_t>{0, 0}));
}

class RebuildTest : public corvane::test::DbFixture {
 protected:
  fs::path meeting(const std::string& id, const std::string& created_at, const std::string& status = "interrupted") {
    fs::path folder = root_ / id;
    fs::create_directories(folder);
    add_meeting(id, "Meeting " + id, created_at, status, "'" + id + "'");
    return folder;
  }
  RebuildServices services() {
    RebuildServices s;
    s.recover_from_checkpoints = [](const fs::path& f) { return recover_from_checkpoints(f); };
    s.local_data_dir = data_.path();
    return s;
  }
  RebuildReport pass(const RebuildServices& s) { return render_truth_for_interrupted(pool_, root_, s); }

  test::TempDir data_;
  fs::path root_ = dir_ / "recordings";
};

TEST_F(RebuildTest, TruthTracksBecomeTheMeetingsAudio) {
  REQUIRE_FFMPEG();
  EXPECT_EQ(pass(services()).debug(), "RebuildReport { listed: 0, rebuilt: 0, skipped: 0, failed: 0 }");

  // Both tracks in the folder, the system track starting 1.5 s after the microphone.
  auto both = meeting("meeting-both", "2026-01-01T10:00:00Z");
  write_truth(both, TrackKind::Microphone, 4.0, 2e9);
  write_truth(both, TrackKind::System, 3.0, 3.5e9);
  // A system track without its journal: mixed from the first samples, and the outcome says so.
  auto unaligned = meeting("meeting-unaligned", "2026-01-01T09:30:00Z");
  write_truth(unaligned, TrackKind::Microphone, 1.0, 2e9);
  write_truth(unaligned, TrackKind::System, 1.0, std::nullopt);
  // Only staged truth files, left by a run that never reached its stop.
  auto staged = meeting("meeting-staged", "2026-01-01T09:00:00Z");
  write_truth(data_ / "truth-staging" / "meeting-staged", TrackKind::Microphone, 2.0, 1e9);
  // Already whole; a missing folder; a tombstone; no folder path at all.
  auto present = meeting("meeting-present", "2026-01-01T08:00:00Z");
  std::ofstream(present / "audio.wav") << "RIFF";
  add_meeting("meeting-gone", "Gone", "2026-01-01T07:00:00Z", "interrupted", "'meeting-gone'");
  auto deleted = meeting("meeting-deleted", "2026-01-01T06:00:00Z");
  write_truth(deleted, TrackKind::Microphone, 1.0, 1e9);
  std::ofstream(deleted / "metadata.json") << R"({"deleted_at": "2026-01-02T00:00:00+00:00"})";
  add_meeting("meeting-nofolder", "None", "2026-01-01T05:00:00Z", "interrupted");
  meeting("meeting-completed", "2026-01-01T04:00:00Z", "completed");

  auto report = pass(services());
  EXPECT_EQ(report.debug(), "RebuildReport { listed: 7, rebuilt: 3, skipped: 3, failed: 0 }");
  EXPECT_NEAR(*mp4_duration_seconds(both / "audio.mp4"), 4.5, 0.05);  // 1.5 s + 3.0 s outlasts 4.0 s
  // Each track is rebuilt into its own file on the mix's timeline: as long
  // as the mix, the system track silent until its own start 1.5 s in.
  EXPECT_NEAR(*mp4_duration_seconds(both / "audio_mic.mp4"), 4.5, 0.05);
  EXPECT_NEAR(*mp4_duration_seconds(both / "audio_system.mp4"), 4.5, 0.05);
  auto loud = [](const std::vector<float>& s, double from, double to) {
    double peak = 0;
    for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000) && i < s.size(); ++i)
      peak = std::max(peak, static_cast<double>(std::fabs(s[i])));
    return peak;
  };
  const auto sys = test::decode_samples(both / "audio_system.mp4");
  EXPECT_LT(loud(sys, 0.1, 1.4), 0.01);
  EXPECT_GT(loud(sys, 1.6, 4.4), 0.1);
  const auto mic = test::decode_samples(both / "audio_mic.mp4");
  EXPECT_GT(loud(mic, 0.1, 3.9), 0.1);
  EXPECT_LT(loud(mic, 4.1, 4.5), 0.01);
  EXPECT_FALSE(fs::exists(both / "audio_mic_post_aec.mp4"));  // the recording kept no echo-cancelled track
  EXPECT_NEAR(*mp4_duration_seconds(staged / "audio.mp4"), 2.0, 0.05);
  EXPECT_TRUE(fs::exists(staged / "audio_truth_mic.wav"));
  EXPECT_FALSE(fs::exists(data_ / "truth-staging" / "meeting-staged"));
  EXPECT_FALSE(fs::exists(deleted / "audio.mp4"));
  EXPECT_FALSE(fs::exists(both / "audio.mp4.partial"));

  // The next launch finds their audio: nothing is rebuilt twice.
  EXPECT_EQ(pass(services()).rebuilt, 0u);

  auto loose = dir_ / "loose";
  write_truth(loose, TrackKind::Microphone, 1.0, 2e9);
  write_truth(loose, TrackKind::System, 1.0, std::nullopt);
  auto r = render_truth_tracks(loose, services());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "partial");
  EXPECT_EQ(r->message, "Rebuilt from the truth track(s) mic, system without alignment (a track has no timing anchor)");
}

TEST_F(RebuildTest, MissingFfmpegFailsAndTheNextLaunchRetries) {
  auto folder = meeting("meeting-1", "2026-01-01T10:00:00Z");
  write_truth(folder, TrackKind::Microphone, 1.0, 1e9);
  auto s = services();
  s.ffmpeg = locator(std::nullopt);
  EXPECT_EQ(pass(s).failed, 1u);
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  REQUIRE_FFMPEG();
  EXPECT_EQ(pass(services()).rebuilt, 1u);
}

// More than 20 interrupted meetings: a launch takes 20, and the next one
// starts with those not tried yet instead of the same 20 again.
TEST_F(RebuildTest, MeetingsThatKeepFailingDoNotHoldTheWindow) {
  for (int i = 0; i < 25; ++i) meeting(fmt::format("meeting-{:02}", i), fmt::format("2026-01-01T10:{:02}:00Z", i));
  auto first = pass(services());
  EXPECT_EQ(first.listed, 20u);
  // Nothing to rebuild in any of them ("none"): they stay interrupted.
  auto ledger = test::read_text(data_ / kRebuildAttemptsFile);
  EXPECT_EQ(ledger.find("meeting-04"), std::string::npos);  // the five oldest were not reached
  EXPECT_NE(ledger.find("meeting-24"), std::string::npos);
  pass(services());
  ledger = test::read_text(data_ / kRebuildAttemptsFile);
  for (int i = 0; i < 5; ++i) EXPECT_NE(ledger.find(fmt::format("\"meeting-{:02}\":1", i)), std::string::npos) << i;
}

// The rebuild looks for a meeting's audio as every other reader does, by
// name and then by the folder scan: an imported meeting whose raw AAC was
// never put into a container has its audio, and nothing is rebuilt.
TEST_F(RebuildTest, AudioThatOnlyTheFolderScanFindsIsPresent) {
  REQUIRE_FFMPEG();
  auto folder = meeting("meeting-1", "2026-01-01T10:00:00Z");
  auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=2:sample_rate=16000", "-c:a", "aac", "-f", "adts",
                                       (folder / "audio.aac").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto step = rebuild_meeting_audio(folder, services());
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(step->result.status, "present") << step->result.message;
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
}

// Checkpoints of a killed run stop at the last 30 s boundary; its truth
// tracks go on. The longer truth audio wins and the checkpoints go.
TEST_F(RebuildTest, TruthTracksOutlastingTheCheckpointsWin) {
  REQUIRE_FFMPEG();
  auto folder = meeting("meeting-1", "2026-01-01T10:00:00Z");
  fs::create_directories(folder / ".checkpoints");
  auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=3:sample_rate=16000", "-c:a", "aac", "-f", "mp4",
                                       (folder / ".checkpoints" / "audio_chunk_000.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The microphone's own checkpoints stop there too.
  fs::create_directories(folder / ".checkpoints_mic");
  fs::copy_file(folder / ".checkpoints" / "audio_chunk_000.mp4", folder / ".checkpoints_mic" / "audio_chunk_000.mp4");
  write_truth(folder, TrackKind::Microphone, 6.0, 1e9);
  auto step = rebuild_meeting_audio(folder, services());
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(step->result.message, "Rebuilt from the truth track(s) mic (they outlast the checkpoints)");
  EXPECT_NEAR(*mp4_duration_seconds(folder / "audio.mp4"), 6.0, 0.05);
  EXPECT_NEAR(*mp4_duration_seconds(folder / "audio_mic.mp4"), 6.0, 0.05);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  EXPECT_FALSE(fs::exists(folder / ".checkpoints_mic"));
  EXPECT_TRUE(fs::exists(folder / "audio_truth_mic.wav"));  // the audio step never deletes truth files
}

// An AAC file of `seconds` of a tone, as the savers and the rebuild write them.
void write_tone(const fs::path& file, int seconds) {
  fs::create_directories(file.parent_path());
  auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=" + std::to_string(seconds) + ":sample_rate=16000",
                                       "-c:a", "aac", "-f", "mp4", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A rebuild killed part-way leaves its meeting's folder in one of these
// states (the truth tracks 6 s, the checkpoints 3 s); the next launch takes
// each up where it was: every track file as long as the truth tracks, then,
// the audio checked against them, the truth files and what the killed run
// was writing gone.
TEST_F(RebuildTest, ARebuildCutShortIsFinishedByTheNextLaunch) {
  REQUIRE_FFMPEG();
  const char* kFiles[] = {"audio.mp4", "audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4"};
  const auto checkpoint = [](const fs::path& folder, const char* dir) {
    write_tone(folder / dir / "audio_chunk_000.mp4", 3);
  };
  struct Case {
    const char* step;
    std::function<void(const fs::path&)> leave;
  };
  const std::vector<Case> cases = {
      {"the checkpoints' mix just published",
       [&](const fs::path& f) {
         for (const char* dir :
              {".checkpoints", ".checkpoints_mic", ".checkpoints_system", ".checkpoints_mic_post_aec"})
           checkpoint(f, dir);
         write_tone(f / "audio.mp4", 3);
       }},
      {"a track file being rendered",
       [&](const fs::path& f) {
         for (const char* dir : {".checkpoints_mic", ".checkpoints_system", ".checkpoints_mic_post_aec"})
           checkpoint(f, dir);
         write_tone(f / "audio.mp4", 6);
         std::ofstream(f / "audio_mic.mp4.partial") << "half an mp4";
       }},
      {"the echo canceller's output being written",
       [&](const fs::path& f) {
         checkpoint(f, ".checkpoints_mic_post_aec");
         for (const char* file : {"audio.mp4", "audio_mic.mp4", "audio_system.mp4"}) write_tone(f / file, 6);
         std::ofstream(f / ".echo-cancelled-render.wav");
       }},
      {"the check recorded, a truth file left",
       [&](const fs::path& f) {
         for (const char* file : kFiles) write_tone(f / file, 6);
         fs::remove(f / "audio_truth_system.wav");
         std::ofstream(f / "metadata.json")
             << R"({"status":"interrupted","truth":{"checked_at":"2026-01-01T10:05:00+00:00","kept":false}})";
       }},
  };
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "meeting-" + std::to_string(i);
    auto folder = meeting(id, fmt::format("2026-01-01T10:0{}:00Z", i));
    std::ofstream(folder / "metadata.json") << R"({"status":"interrupted"})";
    write_truth(folder, TrackKind::Microphone, 6.0, 1e9);
    write_truth(folder, TrackKind::System, 6.0, 1e9);
    cases[i].leave(folder);
    folders.push_back(folder);
  }
  pass(services());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].step);
    const fs::path& folder = folders[i];
    for (const char* file : kFiles) {
      const auto lasts = mp4_duration_seconds(folder / file);
      ASSERT_TRUE(lasts) << file;
      EXPECT_NEAR(*lasts, 6.0, 0.1) << file;
    }
    const auto meta = nlohmann::json::parse(test::read_text(folder / "metadata.json"), nullptr, false);
    const nlohmann::json::json_pointer checked("/truth/checked_at");
    EXPECT_TRUE(meta.contains(checked) && meta.at(checked).is_string()) << meta.dump();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"audio.mp4", "audio_mic.mp4", "audio_mic_post_aec.mp4",
                                              "audio_system.mp4", "metadata.json"}));
  }
}

// Killed just after a mixed checkpoint: the mix comes from the checkpoints,
// which cover the truth tracks, but the track savers had checkpointed less
// (the echo-cancelled one 3 s short, the system one nothing). Every track
// file is made whole from the truth tracks all the same.
TEST_F(RebuildTest, TrackFilesAreWholeWhenTheMixComesFromTheCheckpoints) {
  REQUIRE_FFMPEG();
  auto folder = meeting("meeting-1", "2026-01-01T10:00:00Z");
  auto checkpoint = [&](const char* dir, int seconds) {
    fs::create_directories(folder / dir);
    auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=" + std::to_string(seconds) + ":sample_rate=16000",
                                         "-c:a", "aac", "-f", "mp4", (folder / dir / "audio_chunk_000.mp4").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  checkpoint(".checkpoints", 6);
  checkpoint(".checkpoints_mic", 6);
  checkpoint(".checkpoints_mic_post_aec", 3);
  fs::create_directories(folder / ".checkpoints_system");
  write_truth(folder, TrackKind::Microphone, 6.0, 1e9);
  write_truth(folder, TrackKind::System, 6.0, 1e9);
  auto step = rebuild_meeting_audio(folder, services());
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(step->result.status, "success") << step->result.message;
  EXPECT_EQ(step->result.chunk_count, 1u) << "the mix came from the checkpoints";
  for (const char* file : {"audio.mp4", "audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4"}) {
    const auto lasts = mp4_duration_seconds(folder / file);
    ASSERT_TRUE(lasts) << file;
    EXPECT_NEAR(*lasts, 6.0, 0.1) << file;
  }
  for (const char* dir : {".checkpoints", ".checkpoints_mic", ".checkpoints_system", ".checkpoints_mic_post_aec"})
    EXPECT_FALSE(fs::exists(folder / dir)) << dir;
}

// The echo-cancelled track of a killed run is made again from the truth
// tracks: the microphone hears the far end 50 ms late at -10 dB, then the
// near end alone. The rebuilt track keeps the near end where the
// microphone's file has it and loses most of the echo.
TEST_F(RebuildTest, TheEchoCancelledTrackIsMadeAgainFromTheTruthTracks) {
  REQUIRE_FFMPEG();
  auto folder = meeting("meeting-1", "2026-01-01T10:00:00Z");
  fs::create_directories(folder / ".checkpoints_mic_post_aec");  // the recording kept one
  constexpr std::size_t kFar = 16000 * 5, kAll = 16000 * 7;
  std::vector<float> far(kFar), mic(kAll, 0.0f), sys(kAll, 0.0f);
  std::mt19937 gen(7);
  std::normal_distribution<float> white(0.0f, 0.2f);
  for (auto& x : far) x = white(gen);
  for (std::size_t i = 0; i < kFar; ++i) {
    sys[i] = far[i];
    if (i + 800 < kAll) mic[i + 800] = 0.3f * far[i];
  }
  const auto near = test::tone(1000, 0, 8000, 0.3);
  std::copy(near.begin(), near.end(), mic.begin() + 16000 * 6);
  write_truth_samples(folder, TrackKind::Microphone, mic, 2e9);
  write_truth_samples(folder, TrackKind::System, sys, 2e9);
  auto step = rebuild_meeting_audio(folder, services());
  ASSERT_TRUE(step) << step.error().message;
  const auto lasts = mp4_duration_seconds(folder / "audio_mic_post_aec.mp4");
  ASSERT_TRUE(lasts) << "no echo-cancelled track";
  EXPECT_NEAR(*lasts, 7.0, 0.05);
  EXPECT_FALSE(fs::exists(folder / ".echo-cancelled-render.wav"));
  auto rms = [](const std::vector<float>& s, double from, double to) {
    double sum = 0;
    std::size_t n = 0;
    for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000) && i < s.size(); ++i, ++n)
      sum += static_cast<double>(s[i]) * s[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  };
  const auto raw = test::decode_samples(folder / "audio_mic.mp4");
  const auto clean = test::decode_samples(folder / "audio_mic_post_aec.mp4");
  // Echo against near end, before and after: the canceller has had 2 s to settle.
  const double before = rms(raw, 3.0, 5.0) / rms(raw, 6.05, 6.45);
  const double after = rms(clean, 3.0, 5.0) / rms(clean, 6.05, 6.45);
  EXPECT_GT(before, 0.2);
  EXPECT_LT(after, before / 4) << "echo to near end: " << before << " in the microphone, " << after << " cleaned";
}

TEST(CheckpointCleanup, WhatIsKeptAndWhy) {
  REQUIRE_FFMPEG();
  test::TempDir dir;
  const fs::path folder = dir / "meeting";
  fs::create_directories(folder / ".checkpoints_mic");
  // Checkpoints 000 and 002 of the microphone: 001 is missing, nothing is joined.
  for (const char* n : {"audio_chunk_000.mp4", "audio_chunk_002.mp4"})
    std::ofstream(folder / ".checkpoints_mic" / n) << "x";
  // A link named like the mixed checkpoints is not entered.
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "audio_chunk_000.mp4") << "keep me";
  fs::create_directory_symlink(dir / "elsewhere", folder / ".checkpoints");
  // audio.mp4 of 2 s, and a truth track of 60 + 102 400 bytes (3.2 s): more than 1 s longer.
  auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=2:sample_rate=16000", "-c:a", "aac", "-f", "mp4",
                                       (folder / "audio.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ofstream(folder / "audio_truth_mic.wav", std::ios::binary) << std::string(60 + 102400, '\0');
  auto c = finalize_track_checkpoints(folder, RebuildServices{});
  EXPECT_EQ(c.kind, CheckpointCleanup::Kind::Failed);  // the unjoined microphone checkpoints cannot be measured
  EXPECT_EQ(c.message.rfind("an unreadable checkpoint in ", 0), 0u) << c.message;
  EXPECT_TRUE(fs::exists(folder / ".checkpoints_mic" / "audio_chunk_002.mp4"));
  EXPECT_FALSE(fs::exists(folder / "audio_mic.mp4"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "audio_chunk_000.mp4"));

  fs::remove_all(folder / ".checkpoints_mic");
  c = finalize_track_checkpoints(folder, RebuildServices{});
  EXPECT_EQ(c.kind, CheckpointCleanup::Kind::Kept);
  EXPECT_EQ(c.message, "audio.mp4 covers 2.0 s but a source covers 3.2 s");

  // Within a second: the clean-up goes ahead; a ".flac" truth file cannot be measured.
  std::ofstream(folder / "audio_truth_mic.wav", std::ios::binary) << std::string(60 + 80000, '\0');
  EXPECT_EQ(finalize_track_checkpoints(folder, RebuildServices{}).kind, CheckpointCleanup::Kind::Cleaned);
  std::ofstream(folder / "audio_truth_system.flac") << "fLaC";
  auto flac = finalize_track_checkpoints(folder, RebuildServices{});
  EXPECT_EQ(flac.kind, CheckpointCleanup::Kind::Failed);
  EXPECT_EQ(flac.message.rfind("an unmeasurable source ", 0), 0u);
}

}  // namespace
}  // namespace corvane::audio::persistence
