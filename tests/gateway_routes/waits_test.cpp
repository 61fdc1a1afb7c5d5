// The wait streams over a real gateway: immediate answers, bus events, the
// timeout, the access re-checks (a revoked token, a switched-off consumer,
// and a scoped consumer whose recording wait keeps going), the per-consumer
// cap, and the job and summary-operation waits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "routes_fixture.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Without an event line the name stays empty, and without a data line the data stays null.
struct Event {
  std::string name;
  json data;
};

// The one event of a finished stream ("event: x\ndata: y\n\n", keep-alives skipped).
Event single_event(const std::string& body) {
  // Goes through the body line by line. Keep-alives and blank lines match neither prefix and fall
  // through; if a stream held several events, the last name and data would win.
  Event e;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find('\n', pos);
    std::string line = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
    // Parsing without exceptions turns bad JSON into a discarded value instead of throwing here.
    if (line.rfind("data: ", 0) == 0) e.data = json::parse(line.substr(6), nullptr, false);
    // Needed for a body without a final line break: npos + 1 wraps to 0, and the loop would start
    // again from the beginning for ever.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return e;
}

// The gateway is shared by the suite, and SetUp resets only the fake's recording and jobs. Tokens,
// consumers and database rows stay, so tests use consumer names of their own and clear the tables
// they need.
class WaitRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new RoutesEnv();
    env_->start();
    reader_ = env_->mint("reader", {Scope::Read});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    env_->fake->recording_snapshot = {};
    env_->fake->jobs.clear();
  }
  // Starts a wait; returns once its bus subscription is taken.
  std::future<Reply> open(const std::string& path, const std::string& token) {
    // Taken before the request starts, so that a rise in the count can be put down to the new
    // wait.
    const auto before = env_->rt->state()->bus->receiver_count();
    // The launch policy forces a thread of its own. A deferred call would not start until get(),
    // and no subscription would appear.
    auto f = std::async(std::launch::async, [path, token] { return env_->call("GET", path, token, std::nullopt, {}, 30000); });
    // An event emitted before the subscription exists could be missed by the wait. This polls for
    // at most 200 times 10 ms, about two seconds, and then returns even if the count never rose.
    for (int i = 0; i < 200 && env_->rt->state()->bus->receiver_count() <= before; ++i) std::this_thread::sleep_for(10ms);
    return f;
  }
  static RoutesEnv* env_;
  static std::string reader_;
};
RoutesEnv* WaitRoutes::env_ = nullptr;
std::string WaitRoutes::reader_;

TEST_F(WaitRoutes, ImmediateAnswersTimeoutAndQueryErrors) {
  // Nothing is recording, so the wanted state already holds and the stream answers without an
  // event on the bus.
  auto stopped = env_->get("/v1/recording/wait?until=stopped", reader_);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.headers["content-type"], "text/event-stream");
  EXPECT_EQ(stopped.headers["cache-control"], "no-cache");
  auto e = single_event(stopped.body);
  EXPECT_EQ(e.name, "recording.stopped");
  EXPECT_EQ(e.data["event"], "recording.stopped");
  EXPECT_EQ(e.data["schema_version"], "corvane.gateway.event.v1");
  // The blank line is what ends an event in an event stream; without it a client would not
  // dispatch the event.
  EXPECT_EQ(stopped.body.substr(stopped.body.size() - 2), "\n\n");
  // The live capture flag alone turns the same idle snapshot into an immediate recording.started.
  env_->fake->recording_snapshot.capture_live = true;
  EXPECT_EQ(single_event(env_->get("/v1/recording/wait?until=started", reader_).body).name, "recording.started");
  env_->fake->recording_snapshot.capture_live = false;
  // A timeout of 0 still gives a regular stream with a timeout event, which later tests use to
  // look at the current state without waiting.
  auto timed_out = env_->get("/v1/recording/wait?until=started&timeout=0", reader_);
  EXPECT_EQ(timed_out.body, "event: timeout\ndata: {}\n\n");
  // The value must match exactly: missing, wrongly capitalised, followed by an encoded space and
  // unknown are refused with the same message.
  for (const char* q : {"", "?until=Started", "?until=started%20", "?until=running"}) {
    auto r = env_->get(std::string("/v1/recording/wait") + q, reader_);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.message(), "until must be \"started\" or \"stopped\"") << q;
  }
  // Only the start of the message is compared, because what follows is the parser's own wording.
  EXPECT_EQ(env_->get("/v1/recording/wait?until=started&timeout=-5", reader_).message().rfind(
                "Failed to deserialize query string: ", 0),
            0u);
}

TEST_F(WaitRoutes, RecordingEventsAndScopedConsumers) {
  const std::string scoped = env_->mint("rec-scoped", {Scope::Read});
  env_->scope_consumer("rec-scoped", "m1");
  // Both waits must be open before the single emit below, since that one event has to answer them
  // both.
  auto all = open("/v1/recording/wait?until=started&timeout=20", reader_);
  auto mine = open("/v1/recording/wait?until=started&timeout=20", scoped);
  env_->hub->emit("recording-started", json{{"meetingId", "m9"}});
  auto all_reply = all.get();
  auto a = single_event(all_reply.body);
  EXPECT_EQ(all_reply.status, 200) << all_reply.body;
  EXPECT_EQ(a.name, "recording.started");
  EXPECT_EQ(a.data["resource"]["id"], "m9");
  // A caller scoped to other meetings learns that a recording started, not which one.
  auto m = single_event(mine.get().body);
  EXPECT_EQ(m.name, "recording.started");
  EXPECT_EQ(m.data["resource"]["id"], nullptr) << m.data.dump();
}

// A start answers at once and may fail before the caller's wait opens: that
// failure is the wait's answer, not a timeout; a later start makes it history.
TEST_F(WaitRoutes, AStartThatFailedBeforeTheWaitIsItsAnswer) {
  const std::string scoped = env_->mint("fail-scoped", {Scope::Read});
  env_->scope_consumer("fail-scoped", "m1");
  // Emitted with no wait open, so the answers below can come only from a failure the gateway
  // remembered. Both callers get it, which shows that reading it does not use it up.
  env_->hub->emit("recording-error", json{{"meetingId", "m7"}, {"message", "No Parakeet models are available"}});
  auto e = single_event(env_->get("/v1/recording/wait?until=started&timeout=5", reader_).body);
  EXPECT_EQ(e.name, "recording.failed");
  EXPECT_EQ(e.data["message"], "No Parakeet models are available");
  EXPECT_EQ(e.data["resource"]["id"], "m7");
  EXPECT_EQ(single_event(env_->get("/v1/recording/wait?until=started&timeout=5", scoped).body).data["resource"]["id"],
            nullptr)
      << "the meeting stays hidden from a caller scoped to others";
  // A start under way is waited for.
  env_->fake->recording_snapshot.state = "starting";
  EXPECT_EQ(single_event(env_->get("/v1/recording/wait?until=started&timeout=0", reader_).body).name, "timeout");
  // The snapshot goes back to idle so that the last wait cannot be answered by a live recording.
  // It times out only because the recording-started event has cleared the old failure.
  env_->fake->recording_snapshot = {};
  env_->hub->emit("recording-started", json{{"meetingId", "m8"}});
  EXPECT_EQ(single_event(env_->get("/v1/recording/wait?until=started&timeout=0", reader_).body).name, "timeout");
}

TEST_F(WaitRoutes, AccessIsReCheckedWhileWaiting) {
  // A live recording keeps every until=stopped wait below open, and its meeting m9 lies outside
  // the scoped consumer's m1.
  env_->fake->recording_snapshot = {"recording", "m9", std::nullopt, true};
  const std::string revoked = env_->mint("to-revoke", {Scope::Read});
  const std::string disabled = env_->mint("to-disable", {Scope::Read});
  const std::string scoped = env_->mint("keeps-going", {Scope::Read});
  env_->scope_consumer("keeps-going", "m1");
  auto r1 = open("/v1/recording/wait?until=stopped&timeout=30", revoked);
  auto r2 = open("/v1/recording/wait?until=stopped&timeout=30", disabled);
  auto r3 = open("/v1/recording/wait?until=stopped&timeout=7", scoped);
  const auto opened = std::chrono::steady_clock::now();
  // Both changes go straight to the database with no event on the bus, so the open waits can learn
  // of them only by checking again.
  env_->exec("UPDATE gateway_tokens SET is_revoked = 1 WHERE consumer_id = 'to-revoke'");
  env_->exec("UPDATE gateway_consumers SET enabled = 0 WHERE id = 'to-disable'");
  auto e1 = single_event(r1.get().body);
  auto e2 = single_event(r2.get().body);
  // Well below the 30 second timeout of both waits, so they were ended by the re-check and did not
  // simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 12s);
  EXPECT_EQ(e1.name, "access_ended");
  // The reason tells the two cases apart: a revoked token is an invalid credential, while a valid
  // token of a switched-off consumer gives consumer_disabled.
  EXPECT_EQ(e1.data, json({{"reason", "credential_invalid"}}));
  EXPECT_EQ(e2.data, json({{"reason", "consumer_disabled"}}));
  // A consumer scoped to some meetings passes the periodic re-check of a recording wait.
  EXPECT_EQ(single_event(r3.get().body).name, "timeout");
}

TEST_F(WaitRoutes, OpenWaitsPerConsumerAreBounded) {
  env_->fake->recording_snapshot = {"recording", "m9", std::nullopt, true};
  const std::string busy = env_->mint("busy-waiter", {Scope::Read});
  std::vector<std::future<Reply>> open_waits;
  // Each open returns once its wait has subscribed, so all sixteen slots are taken before the next
  // request. The three seconds must outlast the opening of all of them, or an early wait would end
  // and free its slot.
  for (int i = 0; i < 16; ++i) open_waits.push_back(open("/v1/recording/wait?until=stopped&timeout=3", busy));
  // The seventeenth is refused with a plain 429 reply instead of a stream.
  auto refused = env_->get("/v1/recording/wait?until=stopped&timeout=3", busy);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.code(), "too_many_requests");
  // Another consumer is not affected.
  auto other = open("/v1/recording/wait?until=stopped&timeout=1", reader_);
  EXPECT_EQ(single_event(other.get().body).name, "timeout");
  // The refused request did not disturb the waits already open: each still runs to its own
  // timeout.
  for (auto& w : open_waits) EXPECT_EQ(single_event(w.get().body).name, "timeout");
  // Ended waits give their slots back.
  EXPECT_EQ(single_event(env_->get("/v1/recording/wait?until=stopped&timeout=0", busy).body).name, "timeout");
}

TEST_F(WaitRoutes, JobWaits) {
  jobs::JobSnapshot done;
  done.id = "j-done";
  done.state = jobs::JobState::Succeeded;
  // The state is left at its default, which is not a finished one, so a wait on this job stays
  // open.
  jobs::JobSnapshot queued;
  queued.id = "j-queued";
  env_->fake->jobs = {done, queued};
  // A job that has already succeeded answers at once, with no event on the bus.
  auto now = single_event(env_->get("/v1/jobs/j-done/wait", reader_).body);
  EXPECT_EQ(now.name, "job.completed");
  EXPECT_EQ(now.data["resource"], json({{"id", "j-done"}, {"kind", "job"}}));
  auto waiting = open("/v1/jobs/j-queued/wait?timeout=20", reader_);
  // Sent first on purpose: a wait that ignored the job id would end here with job.completed, and
  // the check for job.cancelled would fail.
  env_->hub->emit("job-completed", json{{"id", "another-job"}});
  env_->hub->emit("job-cancelled", json{{"id", "j-queued"}});
  EXPECT_EQ(single_event(waiting.get().body).name, "job.cancelled");
  auto unknown = env_->get("/v1/jobs/none/wait", reader_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "not_found");
  EXPECT_EQ(env_->get("/v1/jobs/j-queued/wait?timeout=abc", reader_).status, 400);
}

TEST_F(WaitRoutes, SummaryOperationWaits) {
  // SetUp does not touch these tables, so the test clears them itself before adding m1.
  env_->exec("DELETE FROM summary_processes");
  env_->exec("DELETE FROM meetings");
  env_->add_meeting("m1", "Standup", "2025-03-04 09:00:00");
  // The operation is known only from the row's current_attempt. No regeneration was started, so
  // the route has to find op-1 in the database.
  env_->exec(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, current_attempt) VALUES ('m1', "
      "'PENDING', '2025-03-04T10:00:00+00:00', '2025-03-04T10:00:00+00:00', 'op-1')");
  // This route takes its limit in milliseconds, unlike the timeout parameter of the recording and
  // job waits.
  auto pending = single_event(env_->get("/v1/meetings/m1/summary/operations/op-1/wait?timeout_ms=0", reader_).body);
  EXPECT_EQ(pending.name, "timeout");
  auto waiting = open("/v1/meetings/m1/summary/operations/op-1/wait?timeout_ms=20000", reader_);
  // The row is changed before the event is sent. The event names only the meeting, so the wait has
  // to read the operation's state from the row, and the other order could let it still find
  // PENDING.
  env_->exec("UPDATE summary_processes SET status = 'completed', result = '{}'");
  env_->hub->emit("summary-completed", json{{"meetingId", "m1"}});
  auto done = single_event(waiting.get().body);
  EXPECT_EQ(done.name, "completed");
  EXPECT_EQ(done.data["operation_id"], "op-1");
  EXPECT_EQ(done.data["terminal"], true);
  // Even an empty JSON object counts as a stored result.
  EXPECT_EQ(done.data["content_available"], true);
  // The operation is already finished, so a new wait answers at once without another event.
  EXPECT_EQ(single_event(env_->get("/v1/meetings/m1/summary/operations/op-1/wait", reader_).body).name, "completed");
  // The row has never named op-2, so this is an error reply and not a stream that times out.
  EXPECT_EQ(env_->get("/v1/meetings/m1/summary/operations/op-2/wait", reader_).status, 404);
}

}  // namespace
