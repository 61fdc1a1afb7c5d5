// The summary routes over a real gateway and database: the read's status
// rules, the overwrite, the regeneration's preparation and answer, the
// operation states (also after a restart), and the run's supervisor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "database/repositories/summary_operations.hpp"
#include "gateway/analytics.hpp"
#include "routes_fixture.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;

namespace {

// The sink and the readers both take the lock, so an event reported from another thread cannot
// change the vector while a test reads it.
struct UsageLog {
  std::mutex mu;
  std::vector<std::pair<std::string, UsageProps>> events;
  // Keeps only the run-outcome events, in the order they were reported, so a test can compare a
  // whole sequence of runs at once.
  std::vector<std::string> outcomes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events)
      if (n == "automation_summary_run_outcome") out.push_back(p["outcome"]);
    return out;
  }
};

// One gateway serves the whole suite, and its tokens and the usage log live as long as it does.
// SetUp empties the summary tables and adds meeting m1 again, so no test depends on rows left by
// another.
class SummaryRoutes : public ::testing::Test {
 protected:
  // The log must exist before the sink is set, because the sink dereferences usage_, and the sink
  // is in place before the gateway starts.
  static void SetUpTestSuite() {
    usage_ = new UsageLog();
    set_automation_event_sink([](const std::string& name, const UsageProps& props) {
      std::lock_guard lk(usage_->mu);
      usage_->events.emplace_back(name, props);
    });
    env_ = new RoutesEnv();
    env_->start();
    reader_ = env_->mint("reader", {Scope::Read});
    writer_ = env_->mint("writer", {Scope::Write});
  }
  // The order matters: the gateway goes first, then the sink that points at the log, and the log
  // last. Freeing the log earlier would leave the sink with a dangling pointer.
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    set_automation_event_sink({});
    delete usage_;
  }
  void SetUp() override {
    env_->exec("DELETE FROM transcripts");
    env_->exec("DELETE FROM meetings");
    env_->exec("DELETE FROM summary_processes");
    env_->exec("DELETE FROM transcript_chunks");
    env_->exec("DELETE FROM settings");
    // The fake outlives each test, so a run flag left set by one test would turn the next test's
    // idle summary into a pending one.
    env_->fake->summary_running = false;
    env_->add_meeting("m1", "Standup", "2025-03-04 09:00:00");
    {
      std::lock_guard lk(usage_->mu);
      usage_->events.clear();
    }
  }
  // Writes m1's row directly, without a regeneration. The two times differ in form on purpose:
  // updated_at has a space, no offset and one decimal, and the read must answer it as
  // 2025-03-04T10:00:00.500+00:00. A missing result is stored as SQL NULL.
  void summary_row(const std::string& status, std::optional<std::string> result, bool regeneration_failed = false) {
    env_->exec(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, regeneration_failed) "
        "VALUES ('m1', ?, '2025-03-04T10:00:00+00:00', '2025-03-04 10:00:00.5', ?, ?)",
        {status, result ? DbValue(*result) : DbValue(std::monostate{}), std::int64_t{regeneration_failed ? 1 : 0}});
  }
  // The provider and model a regeneration falls back to when its body names none.
  void settings_row(const std::string& provider, const std::string& model) {
    env_->exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', ?, ?, 'base')", {provider, model});
  }
  static RoutesEnv* env_;
  static UsageLog* usage_;
  static std::string reader_, writer_;
};
RoutesEnv* SummaryRoutes::env_ = nullptr;
UsageLog* SummaryRoutes::usage_ = nullptr;
std::string SummaryRoutes::reader_, SummaryRoutes::writer_;

TEST_F(SummaryRoutes, ReadNormalisesStatusesAndUnreadableResults) {
  // The meeting exists but has no summary row yet, which is a 404 and not an idle status.
  EXPECT_EQ(env_->get("/v1/meetings/m1/summary", reader_).status, 404);
  // A PENDING row alone does not mean work is going on. With no run alive it reads as idle; the
  // same row reads as pending once the fake reports a running summary.
  summary_row("PENDING", std::nullopt);
  auto idle = env_->get("/v1/meetings/m1/summary", reader_);
  EXPECT_EQ(idle.body, R"({"meeting_id":"m1","status":"idle","updated_at":"2025-03-04T10:00:00.500+00:00"})");
  env_->fake->summary_running = true;
  EXPECT_EQ(env_->get("/v1/meetings/m1/summary", reader_).json()["status"], "pending");
  // The stored status says completed, but the result does not parse, so the read answers failed
  // with an error and leaves the result out. The regeneration flag still comes through.
  env_->exec("UPDATE summary_processes SET status = 'completed', result = 'not json', regeneration_failed = 1");
  auto broken = env_->get("/v1/meetings/m1/summary", reader_).json();
  EXPECT_EQ(broken["status"], "failed");
  EXPECT_EQ(broken["error"], "stored summary could not be read");
  EXPECT_FALSE(broken.contains("result"));
  EXPECT_EQ(broken["regeneration_failed"], true);
  // With the flag back at 0 the body has no regeneration_failed field at all, which is why the
  // whole text is compared.
  env_->exec("UPDATE summary_processes SET result = '{\"markdown\":\"x\"}', regeneration_failed = 0");
  auto ok = env_->get("/v1/meetings/m1/summary", reader_);
  EXPECT_EQ(ok.body, R"({"meeting_id":"m1","status":"completed","result":{"markdown":"x"},)"
                     R"("updated_at":"2025-03-04T10:00:00.500+00:00"})");
}

TEST_F(SummaryRoutes, OverwriteKeepsMarkersRefusesWhileBusyAndTellsTheFrontEnd) {
  summary_row("completed", R"({"markdown":"old","partial":true,"x":1})");
  // Only the text is replaced. The partial marker survives the overwrite, while the unrelated key
  // x is dropped, both in the answer and in the stored row.
  auto r = env_->call("PUT", "/v1/meetings/m1/summary", writer_, R"({"text": "new"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["result"], json::parse(R"({"markdown":"new","partial":true})"));
  EXPECT_EQ(r.json()["status"], "completed");
  EXPECT_EQ(env_->scalar("SELECT result FROM summary_processes WHERE meeting_id = 'm1'"),
            R"({"markdown":"new","partial":true})");
  // The meeting's updated_at in the column's one form, the same instant as the summary's.
  EXPECT_EQ(env_->scalar("SELECT updated_at FROM meetings WHERE id = 'm1'"),
            env_->scalar("SELECT updated_at FROM summary_processes WHERE meeting_id = 'm1'"));
  // The fake may hold other events as well, so it is enough that one of them is a summary-updated
  // for m1.
  bool told = false;
  for (const auto& [name, payload] : env_->fake->events())
    told = told || (name == "summary-updated" && payload == json{{"meetingId", "m1"}});
  EXPECT_TRUE(told);
  // The capital P shows that the status is matched without regard to case. The fake reports no run
  // here, so the row's status alone is enough to refuse the write.
  env_->exec("UPDATE summary_processes SET status = 'Processing'");
  auto busy = env_->call("PUT", "/v1/meetings/m1/summary", writer_, R"({"text": "again"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.message(), "a summary is generating for this meeting; retry after it completes");
  EXPECT_EQ(env_->call("PUT", "/v1/meetings/none/summary", writer_, R"({"text": ""})").status, 404);
  // The row is still Processing, yet the misspelt key gives 422 and not 409: the body is checked
  // before the busy state.
  EXPECT_EQ(env_->call("PUT", "/v1/meetings/m1/summary", writer_, R"({"txt": ""})").status, 422);
}

TEST_F(SummaryRoutes, RegenerationChecksItsChoicesBeforeWritingAnything) {
  env_->add_segment("m1", "a", "first", 1.0);
  env_->add_segment("m1", "b", "second", 2.0);
  settings_row("openai", "gpt-4o");
  // An empty message means that only the status is compared for that case.
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // An empty model or template_id counts as a choice that names nothing known, not as a missing
  // field, so it does not fall back to the settings or the default template.
  const std::vector<Case> cases{
      {R"({"model": "nope", "model_name": "x"})", 422, "unknown summary provider 'nope'"},
      {R"({"model": ""})", 422, "unknown summary provider ''"},
      {R"({"template_id": ""})", 422, "unknown summary template ''"},
      {R"({"template_id": "weekly"})", 422, "unknown summary template 'weekly'"},
      // A cloud provider the user did not choose for summaries would receive the transcript.
      {R"({"model": "claude", "model_name": "x"})", 403, ""},
      {R"({"model": 5})", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = env_->call("POST", "/v1/meetings/m1/summary/regenerate", writer_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.body;
    }
  }
  // None of the refused requests may leave a row behind, since a row would make the meeting look
  // as if a summary had been started.
  EXPECT_EQ(env_->scalar("SELECT COUNT(*) FROM summary_processes"), "0");
  // A meeting whose text is white space only has nothing to summarise.
  env_->add_meeting("m2", "Empty", "2025-03-04 09:00:00");
  env_->add_segment("m2", "x", "  ", 1.0);
  EXPECT_EQ(env_->call("POST", "/v1/meetings/m2/summary/regenerate", writer_, "{}").message(),
            "cannot regenerate summary: meeting has no transcript content");
}

TEST_F(SummaryRoutes, RegenerationPreparesTheRowAndOperationsResolve) {
  env_->add_segment("m1", "a", "first", 1.0);
  env_->add_segment("m1", "b", "second", 2.0);
  settings_row("openai", "gpt-4o");
  // A finished summary has to exist first, so that the regeneration has something to back up.
  summary_row("completed", R"({"markdown":"old"})");
  // The body gives only a language. Provider and model must then come from the settings row and
  // the template from the default, while EN reaches the run as en.
  auto r = env_->call("POST", "/v1/meetings/m1/summary/regenerate", writer_, R"({"language": "EN"})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto j = r.json();
  const std::string op = j["operation_id"];
  // The length of a UUID in its text form with hyphens.
  EXPECT_EQ(op.size(), 36u);
  const std::string status_url = "/v1/meetings/m1/summary/operations/" + op;
  // Compared as text, so the order of the fields and the explicit null run_id are part of what is
  // checked.
  EXPECT_EQ(r.body, R"({"operation_id":")" + op + R"(","app_instance_id":")" + j["app_instance_id"].get<std::string>() +
                        R"(","meeting_id":"m1","state":"preparing","run_id":null,"status_url":")" + status_url +
                        R"(","wait_url":")" + status_url + R"(/wait","process_id":"m1"})");
  // The row is reset under the new operation; the previous summary is kept and backed up.
  EXPECT_EQ(env_->scalar("SELECT status FROM summary_processes WHERE meeting_id = 'm1'"), "PENDING");
  EXPECT_EQ(env_->scalar("SELECT current_attempt FROM summary_processes WHERE meeting_id = 'm1'"), op);
  EXPECT_EQ(env_->scalar("SELECT result_backup FROM summary_processes WHERE meeting_id = 'm1'"), R"({"markdown":"old"})");
  // The segments are joined by a line break in the order of their times, 1.0 before 2.0.
  EXPECT_EQ(env_->scalar("SELECT transcript_text FROM transcript_chunks WHERE meeting_id = 'm1'"), "first\nsecond");
  auto run = env_->fake->last_summary_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->provider, "openai");
  EXPECT_EQ(run->model, "gpt-4o");
  EXPECT_EQ(run->template_id, "daily_standup");
  EXPECT_EQ(run->language, "en");
  // The operation while the row is pending, then once it completed.
  auto running = env_->get(status_url, reader_).json();
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["terminal"], false);
  // The status route reads the row again on each call, so changing the row is enough to move the
  // operation from running to completed.
  env_->exec("UPDATE summary_processes SET status = 'completed'");
  auto done = env_->get(status_url, reader_);
  EXPECT_EQ(done.json()["state"], "completed");
  EXPECT_EQ(done.json()["error"], nullptr);
  // A second regeneration supersedes the first; the first stays known after a restart.
  auto second = env_->call("POST", "/v1/meetings/m1/summary/regenerate", writer_, "{}").json();
  // The new operation takes over the row's current_attempt, so the row no longer names the first
  // one.
  EXPECT_NE(second["operation_id"], op);
  EXPECT_EQ(second["app_instance_id"], j["app_instance_id"]);
  // With the in-memory operations gone, the superseded answer below can come only from what the
  // database kept.
  database::summary_operations::clear_operations();  // what a restart forgets
  auto superseded = env_->get(status_url, reader_).json();
  EXPECT_EQ(superseded["state"], "superseded");
  EXPECT_EQ(superseded["terminal"], true);
  EXPECT_EQ(env_->get("/v1/meetings/m1/summary/operations/unknown-op", reader_).status, 404);
  // An operation is found only under its own meeting, even when its id is a real one.
  EXPECT_EQ(env_->get("/v1/meetings/other/summary/operations/" + op, reader_).status, 404);
}

// The fake does not finish runs by itself here: the test sets the row as a run would have left it,
// then calls on_end by hand.
TEST_F(SummaryRoutes, TheSupervisorReportsHowTheRunEnded) {
  env_->add_segment("m1", "a", "first", 1.0);
  settings_row("openai", "gpt-4o");
  summary_row("completed", R"({"markdown":"old"})");
  // Each call resets the row to PENDING under a new operation and returns the run just handed to
  // the fake, whose on_end belongs to that operation.
  auto start = [&] {
    auto r = env_->call("POST", "/v1/meetings/m1/summary/regenerate", writer_, "{}");
    EXPECT_EQ(r.status, 202) << r.body;
    return *env_->fake->last_summary_run();
  };
  // A run that returned after recording a failed summary counts as failed.
  auto run = start();
  env_->exec("UPDATE summary_processes SET status = 'failed'");
  // A default end means no crash, so the outcome is taken from the row. The status must therefore
  // be written before this call.
  run.on_end(SummaryRunEnd{});
  // A run that crashed: the fenced failed-write restores the previous summary.
  run = start();
  // The third value lets the failure be written. The row returns to completed with its old result,
  // and regeneration_failed tells that the newer attempt did not work.
  run.on_end(SummaryRunEnd{true, "boom", true});
  EXPECT_EQ(env_->scalar("SELECT status FROM summary_processes WHERE meeting_id = 'm1'"), "completed");
  EXPECT_EQ(env_->scalar("SELECT regeneration_failed FROM summary_processes WHERE meeting_id = 'm1'"), "1");
  bool restored = false;
  for (const auto& [name, payload] : env_->fake->events())
    restored = restored || (name == "summary-completed" && payload["regenerationFailed"] == true);
  EXPECT_TRUE(restored);
  // A crashed run whose registration a newer run replaced writes nothing.
  run = start();
  {
    // Captures only while this block runs, so the count of one belongs to this on_end call.
    test::LogCapture log;
    // The third value is now false, so the failed-write is skipped, and the log names registration
    // 7 from the fourth.
    run.on_end(SummaryRunEnd{true, "boom", false, 7});
    EXPECT_EQ(log.count("gateway summary regenerate: skipping panic failed-write for meeting m1 (registration #7 "
                        "superseded by a newer regenerate)"),
              1u)
        << log.text();
  }
  EXPECT_EQ(env_->scalar("SELECT status FROM summary_processes WHERE meeting_id = 'm1'"), "PENDING");
  // A completed run counts as succeeded.
  run = start();
  env_->exec("UPDATE summary_processes SET status = 'completed'");
  run.on_end(SummaryRunEnd{});
  // One outcome for each of the four runs, in order. The superseded crash wrote nothing to the row
  // but still counts as failed.
  EXPECT_EQ(usage_->outcomes(), (std::vector<std::string>{"failed", "failed", "failed", "succeeded"}));
}

}  // namespace
