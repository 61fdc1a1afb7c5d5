// A program killed during an import: the next start records the half-made
// job as failed (so it can be retried) and removes the folder the import had
// made but not stored.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "support/background_process.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Relaunch : public ImportApp {};

TEST_F(Relaunch, AKillDuringAnImportIsReconciledAtTheNextStart) {
  const fs::path root = recordings_root();
  stop();  // the child takes the data folder
  TempDir scratch;
  const fs::path ready = scratch / "ready";
  {
    BackgroundProcess child({(bin_dir() / "import_child").string(), short_mp3().string(), ready.string()},
                            scratch / "child.log");
    ASSERT_GT(child.pid(), 0);
    for (int i = 0; i < 600 && !fs::exists(ready) && child.running(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(ready)) << *read_file(scratch / "child.log");
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(root)) folders += e.is_directory();
    EXPECT_EQ(folders, 1u);  // the import's folder with its copy
    child.end(SIGKILL);
  }
  start();
  auto jobs = call("jobs_list").value;
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["kind"], "import");
  EXPECT_EQ(jobs[0]["state"], "failed");
  EXPECT_EQ(jobs[0]["error"], "Orphaned: runner exited without reaching terminal state");
  EXPECT_EQ(jobs[0]["retryManifest"]["sourcePath"], short_mp3().string());
  EXPECT_TRUE(meeting_folders().empty());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0;");
  EXPECT_TRUE(fs::is_empty(home.app_data() / "jobs-inflight"));

  // It can be retried: the same request queued again (this run has no
  // transcription service configured, so the retry fails at once).
  auto retried = call("jobs_retry", {{"id", jobs[0]["id"]}});
  ASSERT_TRUE(retried.ok) << retried.value;
  auto again = wait_job(retried.value.get<std::string>(), 60s);
  EXPECT_EQ(again["state"], "failed") << again;
  EXPECT_EQ(again["error"], "OpenAI-compatible base URL not configured");
  EXPECT_EQ(job(jobs[0]["id"])["supersededBy"], retried.value);
  EXPECT_TRUE(meeting_folders().empty());
}

}  // namespace
}  // namespace corvane::test
