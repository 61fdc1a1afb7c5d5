/*
 * Exercises the exit sequence: background jobs are cancelled and drained, the registered steps run
 * in order, and a report says what was and was not completed. The fixture replaces the job
 * callbacks with counters and records which steps ran, so each test sees both the effects and the
 * log lines. The last test starts the whole headless program instead, and checks that work still
 * running after shutdown is waited for when the program object is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "app/process.hpp"
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/exit_cleanup.hpp"
#include "core/process_flags.hpp"
#include "core/runtime.hpp"
#include "database/finalize.hpp"
#include "database/launch_services.hpp"
#include "support/test_support.hpp"

using namespace corvane;

namespace {

// The context is built from the sink, the runtime and the directory, so they come before it. The
// work object is taken from the context, so callbacks set on it are the ones the exit sequence
// calls.
struct ExitSequence : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::TempDir dir;
  app::AppContext ctx{dir.path(), sink, rt};
  std::shared_ptr<app::ActiveWork> work = ctx.states().get<app::ActiveWork>();
  std::vector<std::string> order;
  // A step with a time limit can still be running while the sequence goes on, so the steps write
  // to the list under a lock.
  std::mutex order_mu;
  // At most 50 polls, 1 ms apart: enough for the fake jobs to finish, and short when they do not.
  app::ExitOptions fast{50, std::chrono::milliseconds(1)};

  // The flag is process-wide: cleared before the test in case something left it set, and
  // afterwards so that ForceQuitSkipsTheDrainButCancelsJobs does not affect later tests.
  void SetUp() override { FORCE_QUIT = false; }
  void TearDown() override { FORCE_QUIT = false; }

  // Adds a step that records its name and then returns the given result; a false result counts as
  // not completed although the step ran.
  void step(int at, std::string name, bool ok = true) {
    ctx.add_exit_step({at, name, [this, name, ok](app::AppContext&) {
                         std::lock_guard lk(order_mu);
                         order.push_back(name);
                         return ok;
                       }});
  }
  static std::vector<std::string> texts(const app::ExitReport& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines) out.push_back(l.text);
    return out;
  }
  // Installs a job manager that reports the active count until it has been asked
  // finish_after_polls times, then 0. A negative number means the jobs never finish. Both counters
  // are held by reference and must outlive the exit sequence.
  void fake_jobs(std::atomic<int>& active, std::atomic<int>& cancels, int finish_after_polls) {
    // Shared with the callback, which is still called after this function has returned.
    auto polls = std::make_shared<std::atomic<int>>(0);
    work->cancel_all_jobs = [&cancels] { ++cancels; };
    work->active_job_count = [&active, polls, finish_after_polls]() -> std::size_t {
      // With 3, the first three calls still return the active count and the fourth sets it to 0.
      if (finish_after_polls >= 0 && ++*polls > finish_after_polls) active = 0;
      return static_cast<std::size_t>(active.load());
    };
  }
};

TEST_F(ExitSequence, RunsStepsInOrderAndLogsWhatHappened) {
  // Registered out of order on purpose: the position constant decides when a step runs, not the
  // order of registration.
  step(app::exit_order::kSessionMarker, "marker");
  step(app::exit_order::kSummaryEngine, "sidecar");
  step(app::exit_order::kDatabase, "checkpoint");
  step(app::exit_order::kHeartbeat, "heartbeat");
  std::atomic<int> active{2}, cancels{0};
  fake_jobs(active, cancels, 3);

  auto report = app::run_exit_sequence(ctx, fast);
  EXPECT_EQ(order, (std::vector<std::string>{"heartbeat", "checkpoint", "sidecar", "marker"}));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(report.drain, app::DrainOutcome::Drained);
  EXPECT_TRUE(report.failed_steps.empty());
  // The whole list is compared, so an extra line, a lost one or a different order fails. The drain
  // comes before the sidecar cleanup.
  EXPECT_EQ(texts(report), (std::vector<std::string>{
                               "Application exiting, cleaning up resources...",
                               "Draining active background jobs...",
                               "JobManager shutdown — signalling all jobs",
                               "Background jobs drained",
                               "Cleaning up sidecar...",
                               "Application cleanup complete",
                           }));
}

TEST_F(ExitSequence, WithoutJobsOrSidecarOnlyTheFrameIsLogged) {
  step(app::exit_order::kSessionMarker, "marker");
  auto report = app::run_exit_sequence(ctx, fast);
  EXPECT_EQ(order, (std::vector<std::string>{"marker"}));
  // Without job callbacks there is nothing to drain, and the report says so instead of claiming a
  // drain; the two drain lines are missing too.
  EXPECT_EQ(report.drain, app::DrainOutcome::NoJobManager);
  EXPECT_EQ(texts(report), (std::vector<std::string>{
                               "Application exiting, cleaning up resources...",
                               "Cleaning up sidecar...",
                               "Application cleanup complete",
                           }));
}

TEST_F(ExitSequence, DrainTimesOutAndIsReportedAsSuch) {
  std::atomic<int> active{1}, cancels{0};
  fake_jobs(active, cancels, -1);  // a job that stays Pausing
  // 5 polls of 2 ms make the 10 ms named in the message below.
  app::ExitOptions opts{5, std::chrono::milliseconds(2)};
  auto report = app::run_exit_sequence(ctx, opts);
  EXPECT_EQ(report.drain, app::DrainOutcome::TimedOut);
  auto t = texts(report);
  EXPECT_EQ(std::count(t.begin(), t.end(), "Background jobs drained"), 0);
  EXPECT_NE(std::find(t.begin(), t.end(), "Background jobs not drained: 1 job(s) still active after 10 ms"), t.end());
  // The closing line still appears after a timeout, but names what was left undone.
  EXPECT_EQ(t.back(), "Application cleanup complete; not completed: background jobs");
}

TEST_F(ExitSequence, ForceQuitSkipsTheDrainButCancelsJobs) {
  FORCE_QUIT = true;
  std::atomic<int> active{1}, cancels{0};
  fake_jobs(active, cancels, -1);
  auto started = std::chrono::steady_clock::now();
  auto report = app::run_exit_sequence(ctx);  // default budget: would take 10 s if it polled
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A force quit gives up only the waiting; the jobs are still told to stop.
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(report.drain, app::DrainOutcome::SkippedForceQuit);
  auto t = texts(report);
  EXPECT_NE(std::find(t.begin(), t.end(), "JobManager shutdown: skipping drain (force-quit requested by user)"),
            t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Background job drain skipped (force quit): 1 job(s) still active"), t.end());
}

TEST_F(ExitSequence, FailedOrHangingStepsAreNotReportedAsSuccess) {
  step(app::exit_order::kDatabase, "checkpoint", /*ok=*/false);
  auto gate = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  // The future is captured by copy, so the step can still wait on it after the sequence has
  // stopped waiting for the step.
  ctx.add_exit_step({app::exit_order::kSummaryEngine, "sidecar",
                     [released](app::AppContext&) {
                       released.wait();  // hangs until the test lets it go
                       return true;
                     },
                     /*timeout_ms=*/50});
  step(app::exit_order::kSessionMarker, "marker");
  auto report = app::run_exit_sequence(ctx, fast);
  // Comes after the sequence has returned; let go earlier, the step could finish within its 50 ms
  // and the timeout would not be tested.
  gate->set_value();
  auto t = texts(report);
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "Exit step checkpoint did not complete (failed or had nothing to do; see the lines above)"),
            t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Exit step sidecar did not finish within 50 ms; going on"), t.end());
  // Both kinds of failure are named, the step that returned false and the one that overran, in the
  // order of the steps.
  EXPECT_EQ(t.back(), "Application cleanup complete; not completed: checkpoint, sidecar");
  EXPECT_EQ(order.back(), "marker");  // the sequence still ran to its end
}

// Work the exit leaves running uses the run that started it: an exit step
// past its limit reads its context, an audio rebuild that outlasts the
// exit's wait for it calls the run's launch services (the recordings
// folder's preference). Each still runs when the exit ends; tearing the run
// down waits for both, so that neither touches it once it is gone; the
// program then starts again on the same data folder.
TEST(ExitLeftRunning, WorkLeftRunningEndsBeforeItsRunGoesAndTheProgramStartsAgain) {
  using namespace std::chrono_literals;
  test::IsolatedHome home;
  // Fulfilled only after shutdown has returned, so neither piece of work can end while the exit is
  // still waiting for it.
  auto exit_ended = std::make_shared<std::promise<void>>();
  auto ended = exit_ended->get_future().share();
  // Set on other threads as the last act of each piece of work, after its path has been stored; a
  // true flag therefore means the path can be read.
  std::atomic<bool> step_done{false}, rebuild_done{false};
  std::filesystem::path step_saw, rebuild_saw;
  auto app = app::start_headless(std::make_shared<test::CapturingSink>());
  ASSERT_TRUE(app);
  // Copied, because the context is gone by the time the paths are compared.
  const std::filesystem::path data = app->ctx->app_data_dir();
  // The step waits for the end of the exit, so it is certain to exceed its 100 ms.
  app->ctx->add_exit_step({app::exit_order::kHeartbeat, "slow step",
                           [&, ended](app::AppContext& c) {
                             ended.wait();
                             std::this_thread::sleep_for(300ms);
                             step_saw = c.app_data_dir();
                             step_done = true;
                             return true;
                           },
                           /*timeout_ms=*/100});
  // A copy, which the rebuild carries with it; calling it still reaches into the run that made it.
  const database::LaunchServices launch = *app->ctx->states().get<database::LaunchServices>();
  database::start_audio_rebuild("in a test", [&, ended, launch] {
    ended.wait();
    // Keeps the work busy a little longer, so that the destruction below begins while it is still
    // running.
    std::this_thread::sleep_for(300ms);
    rebuild_saw = launch.recordings_root();
    rebuild_done = true;
    return std::string("done");
  });

  app->shutdown();
  EXPECT_TRUE(app->left_work_behind());
  exit_ended->set_value();
  // Shows that the step outlasted the exit; otherwise the check after the reset would prove
  // nothing.
  EXPECT_FALSE(step_done.load());
  // Destroying the program has to block here until both pieces of work have ended, about 300 ms
  // after the release.
  app.reset();
  EXPECT_TRUE(step_done.load()) << "the run went while its exit step still ran";
  EXPECT_TRUE(rebuild_done.load()) << "the run went while its audio rebuild still ran";
  EXPECT_EQ(step_saw, data);
  EXPECT_EQ(rebuild_saw.filename(), "corvane-recordings");

  // Uses the same home, so anything the first run still held on its data folder would show as a
  // failed start.
  auto again = app::start_headless(std::make_shared<test::CapturingSink>());
  ASSERT_TRUE(again) << "the program does not start again on its data folder";
  again->shutdown();
  EXPECT_FALSE(again->left_work_behind());
}

}  // namespace
