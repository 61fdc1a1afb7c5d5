// A program killed during an import: the next start records the half-made
// job as failed (so it can be retried) and removes the folder the import had
// made but not stored.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "gateway/config.hpp"
#include "gateway/service.hpp"
#include "gateway/token_store.hpp"
#include "gw_test_util.hpp"
#include "jobs/manager.hpp"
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
  // The entry stays, for the next start, until the user is done with the job.
  EXPECT_FALSE(fs::is_empty(home.app_data() / "jobs-inflight"));

  // It can be retried: the same request queued again (this run has no
  // transcription service configured, so the retry fails at once).
  auto retried = call("jobs_retry", {{"id", jobs[0]["id"]}});
  ASSERT_TRUE(retried.ok) << retried.value;
  auto again = wait_job(retried.value.get<std::string>(), 60s);
  EXPECT_EQ(again["state"], "failed") << again;
  EXPECT_EQ(again["error"], "OpenAI-compatible base URL not configured");
  EXPECT_EQ(job(jobs[0]["id"])["supersededBy"], retried.value);
  EXPECT_TRUE(meeting_folders().empty());
  // Retried, it is done with: no later start lists it again.
  stop();
  start();
  EXPECT_TRUE(job(jobs[0]["id"]).is_null()) << call("jobs_list").value;
}

// An import through the API that the program's exit ended (its worker
// stopped as a quit or SIGINT stops it): every later start lists it failed,
// with its upload kept for a retry, until the user dismisses it; the start
// after that has neither.
TEST_F(Relaunch, AJobTheExitEndedStaysUntilTheUserDismissesIt) {
  stop();
  gateway::GatewayConfig config;
  config.enabled = true;
  config.port = static_cast<std::uint16_t>(free_loopback_port());
  ASSERT_TRUE(gateway::save_gateway_config(home.app_data(), config));
  // The gateway comes up beside a start, not before it returns.
  auto serving = [&] {
    auto gateway = running->ctx->states().get<gateway::GatewayService>();
    return gateway && eventually([&] { return gateway->runtime() != nullptr; }, 60s);
  };
  start();
  ASSERT_TRUE(serving());
  auto gateway = running->ctx->states().get<gateway::GatewayService>();
  auto minted = gateway::mint_consumer_credential(*gateway->db(), "importer", "importer-client",
                                                  {gateway::Scope::Read, gateway::Scope::Write},
                                                  gateway::ConsumerKind::Key, gateway::Reach::Computer, std::nullopt);
  ASSERT_TRUE(minted.ok()) << minted.error().message;
  ASSERT_TRUE(gateway->db()->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'importer'").ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(config.port);
  const std::string auth = "Authorization: Bearer " + minted->token;

  std::string id;
  fs::path upload;
  {
    // The worker is held in its transcription until the exit has cancelled it.
    HeldWorker worker(*hub, [](std::string_view name, const json& p) {
      return name == "import-progress" && p.value("stage", "") == "transcribing";
    });
    auto posted = gateway::testutil::http({"POST", base + "/v1/jobs/import?filename=held.mp3&model=" + kModel,
                                           {auth, "Content-Type: application/octet-stream"},
                                           *read_file(short_mp3())});
    ASSERT_EQ(posted.status, 202) << posted.body;
    id = json::parse(posted.body)["job_id"];
    ASSERT_TRUE(worker.wait_held());
    upload = job(id)["retryManifest"]["sourcePath"].get<std::string>();
    ASSERT_TRUE(fs::exists(upload));
    auto manager = running->ctx->states().get<jobs::JobManager>();
    ASSERT_TRUE(manager);
    app::RunningApp* app = running.get();
    std::thread exit([app] { app->shutdown(); });
    const bool cancelled = eventually([&] { return manager->all_cancelled(); }, 60s);
    worker.release();
    exit.join();
    ASSERT_TRUE(cancelled);
  }
  stop();

  // Two starts, with a clean quit between them: the job is there each time.
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("start " + std::to_string(launch));
    start();
    const json listed = job(id);
    ASSERT_FALSE(listed.is_null()) << call("jobs_list").value;
    EXPECT_EQ(listed["state"], "failed") << listed;
    EXPECT_TRUE(fs::exists(upload)) << upload;
    ASSERT_TRUE(serving());
    auto served = gateway::testutil::http({"GET", base + "/v1/jobs/" + id, {auth}});
    EXPECT_EQ(served.status, 200) << served.body;
    stop();
  }
  start();
  ASSERT_TRUE(call("jobs_dismiss", {{"id", id}}).ok);
  stop();
  start();
  EXPECT_TRUE(job(id).is_null()) << call("jobs_list").value;
  ASSERT_TRUE(serving());
  EXPECT_EQ(gateway::testutil::http({"GET", base + "/v1/jobs/" + id, {auth}}).status, 404);
  EXPECT_FALSE(fs::exists(upload)) << upload;
}

}  // namespace
}  // namespace corvane::test
