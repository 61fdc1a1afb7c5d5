// A process saving a recording (truth writer and incremental saver) killed
// with SIGKILL at a random moment; the launch pass then rebuilds the
// meeting's audio. At most one second of what was fed may be missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/decoder.hpp"
#include "audio/persistence/rebuild.hpp"
#include "database/db_fixture.hpp"
#include "fixture.hpp"
#include "support/background_process.hpp"

extern char** environ;

namespace corvane::audio::persistence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CrashTest : public corvane::test::DbFixture {};

TEST_F(CrashTest, KilledRecordingIsRebuiltWithAtMostOneSecondLost) {
  REQUIRE_FFMPEG();
  test::TempDir data;
  const fs::path root = dir_ / "recordings";
  const fs::path folder = root / "Standup";
  fs::create_directories(folder);
  add_meeting("meeting-1", "Standup", "2026-01-01T10:00:00Z", "interrupted", "'Standup'");

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string child = (corvane::test::bin_dir() / "record_child").string();
  std::vector<std::string> args = {child, data.path().string(), folder.string(), "meeting-1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::atomic<std::uint64_t> fed{0};
  std::thread reader([&] {
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        fed.store(std::strtoull(line.c_str(), nullptr, 10));
        line.clear();
      }
    }
  });
  std::random_device rd;
  const int kill_after_ms = std::uniform_int_distribution<int>(2500, 8000)(rd);
  std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  const double fed_s = static_cast<double>(fed.load()) / 16000.0;
  ASSERT_GT(fed_s, 5.0);

  RebuildServices services;
  services.recover_from_checkpoints = [](const fs::path& f) { return recover_from_checkpoints(f); };
  services.local_data_dir = data.path();
  auto report = render_truth_for_interrupted(pool_, root, services);
  EXPECT_EQ(report.rebuilt, 1u) << report.debug();

  auto decoded = decode_audio_file(folder / "audio.mp4");
  ASSERT_TRUE(decoded) << decoded.error().message;
  const double loss = fed_s - decoded->duration_secs;
  std::printf("[CRASH] killed after %d ms: fed %.3f s, rebuilt %.3f s, lost %.3f s\n", kill_after_ms, fed_s,
              decoded->duration_secs, loss);
  RecordProperty("lost_ms", static_cast<int>(loss * 1000));
  EXPECT_LE(loss, 1.0);
  EXPECT_GE(loss, -0.1);
  // The folder agrees with the row: interrupted, not recording; the
  // transcript written in place up to the kill reads back.
  auto meta = nlohmann::json::parse(test::read_text(folder / "metadata.json"));
  EXPECT_EQ(meta["status"], "interrupted");
  EXPECT_EQ(meta["meeting_id"], "meeting-1");
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'meeting-1'"), "interrupted");
  auto transcripts = nlohmann::json::parse(test::read_text(folder / "transcripts.json"));
  EXPECT_GE(transcripts["segments"].size(), 4u);
  // The staged truth files now lie in the meeting folder; no checkpoint is left behind.
  EXPECT_TRUE(fs::exists(folder / "audio_truth_mic.wav"));
  EXPECT_FALSE(fs::exists(data / "truth-staging" / "meeting-1"));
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
// metadata.json lists the files and says why the truth tracks stay.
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

  add_meeting("meeting-1", "Standup", "2026-01-01T10:00:00Z", "interrupted", "'" + folder.string() + "'");
  RebuildServices services;
  services.recover_from_checkpoints = [](const fs::path& f) { return recover_from_checkpoints(f); };
  services.local_data_dir = data.path();
  auto report = render_truth_for_interrupted(pool_, root, services);
  ASSERT_EQ(report.rebuilt, 1u) << report.debug() << "\n" << test::read_text(data / "logs" / "Corvane Pro.log");

  // The timeline the truth tracks cover: every frame they hold lies in each file.
  std::vector<TruthTrackInfo> tracks;
  for (auto t : {TrackKind::Microphone, TrackKind::System})
    if (auto info = load_truth_track(folder, t)) tracks.push_back(*info);
  ASSERT_EQ(tracks.size(), 2u);
  const auto delays = truth_mix_offsets(tracks).delays_ms;
  double timeline = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    timeline = std::max(timeline, static_cast<double>(delays[i]) / 1000 + tracks[i].duration_s);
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
  EXPECT_EQ(meta["truth"]["kept"], true);
  EXPECT_NE(meta["truth"].value("reason", "").find("rebuilt from these tracks"), std::string::npos) << meta.dump();
  EXPECT_TRUE(fs::exists(folder / "audio_truth_mic.wav"));
}

}  // namespace
}  // namespace corvane::audio::persistence
