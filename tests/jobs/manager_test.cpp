/*
 * Drives a JobManager through queueing, pausing, cancelling, removal, orphan reconciliation and
 * shutdown, and checks each step by the job's snapshot and by the events in the capturing sink.
 * The jobs are TestRunners, which loop until released, cancelled or paused, or run a body the test
 * supplies. Manager, runners and tests share one set of worker flags per job kind, so a test can
 * read what the manager asked for or pose as a busy worker. A state changes just before its event
 * is sent, so events are mostly awaited before their payloads are compared. `with_limits` replaces
 * the manager and must come before `runner()`, which takes its flags from the current one.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "jobs/testing.hpp"

using namespace corvane::jobs;
using namespace corvane::jobs::test;
using nlohmann::json;
using corvane::Error;
using corvane::Status;
using corvane::Unit;

// ---------------------------------------------------------------- the queue

TEST_F(JobsTest, JobsRunOneAtATimeInTheOrderTheyWereEnqueued) {
  // None of the three is released yet, so the first holds the queue for as long as the test needs.
  auto a = runner(), b = runner(), c = runner();
  auto ida = manager->enqueue(a);
  auto idb = manager->enqueue(b);
  auto idc = manager->enqueue(c);

  ASSERT_TRUE(reaches(ida, JobState::Running));
  // That something does not happen cannot be waited for, so a job started too early gets 50 ms to
  // show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state(idb), JobState::Queued);
  EXPECT_EQ(state(idc), JobState::Queued);
  EXPECT_FALSE(b->started);

  a->release = true;
  // The wait is for the event and not for the Running state, because the comparison below needs
  // its position in the stream. The default loop offers no progress, so this first report is the
  // manager's own "starting".
  ASSERT_TRUE(wait_until([&] { return index_of("job-progress", idb) >= 0; }));
  EXPECT_EQ(state(ida), JobState::Succeeded);
  EXPECT_EQ(state(idc), JobState::Queued);
  // The next job starts only after the previous one's terminal event.
  EXPECT_LT(index_of("job-completed", ida), index_of("job-progress", idb));

  b->release = true;
  ASSERT_TRUE(wait_until([&] { return index_of("job-progress", idc) >= 0; }));
  EXPECT_LT(index_of("job-completed", idb), index_of("job-progress", idc));
  c->release = true;
  ASSERT_TRUE(reaches(idc, JobState::Succeeded));
  // Equal times are accepted, since the end of one job and the start of the next may fall on the
  // same clock reading.
  EXPECT_LE(*manager->get(ida)->finished_at, *manager->get(idb)->started_at);

  // Newest first.
  auto list = manager->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, idc);
  EXPECT_EQ(list[2].id, ida);
}

TEST_F(JobsTest, CancellingAQueuedJobEndsItWithoutRunning) {
  auto a = runner(), b = runner();
  auto ida = manager->enqueue(a);
  auto idb = manager->enqueue(b);
  ASSERT_TRUE(reaches(ida, JobState::Running));

  // The first job is unreleased and still running, so the second is certainly queued when the
  // cancel arrives.
  manager->cancel(idb);
  ASSERT_TRUE(reaches(idb, JobState::Cancelled));
  EXPECT_FALSE(b->started);
  // A missing start time shows that the job went straight from queued to cancelled and never
  // passed through Running.
  EXPECT_FALSE(manager->get(idb)->started_at.has_value());
  EXPECT_TRUE(events_for("job-progress", idb).empty());
  ASSERT_TRUE(got("job-cancelled", idb));
  EXPECT_EQ(events_for("job-cancelling", idb), std::vector<json>{json({{"id", idb}, {"kind", "import"}})});
  EXPECT_EQ(events_for("job-cancelled", idb).size(), 1u);
  // A queued job's cancel sets no worker flag.
  EXPECT_FALSE(worker(JobKind::Import).cancel_requested.load());
  EXPECT_EQ(state(ida), JobState::Running);
}

TEST_F(JobsTest, JobsWaitWhileARecordingOrSummaryHoldsTheMachine) {
  // The probe is raised before the enqueue; the other way round the job could start before the
  // manager sees the recording.
  probe.recording = true;
  auto a = runner();
  auto id = manager->enqueue(a);
  // The fixture polls resources every 10 ms, so 80 ms leaves room for several polls that must each
  // keep the job queued.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(state(id), JobState::Queued);
  probe.recording = false;
  probe.summary = true;
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(state(id), JobState::Queued);
  probe.summary = false;
  EXPECT_TRUE(reaches(id, JobState::Running));
}

// ---------------------------------------------------------------- transitions and payloads

TEST_F(JobsTest, ASucceedingJobEmitsCreatedStartingAndCompleted) {
  auto a = runner();
  a->result = RunCompleted{ImportOutcome{"meeting-42", 7}};
  auto id = manager->enqueue(a);
  ASSERT_TRUE(sink->wait_for("job-created"));
  // The payload shows the job as it was created, so it says "queued" with no start time even if
  // the job is running by now.
  json created = sink->named("job-created")[0].payload;
  EXPECT_EQ(created["id"], id);
  EXPECT_EQ(created["state"], "queued");
  EXPECT_EQ(created["stage"], "queued");
  EXPECT_EQ(created["progress"], 0.0);
  EXPECT_TRUE(created["startedAt"].is_null());

  // The job is released only after the creation payload has been checked; until then its loop
  // cannot finish.
  a->release = true;
  ASSERT_TRUE(reaches(id, JobState::Succeeded));
  EXPECT_EQ(events_for("job-progress", id).front(),
            json({{"id", id}, {"stage", "starting"}, {"progress", 0.0}, {"message", nullptr}}));
  ASSERT_TRUE(sink->wait_for("job-completed"));
  EXPECT_EQ(events_for("job-completed", id).front(),
            json({{"id", id},
                  {"kind", "import"},
                  {"result", {{"kind", "import"}, {"meetingId", "meeting-42"}, {"segmentsCount", 7}}}}));
  // The runner offered no progress and named no meeting at the start: stage and 100 percent come
  // from the completion, and the meeting id from the outcome.
  auto s = *manager->get(id);
  EXPECT_EQ(s.stage, "done");
  EXPECT_EQ(s.progress, 100.0f);
  EXPECT_EQ(s.meeting_id, "meeting-42");
  EXPECT_TRUE(s.started_at && s.finished_at);
}

TEST_F(JobsTest, FailuresOfRunnersAndStartersEndTheJobFailed) {
  // `error` is the text expected both in the record and in the event; `runner_runs` tells a
  // failure inside the runner from one in the starter, which comes before it.
  struct Case {
    const char* name;
    std::function<void(TestRunner&)> setup;
    std::optional<JobStarter> starter;
    std::string error;
    bool runner_runs;
  };
  // An error that is returned keeps its own text, while a thrown exception is replaced by a fixed
  // one: "runner blew up" ends up as "Job runner panicked".
  std::vector<Case> cases = {
      {"runner fails",
       [](TestRunner& r) {
         r.result = RunFailed{"disk full"};
         r.release = true;
       },
       std::nullopt, "disk full", true},
      {"runner throws", [](TestRunner& r) { r.throw_in_run = true; }, std::nullopt, "Job runner panicked", true},
      {"starter refuses", [](TestRunner&) {}, JobStarter([](const JobId&) -> Status {
         return Error::conflict("A recordings transfer is in progress. Try again once it finishes.");
       }),
       "A recordings transfer is in progress. Try again once it finishes.", false},
      {"starter throws", [](TestRunner&) {}, JobStarter([](const JobId&) -> Status { throw std::runtime_error("x"); }),
       "job starter panicked", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner();
    c.setup(*r);
    // Enqueueing a request can be refused and so returns a result to unwrap; enqueueing a bare
    // runner gives the id directly.
    auto id = c.starter ? manager->enqueue(EnqueueRequest{r, *c.starter}).value() : manager->enqueue(r);
    ASSERT_TRUE(reaches(id, JobState::Failed));
    EXPECT_EQ(manager->get(id)->error, c.error);
    ASSERT_TRUE(wait_until([&] { return !events_for("job-failed", id).empty(); }));
    EXPECT_EQ(events_for("job-failed", id).front(), json({{"id", id}, {"kind", "import"}, {"error", c.error}}));
    // `started` is set on the first line of `run`, before the throw, so a false value means that
    // `run` was never called.
    EXPECT_EQ(r->started.load(), c.runner_runs);
  }
}

TEST_F(JobsTest, ProgressIsThrottledAndTheNewestReportIsNeverLost) {
  auto r = runner();
  // Four reports come in one burst, then a quiet stretch far longer than the burst, then two more
  // directly before the return, the last of which has to be flushed as the run ends.
  r->body = [](CancelToken&, ProgressSender& p) -> JobRunResult {
    p.offer("a", 1);
    p.offer("b", 2);
    p.offer("c", 3);
    p.offer("d", 4, std::string("fourth"));
    std::this_thread::sleep_for(800ms);
    p.offer("e", 5);
    p.offer("f", 6);
    return RunCompleted{ImportOutcome{"m", 1}};
  };
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Succeeded));
  // Five is the smallest full set: "starting", "a", "d", "e" and "f". After the quiet 800 ms "e"
  // goes out at once, and "f" follows with the end of the run.
  ASSERT_TRUE(wait_until([&] { return events_for("job-progress", id).size() >= 5; }));
  // Leaves time for a surplus event to arrive, which the upper bound below would then catch.
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> stages;
  std::string fourth_message;
  for (auto& e : events_for("job-progress", id)) {
    stages.push_back(e["stage"]);
    if (e["stage"] == "d") fourth_message = e["message"];
  }
  // The first report goes out at once; a burst collapses to its newest
  // report ("d", whatever of "b" and "c" a slow machine lets through
  // first); the last report is never lost.
  ASSERT_GE(stages.size(), 5u);
  EXPECT_EQ(stages[0], "starting");
  EXPECT_EQ(stages[1], "a");
  // Seven is "starting" plus all six reports, the case where "b" and "c" also get through; more
  // would mean that a report was sent twice.
  EXPECT_LE(stages.size(), 7u);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "d"), stages.end());
  EXPECT_EQ(fourth_message, "fourth");
  EXPECT_EQ(stages.back(), "f");
  // The flushed report does not rewrite the finished record.
  auto s = *manager->get(id);
  EXPECT_EQ(s.stage, "done");
  EXPECT_EQ(s.progress, 100.0f);
  // The text "fourth" travelled in its event only; the finished record carries no message.
  EXPECT_FALSE(s.message.has_value());
}

// However a job ends, its terminal event is the last the user interface
// hears of it: a run's last reports go out before its end, and a runner
// still reporting after its job was given up or removed is not heard.
TEST_F(JobsTest, NoEventOfAJobFollowsItsEnd) {
  auto opts = fast_options();
  opts.cancel_grace = 300ms;  // the "given up" runner below ignores its cancel
  with_limits(opts);
  // Collects the names of the job's events that come after the first `end` event. An empty result
  // means that nothing followed the end.
  auto events_after = [&](const JobId& id, std::string_view end) {
    std::vector<std::string> after;
    bool ended = false;
    for (const auto& e : sink->events()) {
      // Only an object payload with another id, or with none, is skipped. A payload that is no
      // object cannot be assigned to a job and is counted.
      if (e.payload.is_object() && e.payload.value("id", "") != id) continue;
      // Testing `ended` before setting it keeps the end event itself out of the result, while a
      // second end event would be counted.
      if (ended) after.push_back(e.name);
      if (e.name == end) ended = true;
    }
    return after;
  };

  // A run that answers right after a burst: the burst's newest report is
  // flushed, and before "job-completed".
  auto quick = runner();
  quick->body = [](CancelToken&, ProgressSender& p) -> JobRunResult {
    p.offer("transcribing", 40);
    p.offer("saving", 80, std::string("Writing transcript files..."));
    return RunCompleted{ImportOutcome{"m", 1}};
  };
  auto id = manager->enqueue(quick);
  ASSERT_TRUE(got("job-completed", id));
  const long completed = index_of("job-completed", id);
  // The loop keeps the position of the last matching report, so if "saving" was sent more than
  // once, the latest must still precede the completion.
  long saving = -1;
  auto all = sink->events();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].name == "job-progress" && all[i].payload.value("id", "") == id && all[i].payload["stage"] == "saving")
      saving = static_cast<long>(i);
  EXPECT_GE(saving, 0) << "the newest report is not lost";
  EXPECT_LT(saving, completed);
  EXPECT_EQ(manager->get(id)->stage, "done");

  // Runners that go on reporting after their job ended: given up after a
  // cancel it ignored, and removed from the table while running.
  struct Case {
    const char* name;
    std::function<void(const JobId&)> end;
    const char* end_event;
  };
  for (const auto& c :
       std::vector<Case>{{"given up", [&](const JobId& j) { manager->cancel(j); }, "job-cancelled"},
                         {"removed", [&](const JobId& j) { manager->force_remove(j); }, "job-removed"}}) {
    SCOPED_TRACE(c.name);
    // Both flags belong to the fixture, whose tear-down raises them, so the body's loop ends even
    // if an assertion leaves the test early. They sit in a deque, where adding another flag leaves
    // these references valid.
    auto& ended = flag();
    auto& reported = flag();
    auto late = runner();
    late->body = [&](CancelToken&, ProgressSender& p) -> JobRunResult {
      while (!ended) std::this_thread::sleep_for(5ms);
      // Two reports 250 ms apart try both ways out: one offered after a long silence, and one
      // offered once the interval since the other has passed.
      p.offer("saving", 80);
      std::this_thread::sleep_for(250ms);  // past the pump's interval
      p.offer("complete", 100);
      reported = true;
      return RunCompleted{ImportOutcome{"late", 1}};
    };
    auto lid = manager->enqueue(late);
    ASSERT_TRUE(reaches(lid, JobState::Running));
    // Cancelling only asks, and this body never looks at its token, so that job ends when the 300
    // ms grace is over. Removing ends the job without such a wait.
    c.end(lid);
    // The end event must be in the stream before the body is let go; a report sent earlier would
    // be legitimate and would prove nothing.
    ASSERT_TRUE(got(c.end_event, lid));
    ended = true;
    ASSERT_TRUE(wait_until([&] { return reported.load(); }));
    std::this_thread::sleep_for(400ms);  // what the pump would still pass on
    // Comparing with an empty list, instead of checking the size, makes a failure print the names
    // of the late events.
    EXPECT_EQ(events_after(lid, c.end_event), std::vector<std::string>{});
  }
}

TEST_F(JobsTest, ProgressReportsUpdateTheRecordWhileRunning) {
  auto r = runner();
  auto& go = flag();
  r->body = [&](CancelToken&, ProgressSender& p) -> JobRunResult {
    // 55.5 has an exact float representation, so the record can be compared for equality below.
    p.offer("transcribe", 55.5f, std::string("Transcribing"));
    while (!go) std::this_thread::sleep_for(5ms);
    // The body reports itself cancelled although nobody cancelled the job, and the job still ends
    // Cancelled: the runner's answer decides.
    return RunCancelled{};
  };
  auto id = manager->enqueue(r);
  // The body stays in its loop until `go`, so the report is seen in the record of a job that is
  // still running, not in a finished one.
  EXPECT_TRUE(wait_until([&] { return manager->get(id)->stage == "transcribe"; }));
  EXPECT_EQ(manager->get(id)->progress, 55.5f);
  // The report carried a message, but the record takes over only its stage and progress.
  EXPECT_FALSE(manager->get(id)->message.has_value());
  go = true;
  EXPECT_TRUE(reaches(id, JobState::Cancelled));
}

// ---------------------------------------------------------------- cancel

TEST_F(JobsTest, CancellingARunningImportAsksItsWorkerToStop) {
  auto r = runner();
  // The worker sees the cancel but stops only when the test lets it, so the
  // intermediate state is observable however the threads are scheduled.
  auto& may_stop = flag();
  // Both conditions are needed to leave the loop: the token shows that the cancel arrived, and
  // `may_stop` keeps the job in Cancelling while the checks below run.
  r->body = [&](CancelToken& token, ProgressSender&) -> JobRunResult {
    while (!(token.cancelled() && may_stop.load())) std::this_thread::sleep_for(2ms);
    return RunCancelled{};
  };
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  worker(JobKind::Import).pause_requested = true;  // a pause in flight is withdrawn
  manager->cancel(id);
  // Read without waiting: the state and both worker flags must have changed by the time `cancel`
  // returns.
  EXPECT_EQ(state(id), JobState::Cancelling);
  EXPECT_TRUE(worker(JobKind::Import).cancel_requested.load());
  EXPECT_FALSE(worker(JobKind::Import).pause_requested.load());
  may_stop = true;
  ASSERT_TRUE(reaches(id, JobState::Cancelled));
  ASSERT_TRUE(got("job-cancelled", id));
  EXPECT_EQ(events_for("job-cancelled", id), std::vector<json>{json({{"id", id}, {"kind", "import"}})});

  // Cancelling a finished or unknown job does nothing.
  sink->clear();
  manager->cancel(id);
  manager->cancel("no-such-job");
  // Gives an event wrongly sent by either call 30 ms to reach the cleared sink.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(state(id), JobState::Cancelled);
}

TEST_F(JobsTest, AJobCancelledWhileItsStarterRunsStartsWithACancelledToken) {
  // The starter blocks until `let_go`, which holds the job between leaving the queue and calling
  // `run`, so the cancel reliably lands in that gap.
  auto r = runner();
  auto& in_starter = flag();
  auto& let_go = flag();
  auto id = manager
                ->enqueue(EnqueueRequest{r,
                                         [&](const JobId&) -> Status {
                                           in_starter = true;
                                           while (!let_go) std::this_thread::sleep_for(5ms);
                                           return Unit{};
                                         }})
                .value();
  ASSERT_TRUE(wait_until([&] { return in_starter.load(); }));
  // The cancel must come before `let_go`; otherwise the starter could return and the runner begin
  // with a token not yet cancelled.
  manager->cancel(id);
  let_go = true;
  ASSERT_TRUE(reaches(id, JobState::Cancelled));
  // The runner is still called, and it finds the cancel on its first look. The default loop then
  // returns RunCancelled on its first pass.
  EXPECT_TRUE(r->saw_cancelled_at_start);
}

TEST_F(JobsTest, ARunnerIgnoringCancellationDoesNotHoldTheQueueNorProduceAResult) {
  auto opts = fast_options();
  // Two waits follow each other here, the grace for the cancelled job and the drain before the
  // next one. At the fixture's 30 s each could use up the whole time that `reaches` allows.
  opts.cancel_grace = 300ms;
  opts.drain_wait_limit = 600ms;
  with_limits(opts);
  auto stuck = runner();
  stuck->ignore_cancel = true;
  // This meeting id appears nowhere else in the test, so finding it in the record later would
  // betray a late result that was taken over.
  stuck->result = RunCompleted{ImportOutcome{"meeting-late", 1}};
  auto next = runner();
  auto id1 = manager->enqueue(stuck);
  auto id2 = manager->enqueue(next);
  ASSERT_TRUE(reaches(id1, JobState::Running));

  manager->cancel(id1);
  // Given up after the grace period, reported cancelled.
  ASSERT_TRUE(reaches(id1, JobState::Cancelled));
  ASSERT_TRUE(got("job-cancelled", id1));
  // The next job starts once the bounded drain wait is over, although the
  // first runner still runs.
  ASSERT_TRUE(reaches(id2, JobState::Running));
  // The first runner ends only through `release`, so the next job is now running beside it and not
  // after it.
  EXPECT_FALSE(stuck->finished);

  // The abandoned runner finally answers: its result goes nowhere.
  stuck->release = true;
  ASSERT_TRUE(wait_until([&] { return stuck->finished.load(); }));
  std::this_thread::sleep_for(50ms);
  // The late answer must produce no completion event, leave the state at Cancelled and not write
  // its meeting id into the record.
  EXPECT_TRUE(events_for("job-completed", id1).empty());
  EXPECT_EQ(state(id1), JobState::Cancelled);
  EXPECT_NE(manager->get(id1)->meeting_id, "meeting-late");
}

TEST_F(JobsTest, ADrainingCancelledWorkerHoldsTheNextJobBack) {
  // The flags are set by hand to pose as a worker that was told to stop but is still busy. No job
  // in the table belongs to it, and its kind differs from that of the job it holds back.
  worker(JobKind::Retranscription).cancel_requested = true;
  worker(JobKind::Retranscription).in_progress = true;
  auto r = runner();
  auto id = manager->enqueue(r);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(id), JobState::Queued);
  // Clearing `in_progress` is enough to free the queue: `cancel_requested` stays raised and no
  // longer counts once the worker is idle.
  worker(JobKind::Retranscription).in_progress = false;
  EXPECT_TRUE(reaches(id, JobState::Running));
}

TEST_F(JobsTest, CancelAndWaitTerminalIsBounded) {
  auto opts = fast_options();
  opts.cancel_grace = 300ms;
  with_limits(opts);
  // A job the manager does not know counts as ended, so even a wait of zero succeeds.
  EXPECT_TRUE(manager->cancel_and_wait_terminal("no-such-job", 0ms));
  auto r = runner();
  // The runner ignores its cancel, so only the 300 ms grace can end the job, which makes both
  // outcomes below predictable.
  r->ignore_cancel = true;
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  // With no time to wait the call fails, but its cancel has been issued all the same and the grace
  // is running. The second call only has to outlast it.
  EXPECT_EQ(manager->cancel_and_wait_terminal(id, 0ms).error().message,
            "timed out waiting for job " + id + " to reach terminal state");
  EXPECT_TRUE(manager->cancel_and_wait_terminal(id, kEventually));  // the grace period ends it
  EXPECT_EQ(state(id), JobState::Cancelled);
}

TEST_F(JobsTest, HasCancellingJobsWatchesDrainingWorkers) {
  // The answer has three values: false for nothing left, true for still draining, and nothing at
  // all when the caller gave up. Comparing with `false` tells the first from the last.
  EXPECT_EQ(manager->has_cancelling_jobs(1000ms), false);
  worker(JobKind::Retranscription).cancel_requested = true;
  worker(JobKind::Retranscription).in_progress = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->has_cancelling_jobs(50ms), true);
  // "Still draining" may be answered only once the full 50 ms have passed, because the worker
  // could finish at any moment before that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  CancelToken caller;
  // The caller's token is cancelled before the call, so the answer is empty although the worker is
  // still draining and 1000 ms were allowed.
  caller.cancel();
  EXPECT_EQ(manager->has_cancelling_jobs(1000ms, caller), std::nullopt);
}

// ---------------------------------------------------------------- pause and resume

TEST_F(JobsTest, PauseParksTheWorkerAndResumeContinuesIt) {
  auto r = runner(JobKind::Import, ResourceClass::Cloud);
  auto queued = runner();
  auto id = manager->enqueue(r);
  auto id2 = manager->enqueue(queued);
  ASSERT_TRUE(reaches(id, JobState::Running));
  EXPECT_FALSE(manager->pause(id2).has_value());  // queued jobs are not paused

  EXPECT_TRUE(manager->pause_and_release(id));
  EXPECT_TRUE(worker(JobKind::Import).pause_requested.load());
  ASSERT_TRUE(reaches(id, JobState::Paused));
  // A pause sends two events of this name, "pausing" when it is requested and "paused" once the
  // worker has parked, so the wait is for the second.
  ASSERT_TRUE(got("job-paused", id, 2));
  auto paused = events_for("job-paused", id);
  ASSERT_EQ(paused.size(), 2u);
  EXPECT_EQ(paused[0], json({{"id", id}, {"kind", "import"}, {"state", "pausing"}}));
  EXPECT_EQ(paused[1], json({{"id", id}, {"kind", "import"}, {"state", "paused"}}));
  EXPECT_FALSE(manager->pause_and_release(id));  // already paused

  // A paused job keeps its place: the queued one waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state(id2), JobState::Queued);

  EXPECT_TRUE(manager->resume(id));
  EXPECT_EQ(state(id), JobState::Running);
  EXPECT_FALSE(worker(JobKind::Import).pause_requested.load());
  EXPECT_EQ(events_for("job-resumed", id), std::vector<json>{json({{"id", id}, {"kind", "import"}})});
  // A parked runner does not look at `release`, so the job can finish only because the resume
  // withdrew the pause request first.
  r->release = true;
  EXPECT_TRUE(reaches(id, JobState::Succeeded));
  EXPECT_TRUE(reaches(id2, JobState::Running));
}

TEST_F(JobsTest, ResumeWhilePausingEndsThePauseWatchQuietly) {
  auto r = runner();
  // This runner never parks, so the pause is never acknowledged and the job stays in Pausing.
  r->ignore_pause = true;
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  ASSERT_TRUE(manager->pause_and_release(id));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(state(id), JobState::Pausing);
  EXPECT_TRUE(manager->resume(id));
  // Several rounds of the 20 ms pause poll pass after the resume; a watch that had not ended would
  // show itself here with a second event.
  std::this_thread::sleep_for(60ms);
  // The one event is the "pausing" of the request; no "paused" may follow after the job was
  // resumed.
  EXPECT_EQ(events_for("job-paused", id).size(), 1u);
  EXPECT_EQ(events_for("job-resumed", id).size(), 1u);
  EXPECT_EQ(state(id), JobState::Running);
}

TEST_F(JobsTest, ResumeIsGatedByRecordingAndSummary) {
  const std::string recording_text =
      "Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, "
      "then resume.";
  const std::string summary_text =
      "Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.";
  struct Case {
    JobKind kind;
    ResourceClass rc;
    bool recording, summary;
    std::optional<std::string> expected;
  };
  // A recording blocks the local Whisper import and the diarization, even though the latter has
  // resource class None, but not the cloud import. A summary blocks the cloud import too.
  std::vector<Case> cases = {
      {JobKind::Import, ResourceClass::LocalWhisper, true, false, recording_text},
      {JobKind::Import, ResourceClass::Cloud, true, false, std::nullopt},
      {JobKind::Diarization, ResourceClass::None, true, false, recording_text},
      {JobKind::Import, ResourceClass::Cloud, false, true, summary_text},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)) + "/" + std::string(to_string(c.rc)));
    // Both probes must be down before the enqueue, since a raised one would keep the new job in
    // the queue and it would never reach Running.
    probe.recording = false;
    probe.summary = false;
    auto r = runner(c.kind, c.rc);
    // Diarizations are folded by meeting id, so each gets a fresh one.
    if (c.kind == JobKind::Diarization) r->meeting = "meeting-" + new_job_id().substr(0, 8);
    auto id = manager->enqueue(r);
    ASSERT_TRUE(reaches(id, JobState::Running));
    ASSERT_TRUE(manager->pause_and_release(id));
    ASSERT_TRUE(reaches(id, JobState::Paused));
    // The probes go up only now that the job is parked, so they affect the resume and neither the
    // start nor the pause.
    probe.recording = c.recording;
    probe.summary = c.summary;
    auto resumed = manager->resume(id);
    // Turns the result into the form used in the table: no text for success, otherwise the error
    // message.
    EXPECT_EQ(resumed ? std::nullopt : std::optional<std::string>(resumed.error().message), c.expected);
    EXPECT_EQ(state(id), c.expected ? JobState::Paused : JobState::Running);
    probe.recording = false;
    probe.summary = false;
    // Where the first resume was refused this one goes through. Where it succeeded, the job is
    // already running and resuming it again must count as success.
    EXPECT_TRUE(manager->resume(id));
    r->release = true;
    // The next case needs an empty queue, so this job has to end first, in whichever terminal
    // state.
    ASSERT_TRUE(wait_until([&] { return is_terminal(state(id)); }));
  }
}

TEST_F(JobsTest, APausedJobThatIsCancelledEndsCancelled) {
  auto r = runner();
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  ASSERT_TRUE(manager->pause_and_release(id));
  ASSERT_TRUE(reaches(id, JobState::Paused));
  // The parked runner also watches its token: the cancel takes it out of the parking loop, and the
  // next pass returns RunCancelled.
  manager->cancel(id);
  EXPECT_TRUE(reaches(id, JobState::Cancelled));
  // "pausing" and "paused", which the events' thread may still be sending
  EXPECT_TRUE(wait_until([&] { return events_for("job-paused", id).size() == 2u; })) << events_for("job-paused", id).size();
}

TEST_F(JobsTest, ResumingRemovesTheJobFromThePausedForRecordingList) {
  auto r = runner();
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  ASSERT_TRUE(manager->pause_and_release(id));
  // The id is listed twice on purpose. Resuming the job must drop both entries and leave "other"
  // alone.
  manager->set_paused_for_recording({id, "other", id});
  EXPECT_TRUE(manager->resume(id));
  EXPECT_EQ(manager->take_paused_for_recording(), std::vector<JobId>{"other"});
  // Taking the list also empties it, so a second call finds nothing.
  EXPECT_TRUE(manager->take_paused_for_recording().empty());
}

// ---------------------------------------------------------------- the recording pause watcher

TEST_F(JobsTest, RecordingWatcherPausesRunningJobsAndResumesThemAfterSaving) {
  auto a = runner(JobKind::Import, ResourceClass::Cloud);
  auto id = manager->enqueue(a);
  ASSERT_TRUE(reaches(id, JobState::Running));
  // Adopted from a pause-all-and-wait before the recording.
  manager->set_paused_for_recording({"adopted-id"});

  // The recording starts only once the job is running, since it would otherwise hold the job in
  // the queue, and before the watcher is spawned, so that the watcher finds it in progress.
  probe.recording = true;
  manager->spawn_recording_pause_watcher();
  ASSERT_TRUE(reaches(id, JobState::Paused));
  EXPECT_TRUE(manager->take_paused_for_recording().empty());  // the watcher took the list

  // The recording ends while the built-in summary generates: still held.
  probe.summary = true;
  // The summary is raised before the recording is dropped, so there is no moment with both clear
  // in which the watcher could resume the job.
  probe.recording = false;
  // Covers several of the watcher's 30 ms ticks and 20 ms gate polls, each of which must leave the
  // job paused.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(state(id), JobState::Paused);
  probe.summary = false;
  ASSERT_TRUE(reaches(id, JobState::Running));
  ASSERT_TRUE(got("job-resumed", id));
  // These are "pausing" and "paused" from a single pause; while the summary held the job, it was
  // not paused a second time.
  EXPECT_EQ(events_for("job-paused", id).size(), 2u);
}

TEST_F(JobsTest, RecordingWatcherWithNothingToHoldEndsQuietly) {
  probe.recording = true;
  manager->spawn_recording_pause_watcher();
  // 80 ms spans more than two watcher ticks with the recording on, and the same again with it off,
  // so both phases of the watch are passed through.
  std::this_thread::sleep_for(80ms);
  probe.recording = false;
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(sink->events().empty());
}

// ---------------------------------------------------------------- removal and reconciliation

TEST_F(JobsTest, DismissAndClearRemoveOnlyFinishedJobs) {
  auto done = runner(), failed = runner(), live = runner();
  done->release = true;
  failed->result = RunFailed{"nope"};
  failed->release = true;
  auto idd = manager->enqueue(done);
  auto idf = manager->enqueue(failed);
  // Jobs run one at a time in order, so once the second has failed the first has ended too and
  // needs no wait of its own.
  ASSERT_TRUE(reaches(idf, JobState::Failed));
  auto idl = manager->enqueue(live);
  ASSERT_TRUE(reaches(idl, JobState::Running));
  sink->clear();

  // Dismissing a live job is not an error; the call leaves it in the table.
  manager->dismiss(idl);
  EXPECT_TRUE(manager->get(idl).has_value());
  manager->dismiss(idf);
  EXPECT_FALSE(manager->get(idf).has_value());
  // Takes out the succeeded job and leaves the running one, which is why both are looked up
  // afterwards.
  manager->clear_completed();
  EXPECT_FALSE(manager->get(idd).has_value());
  EXPECT_TRUE(manager->get(idl).has_value());
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(JobsTest, ForceRemovingTheRunningJobLetsTheNextOneStart) {
  auto a = runner(JobKind::Diarization, ResourceClass::None);
  a->meeting = "meeting-1";
  auto b = runner();
  auto ida = manager->enqueue(a);
  auto idb = manager->enqueue(b);
  ASSERT_TRUE(reaches(ida, JobState::Running));
  // The pause leaves the kind's pause flag raised. If the removal did not lower it, the next
  // diarization would park on its first pass with nobody to resume it.
  ASSERT_TRUE(manager->pause_and_release(ida));
  EXPECT_TRUE(worker(JobKind::Diarization).pause_requested.load());

  manager->force_remove(ida);
  EXPECT_FALSE(manager->get(ida).has_value());
  EXPECT_FALSE(worker(JobKind::Diarization).pause_requested.load());
  EXPECT_EQ(events_for("job-removed", ida), std::vector<json>{json({{"id", ida}})});
  EXPECT_TRUE(reaches(idb, JobState::Running));
  // A removal is announced by its own event and must not also look like a cancel.
  EXPECT_TRUE(events_for("job-cancelled", ida).empty());

  sink->clear();
  manager->force_remove("no-such-job");
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(JobsTest, ReconciliationDemotesOrphansAndAnnouncesTheFailure) {
  auto a = runner(), b = runner();
  auto ida = manager->enqueue(a);
  auto idb = manager->enqueue(b);
  ASSERT_TRUE(reaches(ida, JobState::Running));
  // The driver of the queued job dies without finishing it.
  TestAccess::lose_driver(*manager, idb);
  // Nothing repairs the job by itself: without its driver it stays queued until the reconciliation
  // is called.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state(idb), JobState::Queued);
  manager->reconcile_orphans();
  EXPECT_EQ(state(idb), JobState::Failed);
  EXPECT_EQ(manager->get(idb)->error, "Orphaned: runner exited without reaching terminal state");
  EXPECT_EQ(events_for("job-failed", idb),
            std::vector<json>{json({{"id", idb},
                                    {"kind", "import"},
                                    {"error", "Orphaned: runner exited without reaching terminal state"}})});
  EXPECT_EQ(state(ida), JobState::Running);  // its driver is alive
}

TEST_F(JobsTest, ReconciliationTurnsACancellingOrphanIntoCancelled) {
  auto a = runner();
  // The runner ignores the cancel and the fixture's grace is 30 s, so the job is still Cancelling
  // when its driver is lost.
  a->ignore_cancel = true;
  auto id = manager->enqueue(a);
  ASSERT_TRUE(reaches(id, JobState::Running));
  manager->cancel(id);
  TestAccess::lose_driver(*manager, id);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state(id), JobState::Cancelling);
  manager->reconcile_orphans();
  // The job was already on its way to being cancelled, so the lost driver completes that instead
  // of turning it into a failure.
  EXPECT_EQ(state(id), JobState::Cancelled);
  EXPECT_EQ(events_for("job-cancelled", id).size(), 1u);
  EXPECT_TRUE(events_for("job-failed", id).empty());
}

// ---------------------------------------------------------------- enqueue folding and conflicts

TEST_F(JobsTest, DiarizationRequestsForTheSameMeetingAreFoldedOrRefused) {
  // The blocker occupies the queue, so the first diarization stays queued, and live, while the
  // others are compared with it.
  auto blocker = runner();
  manager->enqueue(blocker);
  auto d1 = runner(JobKind::Diarization, ResourceClass::None);
  d1->meeting = "meeting-7";
  auto id1 = manager->enqueue(d1);

  auto d2 = runner(JobKind::Diarization, ResourceClass::None);
  d2->meeting = "meeting-7";
  d2->requested_count = 3;
  EXPECT_EQ(manager->enqueue(d2), id1);  // folded without a conflict check
  // The same runner again, now with the conflict check on and three speakers asked for. The live
  // job has no count, so the two requests differ and this one is refused instead of folded.
  auto refused = manager->enqueue(EnqueueRequest{d2, {}, true, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A diarization is already running for this meeting. Cancel it first.");
  EXPECT_EQ(manager->check_diarization_conflict("meeting-7", 3).error().message, refused.error().message);
  // Without a requested count there is nothing to contradict the live job, so no conflict is
  // reported.
  EXPECT_TRUE(manager->check_diarization_conflict("meeting-7", std::nullopt));
  // The two are the blocker and the first diarization; neither the folded request nor the refused
  // one created a job.
  EXPECT_EQ(sink->named("job-created").size(), 2u);
  EXPECT_EQ(manager->list().size(), 2u);

  // Once it has ended, a new one is created.
  manager->cancel(id1);
  ASSERT_TRUE(reaches(id1, JobState::Cancelled));
  auto d3 = runner(JobKind::Diarization, ResourceClass::None);
  d3->meeting = "meeting-7";
  // Only live jobs take part in the folding, so the cancelled one no longer catches this meeting's
  // requests.
  EXPECT_NE(manager->enqueue(d3), id1);
}

TEST_F(JobsTest, QueriesFollowTheLiveStates) {
  EXPECT_FALSE(manager->has_active_or_paused_job());
  auto a = runner(JobKind::Import, ResourceClass::LocalWhisper);
  auto ida = manager->enqueue(a);
  EXPECT_TRUE(manager->has_active_or_paused_job());
  EXPECT_TRUE(manager->has_local_whisper_active());
  EXPECT_FALSE(manager->has_live_import_for_meeting("m-1"));
  // The import named no meeting when it was enqueued, so the lookup finds it only after this call.
  manager->set_meeting_id(ida, "m-1");
  EXPECT_TRUE(manager->has_live_import_for_meeting("m-1"));
  EXPECT_FALSE(manager->preserved_speaker_count(ida).has_value());
  // An unknown id must simply be ignored; the call is here to show that it does no harm.
  manager->set_superseded_by("no-such-job", "x");
  // The loop may already be running and reads `result` once it sees `release`, so the result has
  // to be written first.
  a->result = RunFailed{"x"};
  a->release = true;
  ASSERT_TRUE(reaches(ida, JobState::Failed));
  EXPECT_FALSE(manager->has_local_whisper_active());
  EXPECT_FALSE(manager->has_active_or_paused_job());
  // The failed job still has a record, yet it is not counted as live.
  EXPECT_EQ(manager->live_count(), 0u);
}

// ---------------------------------------------------------------- the exit drain

TEST_F(JobsTest, ExitDrainEndsCooperativeJobsWithinItsBudget) {
  std::vector<JobId> ids;
  // One job runs and two stay queued, so the drain has to end both sorts.
  for (int i = 0; i < 3; ++i) ids.push_back(manager->enqueue(runner()));
  ASSERT_TRUE(reaches(ids[0], JobState::Running));
  EXPECT_TRUE(manager->shutdown());
  // The states are read without waiting, because a drain that reports success must have ended
  // every job before it returns.
  for (auto& id : ids) EXPECT_EQ(state(id), JobState::Cancelled);
}

TEST_F(JobsTest, ExitDrainGivesUpOnAStuckWorkerAtItsBudget) {
  // A grace period far beyond the drain budget, so the job stays live: a drain
  // that waited for the job would take the whole grace period.
  auto opts = fast_options();
  opts.cancel_grace = 10min;
  opts.shutdown_poll_interval = 20ms;
  with_limits(opts);
  auto r = runner();
  // Neither the cancel nor the drain ends this runner; it loops until the tear-down releases it.
  r->ignore_cancel = true;
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager->shutdown());  // 10 polls 20 ms apart
  auto took = std::chrono::steady_clock::now() - t0;
  // Ten waits of 20 ms take at least 200 ms, so a shorter time would mean that the drain gave up
  // before its budget was spent.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, opts.cancel_grace);
}

TEST_F(JobsTest, ExitDrainIsSkippedOnForceQuit) {
  // A drain budget of 10 minutes, so a skipped drain is told from one that ran at any machine speed.
  auto opts = fast_options();
  // 50 polls at 12 s make 600 s, the 10 minutes named above.
  opts.shutdown_polls = 50;
  opts.shutdown_poll_interval = 12s;
  with_limits(opts);
  auto r = runner();
  r->ignore_cancel = true;
  auto id = manager->enqueue(r);
  ASSERT_TRUE(reaches(id, JobState::Running));
  probe.force_quit = true;
  auto t0 = std::chrono::steady_clock::now();
  // False is also what a drain that ran out of time returns, so the result alone cannot show that
  // it was skipped; the time taken does.
  EXPECT_FALSE(manager->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, opts.shutdown_poll_interval);  // the drain did not run
}
