// The import and retranscription runners under the real job manager, with a
// stand-in worker on a thread of its own that reports through the job's link.
#include <gtest/gtest.h>

#include "jobs/batch_jobs.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/fixture.hpp"

namespace corvane::jobs::test {
namespace {

class BatchJobs : public JobsTest {
 protected:
  void TearDown() override {
    for (auto& f : flags) f = true;
    std::vector<std::thread> all;
    {
      std::lock_guard lk(threads_mu);
      all.swap(threads);
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
    JobsTest::TearDown();
  }

  struct Started {
    JobId id;
    std::shared_ptr<BatchRunLink> link;
  };
  // Enqueues a job of `kind` whose start routine runs `worker` on its own thread.
  Started start(JobKind kind, std::function<void(BatchRunLink&)> worker,
                std::chrono::milliseconds drain = std::chrono::milliseconds(100)) {
    auto link = std::make_shared<BatchRunLink>();
    BatchJobSpec spec;
    if (kind == JobKind::Import) spec.manifest = ImportParams{"/tmp/a.mp3", "A", {}, {}, {}};
    else spec.manifest = RetranscriptionParams{"m1", "f", {}, {}, {}, {}, {}};
    spec.display_title = "A";
    spec.provider = "localWhisper";
    spec.meeting_id = kind == JobKind::Retranscription ? std::optional<std::string>("m1") : std::nullopt;
    spec.link = link;
    spec.workers = manager->worker_control();
    spec.engine_calls = manager->engine_call_flags();
    spec.drain_budget = drain;
    std::shared_ptr<JobRunner> runner;
    if (kind == JobKind::Import) runner = std::make_shared<ImportJob>(spec);
    else runner = std::make_shared<RetranscribeJob>(spec);
    EnqueueRequest req;
    req.runner = runner;
    req.starter = [this, link, worker, kind](const JobId&) {
      worker_flags(kind).in_progress = true;
      std::lock_guard lk(threads_mu);  // starters run on the jobs' own threads
      threads.emplace_back([this, link, worker, kind] {
        worker(*link);
        worker_flags(kind).in_progress = false;
      });
      return ok_status();
    };
    return {*manager->enqueue(std::move(req)), link};
  }
  WorkerControl::Flags& worker_flags(JobKind k) { return manager->worker_control()->of(k); }

  std::mutex threads_mu;
  std::vector<std::thread> threads;
};

TEST_F(BatchJobs, TheWorkersEndBecomesTheJobsResult) {
  struct Case {
    JobKind kind;
    BatchWorkerEnd end;
    JobState state;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{
           {JobKind::Import, JobOutcome{ImportOutcome{"meeting-x", 4}}, JobState::Succeeded, std::nullopt},
           {JobKind::Import, std::string("Import cancelled"), JobState::Cancelled, std::nullopt},
           {JobKind::Import, std::string("No speech detected"), JobState::Failed, "No speech detected"},
           // A retranscription that stopped on a cancel ends cancelled, like an import.
           {JobKind::Retranscription, std::string("Retranscription cancelled"), JobState::Cancelled, std::nullopt},
           {JobKind::Retranscription, std::string("Import cancelled"), JobState::Failed, "Import cancelled"}}) {
    auto job = start(c.kind, [end = c.end](BatchRunLink& link) {
      link.progress({"decoding", 15.0f, "Decoding audio file..."});
      link.finish(end);
    });
    ASSERT_TRUE(reaches(job.id, c.state)) << to_string(c.kind);
    EXPECT_EQ(manager->get(job.id)->error, c.error);
  }
  // A worker that went away without a word.
  auto closed = start(JobKind::Retranscription, [](BatchRunLink& link) { link.close(); });
  ASSERT_TRUE(reaches(closed.id, JobState::Failed));
  EXPECT_EQ(manager->get(closed.id)->error, "Retranscription pipeline closed without reporting a result");
}

TEST_F(BatchJobs, ProgressReachesTheJobAndRunTwiceFails) {
  auto& go = flag();
  auto job = start(JobKind::Import, [&](BatchRunLink& link) {
    link.progress({"transcribing", 42.0f, "Transcribing segment 2 of 4 (3.0s)..."});
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    link.finish(JobOutcome{ImportOutcome{"meeting-y", 2}});
  });
  ASSERT_TRUE(wait_until([&] {
    auto s = manager->get(job.id);
    return s && s->stage == "transcribing" && s->progress == 42.0f;
  }));
  go = true;
  ASSERT_TRUE(reaches(job.id, JobState::Succeeded));

  BatchJobSpec spec;
  spec.manifest = ImportParams{"/tmp/a.mp3", "A", {}, {}, {}};
  spec.link = std::make_shared<BatchRunLink>();
  spec.workers = manager->worker_control();
  ImportJob once(spec);
  CancelToken token;
  token.cancel();
  spec.link->finish(std::string("Import cancelled"));
  EXPECT_TRUE(std::holds_alternative<RunCancelled>(once.run(token, ProgressSender())));
  auto second = once.run(token, ProgressSender());
  ASSERT_TRUE(std::holds_alternative<RunFailed>(second));
  EXPECT_EQ(std::get<RunFailed>(second).error, "ImportJob run called twice");
}

TEST_F(BatchJobs, CancelAsksTheWorkerAndAGiveUpIsFinal) {
  // A worker that honours the cancel at its next check.
  auto polite = start(JobKind::Retranscription, [this](BatchRunLink& link) {
    while (!worker_flags(JobKind::Retranscription).cancel_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    link.finish(std::string("Retranscription cancelled"));
  });
  ASSERT_TRUE(reaches(polite.id, JobState::Running));
  worker_flags(JobKind::Retranscription).pause_requested = true;
  manager->cancel(polite.id);
  ASSERT_TRUE(reaches(polite.id, JobState::Cancelled));
  EXPECT_FALSE(worker_flags(JobKind::Retranscription).pause_requested);  // a parked worker leaves its pause point

  // A worker that outlives the drain: the job ends cancelled, and the worker
  // then finds the run given up: nothing it reports or changes goes through.
  worker_flags(JobKind::Import).cancel_requested = false;
  auto& release = flag();
  auto& finish_taken = counter(-1);
  auto& change_ran = counter(-1);
  auto stubborn = start(JobKind::Import, [&](BatchRunLink& link) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ran = false;
    change_ran = link.while_claimed([&] { ran = true; }) && ran;
    finish_taken = link.finish(JobOutcome{ImportOutcome{"meeting-late", 1}});
  });
  ASSERT_TRUE(reaches(stubborn.id, JobState::Running));
  manager->cancel(stubborn.id);
  ASSERT_TRUE(reaches(stubborn.id, JobState::Cancelled));
  EXPECT_TRUE(stubborn.link->given_up());
  release = true;
  ASSERT_TRUE(wait_until([&] { return finish_taken.load() != -1; }));
  EXPECT_EQ(change_ran.load(), 0);
  EXPECT_EQ(finish_taken.load(), 0);
  EXPECT_EQ(manager->get(stubborn.id)->state, JobState::Cancelled);
  EXPECT_FALSE(manager->get(stubborn.id)->meeting_id);
}

TEST_F(BatchJobs, PauseRequestsReachTheWorkerAndItsEngineCalls) {
  BatchJobSpec spec;
  spec.manifest = RetranscriptionParams{"m1", "f", {}, {}, {}, {}, {}};
  spec.link = std::make_shared<BatchRunLink>();
  spec.workers = manager->worker_control();
  spec.engine_calls = manager->engine_call_flags();
  RetranscribeJob job(spec);
  auto& f = worker_flags(JobKind::Retranscription);
  f.in_progress = true;
  EXPECT_EQ(job.wait_until_parked(std::chrono::milliseconds(0)).error().message,
            "timed out waiting for retranscription to park");
  job.request_pause();
  EXPECT_TRUE(f.pause_requested);
  spec.engine_calls->begin_engine_call(BatchJobKind::Retranscription);
  EXPECT_TRUE(spec.engine_calls->abort_requested());  // a running decode stops
  spec.engine_calls->end_engine_call();
  f.parked = true;
  EXPECT_TRUE(job.wait_until_parked(std::chrono::milliseconds(0)));
  job.request_resume();
  EXPECT_FALSE(f.pause_requested);
  f.parked = false;
  // A cancelled worker never parks: the wait says so at once.
  f.cancel_requested = true;
  auto cancelled = job.wait_until_parked(std::chrono::seconds(30));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "job was cancelled");
  f.cancel_requested = false;
  f.in_progress = false;
  EXPECT_TRUE(job.wait_until_parked(std::chrono::milliseconds(0)));  // nothing in progress
}

TEST_F(BatchJobs, ARecordingStartPausesRunningJobsAndAFailedStartResumesThem) {
  auto r = runner(JobKind::Import, ResourceClass::LocalWhisper);
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  bool waited = false;
  // The start waits for the worker to park before it goes on.
  EXPECT_EQ(manager->pause_for_recording_start([&] {
              waited = wait_until([&] { return worker(JobKind::Import).parked.load(); });
            }),
            std::vector<JobId>{id});
  EXPECT_TRUE(waited);
  ASSERT_FALSE(events_for(kEventJobPaused, id).empty());
  EXPECT_EQ(events_for(kEventJobPaused, id).front()["state"], "pausing");
  // No recording followed: the job is resumed (whether or not it was seen
  // paused first: the resume may come before the pause is acknowledged).
  ASSERT_TRUE(got(kEventJobResumed, id));
  EXPECT_EQ(state(id), JobState::Running);
  ASSERT_TRUE(wait_until([&] { return !worker(JobKind::Import).parked.load(); }));

  // A start that went ahead: the recording's watcher holds the job until the stop.
  probe.recording = true;
  manager->pause_for_recording_start(nullptr);
  manager->spawn_recording_pause_watcher();
  ASSERT_TRUE(reaches(id, JobState::Paused));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(state(id), JobState::Paused);
  probe.recording = false;
  ASSERT_TRUE(reaches(id, JobState::Running));
  r->release = true;
  ASSERT_TRUE(reaches(id, JobState::Succeeded));
}

TEST_F(BatchJobs, AJobLeftFromAnEarlierRunIsRecordedFailed) {
  BatchJobSpec spec;
  spec.manifest = ImportParams{"/tmp/b.mp3", "B", {}, {}, {}};
  spec.workers = manager->worker_control();
  auto runner = std::make_shared<ImportJob>(spec);
  JobSnapshot snap = runner->initial_snapshot();
  snap.id = "8a4b5f0e-2a6c-4c7e-9d3b-0f1e2d3c4b5a";
  snap.state = JobState::Running;
  auto id = manager->restore_interrupted(runner, snap);
  EXPECT_EQ(id, snap.id);
  auto now = manager->get(id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, JobState::Failed);
  EXPECT_EQ(now->error, "Orphaned: runner exited without reaching terminal state");
  EXPECT_TRUE(now->retry_manifest);
  EXPECT_EQ(events_for(kEventJobFailed, id).size(), 1u);
}

}  // namespace
}  // namespace corvane::jobs::test
