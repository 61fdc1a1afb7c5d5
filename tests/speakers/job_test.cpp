// The diarization job in a real job manager: it parks while a recording
// runs and finishes after; and the review commit's guard against a pending
// retranscription.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "fixture.hpp"
#include "speakers/models.hpp"
#include "jobs/commands.hpp"
#include "jobs/manager.hpp"
#include "speakers/commands.hpp"
#include "speakers/engine_run.hpp"
#include "speakers/job.hpp"
#include "speakers/runs.hpp"

namespace corvane::speakers::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A long meeting (the two voices' script five times over), so that the
// engine is still at work when the recording starts.
void write_long_mp4(const Meeting& m, const fs::path& mp4) {
  auto r = corvane::test::run_process({"sox", (m.dir / "mixed.wav").string(), (m.dir / "mixed.wav").string(),
                                       (m.dir / "mixed.wav").string(), (m.dir / "mixed.wav").string(),
                                       (m.dir / "mixed.wav").string(), (mp4.parent_path() / "long.wav").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  encode_mp4(mp4.parent_path() / "long.wav", mp4);
  fs::remove(mp4.parent_path() / "long.wav");
}

class Job : public ServiceFixture {};

TEST_F(Job, PausesWhileARecordingRunsAndResumesAfter) {
  install_models(app_data_);
  const auto folder = add_meeting_folder("m1", "m1");
  write_long_mp4(meeting("tracks", "a"), folder / "audio.mp4");
  add_row("m1", "r1", "hello", 1.0, 4.0);

  Runtime runtime(4);
  auto sink = std::make_shared<corvane::test::CapturingSink>();
  jobs::JobManager::Options opts;
  opts.watcher_tick = 50ms;
  opts.watcher_gate_poll = 50ms;
  opts.pause_ack_poll = 50ms;
  opts.resource_poll = 20ms;
  jobs::JobManager manager(runtime.io(), sink, opts);
  std::atomic<bool> recording{false};
  jobs::JobManager::Probes probes;
  probes.recording_busy = [&] { return recording.load(); };
  manager.set_probes(probes);
  PauseGate::attach(manager.worker_control());
  manager.set_diarization_factory(make_diarization_job_factory(service_));

  auto id = jobs::submit_diarization_job(manager, {"m1", std::nullopt, jobs::JobOrigin::Desktop,
                                                   jobs::DiarizationAttempt::Initial});
  ASSERT_TRUE(id) << id.error().message;
  auto state = [&] { return manager.get(*id)->state; };
  ASSERT_TRUE(wait_until([&] { return state() == jobs::JobState::Running; }, 10s));
  EXPECT_EQ(manager.get(*id)->display_title, "Identifying speakers");

  // A recording starts: the job is paused and its engine parks.
  recording = true;
  manager.spawn_recording_pause_watcher();
  ASSERT_TRUE(wait_until([&] { return state() == jobs::JobState::Paused; }, 20s)) << static_cast<int>(state());
  EXPECT_TRUE(PauseGate::is_parked());
  // Reports sent before it parked may still arrive: the pump passes the
  // newest on within its interval (200 ms), later on a busy machine.
  std::this_thread::sleep_for(2s);
  const float progress = manager.get(*id)->progress;
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(state(), jobs::JobState::Paused);
  EXPECT_EQ(manager.get(*id)->progress, progress);
  EXPECT_FALSE(fs::exists(folder / "diarization.json"));

  // The recording ends: the same run goes on and completes.
  recording = false;
  ASSERT_TRUE(wait_until([&] { return state() == jobs::JobState::Succeeded; }, 60s)) << static_cast<int>(state());
  EXPECT_TRUE(sink->wait_for("job-resumed"));
  // The state is set before the completion event goes out.
  ASSERT_TRUE(sink->wait_for("job-completed"));
  auto done = sink->named("job-completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["result"]["speakerCount"], 2) << done[0].payload;
  EXPECT_EQ(done[0].payload["result"]["assignedRowCount"], 1);
  EXPECT_TRUE(fs::exists(folder / "diarization.json"));
  EXPECT_FALSE(PauseGate::pause_requested());
  EXPECT_FALSE(PauseGate::is_parked());

  // Without its models the job fails with the reason the user reads; the
  // meeting's speakers and rows stay as they were.
  fs::rename(app_data_ / "models", app_data_ / "models.away");
  auto again = jobs::submit_diarization_job(manager, {"m1", std::nullopt, jobs::JobOrigin::Desktop,
                                                      jobs::DiarizationAttempt::Rerun});
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(wait_until([&] { return manager.get(*again)->state == jobs::JobState::Failed; }, 30s));
  EXPECT_EQ(manager.get(*again)->error, check_installed_models(app_data_).message);
  EXPECT_EQ(manager.get(*again)->error.value_or("").rfind("Speaker identification needs its model files in ", 0), 0u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = 'm1'"), "2");
  EXPECT_NE(q("SELECT detected_meeting_speaker_id FROM transcripts WHERE id = 'r1'"), "NULL");

  // A job of a meeting whose folder the database lacks fails at submission.
  add_meeting("m2", "No folder", "2025-03-07T14:05:09+00:00");
  auto refused = jobs::submit_diarization_job(manager, {"m2", std::nullopt, jobs::JobOrigin::Desktop,
                                                        jobs::DiarizationAttempt::Initial});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Recording folder missing for this meeting");
  EXPECT_TRUE(manager.shutdown());
}

TEST_F(Job, ReviewCommitWaitsForAPendingRetranscription) {
  add_meeting_folder("m1", "m1");
  service_->deps().retranscription_pending = [](const std::string& meeting) { return meeting == "m1"; };
  auto runtime = std::make_shared<Runtime>(2);
  app::AppContext ctx(app_data_, events_, runtime);
  ctx.states().manage(service_);
  ctx.add_command({"commit_meeting_speaker_changes", app::Mode::Async, commands::commit_meeting_speaker_changes});
  auto out = ctx.dispatcher().invoke("commit_meeting_speaker_changes",
                                     {{"meetingId", "m1"}, {"changes", {{"tags", json::array()}, {"merges", json::array()}}}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, (json{{"code", "roster_updating"}}));
  out = ctx.dispatcher().invoke("commit_meeting_speaker_changes",
                                {{"meetingId", "m2"}, {"changes", {{"tags", json::array()}, {"merges", json::array()}}}});
  EXPECT_TRUE(out.ok) << out.value;
}

// A fault inside the diarization (here the database layer throwing once the
// engine has run) fails the job with what crashed, records the session as
// failed and leaves the meeting free for the next run.
TEST_F(Job, AFaultInsideTheDiarizationFailsTheJobAndFreesTheMeeting) {
  install_models(app_data_);
  const auto folder = add_meeting_folder("m1", "m1");
  encode_mp4(meeting("tracks", "a").dir / "mixed.wav", folder / "audio.mp4");
  add_row("m1", "r1", "hello", 1.0, 4.0);
  std::vector<std::map<std::string, std::string>> tracked;
  std::mutex tracked_mu;
  service_->deps().track_event = [&](const std::string& name, const std::map<std::string, std::string>& props) {
    std::lock_guard lk(tracked_mu);
    if (name == "speaker_diarization_session_finished") tracked.push_back(props);
  };
  // The submission and the job's start read the database; the run's own
  // read, after the engine, meets a broken database layer.
  std::atomic<int> reads{0};
  auto pool = service_->deps().database;
  service_->deps().database = [&, pool]() -> std::shared_ptr<database::Pool> {
    if (++reads > 2) throw std::runtime_error("database connection lost");
    return pool();
  };

  Runtime runtime(4);
  jobs::JobManager manager(runtime.io(), std::make_shared<corvane::test::CapturingSink>());
  PauseGate::attach(manager.worker_control());
  manager.set_diarization_factory(make_diarization_job_factory(service_));
  auto id = jobs::submit_diarization_job(manager, {"m1", std::nullopt, jobs::JobOrigin::Desktop,
                                                   jobs::DiarizationAttempt::Initial});
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_until([&] { return jobs::is_terminal(manager.get(*id)->state); }, 60s));
  EXPECT_EQ(manager.get(*id)->state, jobs::JobState::Failed);
  EXPECT_EQ(manager.get(*id)->error, "Diarization crashed unexpectedly: database connection lost");
  {
    std::lock_guard lk(tracked_mu);
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0]["status"], "failed");
    EXPECT_EQ(tracked[0]["reason"], "diarization_failed");
  }
  EXPECT_FALSE(PauseGate::flags().in_progress.load());
  service_->deps().database = pool;
  auto claim = RunRegistry::instance().claim("m1");
  ASSERT_TRUE(claim) << claim.error().message;
  RunRegistry::instance().release("m1", *claim);
  EXPECT_TRUE(manager.shutdown());
}

}  // namespace
}  // namespace corvane::speakers::test
