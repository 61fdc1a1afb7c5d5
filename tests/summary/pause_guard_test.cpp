// The built-in pause guard with the real job manager: jobs paused for a
// built-in summary and resumed after it, deferred while a recording runs,
// retried when a resume is refused, and a cancelled acquire that touches
// nothing.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/process_flags.hpp"
#include "jobs/fixture.hpp"
#include "summary/pause_guard.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using summary::BuiltinPauseGuard;
using summary::BUILTIN_SUMMARY_GENERATING;

namespace {

class PauseGuard : public jobs::test::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    manager->update_probes([](jobs::JobManager::Probes& p) {
      p.summary_generating = [] { return BUILTIN_SUMMARY_GENERATING.load(); };
    });
  }
  void TearDown() override {
    BUILTIN_SUMMARY_GENERATING.store(false);
    JobsTest::TearDown();
  }
  BuiltinPauseGuard::Deps deps() {
    BuiltinPauseGuard::Deps d;
    d.jobs = std::shared_ptr<jobs::JobManager>(manager.get(), [](jobs::JobManager*) {});
    d.events = sink;
    d.recording_busy = [this] { return probe.recording.load(); };
    d.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      auto timer = std::make_shared<boost::asio::steady_timer>(runtime->io(), delay);
      timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
      });
    };
    return d;
  }
  jobs::JobId running_job() {
    auto id = manager->enqueue(runner(jobs::JobKind::Import));
    EXPECT_TRUE(reaches(id, jobs::JobState::Running));
    return id;
  }
};

}  // namespace

TEST_F(PauseGuard, PausesRunningJobsAndResumesThemOnRelease) {
  auto id = running_job();
  jobs::CancelToken token;
  auto guard = BuiltinPauseGuard::acquire(deps(), token);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->paused_jobs(), std::vector<jobs::JobId>{id});
  EXPECT_TRUE(reaches(id, jobs::JobState::Paused));
  EXPECT_TRUE(BUILTIN_SUMMARY_GENERATING.load());
  EXPECT_EQ(sink->named("builtin-summary-started").size(), 1u);
  EXPECT_FALSE(manager->resume(id).ok());  // the summary gate holds it

  guard.reset();
  EXPECT_FALSE(BUILTIN_SUMMARY_GENERATING.load());
  EXPECT_EQ(sink->named("builtin-summary-finished").size(), 1u);
  EXPECT_TRUE(reaches(id, jobs::JobState::Running));

  // Nothing running: nothing paused, the flag still raised and lowered.
  runners.back()->release = true;
  ASSERT_TRUE(reaches(id, jobs::JobState::Succeeded));
  auto idle = BuiltinPauseGuard::acquire(deps(), token);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->paused_jobs().empty());
}

TEST_F(PauseGuard, ResumeWaitsForTheRecordingAndRetriesARefusal) {
  auto id = running_job();
  jobs::CancelToken token;
  auto guard = BuiltinPauseGuard::acquire(deps(), token);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(reaches(id, jobs::JobState::Paused));
  probe.recording = true;
  guard.reset();
  std::this_thread::sleep_for(700ms);  // at least one deferred look
  EXPECT_EQ(state(id), jobs::JobState::Paused);
  probe.recording = false;
  EXPECT_TRUE(reaches(id, jobs::JobState::Running));

  // A resume refused (another built-in summary took the gate between the
  // look and the resume) is tried again instead of leaving the job paused.
  auto second = BuiltinPauseGuard::acquire(deps(), token);
  ASSERT_TRUE(second);
  ASSERT_TRUE(reaches(id, jobs::JobState::Paused));
  auto resume_deps = deps();
  int looks = 0;
  resume_deps.recording_busy = [&] {
    // Open at the first look; a summary raises its flag right after it.
    if (looks++ == 0) BUILTIN_SUMMARY_GENERATING.store(true);
    return false;
  };
  BUILTIN_SUMMARY_GENERATING.store(false);
  summary::resume_paused_jobs(resume_deps, second->paused_jobs());
  EXPECT_EQ(state(id), jobs::JobState::Paused);  // refused once
  BUILTIN_SUMMARY_GENERATING.store(false);
  EXPECT_TRUE(reaches(id, jobs::JobState::Running));
}

TEST_F(PauseGuard, ACancelledAcquireTouchesNothing) {
  jobs::CancelToken first_token;
  auto first = BuiltinPauseGuard::acquire(deps(), first_token);
  ASSERT_TRUE(first);
  // A second built-in run waits for the lock; its cancellation ends the wait.
  jobs::CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(150ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto second = BuiltinPauseGuard::acquire(deps(), token);
  canceller.join();
  EXPECT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the lock is held until the end
  EXPECT_EQ(sink->named("builtin-summary-started").size(), 1u);
  first.reset();
  EXPECT_FALSE(BUILTIN_SUMMARY_GENERATING.load());
  EXPECT_TRUE(sink->named("builtin-summary-finished").size() == 1u);
}
