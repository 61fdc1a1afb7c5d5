// The shipped-model install and the recording-time staging machinery.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "fixture.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/models.hpp"
#include "support/background_process.hpp"
#include "support/log_capture.hpp"

namespace corvane::speakers::test {
namespace {

using namespace std::chrono_literals;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    shipped = tmp.path() / "share/corvane-pro/resources/models/diarization";
    app_data = tmp.path() / "data";
    fs::create_directories(shipped);
    fs::copy(models_dir(), shipped, fs::copy_options::recursive);
  }
  fs::path installed(const std::string& name = "") const { return app_data / "models/diarization" / name; }
  Status install() { return install_bundled_diarization_models(app_data, {tmp.path() / "nowhere", shipped}); }
  fs::file_time_type stamp(const std::string& name) const { return fs::last_write_time(installed(name)); }

  corvane::test::TempDir tmp;
  fs::path shipped, app_data;
};

TEST_F(Install, CopiesVerifiesAndKeepsAnIntactCopy) {
  corvane::test::LogCapture log;
  ASSERT_TRUE(install());
  EXPECT_EQ(log.count("Refreshing bundled diarization resources in"), 1u);
  ASSERT_TRUE(diarization_model_paths(app_data)) << diarization_model_paths(app_data).error().message;
  EXPECT_EQ(*read_file(installed("manifest.json")),
            serialize_diarization_manifest(*parse_diarization_manifest(*read_file(shipped / "manifest.json"))));
  const auto t0 = stamp("plda.npz");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(install());
  EXPECT_EQ(log.count("Refreshing bundled diarization resources in"), 1u);  // nothing to do
  EXPECT_EQ(stamp("plda.npz"), t0);

  // A model damaged in place, at its own size: found by its digest and replaced.
  std::string bytes = *read_file(installed("plda.npz"));
  bytes[bytes.size() / 2] ^= 0x5a;
  ASSERT_TRUE(write_file_atomically(installed("plda.npz"), bytes));
  ASSERT_TRUE(install());
  EXPECT_EQ(log.count("Refreshing bundled diarization resources in"), 2u);
  EXPECT_EQ(*read_file(installed("plda.npz")), *read_file(shipped / "plda.npz"));
}

TEST_F(Install, RefusalsLeaveTheInstalledCopy) {
  ASSERT_TRUE(install());
  const std::string good = *read_file(installed("wespeaker-fc.npz"));
  // A shipped file one byte longer than listed: the install stops and the manifest stays old.
  std::string longer = *read_file(shipped / "wespeaker-fc.npz") + "x";
  ASSERT_TRUE(write_file_atomically(shipped / "wespeaker-fc.npz", longer));
  fs::remove(installed("manifest.json"));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Bundled diarization resource 'wespeaker-fc.npz' has size"), std::string::npos)
      << r.error().message;
  EXPECT_FALSE(fs::exists(installed("manifest.json")));
  EXPECT_EQ(*read_file(installed("wespeaker-fc.npz")), good);

  ASSERT_TRUE(write_file_atomically(installed("manifest.json"), "{broken"));
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Installed diarization manifest is invalid JSON", 0), 0u);

  EXPECT_EQ(install_bundled_diarization_models(app_data, {tmp.path() / "nowhere"}).error().message,
            "Bundled diarization resource 'manifest.json' was not found. Packaging may be missing resources.");
  fs::remove(installed("wespeaker-fc.npz"));
  EXPECT_EQ(diarization_model_paths(app_data).error().message,
            "missing diarization model file 'wespeaker-fc.npz' in " + (app_data / "models/diarization").string());
}

// ---------------------------------------------------------------- staging

// A worker that takes nothing until released, then drains and ends.
struct StalledWorker {
  std::shared_ptr<StagingQueue> queue = std::make_shared<StagingQueue>(kStagingQueueCapacity);
  std::atomic<bool> go{false};
  std::atomic<std::size_t> taken{0};
  std::shared_ptr<StagingWorker> worker = std::make_shared<StagingWorker>([this](const std::atomic<bool>& abort)
                                                                              -> Result<StagingWorker::SessionPtr> {
    while (!go.load() && !abort.load()) std::this_thread::sleep_for(1ms);
    while (auto b = queue->pop()) ++taken;
    queue->close_consumer();
    return Error::failed("no session in this test");
  });
};

TEST(Staging, A_FullQueueTurnsTheStagedPathOffOnce) {
  corvane::test::LogCapture log;
  StalledWorker w;
  LiveStagingRecorder rec(w.queue, w.worker);
  for (int i = 0; i < 520; ++i) rec.push(std::vector<float>(9600, 0.1f), 16000);
  EXPECT_TRUE(rec.degraded());
  EXPECT_EQ(rec.dropped_chunks(), 1u);  // the 501st; later blocks are not even offered
  EXPECT_EQ(w.queue->size(), kStagingQueueCapacity);
  EXPECT_EQ(log.count("bounded queue overflowed"), 1u);
  w.go = true;
  const fs::path folder = "/tmp/staging-test-folder-a";
  rec.seal(folder);
  auto out = take_staged_precompute_result(folder, nullptr);
  ASSERT_TRUE(std::holds_alternative<StagedError>(out));
  // The worker's own failure is reported before the overflow is looked at.
  EXPECT_EQ(std::get<StagedError>(out).message, "no session in this test");
  EXPECT_TRUE(std::holds_alternative<StagedNone>(take_staged_precompute_result(folder, nullptr)));
}

TEST(Staging, B_WorkerGoneSealsAndDiscards) {
  corvane::test::LogCapture log;
  StalledWorker w;
  w.go = true;
  LiveStagingRecorder rec(w.queue, w.worker);
  w.queue->close_consumer();  // the worker has ended
  rec.push({0.1f}, 16000);
  rec.push({0.1f}, 16000);
  EXPECT_TRUE(rec.degraded());
  EXPECT_EQ(rec.dropped_chunks(), 0u);
  EXPECT_EQ(log.count("staging worker channel closed early"), 1u);

  // Keys compare as paths; a discard removes the entry before any take.
  rec.seal(fs::path("/tmp//staging-test-folder-b/"));
  EXPECT_TRUE(discard_staged_precompute("/tmp/staging-test-folder-b"));
  EXPECT_FALSE(discard_staged_precompute("/tmp/staging-test-folder-b"));
  // Without a folder nothing is registered.
  StalledWorker w2;
  w2.go = true;
  LiveStagingRecorder rec2(w2.queue, w2.worker);
  rec2.seal(std::nullopt);
  EXPECT_EQ(log.count("dropping staged diarization because no meeting folder was bound"), 1u);
}

TEST(Staging, C_SevenFinalisationsRunOneAtATimeAndNameTheEvicted) {
  corvane::test::LogCapture log;
  auto& exec = FinalizeExecutor::instance();
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release_first{false};
  auto work = [&](bool first) {
    const int now = ++running;
    most = std::max(most.load(), now);
    while (first && !release_first.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    --running;
    ++done;
  };
  std::vector<std::thread> takes;
  takes.emplace_back([&] { exec.run("meeting-1", [&] { work(true); }); });
  while (running.load() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 2; i <= 7; ++i) {
    takes.emplace_back([&, i] { exec.run("meeting-" + std::to_string(i), [&] { work(false); }); });
    std::this_thread::sleep_for(20ms);  // they ask in this order
  }
  ASSERT_TRUE(log.wait_for("finalize queue at depth 5; evicting oldest pending meeting meeting-2"));
  release_first = true;
  for (auto& t : takes) t.join();
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(log.count("finalize queue reported dropped pending meeting meeting-2 while taking meeting-7"), 1u);
}

TEST(Staging, D_ARateChangeEndsTheWorker) {
  auto paths = [] {
    corvane::test::TempDir* d = new corvane::test::TempDir();  // lives to the end of the binary
    install_models(d->path());
    return *diarization_model_paths(d->path());
  }();
  auto rec = start_live_precompute_worker(paths);
  ASSERT_TRUE(rec);
  (*rec)->push(std::vector<float>(48000, 0.0f), 48000);
  (*rec)->push(std::vector<float>(44100, 0.0f), 44100);
  (*rec)->seal(fs::path("/tmp/staging-test-folder-d"));
  auto out = take_staged_precompute_result("/tmp/staging-test-folder-d", nullptr);
  ASSERT_TRUE(std::holds_alternative<StagedError>(out));
  EXPECT_NE(std::get<StagedError>(out).message.find("the sample rate changed from 48000 to 44100 Hz"), std::string::npos)
      << std::get<StagedError>(out).message;
}

// A recorder whose worker drains its queue and ends without a session; the
// recorder holds the only reference to it.
std::unique_ptr<LiveStagingRecorder> draining_recorder() {
  auto queue = std::make_shared<StagingQueue>(kStagingQueueCapacity);
  auto worker = std::make_shared<StagingWorker>([queue](const std::atomic<bool>&) -> Result<StagingWorker::SessionPtr> {
    while (queue->pop()) {
    }
    queue->close_consumer();
    return Error::failed("no session in this test");
  });
  auto rec = std::make_unique<LiveStagingRecorder>(queue, std::move(worker));
  rec->push(std::vector<float>(9600, 0.1f), 16000);
  return rec;
}

TEST(Staging, E_NoStagedSessionOutlivesItsRecording) {
  corvane::test::TempDir tmp;
  const auto workers = live_staging_worker_count();
  const auto staged = staged_precompute_count();

  // A recording that failed before its stop (never sealed), and one stopped
  // without a meeting folder (discarded): nothing stays behind.
  draining_recorder().reset();
  draining_recorder()->seal(std::nullopt);
  EXPECT_EQ(live_staging_worker_count(), workers);
  EXPECT_EQ(staged_precompute_count(), staged);

  // Sealed, then the meeting folder went (a discarded recording, a deleted
  // meeting), or no diarization ever took it.
  const fs::path removed = tmp.path() / "removed", kept = tmp.path() / "kept";
  fs::create_directories(removed);
  fs::create_directories(kept);
  draining_recorder()->seal(removed);
  draining_recorder()->seal(kept);
  EXPECT_EQ(staged_precompute_count(), staged + 2);
  EXPECT_EQ(release_unclaimed_staged_precompute(), 0u) << "both folders are there and the entries are fresh";
  fs::remove_all(removed);
  EXPECT_EQ(release_unclaimed_staged_precompute(), 1u);
  EXPECT_FALSE(discard_staged_precompute(removed));
  EXPECT_EQ(release_unclaimed_staged_precompute(std::chrono::steady_clock::now() + kUnclaimedStagingLifetime), 1u);
  EXPECT_FALSE(discard_staged_precompute(kept));
  EXPECT_EQ(live_staging_worker_count(), workers);
  EXPECT_EQ(staged_precompute_count(), staged);

  // The service's sweeper does it on its own.
  {
    StagingSweeper sweeper(std::chrono::milliseconds(20));
    draining_recorder()->seal(removed);
    EXPECT_TRUE(corvane::test::eventually([&] { return staged_precompute_count() == staged; }));
  }
  EXPECT_EQ(live_staging_worker_count(), workers);
}

}  // namespace
}  // namespace corvane::speakers::test
