// Recordings killed with SIGKILL while the meeting runs, then rebuilt by
// the launch pass. What holds at any machine speed: every frame the save
// ledger reported written, and what the truth tracks hold, lies in the
// rebuilt files, in order and on the meeting's timeline. How much a kill
// loses is a figure of bench_crash, not a bound here.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/decoder.hpp"
#include "audio/persistence/rebuild.hpp"
#include "crash_signal.hpp"
#include "database/db_fixture.hpp"
#include "fixture.hpp"
#include "support/background_process.hpp"

namespace corvane::audio::persistence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CrashTest : public corvane::test::DbFixture {};

// The sum of the numbers of the child's lines that start with `what`, and the last of them.
std::pair<std::uint64_t, std::uint64_t> reported(const fs::path& out, const std::string& what) {
  std::string text = test::read_text(out);
  text.erase(text.rfind('\n') + 1);  // a line the kill cut short is not whole
  std::istringstream in(text);
  std::string line;
  std::uint64_t sum = 0, last = 0;
  while (std::getline(in, line))
    if (line.rfind(what + " ", 0) == 0) {
      last = std::strtoull(line.c_str() + what.size() + 1, nullptr, 10);
      sum += last;
    }
  return {sum, last};
}

// A process saving a recording as the program does (the truth writer and the
// mixed stream's incremental saver, fed ten times faster than real time) is
// killed at a random moment after its first checkpoint.
TEST_F(CrashTest, WhatTheLedgerAndTheTruthTracksHoldIsRebuiltOnTheTimeline) {
  REQUIRE_FFMPEG();
  test::TempDir data;
  const fs::path root = dir_ / "recordings";
  const fs::path folder = root / "Standup";
  fs::create_directories(folder);
  add_meeting("meeting-1", "Standup", "2026-01-01T10:00:00Z", "interrupted", "'Standup'");

  const fs::path out = data / "child.out";
  corvane::test::BackgroundProcess child(
      {(corvane::test::bin_dir() / "record_child").string(), data.path().string(), folder.string(), "meeting-1"}, out);
  ASSERT_TRUE(corvane::test::eventually([&] { return reported(out, "saved").first > 0; }, 120s))
      << test::read_text(out);
  std::random_device rd;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(rd)));
  child.end(SIGKILL);
  const std::uint64_t fed = reported(out, "fed").second;
  const std::uint64_t saved = reported(out, "saved").first;
  // What the truth tracks hold, waiting in the data folder for the rebuild.
  std::error_code ec;
  const fs::path staged = data / "truth-staging" / "meeting-1";
  const auto truth_bytes = fs::file_size(staged / "audio_truth_mic.wav", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto system_bytes = fs::file_size(staged / "audio_truth_system.wav", ec);
  ASSERT_FALSE(ec) << ec.message();

  RebuildServices services;
  services.recover_from_checkpoints = [](const fs::path& f) { return recover_from_checkpoints(f); };
  services.local_data_dir = data.path();
  auto report = render_truth_for_interrupted(pool_, root, services);
  EXPECT_EQ(report.rebuilt, 1u) << report.debug();

  const auto rebuilt = test::decode_samples(folder / "audio.mp4");
  const std::uint64_t truth = (truth_bytes - kTruthWavHeaderBytes) / 2;
  // The tracks are written apart: the kill can leave one of them a flush longer.
  const std::uint64_t both_tracks = std::min(truth, (system_bytes - kTruthWavHeaderBytes) / 2);
  std::printf("[CRASH] fed %.3f s, the ledger reported %.3f s saved, the truth tracks hold %.3f s, rebuilt %.3f s\n",
              fed / 16000.0, saved / 16000.0, truth / 16000.0, rebuilt.size() / 16000.0);
  // Every checkpoint the ledger reported lies in the rebuilt audio; so does
  // what the truth tracks hold, less at most the second by which the rebuild
  // lets checkpoints fall short of them; nothing that was not fed.
  EXPECT_GE(rebuilt.size(), saved);
  EXPECT_GE(rebuilt.size() + 16000, truth);
  EXPECT_LE(rebuilt.size(), fed + 160 + 1024);  // the block it died feeding, the last AAC frame's padding
  // In order and on the timeline: every 100 ms of it is the glide that was
  // fed there (the mix of both tracks, as far as both were saved).
  double worst = 0;
  std::uint64_t worst_at = 0;
  const std::uint64_t mixed = std::min<std::uint64_t>({rebuilt.size(), fed, std::max(saved, both_tracks)});
  for (std::uint64_t w = 0; w + 1600 <= mixed; w += 1600) {
    double sum = 0;
    for (std::uint64_t i = w; i < w + 1600; ++i) {
      const double d = rebuilt[i] - test::crash_signal(i, 0.5);
      sum += d * d;
    }
    if (std::sqrt(sum / 1600) > worst) {
      worst = std::sqrt(sum / 1600);
      worst_at = w;
    }
  }
  EXPECT_LT(worst, 0.05) << "at " << worst_at / 16000.0 << " s";

  // The folder agrees with the row: interrupted, not recording; the
  // transcript written in place up to the kill reads back.
  auto meta = nlohmann::json::parse(test::read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["status"], "interrupted");
  EXPECT_EQ(meta["meeting_id"], "meeting-1");
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'meeting-1'"), "interrupted");
  auto transcripts = nlohmann::json::parse(test::read_text(folder / "transcripts.json"));
  EXPECT_GE(transcripts["segments"].size(), 4u);
  // The truth tracks went from the data folder into the meeting folder, and
  // from there once the rebuilt audio was checked against them.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(folder / "audio_truth_mic.wav"));
  EXPECT_EQ(meta["truth"]["kept"], false) << meta.dump();
}

// Where a signal is louder than `threshold` RMS in 10 ms windows, in
// seconds, after at least 300 ms below it.
std::vector<double> onsets(const std::vector<float>& x, double threshold = 0.02) {
  std::vector<double> out;
  double last_loud = -1e9;
  for (std::size_t at = 0; at + 160 <= x.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + 160; ++i) sum += static_cast<double>(x[i]) * x[i];
    if (std::sqrt(sum / 160) < threshold) continue;
    const double t = static_cast<double>(at) / 16000;
    if (t - last_loud > 0.3) out.push_back(t);
    last_loud = t;
  }
  return out;
}

// A real recording killed while the meeting runs: the program's recording
// (capture of virtual devices on the test sound server, the pipeline in
// channel mode, the savers, the truth writer) in a process of its own, two
// tone bursts 1.6 s apart spoken into its microphone and a tone on its
// speakers, then SIGKILL before any checkpoint was written. The launch
// rebuild gives the meeting all four files, whole and on one timeline: each
// lasts what the truth tracks cover, the bursts sit at the same places in
// the mix, the microphone's file and the echo-cancelled one, and
// metadata.json lists the files and records the check against the truth
// tracks, which then go.
TEST_F(CrashTest, AKilledRecordingGetsEveryTrackBackWhole) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  REQUIRE_FFMPEG();
  using corvane::test::PulseModule;
  using corvane::test::unique_name;
  const std::string speaker = unique_name("cv_crash_speaker"), speaker_name = unique_name("CV_Crash_Speaker");
  const std::string feed = unique_name("cv_crash_feed"), mic_name = unique_name("CV_Crash_Mic");
  PulseModule speaker_mod({"module-null-sink", "sink_name=" + speaker, "rate=48000", "channels=2",
                           "sink_properties=device.description=" + speaker_name});
  PulseModule feed_mod({"module-null-sink", "sink_name=" + feed, "rate=48000", "channels=1"});
  PulseModule mic_mod({"module-remap-source", "source_name=" + unique_name("cv_crash_mic"), "master=" + feed + ".monitor",
                       "channels=1", "channel_map=mono", "master_channel_map=mono",
                       "source_properties=device.description=" + mic_name});
  ASSERT_TRUE(speaker_mod.ok() && feed_mod.ok() && mic_mod.ok()) << mic_mod.error();

  test::TempDir data;
  const fs::path root = dir_ / "recordings";
  fs::create_directories(root);
  corvane::test::ScopedEnv debug("CORVANE_DEBUG_LOG", "1");
  corvane::test::BackgroundProcess child(
      {(corvane::test::bin_dir() / "recording_child").string(), data.path().string(), root.string(), "meeting-1",
       mic_name, speaker_name},
      data / "child.out");
  fs::path folder;
  ASSERT_TRUE(corvane::test::eventually([&] {
    const std::string out = test::read_text(data / "child.out");
    const auto at = out.find("folder ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    folder = out.substr(at + 7, out.find('\n', at) - at - 7);
    return true;
  }, 60s)) << test::read_text(data / "child.out");
  // Capture is live once the staged microphone truth track grows.
  auto staged_mic = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data / "truth-staging", ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename() == "audio_truth_mic.wav") return fs::file_size(it->path(), ec);
    return std::uintmax_t{0};
  };
  ASSERT_TRUE(corvane::test::eventually([&] { return staged_mic() > 60 + 16000; }, 60s));

  // Near end: two bursts 1.6 s apart; far end: a tone between them.
  std::vector<float> near(16000 * 3, 0.0f), far(16000 * 3, 0.0f);
  for (std::size_t i = 0; i < 6400; ++i) {
    near[4800 + i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 16000.0));
    near[4800 + 25600 + i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1500 * i / 16000.0));
    far[16000 + i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 500 * i / 16000.0));
  }
  corvane::test::write_wav(data / "near.wav", near);
  corvane::test::write_wav(data / "far.wav", far);
  auto far_play = std::async(std::launch::async, [&] {
    return corvane::test::run_process({"paplay", "-d", speaker, (data / "far.wav").string()}).exit_code;
  });
  EXPECT_EQ(corvane::test::run_process({"paplay", "-d", feed, (data / "near.wav").string()}).exit_code, 0);
  EXPECT_EQ(far_play.get(), 0);
  std::this_thread::sleep_for(500ms);
  child.end(SIGKILL);
  // The timeline the truth tracks cover, waiting in the data folder for the
  // rebuild: every frame they hold lies in each file.
  std::vector<TruthTrackInfo> tracks;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data / "truth-staging", ec);
       !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename() == "audio_truth_mic.wav")
      for (auto t : {TrackKind::Microphone, TrackKind::System})
        if (auto info = load_truth_track(it->path().parent_path(), t)) tracks.push_back(*info);
  ASSERT_EQ(tracks.size(), 2u);
  const auto delays = truth_mix_offsets(tracks).delays_ms;
  double timeline = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    timeline = std::max(timeline, static_cast<double>(delays[i]) / 1000 + tracks[i].duration_s);

  add_meeting("meeting-1", "Standup", "2026-01-01T10:00:00Z", "interrupted", "'" + folder.string() + "'");
  RebuildServices services;
  services.recover_from_checkpoints = [](const fs::path& f) { return recover_from_checkpoints(f); };
  services.local_data_dir = data.path();
  auto report = render_truth_for_interrupted(pool_, root, services);
  ASSERT_EQ(report.rebuilt, 1u) << report.debug() << "\n" << test::read_text(data / "logs" / "Corvane Pro.log");

  for (const auto& stream : kSavedStreams) {
    const auto lasts = mp4_duration_seconds(folder / stream.final_file);
    ASSERT_TRUE(lasts) << stream.final_file;
    EXPECT_NEAR(*lasts, timeline, 0.1) << stream.final_file;
  }
  const auto mic = onsets(test::decode_samples(folder / "audio_mic.mp4"));
  ASSERT_EQ(mic.size(), 2u);
  EXPECT_NEAR(mic[1] - mic[0], 1.6, 0.05);
  EXPECT_EQ(onsets(test::decode_samples(folder / "audio_system.mp4")).size(), 1u);
  for (const char* file : {"audio.mp4", "audio_mic_post_aec.mp4"}) {
    const auto at = onsets(test::decode_samples(folder / file));
    ASSERT_GE(at.size(), 2u) << file;
    EXPECT_NEAR(at.front(), mic[0], 0.05) << file;
  }
  const auto echo_cancelled = onsets(test::decode_samples(folder / "audio_mic_post_aec.mp4"));
  EXPECT_NEAR(echo_cancelled.back(), mic[1], 0.05);

  auto meta = nlohmann::json::parse(test::read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["status"], "interrupted");
  EXPECT_EQ(meta.value("audio_mic_post_aec_file", ""), "audio_mic_post_aec.mp4") << meta.dump();
  EXPECT_EQ(meta.value("audio_mic_file", ""), "audio_mic.mp4");
  ASSERT_TRUE(meta.contains("truth")) << meta.dump();
  EXPECT_EQ(meta["truth"]["kept"], false);
  EXPECT_TRUE(meta["truth"]["checked_at"].is_string()) << meta.dump();
  EXPECT_FALSE(fs::exists(folder / "audio_truth_mic.wav"));
}

}  // namespace
}  // namespace corvane::audio::persistence
