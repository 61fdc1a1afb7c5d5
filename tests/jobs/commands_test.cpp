/*
 * Drives the job commands by name through a real AppContext dispatcher, using jobs whose outcome
 * the test sets through TestRunner fields, and checks the replies, the JobManager's snapshots and
 * the events in the sink. The fixture wires ActiveWork, the manager and the commands together, so
 * a recording flag flipped in a test reaches the manager through the ActiveWork hook. Jobs move on
 * other threads, so their states are awaited with reaches unless the call just made must already
 * have settled them. The last test starts the built corvane-invoke program as a separate process
 * instead.
 */
#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "app/wiring.hpp"
#include "core/process_flags.hpp"
#include "fixture.hpp"
#include "gateway/host/bridge.hpp"
#include "jobs/commands.hpp"

using namespace corvane;
using namespace corvane::jobs;
using namespace corvane::jobs::test;
using nlohmann::json;

namespace {

// One application context per test, built in SetUp and torn down in a fixed order. Tests reach the
// same manager both directly and through commands, which lets them set up a state one way and
// check it the other.
class JobCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_shared<Runtime>(4);
    sink = std::make_shared<corvane::test::CapturingSink>();
    ctx = std::make_unique<app::AppContext>(dir.path(), sink, runtime);
    active = ctx->states().get<app::ActiveWork>();
    // One is added only when the context holds none, so the hook set below lands on the object
    // that the context shares.
    if (!active) {
      active = std::make_shared<app::ActiveWork>();
      ctx->states().manage(active);
    }
    // The hook reads the flag at each call, so a test can start or end a recording by assignment.
    // The flag is atomic because job threads may ask while the test thread writes.
    active->is_recording = [this] { return recording.load(); };
    app::register_jobs(*ctx);
    app::wire_areas(*ctx);  // the manager's probes: the session phase word and the ActiveWork hook
    ASSERT_TRUE(ctx->run_startup(false));
    manager = ctx->states().get<JobManager>();
    ASSERT_TRUE(manager);
  }
  void TearDown() override {
    // A job that still waits on its release flag would hold up the shutdown, so the runners are
    // let go first. The fixture's own manager reference is dropped before the context, and the
    // runtime the context was built on stops last.
    for (auto& r : runners) r->release = true;
    manager.reset();
    ctx.reset();
    runtime->stop();
  }
  // The payload defaults to an empty object, for commands without arguments. A refused command has
  // ok false and its error text in value, which is why tests compare value with strings.
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx->dispatcher().invoke(name, std::move(payload));
  }
  // Keeps a reference beside the manager's, so a test can change the runner after it was enqueued,
  // TearDown can release it, and runners.back() is the one made last, also when a factory or retry
  // callback made it.
  std::shared_ptr<TestRunner> runner(JobKind kind = JobKind::Import, ResourceClass rc = ResourceClass::Cloud) {
    auto r = std::make_shared<TestRunner>(manager->worker_control(), kind, rc);
    runners.push_back(r);
    return r;
  }
  // Samples the state until it matches, and an unknown id counts as no match yet. It suits states
  // in which the job stays, such as an end state or one held by a release flag, a pause or a
  // recording; a brief state could pass between two looks.
  bool reaches(const JobId& id, JobState s) {
    return wait_until([&] {
      auto snap = manager->get(id);
      return snap && snap->state == s;
    });
  }

  corvane::test::TempDir dir;
  std::atomic<bool> recording{false};
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<corvane::test::CapturingSink> sink;
  std::unique_ptr<app::AppContext> ctx;
  std::shared_ptr<app::ActiveWork> active;
  std::shared_ptr<JobManager> manager;
  std::vector<std::shared_ptr<TestRunner>> runners;
};

}  // namespace

TEST_F(JobCommandsTest, RegistersTheSeventeenJobCommands) {
  const char* names[] = {"jobs_cancel", "jobs_cancel_and_wait", "jobs_clear_completed", "jobs_dismiss",
                         "jobs_force_remove", "jobs_has_local_whisper_active", "jobs_list", "jobs_pause",
                         "jobs_pause_all_pausable", "jobs_pause_all_pausable_and_wait", "jobs_reconcile_orphans",
                         "jobs_resume", "jobs_resume_ids", "jobs_retry", "jobs_retry_diarization",
                         "jobs_submit_diarization", "jobs_submit_diarization_rerun"};
  for (const char* n : names) EXPECT_TRUE(ctx->dispatcher().contains(n)) << n;
  auto all = ctx->dispatcher().names();
  // rfind with position 0 matches only at the start of the name, so this counts names with the
  // prefix. Together with the loop it also fails when a new jobs_ command is registered but not
  // listed here.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& n) { return n.rfind("jobs_", 0) == 0; }), 17);

  auto list = call("jobs_list");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value, json::array());
  // Arguments are checked by the dispatcher before the body runs.
  auto missing = call("jobs_cancel");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("missing required key id"), std::string::npos);
}

TEST_F(JobCommandsTest, ActiveWorkHooksCountAndCancelJobs) {
  ASSERT_TRUE(active->active_job_count && active->cancel_all_jobs);
  EXPECT_EQ(active->active_job_count(), 0u);
  auto id = manager->enqueue(runner());
  // Read without waiting: a job counts as active as soon as enqueue returns, whether or not it has
  // begun to run.
  EXPECT_EQ(active->active_job_count(), 1u);
  ASSERT_TRUE(active->list_jobs);
  auto jobs = active->list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, id);
  EXPECT_EQ(jobs[0].kind, "Import");
  EXPECT_TRUE(jobs[0].active);
  active->cancel_all_jobs();
  EXPECT_TRUE(reaches(id, JobState::Cancelled));
  EXPECT_EQ(active->active_job_count(), 0u);
}

TEST_F(JobCommandsTest, ARecordingHoldsQueuedJobsThroughTheActiveWorkHook) {
  recording = true;
  auto id = manager->enqueue(runner());
  // That a job does not start cannot be awaited, so a fixed time passes before the look. A slow
  // machine could hide a wrong start here, but it cannot make a correct run fail.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager->get(id)->state, JobState::Queued);
  recording = false;
  // A recording that is still stopping (saving) holds it too.
  SESSION_PHASE.store(static_cast<std::uint64_t>(SessionPhase::Stopping));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager->get(id)->state, JobState::Queued);
  // SESSION_PHASE does not belong to the fixture, so leaving it set would hold the jobs of later
  // tests in the same process. The checks before it are EXPECT, which do not leave the test, so
  // this reset is reached even when they fail.
  SESSION_PHASE.store(0);
  EXPECT_TRUE(reaches(id, JobState::Running));
}

TEST_F(JobCommandsTest, ListCancelAndWait) {
  auto a = runner();
  auto id = manager->enqueue(a);
  ASSERT_TRUE(reaches(id, JobState::Running));
  auto list = call("jobs_list");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["id"], id);
  EXPECT_EQ(list.value[0]["state"], "running");

  // An id without a job does not hold up the wait or fail the call: it comes back beside the
  // cancelled one, in the order asked.
  auto waited = call("jobs_cancel_and_wait", {{"ids", {id, "no-such-job"}}, {"timeoutMs", 5000}});
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(waited.value, json({id, "no-such-job"}));
  // No reaches is needed, since the command answers only once the job has ended or the time is up.
  EXPECT_EQ(manager->get(id)->state, JobState::Cancelled);
  EXPECT_EQ(call("jobs_cancel", {{"id", "no-such-job"}}).value, nullptr);
}

TEST_F(JobCommandsTest, PauseResumeAndResumeIdsGatherFailures) {
  // LocalWhisper rather than the default Cloud, because the last check asks whether local whisper
  // work is active.
  auto a = runner(JobKind::Import, ResourceClass::LocalWhisper);
  auto id = manager->enqueue(a);
  ASSERT_TRUE(reaches(id, JobState::Running));
  EXPECT_TRUE(call("jobs_pause", {{"id", id}}).ok);
  ASSERT_TRUE(reaches(id, JobState::Paused));
  EXPECT_TRUE(call("jobs_pause", {{"id", "nope"}}).ok);

  recording = true;
  // The live job is named twice around an unknown id. Each mention of it adds its own "id: text"
  // entry, joined with "; ", while the unknown id adds nothing, so the expected text has two
  // entries for three ids.
  auto r = call("jobs_resume_ids", {{"ids", {id, "unknown", id}}});
  EXPECT_FALSE(r.ok);
  const std::string text =
      "Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, "
      "then resume.";
  EXPECT_EQ(r.value, id + ": " + text + "; " + id + ": " + text);
  EXPECT_EQ(call("jobs_resume", {{"id", id}}).value, text);
  recording = false;
  EXPECT_EQ(call("jobs_resume_ids", {{"ids", json::array()}}).value, nullptr);
  auto ok = call("jobs_resume", {{"id", id}});
  EXPECT_TRUE(ok.ok);
  // The resume has already moved the job to Running when the command returns, so the state is read
  // at once.
  EXPECT_EQ(manager->get(id)->state, JobState::Running);
  EXPECT_EQ(call("jobs_has_local_whisper_active").value, true);
}

// The gateway's pause goes through the same manager. A job that cannot pause
// now (one still queued) is answered so, and stays as it was: a success would
// tell the caller the job is held while it is about to run.
TEST_F(JobCommandsTest, TheGatewaysPauseSaysWhenTheJobCannotPause) {
  const auto host = gateway::host::make_gateway_host(*ctx);
  recording = true;  // holds the job in the queue
  auto id = manager->enqueue(runner());
  EXPECT_EQ(manager->get(id)->state, JobState::Queued);
  // The recording keeps the job from leaving the queue, so the state word in the expected message
  // cannot change between the call and the check.
  auto queued = host.job_action(id, gateway::JobAction{gateway::JobActionKind::Pause, {}});
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().code, "not_pausable");
  EXPECT_EQ(queued.error().message, "job " + id + " is queued and cannot be paused now");
  EXPECT_EQ(manager->get(id)->state, JobState::Queued);

  recording = false;
  ASSERT_TRUE(reaches(id, JobState::Running));
  EXPECT_TRUE(host.job_action(id, gateway::JobAction{gateway::JobActionKind::Pause, {}}).ok());
  ASSERT_TRUE(reaches(id, JobState::Paused));
  // Pausing a paused job again is no failure.
  EXPECT_TRUE(host.job_action(id, gateway::JobAction{gateway::JobActionKind::Pause, {}}).ok());
}

TEST_F(JobCommandsTest, PauseAllAndWaitHandsTimedOutJobsToTheRecordingWatcher) {
  auto a = runner();
  a->ignore_pause = true;  // never parks
  auto id = manager->enqueue(a);
  ASSERT_TRUE(reaches(id, JobState::Running));
  // A leftover entry shows that the command replaces the watcher's list instead of adding to it:
  // only the new id is taken out below.
  manager->set_paused_for_recording({"stale"});
  // With a runner that never parks, a longer timeout would only delay the same result. The job is
  // still part of the answer and stays in Pausing.
  auto r = call("jobs_pause_all_pausable_and_wait", {{"timeoutMs", 0}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json({id}));
  EXPECT_EQ(manager->get(id)->state, JobState::Pausing);
  EXPECT_EQ(manager->take_paused_for_recording(), std::vector<JobId>{id});

  // Nothing running: an empty answer empties the list.
  manager->set_paused_for_recording({"stale"});
  // The first job is still Pausing and is not reported a second time. Leaving out timeoutMs shows
  // that the argument is optional.
  EXPECT_EQ(call("jobs_pause_all_pausable_and_wait").value, json::array());
  EXPECT_TRUE(manager->take_paused_for_recording().empty());
  EXPECT_EQ(call("jobs_pause_all_pausable").value, json::array());
}

TEST_F(JobCommandsTest, DismissClearForceRemoveAndReconcile) {
  auto a = runner();
  // Result and release are both set before the enqueue, so the job fails as soon as it runs.
  a->result = RunFailed{"bad"};
  a->release = true;
  auto id = manager->enqueue(a);
  ASSERT_TRUE(reaches(id, JobState::Failed));
  auto b = runner();
  auto idb = manager->enqueue(b);
  ASSERT_TRUE(reaches(idb, JobState::Running));
  // Dismissing a running job answers null like a success but leaves the job in place; only the
  // forced removal further down takes it away.
  EXPECT_EQ(call("jobs_dismiss", {{"id", idb}}).value, nullptr);
  EXPECT_TRUE(manager->get(idb));
  EXPECT_EQ(call("jobs_clear_completed").value, nullptr);
  EXPECT_FALSE(manager->get(id));
  EXPECT_EQ(call("jobs_reconcile_orphans").value, nullptr);
  EXPECT_EQ(call("jobs_force_remove", {{"id", idb}}).value, nullptr);
  EXPECT_FALSE(manager->get(idb));
  EXPECT_TRUE(sink->wait_for("job-removed"));
}

TEST_F(JobCommandsTest, RetryRules) {
  // A running job cannot be retried.
  auto live = runner();
  auto idl = manager->enqueue(live);
  ASSERT_TRUE(reaches(idl, JobState::Running));
  EXPECT_EQ(call("jobs_retry", {{"id", idl}}).value, "Only failed or cancelled jobs can be retried.");
  EXPECT_EQ(call("jobs_retry", {{"id", "nope"}}).value, "Job not found");
  live->release = true;
  ASSERT_TRUE(reaches(idl, JobState::Succeeded));
  EXPECT_EQ(call("jobs_retry", {{"id", idl}}).value, "Only failed or cancelled jobs can be retried.");

  // A failed import with its manifest.
  auto failed = runner();
  // This manifest is what a retry hands to the enqueuer, and it is compared with the received
  // parameters below.
  failed->manifest = ImportParams{"/tmp/in.wav", "Standup", std::nullopt, std::nullopt, std::nullopt};
  failed->result = RunFailed{"decode error"};
  failed->release = true;
  auto idf = manager->enqueue(failed);
  ASSERT_TRUE(reaches(idf, JobState::Failed));
  auto none = call("jobs_retry", {{"id", idf}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "Import jobs are not available yet: no import runner is registered.");

  recording = true;
  // Still no import runner is registered, yet the answer names the recording: that check comes
  // before the one for a runner.
  EXPECT_EQ(call("jobs_retry", {{"id", idf}}).value,
            "A recording is in progress. Stop the recording first, then retry.");
  recording = false;

  std::vector<JobParams> seen;
  // Stands in for the import runner's registration. The runner it makes is not released, so the
  // new job stays live, which the refusal of a second retry below depends on.
  manager->set_retry_enqueuer(JobKind::Import, [&](JobManager& m, const JobParams& p) {
    seen.push_back(p);
    auto r = runner();
    r->manifest = p;
    return m.enqueue(EnqueueRequest{r, [](const JobId&) -> Status { return Unit{}; }});
  });
  auto retried = call("jobs_retry", {{"id", idf}});
  ASSERT_TRUE(retried.ok) << retried.value;
  JobId new_id = retried.value;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], *failed->manifest);
  // The old job is not revived: it stays Failed and only points to its replacement.
  EXPECT_EQ(manager->get(idf)->superseded_by, new_id);
  EXPECT_EQ(manager->get(idf)->state, JobState::Failed);
  // The new job is live: another retry is refused.
  EXPECT_EQ(call("jobs_retry", {{"id", idf}}).value,
            "Another background job is currently running or paused. Finish or cancel it before retrying.");

  // Diarization jobs carry no manifest.
  manager->cancel(new_id);
  // With the replacement ended no job is live, so the refusal below is about the missing manifest
  // and not about other work.
  ASSERT_TRUE(reaches(new_id, JobState::Cancelled));
  auto d = runner(JobKind::Diarization, ResourceClass::None);
  d->meeting = "meeting-3";
  d->result = RunFailed{"x"};
  d->release = true;
  auto idd = manager->enqueue(d);
  ASSERT_TRUE(reaches(idd, JobState::Failed));
  EXPECT_EQ(call("jobs_retry", {{"id", idd}}).value,
            "Retry data is unavailable for this job \u2014 it was started before retry was supported.");
}

TEST_F(JobCommandsTest, DiarizationSubmissionAndItsRetry) {
  EXPECT_EQ(call("jobs_submit_diarization", {{"meetingId", "meeting-1"}}).value,
            "Speaker identification jobs are not available yet: no diarization runner is registered.");
  // 65 characters are refused here, while the 64 used further down are accepted, which fixes the
  // limit from both sides. No runner is registered yet, so the id is evidently checked before the
  // runner is looked for.
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("has space"), std::string("a.b"),
                          std::string("caf\xc3\xa9")})
    EXPECT_EQ(call("jobs_submit_diarization", {{"meetingId", bad}}).value, "invalid meetingId") << bad;

  std::vector<DiarizationRequest> seen;
  std::atomic<bool> fail_next{false};
  manager->set_diarization_factory([&](const DiarizationRequest& req) -> Result<std::shared_ptr<JobRunner>> {
    seen.push_back(req);
    auto r = runner(JobKind::Diarization, ResourceClass::None);
    r->meeting = req.meeting_id;
    r->requested_count = req.requested_speaker_count;
    // Decided when the runner is made, so clearing fail_next later leaves a job already created to
    // fail as planned.
    if (fail_next) {
      r->result = RunFailed{"Recording folder missing for this meeting"};
      r->release = true;
    }
    return std::shared_ptr<JobRunner>(r);
  });

  // This runner is not released, so the job stays live through the repeat, the refused rerun and
  // the refused retry.
  auto first = call("jobs_submit_diarization", {{"meetingId", std::string(64, 'm')}});
  ASSERT_TRUE(first.ok);
  // The same meeting again is folded into the live job.
  EXPECT_EQ(call("jobs_submit_diarization", {{"meetingId", std::string(64, 'm')}}).value, first.value);
  EXPECT_EQ(call("jobs_submit_diarization_rerun", {{"meetingId", std::string(64, 'm')}, {"requestedSpeakerCount", 3}})
                .value,
            "A diarization is already running for this meeting. Cancel it first.");
  // Neither the folded repeat nor the refused rerun created a job. The last request seen is still
  // an Initial one, so the rerun was turned down before the factory was asked.
  EXPECT_EQ(sink->named("job-created").size(), 1u);
  EXPECT_EQ(seen.back().attempt, DiarizationAttempt::Initial);
  // Retrying a live diarization is refused: it is another job at work.
  EXPECT_EQ(call("jobs_retry_diarization", {{"id", first.value}, {"meetingId", std::string(64, 'm')}}).value,
            "Another background job is currently running or paused. Finish or cancel it before retrying.");
  manager->cancel(first.value);
  ASSERT_TRUE(reaches(first.value, JobState::Cancelled));

  fail_next = true;
  auto rerun = call("jobs_submit_diarization_rerun", {{"meetingId", "meeting-2"}, {"requestedSpeakerCount", 3}});
  ASSERT_TRUE(rerun.ok);
  ASSERT_TRUE(reaches(rerun.value, JobState::Failed));
  fail_next = false;
  EXPECT_EQ(seen.back().attempt, DiarizationAttempt::Rerun);
  EXPECT_EQ(seen.back().requested_speaker_count, 3u);

  // The call carries only the job and meeting ids, so the Rerun attempt and the count of 3 must
  // come from the failed job itself.
  auto retried = call("jobs_retry_diarization", {{"id", rerun.value}, {"meetingId", "meeting-2"}});
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_EQ(seen.back().attempt, DiarizationAttempt::Rerun);
  EXPECT_EQ(seen.back().requested_speaker_count, 3u);
  EXPECT_EQ(manager->get(rerun.value)->superseded_by, retried.value.get<std::string>());
  EXPECT_EQ(manager->get(retried.value)->requested_speaker_count, 3u);

  // A finished identification runs again too, with the count it was asked for.
  runners.back()->result = RunCompleted{DiarizationOutcome{}};
  // The result is set before the release, because the job may end as soon as it is let go.
  runners.back()->release = true;
  ASSERT_TRUE(reaches(retried.value, JobState::Succeeded));
  auto again = call("jobs_retry_diarization", {{"id", retried.value}, {"meetingId", "meeting-2"}});
  ASSERT_TRUE(again.ok) << again.value;
  // The finished job is not folded into, unlike a live one for the same meeting: a new id comes
  // back and the old job points to it.
  EXPECT_NE(again.value, retried.value);
  EXPECT_EQ(seen.back().requested_speaker_count, 3u);
  EXPECT_EQ(manager->get(retried.value)->superseded_by, again.value.get<std::string>());
}

TEST(JobsInvoke, CorvaneInvokeListsJobs) {
  auto exe = corvane::test::bin_dir() / "corvane-invoke";
  ASSERT_TRUE(std::filesystem::exists(exe)) << "corvane-invoke is not built";
  // A home of its own keeps jobs stored by the user or another test out of the list, which is
  // expected to be empty.
  corvane::test::IsolatedHome home;
  auto r = corvane::test::run_process({exe.string(), "jobs_list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("{\"ok\":[]}"), std::string::npos) << r.out;
}
