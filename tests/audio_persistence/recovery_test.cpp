// Checkpoint recovery of meeting folders a crash left with checkpoints and
// no audio.mp4.
#include <nlohmann/json.hpp>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/incremental_saver.hpp"
#include "audio/persistence/recovery.hpp"
#include "fixture.hpp"

namespace corvane::audio::persistence::test {
namespace {

constexpr double kHz = 440.0;

// Three checkpoints of one recording whose process died before its stop.
class Recovery : public ::testing::Test {
 protected:
  // Runs once for the suite, since recording 95 s is slow; tests work on copies. Without FFmpeg it
  // returns early and source_ stays null.
  static void SetUpTestSuite() {
    if (!ffmpeg_path()) return;
    source_ = new TempDir();
    fs::create_directories(*source_ / ".checkpoints");
    auto saver = IncrementalSaver::create(source_->path(), kRate, ".checkpoints", "audio.mp4").value();
    for (std::uint64_t done = 0; done < 95 * kRate; done += 1600) {
      capture::PipelineChunk c;
      // done is the chunk's position in the tone, so consecutive chunks continue one wave and
      // expect_gapless can check the joins.
      c.samples = tone(kHz, done, 1600);
      (void)saver->add_chunk(std::move(c));
    }
    // FFmpeg and the checkpoint writer run on their own threads: a loaded
    // machine may take a while for the three.
    for (int i = 0; i < 12000 && saver->counters()->checkpoints < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above gives up after 12000 × 10 ms, two minutes, without failing; too few
    // checkpoints then show in the 90 s assertion of AllCheckpointsReadable.
    saved_ = saver->counters()->saved_samples;
    // Gone without its stop: the audio after the third checkpoint is lost.
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  void SetUp() override {
    // Has to come before fresh_copy, which dereferences source_.
    REQUIRE_FFMPEG();
    fresh_copy();
  }
  // A new copy of the crashed folder.
  void fresh_copy() {
    // Replacing dir_ destroys the previous copy, so paths built from the old meeting_ go stale.
    dir_ = std::make_unique<TempDir>();
    meeting_ = dir_->path();
    fs::copy(source_->path(), meeting_, fs::copy_options::recursive);
  }
  fs::path checkpoint(int n) const { return meeting_ / ".checkpoints" / checkpoint_file_name(n); }
  // Half a file keeps its name in the folder, so recovery meets an unreadable checkpoint rather
  // than a missing one.
  void truncate(int n) { fs::resize_file(checkpoint(n), fs::file_size(checkpoint(n)) / 2); }

  static TempDir* source_;
  static std::uint64_t saved_;
  std::unique_ptr<TempDir> dir_;
  fs::path meeting_;
};
TempDir* Recovery::source_ = nullptr;
std::uint64_t Recovery::saved_ = 0;

TEST_F(Recovery, AllCheckpointsReadable) {
  ASSERT_EQ(saved_ / kRate, 90u);  // three checkpoints of a little over 30 s
  write_text(meeting_ / "audio.mp4", "an unreadable leftover");
  auto r = recover_from_checkpoints(meeting_);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->message, "Successfully recovered 3 checkpoint files");
  EXPECT_EQ(r->chunk_count, 3u);
  // The estimate counts 30 s per checkpoint, 3 × 30 = 90, although the files hold slightly more;
  // the exact length is checked against saved_ below.
  EXPECT_EQ(r->estimated_duration_seconds, 90.0);
  EXPECT_EQ(r->audio_file_path, (meeting_ / "audio.mp4").string());
  expect_gapless(meeting_ / "audio.mp4", kHz, saved_);
  EXPECT_FALSE(fs::exists(meeting_ / "audio.mp4.partial"));
  EXPECT_TRUE(fs::exists(checkpoint(0)));  // recovery deletes no checkpoint
  int aside = 0;
  for (const auto& e : fs::directory_iterator(meeting_)) {
    auto name = e.path().filename().string();
    // rfind with position 0 is a prefix test. The timestamp varies from run to run, so only the
    // length of the name is compared.
    if (name.rfind("audio.mp4.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(name.size(), std::string("audio.mp4.unreadable-20250102T030405.678Z").size()) << name;
      EXPECT_EQ(read_text(e.path()), "an unreadable leftover");
    }
  }
  EXPECT_EQ(aside, 1);
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j["chunk_count"], 3);

  // A second recovery replaces the readable file it made.
  auto again = recover_from_checkpoints(meeting_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, "success");
}

TEST_F(Recovery, VerdictsOfDamagedAndMissingCheckpoints) {
  struct Case {
    const char* name;
    // Runs after fresh_copy; checkpoint() reads meeting_ at call time, so the damage lands in the
    // current copy.
    std::function<void()> damage;
    const char* status;
    std::string message;
    std::uint32_t chunk_count;
    // Not always 30 s times chunk_count: the single unreadable checkpoint expects 0 chunks but
    // 30.0 s.
    double estimate;
    std::vector<int> joined;  // the checkpoints the rebuilt file holds
  };
  const std::vector<Case> cases{
      {"unreadable last", [this]() { truncate(2); }, "partial",
       "Recovered 2 of 3 checkpoint files (dropped the unreadable last chunk audio_chunk_002.mp4)", 2, 60.0, {0, 1}},
      {"a hole", [this]() { fs::remove(checkpoint(1)); }, "partial",
       "Recovered 2 checkpoint files (some chunks missing)", 2, 60.0, {0, 2}},
      {"unreadable in the middle", [this]() { truncate(1); }, "failed",
       "Unreadable checkpoint file(s): audio_chunk_001.mp4", 3, 90.0, {}},
      {"a single unreadable one",
       [this]() {
         // With the others gone, checkpoint 0 is also the last one. Dropping it would leave
         // nothing to join, so the verdict is "failed", not "partial".
         fs::remove(checkpoint(1));
         fs::remove(checkpoint(2));
         truncate(0);
       },
       "failed", "Unreadable checkpoint file(s): audio_chunk_000.mp4", 0, 30.0, {}},
      {"an empty folder",
       [this]() {
         // The folder is recreated empty because a missing folder gives a different message,
         // tested by the next case.
         fs::remove_all(meeting_ / ".checkpoints");
         fs::create_directories(meeting_ / ".checkpoints");
       },
       "none", "No checkpoint files found", 0, 0.0, {}},
      {"no folder", [this]() { fs::remove_all(meeting_ / ".checkpoints"); }, "none",
       "No checkpoint directory found", 0, 0.0, {}},
  };
  for (const auto& c : cases) {
    fresh_copy();
    c.damage();
    auto r = recover_from_checkpoints(meeting_);
    // "failed" and "none" are still ok() results; the verdict is in status, not in the error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
    EXPECT_EQ(r->chunk_count, c.chunk_count) << c.name;
    EXPECT_EQ(r->estimated_duration_seconds, c.estimate) << c.name;
    EXPECT_EQ(fs::exists(meeting_ / "audio.mp4"), !c.joined.empty()) << c.name;
    EXPECT_EQ(r->audio_file_path.has_value(), !c.joined.empty()) << c.name;
    if (!c.joined.empty()) {
      double expected = 0;
      // Measured on the undamaged source. For the hole, the sum is checkpoints 0 and 2 alone, so
      // the rebuilt file closes the gap instead of filling it with silence.
      for (int n : c.joined) expected += *mp4_duration_seconds(*source_ / ".checkpoints" / checkpoint_file_name(n));
      auto d = mp4_duration_seconds(meeting_ / "audio.mp4");
      ASSERT_TRUE(d) << c.name;
      EXPECT_NEAR(*d, expected, 0.002) << c.name;
    }
  }
}

TEST_F(Recovery, WithoutFfmpegNothingIsWritten) {
  // The locator finds no FFmpeg here, though the fixture needed a real one to record the folder.
  // This case is an error, not a "failed" status.
  auto r = recover_from_checkpoints(meeting_, locator(std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "FFmpeg not found. Please install FFmpeg to recover audio.");
  EXPECT_FALSE(fs::exists(meeting_ / "audio.mp4"));
  EXPECT_FALSE(fs::exists(meeting_ / ".checkpoints" / "concat_list.txt"));
}

}  // namespace
}  // namespace corvane::audio::persistence::test
