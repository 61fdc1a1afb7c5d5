// The job manager's events when the window refuses them: each refusal is
// logged with the event it lost, and the jobs end as they would otherwise.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::jobs::test {

TEST(JobEventFailures, EveryRefusedEventIsLoggedAndTheJobsEndAsUsual) {
  // The variable is set before the capture and the manager are made, so whatever they log from
  // their first step on falls under it.
  corvane::test::ScopedEnv debug("CORVANE_DEBUG_LOG", "1");
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto runtime = std::make_shared<Runtime>(4);
  auto hub = std::make_shared<EventHub>();
  // Each event the hub passes on throws here, and this text must come back at the end of the log
  // lines awaited below.
  hub->subscribe([](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("the window is gone"); });
  auto manager = std::make_unique<JobManager>(runtime->io(), hub, fast_options());
  auto make = [&] { return std::make_shared<TestRunner>(manager->worker_control()); };

  // This body reports once and returns at once; the default loop would wait for `release` and
  // offer no progress, leaving no job-progress event to refuse.
  auto completes = make();
  completes->body = [](CancelToken&, ProgressSender& p) -> JobRunResult {
    p.offer("transcribe", 40);
    return RunCompleted{ImportOutcome{"meeting-1", 1}};
  };
  const auto done = manager->enqueue(completes);
  auto fails = make();
  // With `release` raised before the enqueue, the loop returns this result on its first pass.
  fails->result = RunFailed{"disk full"};
  fails->release = true;
  const auto failed = manager->enqueue(fails);
  auto refused = make();
  const auto starter_failed =
      manager
          ->enqueue(EnqueueRequest{refused, [](const JobId&) -> Status { return Error::conflict("no engine"); }})
          .value();
  // This runner is never released, so only the cancel can end it, whether the cancel finds it
  // queued or already running.
  auto waits = make();
  const auto cancelled = manager->enqueue(waits);
  manager->cancel(cancelled);

  auto ends = [&](const JobId& id, JobState s) {
    return wait_until([&] { return manager->get(id) && manager->get(id)->state == s; });
  };
  ASSERT_TRUE(ends(done, JobState::Succeeded));
  ASSERT_TRUE(ends(failed, JobState::Failed));
  ASSERT_TRUE(ends(starter_failed, JobState::Failed));
  ASSERT_TRUE(ends(cancelled, JobState::Cancelled));
  EXPECT_EQ(manager->get(failed)->error, "disk full");
  EXPECT_EQ(manager->get(starter_failed)->error, "no engine");

  // Lines with a job id are tied to that job, the others are fixed texts. They are waited for,
  // since a job's state changes just before its event is sent.
  for (const std::string line : {"failed to emit job-created for " + done + ": the window is gone",
                                 "failed to emit job-created for " + cancelled + ": the window is gone",
                                 std::string("emit running-start failed: the window is gone"),
                                 "failed to emit job-progress for " + done + ": the window is gone",
                                 std::string("emit job-completed failed: the window is gone"),
                                 std::string("emit job-failed failed: the window is gone"),
                                 std::string("emit job-failed (starter error) failed: the window is gone"),
                                 std::string("emit job-cancelled failed: the window is gone")})
    EXPECT_TRUE(log.wait_for(line)) << line;
  // The manager was built on the runtime's `io()`, so it goes first and the runtime stops after
  // it.
  manager.reset();
  runtime->stop();
}

}  // namespace corvane::jobs::test
