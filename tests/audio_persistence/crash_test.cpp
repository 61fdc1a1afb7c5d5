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
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/persistence/decoder.hpp"
#include "audio/persistence/rebuild.hpp"
#include "database/db_fixture.hpp"
#include "fixture.hpp"

extern char** environ;

namespace corvane::audio::persistence {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace corvane::audio::persistence
