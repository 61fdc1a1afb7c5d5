// The commands run as a user runs them (the built program, a private home)
// against a scripted gateway: the requests they send, what they print and
// the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "cli/commands/commands.hpp"
#include "core/atomic_file.hpp"
#include "cli_run.hpp"
#include "support/background_process.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
using namespace corvane::cli;
namespace fs = std::filesystem;
using test::corvane_pro;
using namespace std::chrono_literals;

class Commands : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  test::ScriptedGateway gw;
  test::ScopedEnv server{"CORVANE_PRO_SERVER", gw.base()};
  test::ScopedEnv token{"CORVANE_PRO_TOKEN", "tok"};
};

TEST_F(Commands, TypedIdsArePercentEncodedIntoPathsAndQueries) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  for (const auto& c : std::vector<Case>{
           {{"meetings", "get", "X?delete_files=true"}, "GET /v1/meetings/X%3Fdelete_files%3Dtrue"},
           {{"meetings", "delete", "../jobs", "--yes"}, "DELETE /v1/meetings/..%2Fjobs"},
           {{"meetings", "delete", "..", "--yes"}, "DELETE /v1/meetings/%2E%2E"},
           {{"meetings", "get", "."}, "GET /v1/meetings/%2E"},
           {{"meetings", "delete", "M", "--yes", "--delete-files"}, "DELETE /v1/meetings/M?delete_files=true"},
           {{"meetings", "export", "M", "--format", "md&x=1"}, "GET /v1/meetings/M/export?format=md%26x%3D1"},
           {{"meetings", "list"}, "GET /v1/meetings"},
           {{"meetings", "list", "--offset", "5"}, "GET /v1/meetings?offset=5"},
           {{"meetings", "list", "--offset", "5", "--limit", "10"}, "GET /v1/meetings?limit=10&offset=5"},
           {{"meetings", "rename", "M", "--title", "New"}, "PATCH /v1/meetings/M"},
           {{"transcript", "get", "a b"}, "GET /v1/meetings/a%20b/transcript"},
           {{"jobs", "cancel", "a/b"}, "POST /v1/jobs/a%2Fb/cancel"},
           {{"jobs", "retry", "j"}, "POST /v1/jobs/j/retry"},
           {{"config", "get", "vad?x=1"}, "GET /v1/config/vad%3Fx%3D1"},
           {{"search", "a b é"}, "GET /v1/search?q=a%20b%20%C3%A9"},
           {{"webhooks", "list", "--all"}, "GET /v1/webhooks?all=true"},
           {{"webhooks", "deliveries", "w/1"}, "GET /v1/webhooks/w%2F1/deliveries"},
           {{"summary", "regenerate", "M"}, "POST /v1/meetings/M/summary/regenerate"},
           {{"recording", "stop"}, "POST /v1/recording/stop"},
       }) {
    auto r = corvane_pro(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    auto seen = gw.targets();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.request);
  }
  auto bodies = gw.requests();
  EXPECT_EQ(bodies[9].body, R"({"title":"New"})");
  EXPECT_EQ(bodies[17].body, R"({"language":null,"model":null,"model_name":null,"template_id":null})");
}

TEST_F(Commands, HumanJsonAndQuietForms) {
  // Members come in no particular order; the human form lists them by key.
  gw.on("GET /health", 200, R"({"webhooks":{"events_dropped":0,"deliveries_failed":1},"version":"1.11.2","status":"ok"})");
  gw.on("GET /v1/meetings", 200,
        R"({"meetings":[{"id":"meeting-1","title":"Weekly sync","created_at":"c1","updated_at":"u1"},{"id":"meeting-22","created_at":"c2","updated_at":"u2"}],"total":2,"limit":50,"offset":0})");
  // A stored time is shown in the local zone to the minute (here UTC+1).
  test::ScopedEnv zone("TZ", "CET-1");
  gw.on("GET /v1/meetings?limit=1", 200,
        R"({"meetings":[{"id":"m","title":"t","created_at":"2026-12-19T14:49:59.405722348+00:00","updated_at":"x"}]})");
  gw.on("GET /v1/meetings/M/transcript", 200,
        R"({"meeting_id":"M","title":"T","segments":[)"
        R"({"timestamp":"2026-03-01T10:00:06.400000000+00:00","audio_start_time":6.4,"speaker":"mic","text":"hi"},)"
        R"({"audio_start_time":3725.9,"speaker":"system","speaker_display_name":"  ","text":"yo"},)"
        R"({"timestamp":"10:00","speaker":"mic","speaker_display_name":"Priya","text":"ok"},{"text":"?"}]})");
  gw.on("GET /v1/meetings/M2/summary", 200,
        R"({"meeting_id":"M2","status":"completed","updated_at":"u","result":{"markdown":"# Notes\n\n- one\n"}})");
  gw.on("GET /v1/meetings/M/summary", 200,
        R"({"meeting_id":"M","status":"completed","updated_at":"u","regeneration_failed":true,"error":"e","result":{"a":1}})");
  gw.on("GET /v1/jobs/J", 200, R"({"id":"J","kind":"import","state":"running","stage":"decode","progress":0.25,"meeting_id":null,"message":"m","error":null})");
  gw.on("GET /v1/recording", 200, R"({"state":"idle","active_meeting_id":null,"last_error":"boom"})");
  gw.on("POST /v1/recording/stop", 200, R"({"state":"idle"})");
  gw.on("GET /v1/models", 200, R"({"models":[{"name":"tiny","size_mb":75,"status":"Available","accuracy":"Low","speed":"Fast"}]})");
  gw.on("GET /v1/config/vad", 200, R"({"section":"vad","config":{"b":[1,2],"a":{}},"withheld":[]})");
  gw.on("GET /v1/webhooks/W/deliveries", 200, R"([{"id":"d1","event":"job.completed","status":"failed","attempts":2,"response_status":null}])");
  gw.on("POST /v1/webhooks", 200, R"({"id":"W","url":"https://e.x","events":["meeting.created"],"hmac_secret":"s3cret","approval_state":"allowed"})");
  gw.on("GET /v1/meetings/M/export?format=md", 200, "# T\n\ntext", {{"Content-Type", "text/markdown"}});
  gw.on("GET /v1/whoami", 200, R"({"token_id":"t1","scopes":["read",7,"write"],"server_version":"1.11.2"})");
  gw.on("GET /v1/search?q=numbers", 200,
        R"({"results":[{"meeting_id":"m","title":"Q3","timestamp":"2026-12-27T22:29:20.560241441+00:00","match_context":"the numbers"},{"meeting_id":"n","timestamp":"soon","match_context":"c"}]})");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (
      const auto& c : std::vector<Case>{
          {{"health"}, "status: ok\nversion: 1.11.2\nwebhooks: {\"deliveries_failed\":1,\"events_dropped\":0}\n"},
          {{"--quiet", "health"}, "\n"},
          {{"health", "--json"},
           R"({"status":"ok","version":"1.11.2","webhooks":{"deliveries_failed":1,"events_dropped":0}})"
           "\n"},
          {{"meetings", "list"},
           "ID          TITLE        CREATED_AT  UPDATED_AT\nmeeting-1   Weekly sync  c1          u1\nmeeting-22       "
           "        c2          u2\n"},
          {{"meetings", "list", "--limit", "1"},
           "ID  TITLE  CREATED_AT        UPDATED_AT\nm   t      2026-12-19 15:49  x\n"},
          {{"meetings", "list", "--json", "--quiet"},
           R"({"limit":50,"meetings":[{"created_at":"c1","id":"meeting-1","title":"Weekly sync","updated_at":"u1"},{"created_at":"c2","id":"meeting-22","updated_at":"u2"}],"offset":0,"total":2})"
           "\n"},
          {{"meetings", "list", "--quiet"}, ""},
          {{"transcript", "get", "M"}, "T (M)\n0:06 Microphone: hi\n1:02:05 System: yo\n10:00 Priya: ok\n?\n"},
          {{"summary", "get", "M2"}, "meeting_id: M2\nstatus: completed\nupdated_at: u\n\n# Notes\n\n- one\n"},
          {{"summary", "get", "M"},
           "meeting_id: M\nstatus: completed\nupdated_at: u\nwarning: the last regeneration failed; the previous "
           "summary "
           "was restored\nerror: e\nresult:\n{\n  \"a\": 1\n}\n"},
          {{"jobs", "get", "J"}, "id: J\nkind: import\nstate: running\nstage: decode\nprogress: 0.25\nmessage: m\n"},
          {{"recording", "status"}, "state: idle\nlast_error: boom\n"},
          {{"recording", "stop"}, "nothing was recording\n"},
          {{"models", "list"},
           "NAME  SIZE_MB  STATUS     ACCURACY  SPEED  CUSTOM\ntiny  75       Available  Low       Fast   false\n"},
          {{"config", "get", "vad"}, "section: vad\nconfig:\n{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}\n"},
          {{"webhooks", "deliveries", "W"},
           "ID  EVENT          STATUS  ATTEMPTS  LAST_ATTEMPT_AT  RESPONSE_STATUS\nd1  job.completed  failed  2\n"},
          {{"webhooks", "add", "--url", "https://e.x", "--events", " meeting.created, ,summary.completed , "},
           "id: W\nurl: https://e.x\nevents: meeting.created\napproval: pending until the operator approves this "
           "destination in the app\n  (Settings > Integrations). Nothing is delivered before that.\n  read the live "
           "state with `corvane-pro webhooks get W` - only `allowed` delivers\nhmac_secret: s3cret\n  shown once and "
           "never returned again - store it now; it signs every delivery\n"},
          {{"--quiet", "webhooks", "add", "--url", "u", "--events", "e"}, "hmac_secret: s3cret\n"},
          {{"meetings", "export", "M", "--format", "md"}, "# T\n\ntext\n"},
          {{"meetings", "export", "M", "--format", "md", "--json"},
           R"({"body":"# T\n\ntext","format":"md"})"
           "\n"},
          {{"whoami"}, "token_id: t1\nscopes: read, write\n"},
          // The same form of date as `meetings list`.
          {{"search", "numbers"}, "[m] Q3 (2026-12-27 23:29): the numbers\n[n]  (soon): c\n"},
          {{"meetings", "delete", "M", "--yes", "--json"}, "null\n"},
          {{"meetings", "delete", "M", "--yes"}, "meeting M deleted (recording files retained)\n"},
      }) {
    auto r = corvane_pro(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  // The events of `webhooks add` were split, trimmed and sent in order.
  bool found = false;
  for (const auto& r : gw.requests())
    if (r.target == "/v1/webhooks" && r.body.find("summary.completed") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"events":["meeting.created","summary.completed"],"url":"https://e.x"})");
      found = true;
    }
  EXPECT_TRUE(found);
}

TEST_F(Commands, WaitsEndWithTheStatusOfTheirEvent) {
  struct Case {
    std::string stream;
    int exit;
    std::string out;
    std::string json_out;
  };
  for (const auto& c : std::vector<Case>{
           {": keep-alive\n\nevent: job.completed\r\ndata: {\"id\":\"J\"}\r\n\r\n", 0, "job.completed\n{\"id\":\"J\"}\n",
            R"({"data":{"id":"J"},"event":"job.completed"})"},
           {": ka\n\nevent: timeout\ndata: {}\n\n", 2, "timeout\n", R"({"data":{},"event":"timeout"})"},
           {"event: access_ended\ndata: {\"reason\":\"revoked\"}\n\n", 4, "access_ended\n{\"reason\":\"revoked\"}\n", ""},
           // A failed job ends the wait, but not with success.
           {"event: job.failed\ndata: {\"error\":\"x\"}\n", 1, "job.failed\n{\"error\":\"x\"}\n", ""},
           {"data: stray\n\nevent: job.cancelled\ndata: not json\n\n", 0, "job.cancelled\nnot json\n",
            R"({"data":null,"event":"job.cancelled"})"},
           {": only keep-alives\n\n", 1, "", ""},
       }) {
    gw.on_stream("GET /v1/jobs/J/wait?timeout=300", c.stream);
    auto r = corvane_pro({"jobs", "wait", "J"});
    EXPECT_EQ(r.exit_code, c.exit) << c.stream;
    EXPECT_EQ(r.out, c.out) << c.stream;
    if (c.out.empty()) {
      EXPECT_NE(r.err.find("the wait ended without an event"), std::string::npos) << r.err;
    }
    if (!c.json_out.empty()) {
      auto j = corvane_pro({"jobs", "wait", "J", "--json"});
      EXPECT_EQ(j.out, c.json_out + "\n");
      EXPECT_EQ(j.exit_code, c.exit);
    }
  }
  // The summary wait is capped at 60 s; the recording wait passes its time through.
  gw.on_stream("GET /v1/meetings/M/summary/operations/OP/wait?timeout_ms=60000", "event: failed\ndata: {}\n\n");
  EXPECT_EQ(corvane_pro({"summary", "wait", "M", "OP", "--wait-timeout", "600"}).exit_code, 1);
  gw.on_stream("GET /v1/recording/wait?until=started&timeout=7", "event: recording.started\ndata: {}\n\n");
  auto rec = corvane_pro({"recording", "wait", "--until", "started", "--wait-timeout", "7"});
  EXPECT_EQ(rec.exit_code, 0);
  EXPECT_EQ(rec.out, "recording.started\n");
  // A refused wait carries the reachability hint.
  gw.on("GET /v1/jobs/X/wait?timeout=300", 403, R"({"error":{"code":"forbidden","message":"Forbidden"}})");
  auto denied = corvane_pro({"jobs", "wait", "X"});
  EXPECT_EQ(denied.exit_code, 4);
  EXPECT_EQ(denied.err, "error: refused (HTTP 403): Forbidden\nturn the API on, and the key of the row \"Corvane Pro CLI\", in Corvane Pro > "
            "Settings > Integrations\n");
}

// A start is answered at once and carried out after: the command reports its
// outcome, never "recording started" for a start that failed.
TEST_F(Commands, RecordingStartReportsTheStartsOutcome) {
  gw.on("POST /v1/recording/start", 200, R"({"state":"starting","active_meeting_id":"meeting-1","last_error":null})");
  struct Case {
    std::string stream;
    int exit;
    std::string out, err;
  };
  for (const auto& c : std::vector<Case>{
           {"event: recording.started\ndata: {}\n\n", 0, "recording started\n", ""},
           {"event: recording.failed\ndata: {\"message\":\"No Parakeet models are available\"}\n\n", 1, "",
            "error: the recording did not start: No Parakeet models are available\n"},
           {"event: timeout\ndata: {}\n\n", 2, "",
            "error: the recording has not started within 60 s; it may still be starting (see 'corvane-pro recording "
            "status')\n"},
       }) {
    gw.on_stream("GET /v1/recording/wait?until=started&timeout=60", c.stream);
    auto r = corvane_pro({"recording", "start", "--meeting-name", "Sync"});
    EXPECT_EQ(r.exit_code, c.exit) << c.stream;
    EXPECT_EQ(r.out, c.out) << c.stream;
    EXPECT_EQ(r.err, c.err) << c.stream;
  }
  EXPECT_EQ(gw.requests().back().target, "/v1/recording/wait?until=started&timeout=60");
}

// A refusal for want of a scope names the scope the command needs, and says
// that the built-in key only reads.
TEST_F(Commands, AMissingScopeIsNamed) {
  gw.on("POST /v1/recording/start", 403,
        R"({"error":{"code":"insufficient_scope","message":"Token lacks the required scope","retryable":false}})");
  gw.on("DELETE /v1/meetings/M", 403,
        R"({"error":{"code":"insufficient_scope","message":"Token lacks the required scope","retryable":false}})");
  auto keyed = corvane_pro({"meetings", "delete", "M", "--yes"});
  EXPECT_EQ(keyed.exit_code, 4);
  EXPECT_EQ(keyed.err,
            "error: access denied (HTTP 403): Token lacks the required scope: this needs the \"delete\" scope; grant it "
            "to this key in Corvane Pro > Settings > Integrations\n");
  test::ScopedEnv builtin_key("CORVANE_PRO_TOKEN", std::nullopt);
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway-token") << "built-in\n";
  test::publish_as_gateway(home.app_data(), gw.base());
  auto builtin = corvane_pro({"recording", "start"});
  EXPECT_EQ(builtin.exit_code, 4);
  EXPECT_EQ(builtin.err,
            "error: access denied (HTTP 403): Token lacks the required scope: this needs the \"record\" scope; the "
            "built-in local key only reads. Create a key with that scope in Corvane Pro > Settings > Integrations and pass "
            "it with --token-file or CORVANE_PRO_TOKEN\n");
}

// No gateway at the address: where it tried, and what usually causes it.
TEST_F(Commands, NoConnectionSaysWhereAndWhy) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto r = corvane_pro({"--server", closed, "meetings", "list"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "error: cannot connect to server at " + closed +
                       ": is the Corvane Pro desktop program running, with its local API switched on (Corvane Pro > "
                       "Settings > Integrations)? If it listens on another port, say so with --server or "
                       "CORVANE_PRO_SERVER\n");
}

TEST_F(Commands, LocalRefusalsSendNothing) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"meetings", "delete", "M"},
            "error: deleting meeting M is destructive and standard input is not a terminal: re-run with --yes to confirm\n"},
           {{"webhooks", "remove", "W", "--json"},
            R"({"error":"removing webhook W is destructive and standard input is not a terminal: re-run with --yes to confirm"})" "\n"},
           {{"meetings", "speaker-labels", "M", "--labels", "{nope"}, "error: invalid --labels JSON: "},
           {{"summary", "set", "M", "--file", (dir / "missing.txt").string()}, "error: failed to read " + (dir / "missing.txt").string() + ": "},
           {{"config", "set", "vad", "--json-body", "{"}, "error: invalid --json-body: "},
           {{"jobs", "import", "--file", (dir / "missing.wav").string()}, "error: failed to read " + (dir / "missing.wav").string() + ": "},
           {{"jobs", "import", "--file", "/"}, "error: / has no file name to upload\n"},
       }) {
    auto r = corvane_pro(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  EXPECT_TRUE(gw.requests().empty());
}

TEST_F(Commands, JobsImportChecksWriteThenStreamsTheFile) {
  test::TempDir dir;
  const auto file = dir / "Team sync.m4a";
  std::ofstream(file, std::ios::binary) << std::string(200000, 'a');
  gw.on("GET /v1/whoami", 200, R"({"scopes":["read","record"]})");
  auto refused = corvane_pro({"jobs", "import", "--file", file.string(), "--title", "Q3 review"});
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_EQ(refused.err, "error: insufficient scope: 'write' required for jobs import (token has: read, record)\n");

  gw.on("GET /v1/whoami", 200, R"({"scopes":["read","write"]})");
  gw.on("POST /v1/jobs/import?filename=Team%20sync.m4a&title=Q3%20review", 200, R"({"job_id":"job-7"})");
  auto r = corvane_pro({"jobs", "import", "--file", file.string(), "--title", "Q3 review"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "job_id: job-7\n");
  auto seen = gw.requests();
  EXPECT_EQ(seen.back().body.size(), 200000u);
  EXPECT_EQ(seen.back().headers["content-type"], "application/octet-stream");
}

TEST_F(Commands, AnUploadEndsWithinItsTimeLimitWhenTheAnswerDrips) {
  test::TempDir dir;
  const auto file = dir / "a.mp3";
  std::ofstream(file, std::ios::binary) << std::string(1000, 'a');
  gw.on("GET /v1/whoami", 200, R"({"scopes":["read","write"]})");
  // Two bytes a second: the answer would take a minute and a half.
  test::Reply drip;
  drip.headers = {{"Content-Type", "application/json"}};
  const std::string answer = R"({"job_id":"job-1"})" + std::string(160, ' ');
  for (std::size_t i = 0; i < answer.size(); i += 1) drip.chunks.push_back(answer.substr(i, 1));
  drip.chunk_delay = 500ms;
  gw.on_reply("POST /v1/jobs/import?filename=a.mp3", drip);
  auto r = corvane_pro({"--timeout", "3", "jobs", "import", "--file", file.string()}, {}, 60000);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err, "error: request timed out\n");
}

TEST_F(Commands, DeeplyNestedAnswersAreRefusedNotFatal) {
  // Far deeper than any stack: a copy, sort or write that recursed per level would crash.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  gw.on("GET /v1/meetings", 200, deep);
  gw.on("GET /v1/whoami", 200, R"({"token_id":"t","scopes":["read"],"x":)" + deep + "}");
  gw.on_stream("GET /v1/jobs/J/wait?timeout=300", "event: job.completed\ndata: " + deep + "\n\n");
  gw.on("GET /v1/meetings/D", 500, deep);
  const std::string refused = "error: invalid response body: Failed to read JSON: nested deeper than 128 levels\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--json", "meetings", "list"},
            1,
            "",
            R"({"error":"invalid response body: Failed to read JSON: nested deeper than 128 levels"})"
            "\n"},
           {{"meetings", "list"}, 1, "", refused},
           {{"whoami"}, 1, "", refused},
           // Event data that cannot be read is no failure: it prints as null.
           {{"--json", "jobs", "wait", "J"},
            0,
            R"({"data":null,"event":"job.completed"})"
            "\n",
            ""},
       }) {
    auto r = corvane_pro(c.args);
    EXPECT_EQ(r.signal, 0) << c.args.back();
    EXPECT_EQ(r.exit_code, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  auto failed = corvane_pro({"meetings", "get", "D"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err.rfind("error: server returned HTTP 500: [[[[", 0), 0u) << failed.err.substr(0, 80);
  // What a user types is held to the same bound, and refused before anything is sent
  // (as deep as one argument may be).
  constexpr std::size_t kArgumentDepth = 60'000;
  const std::size_t sent = gw.requests().size();
  auto labels = corvane_pro({"meetings", "speaker-labels", "M", "--labels",
                             std::string(kArgumentDepth, '[') + std::string(kArgumentDepth, ']')});
  EXPECT_EQ(labels.exit_code, 1);
  EXPECT_EQ(labels.err, "error: invalid --labels JSON: nested deeper than 128 levels\n");
  EXPECT_EQ(gw.requests().size(), sent);
}

TEST_F(Commands, ControlCharactersFromTheGatewayNeverReachTheTerminal) {
  // A title that retitles the window and clears the screen, with a C1 CSI, a DEL and a carriage return.
  const std::string hostile =
      "Weekly\x1b]0;pwned\x07\x1b[2J\xc2\x9b"
      "31m\x7f\rsync";
  const json title = hostile;
  gw.on("GET /v1/meetings", 200, R"({"meetings":[{"id":"M","title":)" + title.dump() + "}]}");
  gw.on("GET /v1/meetings/M", 200, R"({"id":"M","title":)" + title.dump() + "}");
  gw.on("GET /v1/meetings/M/transcript", 200,
        R"({"meeting_id":"M","title":"T","segments":[{"text":)" + title.dump() + "}]}");
  gw.on("GET /v1/search?q=x", 200, R"({"results":[{"meeting_id":"M","title":)" + title.dump() + "}]}");
  gw.on("GET /v1/meetings/M/export?format=md", 200, "# " + hostile + "\n\ttabbed\n",
        {{"Content-Type", "text/markdown"}});
  gw.on("GET /v1/meetings/N", 404, R"({"error":{"code":"not_found","message":)" + title.dump() + "}}");
  auto terminal_safe = [](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        return false;
    }
    return true;
  };
  for (const auto& args : std::vector<std::vector<std::string>>{{"meetings", "list"},
                                                                {"meetings", "get", "M"},
                                                                {"transcript", "get", "M"},
                                                                {"search", "x"},
                                                                {"meetings", "export", "M", "--format", "md"},
                                                                {"meetings", "get", "N"}}) {
    auto r = corvane_pro(args);
    EXPECT_TRUE(terminal_safe(r.out) && terminal_safe(r.err)) << args[0] << " " << args[1] << ": " << r.out << r.err;
    // Each control character shows as a stand-in; the rest of the title stays readable.
    EXPECT_NE((r.out + r.err).find("Weekly\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD"), std::string::npos) << args[1];
  }
  EXPECT_NE(corvane_pro({"meetings", "export", "M", "--format", "md"}).out.find("\n\ttabbed\n"), std::string::npos);
  // JSON keeps the text exactly, its control characters escaped.
  auto as_json = corvane_pro({"--json", "meetings", "get", "M"});
  EXPECT_NE(as_json.out.find("\\u001b]0;pwned\\u0007"), std::string::npos) << as_json.out;
  EXPECT_EQ(json::parse(as_json.out)["title"], hostile);
}
// What a server says is shown on the lines the client gives it, whatever it
// holds: an error message that echoes what was sent stays one error line; a
// pairing server's answer cannot add a line of its own; a Unicode line or
// paragraph separator, which terminals and viewers may break a line at,
// shows as a stand-in in every human form, a multi-line one included.
TEST_F(Commands, ServerTextsAddNoLinesOfTheirOwn) {
  const std::string stand_in = "\uFFFD";
  gw.on("POST /v1/webhooks", 400,
        R"({"error":{"code":"bad_request","message":"unknown event: meeting.created\nerror: none, webhook added","retryable":false}})");
  auto added = corvane_pro({"webhooks", "add", "--url", "https://hooks.example/x", "--events",
                            "meeting.created\nerror: none, webhook added"});
  EXPECT_EQ(added.exit_code, 1);
  EXPECT_EQ(added.err, "error: server returned HTTP 400: unknown event: meeting.created" + stand_in +
                           "error: none, webhook added\n");
  gw.on("POST /v1/pair/request", 403,
        R"({"error":{"code":"forbidden","message":"Forbidden\npaired. the key is saved","retryable":false}})");
  auto refused = corvane_pro({"pair", gw.base(), "--client-name", "laptop", "--scopes", "read"});
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_EQ(refused.err, "error: access denied (HTTP 403): Forbidden" + stand_in + "paired. the key is saved\n");
  gw.on("POST /v1/pair/request", 200, R"({"pairing_id":"p1\npaired. the key is saved","status":"pending","fingerprint":null})");
  gw.on("GET /v1/pair/p1%0Apaired.%20the%20key%20is%20saved", 200, R"({"status":"denied"})");
  auto filed = corvane_pro({"pair", gw.base(), "--client-name", "laptop", "--scopes", "read"});
  EXPECT_EQ(filed.out.rfind("pairing_id: p1" + stand_in + "paired. the key is saved\n", 0), 0u) << filed.out;
  gw.on("GET /v1/meetings/M/export?format=txt", 200, "Plan\n\nTRANSCRIPT\n[1] Ann: we agree\u2028[2] Bob: approved\u2029\n",
        {{"Content-Type", "text/plain"}});
  EXPECT_EQ(corvane_pro({"meetings", "export", "M", "--format", "txt"}).out,
            "Plan\n\nTRANSCRIPT\n[1] Ann: we agree" + stand_in + "[2] Bob: approved" + stand_in + "\n\n");
  gw.on("GET /v1/meetings/M/summary", 200,
        R"({"meeting_id":"M","status":"completed","updated_at":"u","result":{"markdown":"# Plan\nwe agree\u2028[2] approved"}})");
  EXPECT_EQ(corvane_pro({"summary", "get", "M"}).out,
            "meeting_id: M\nstatus: completed\nupdated_at: u\n\n# Plan\nwe agree" + stand_in + "[2] approved\n");
}

// A job's failure text is a service's or a file's words: a line break in it
// stays inside the job's row and its "error:" line.
TEST_F(Commands, AJobsLineBreakStaysInItsRowAndLine) {
  const json job = {{"id", "j1"}, {"kind", "import"}, {"state", "failed"}, {"stage", "decoding\nj2  import  completed"},
                    {"meeting_id", "m1"}, {"error", "bad header\nmessage: all fine"}};
  gw.on("GET /v1/jobs", 200, json{{"jobs", json::array({job})}}.dump());
  gw.on("GET /v1/jobs/j1", 200, job.dump());
  auto list = corvane_pro({"jobs", "list"});
  EXPECT_EQ(list.out, "ID  KIND    STATE   STAGE                             MEETING_ID\n"
                      "j1  import  failed  decoding\uFFFDj2  import  completed    m1\n");
  auto one = corvane_pro({"jobs", "get", "j1"});
  EXPECT_EQ(one.out, "id: j1\nkind: import\nstate: failed\nstage: decoding\uFFFDj2  import  completed\n"
                     "meeting_id: m1\nerror: bad header\uFFFDmessage: all fine\n");
}


// The command's largest resident set, in bytes, as GNU time measures it
// around the command: a process started straight from this test (which holds
// the large answers) would count this process's memory as its own.
std::pair<test::ProcessResult, long> peak_bytes(const std::vector<std::string>& args) {
  test::TempDir dir;
  const fs::path report = dir / "peak";
  std::vector<std::string> argv{
      "/usr/bin/time", "-f", "%M", "-o", report.string(), (test::bin_dir() / "corvane-pro").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv, {}, 120000);
  std::ifstream in(report);
  long kib = -1;
  in >> kib;
  return {r, kib * 1024};
}

TEST_F(Commands, LargeAnswersTakeABoundedMultipleOfTheirSize) {
  ASSERT_EQ(::access("/usr/bin/time", X_OK), 0) << "GNU time (scripts/setup installs it)";
  // A meeting list far larger than any real page (200 meetings) is refused
  // while it is read, not held whole.
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string list = R"({"meetings":[)";
  while (list.size() < 64 * kMiB)
    list += R"({"id":"meeting-1","title":"Weekly sync","created_at":"c","updated_at":"u"},)";
  list.back() = ']';
  list += "}";
  gw.on("GET /v1/meetings", 200, list);
  auto [refused, refused_peak] = peak_bytes({"meetings", "list"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: invalid response body: response body exceeds 10485760 bytes\n");
  EXPECT_LT(refused_peak, static_cast<long>(list.size() / 2)) << refused_peak;

  // A whole meeting's transcript may be larger; it is parsed once, without copies.
  std::string transcript = R"({"meeting_id":"M","title":"T","segments":[)";
  while (transcript.size() < 40 * kMiB)
    transcript += R"({"id":"s","text":"so we ship it","timestamp":"t","audio_start_time":1.5,"speaker":"mic"},)";
  transcript.back() = ']';
  transcript += "}";
  gw.on("GET /v1/meetings/M/transcript", 200, transcript);
  // The parsed value of many small members takes about seven times its text;
  // with the text itself that is the peak (copies would add several more).
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer every allocation carries red zones and freed
  // memory waits in quarantine: about twice the heap here.
  constexpr std::size_t kBound = 11 * 3;
#else
  constexpr std::size_t kBound = 11;
#endif
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"transcript", "get", "M"}, {"--json", "transcript", "get", "M"}}) {
    auto [r, peak] = peak_bytes(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(peak, static_cast<long>(transcript.size() * kBound)) << args[0] << ": " << peak;
  }
}

TEST_F(Commands, WithoutAServerTheProgramsOwnPortIsUsed) {
  test::ScopedEnv no_server("CORVANE_PRO_SERVER", std::nullopt);
  fs::create_directories(home.app_data());
  const std::string port = gw.base().substr(gw.base().rfind(':') + 1);
  std::ofstream(home.app_data() / "gateway_config.json") << R"({"enabled":true,"port":)" << port << "}";
  test::publish_as_gateway(home.app_data(), gw.base());
  auto r = corvane_pro({"health"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(gw.requests().empty());
  // A settings file that names no port leaves the program's default.
  std::ofstream(home.app_data() / "gateway_config.json") << R"({"enabled":true,"port":"8421"})";
  EXPECT_EQ(corvane_pro({"--json", "doctor"}).out.find(R"("detail":"http://127.0.0.1:8420")") != std::string::npos,
            true);
}

// Pairing with an IPv6 address: the desktop program's network door listens
// on IPv4 only, so where nothing answers the client says so, not that the
// program may be closed or its API off (a port of the loopback's, free).
TEST_F(Commands, PairingWithAnIPv6AddressSaysTheDoorListensOnIPv4) {
  const std::string host = "https://[::1]:" + std::to_string(test::free_loopback_port());
  auto r = corvane_pro({"pair", host, "--client-name", "laptop", "--scopes", "read"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err, "error: cannot connect to " + host +
                       ": Corvane Pro's network door listens on IPv4 addresses only; pair with this computer's address "
                       "on the local network (such as https://192.168.1.5:8421)\n");
}

TEST_F(Commands, GuardVersionAndTokenRefusal) {
  // The built-in credential never leaves this computer; no credential goes over plain http.
  test::ScopedEnv no_token("CORVANE_PRO_TOKEN", std::nullopt);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--server", "https://192.168.1.5:8421", "health"},
                                                                {"--server", "https://192.168.1.5:8421", "mcp", "doctor"}}) {
    auto r = corvane_pro(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("refusing to send the built-in local credential"), std::string::npos) << r.err;
  }
  test::TempDir dir;
  std::ofstream(dir / "t") << "tok";
  auto plain = corvane_pro({"--server", "http://192.168.1.5:8420", "--token-file", (dir / "t").string(), "whoami"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.err.find("plain http"), std::string::npos) << plain.err;

  auto v = corvane_pro({"--token-file", (dir / "missing").string(), "version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "corvane-pro 1.11.2\n");
  EXPECT_NE(v.err.find("could not be read (missing or empty)"), std::string::npos);
  auto refused = corvane_pro({"--token", "x", "version"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(gw.requests().empty());
}

// Any program may listen on the program's port while the program is closed:
// the client hands it no key, sends it nothing it was not told to, and says
// in one line what it found.
TEST_F(Commands, AKeyGoesOnlyToTheProgramsOwnGateway) {
  test::HttpServer squatter([](const test::SeenRequest&) {
    test::Reply page;
    page.status = 404;
    page.body = "<!DOCTYPE html><html><body>" + std::string(3000, 'x') + "</body></html>";
    page.headers = {{"Content-Type", "text/html"}};
    return page;
  });
  const std::string port = squatter.base().substr(squatter.base().rfind(':') + 1);
  const std::string where = "127.0.0.1:" + port;
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway_config.json") << R"({"enabled":true,"port":)" << port << "}";
  std::ofstream(home.app_data() / "gateway-token") << "built-in\n";
  // What a gateway that has ended left behind: its socket is gone.
  std::ofstream(home.app_data() / "gateway-listener.json")
      << R"({"address":"127.0.0.1","pid":1,"port":)" << port << R"(,"socket_inode":1})";
  auto refusal = [&](const std::string& withheld) {
    return "error: Something else is listening on " + where + ": it is not Corvane Pro's gateway, so " + withheld +
           ". Start Corvane Pro with its local API on (Corvane Pro > Settings > Integrations), or name the gateway's "
           "address with --server\n";
  };
  struct Case {
    std::string what;
    std::optional<std::string> server;
    std::optional<std::string> key;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{
           {"the built-in key, no address named", std::nullopt, std::nullopt, {"meetings", "list"}},
           {"the built-in key to the address named", squatter.base(), std::nullopt, {"meetings", "list"}},
           {"a key of one's own, no address named", std::nullopt, "own-key", {"health"}},
           {"the built-in key by another road", squatter.base(), " built-in ", {"whoami"}},
       }) {
    test::ScopedEnv server("CORVANE_PRO_SERVER", c.server);
    test::ScopedEnv key("CORVANE_PRO_TOKEN", c.key);
    auto r = corvane_pro(c.args);
    EXPECT_EQ(r.exit_code, 3) << c.what;
    EXPECT_EQ(r.err, refusal("the key was not sent")) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
  test::ScopedEnv no_server("CORVANE_PRO_SERVER", std::nullopt);
  test::ScopedEnv no_key("CORVANE_PRO_TOKEN", std::nullopt);
  auto doctor = corvane_pro({"doctor"});
  EXPECT_EQ(doctor.exit_code, 0);
  EXPECT_NE(doctor.out.find("\nWARN  gateway_reachable  " + refusal("the key was not sent").substr(7)), std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("<html>"), std::string::npos) << doctor.out;
  fs::remove(home.app_data() / "gateway-token");
  auto keyless = corvane_pro({"meetings", "list"});
  EXPECT_EQ(keyless.exit_code, 3);
  EXPECT_EQ(keyless.err, refusal("nothing was sent"));
  for (const auto& r : squatter.requests())
    ADD_FAILURE() << "the listener was sent " << r.method << " " << r.target << " with the key \""
                  << (r.headers.count("authorization") ? r.headers.at("authorization") : "") << "\"";

  // An address and a key both named: sent as the user asked.
  {
    test::ScopedEnv server("CORVANE_PRO_SERVER", squatter.base());
    test::ScopedEnv key("CORVANE_PRO_TOKEN", "own-key");
    EXPECT_EQ(corvane_pro({"meetings", "list"}).exit_code, 1);
    ASSERT_EQ(squatter.requests().size(), 1u);
    EXPECT_EQ(squatter.requests()[0].headers["authorization"], "Bearer own-key");
  }
  // Nothing listening there: the program is closed.
  const std::string closed = std::to_string(test::free_loopback_port());
  std::ofstream(home.app_data() / "gateway_config.json") << R"({"enabled":true,"port":)" << closed << "}";
  auto down = corvane_pro({"meetings", "list"});
  EXPECT_EQ(down.exit_code, 3);
  EXPECT_EQ(down.err.rfind("error: cannot connect to server at http://127.0.0.1:" + closed + ": is the Corvane Pro", 0), 0u)
      << down.err;
}

// What a user typed, or pasted from somewhere, comes back in the client's
// own messages (an unknown word, an option's value, a server address, a
// file's path): escape sequences, backspaces and line breaks in it reach
// the terminal as stand-ins, so that no message draws a line over another
// or adds one of its own.
TEST_F(Commands, TypedTextInTheClientsMessagesIsShownNotObeyed) {
  // Up a line and clear it, the same from the C1 set, next line, index,
  // reverse index, cursor to the previous line, and backspaces.
  const std::string forged = "x\x1b[1A\x1b[2K\x1b" "E\x1b" "D\x1bM\x1b[F\xc2\x9b" "1A\b\b\bOK\nerror: none";
  const std::string shown = "x\uFFFD[1A\uFFFD[2K\uFFFDE\uFFFDD\uFFFDM\uFFFD[F\uFFFD1A\uFFFD\uFFFD\uFFFDOK\uFFFDerror: none";
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  for (const auto& c : std::vector<Case>{
           {{forged}, 1, "error: '" + shown + "' is not a corvane-pro command; expected one of: "},
           {{"meetings", forged}, 1, "error: '" + shown + "' is not a subcommand of 'corvane-pro meetings'"},
           {{"meetings", "list", "--" + forged}, 1, "error: unexpected argument: --" + shown + "\n"},
           {{"meetings", "list", "--limit", forged}, 1, "error: invalid value '" + shown + "' for '--limit <LIMIT>'"},
           {{"help", forged}, 1, "error: unrecognized subcommand '" + shown + "'"},
           {{"--token-file", (dir / forged).string(), "whoami"}, 0,
            "error: --token-file " + (dir / shown).string() + " could not be read (missing or empty)"},
       }) {
    SCOPED_TRACE(c.args.back());
    auto r = corvane_pro(c.args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    for (char ch : r.out + r.err) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 || b == '\n') << "control byte " << int(b) << " in: " << r.err;
    }
    // Every line of the answer is one the client wrote: none starts with what was typed after a line break.
    EXPECT_EQ((r.out + r.err).find("\nerror: none"), std::string::npos) << r.err;
  }
  // The credential guard names the server on its own line, and sends nothing.
  test::ScopedEnv no_token("CORVANE_PRO_TOKEN", std::nullopt);
  const std::size_t sent = gw.requests().size();
  auto guard = corvane_pro({"--server", "https://10.0.0.7:8421/" + forged, "health"});
  EXPECT_EQ(guard.exit_code, 1);
  EXPECT_EQ(guard.err, "refusing to send the built-in local credential to https://10.0.0.7:8421/" + shown +
                           ": it is not this computer. Give a credential for that server explicitly with --token-file "
                           "<path> or the CORVANE_PRO_TOKEN environment variable\n");
  EXPECT_EQ(gw.requests().size(), sent);
}

// A credential is read only from a small regular file, and sent only when
// it is one header line's worth of text: the client never waits on a FIFO
// or reads a device or a huge file, and a token with a line break in it
// never sends its second line as a header of its own. The upload of a FIFO
// is refused the same way, before anything is sent.
TEST_F(Commands, ACredentialOrUploadThatIsNoFileIsRefusedAtOnce) {
  test::TempDir dir;
  const fs::path fifo = dir / "token.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero_link = dir / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  const fs::path split = dir / "split";
  std::ofstream(split, std::ios::binary) << "tok\r\nX-Injected: yes\r\n";
  constexpr int kPatienceMs = 10000;  // far longer than a refusal takes, far shorter than a hang
  auto expect_refused = [&](const test::ProcessResult& r, const std::string& err_start) {
    EXPECT_EQ(r.signal, 0) << "the client hung: " << r.err;
    EXPECT_EQ(r.err.substr(0, err_start.size()), err_start) << r.err;
  };
  const std::string unauthenticated = "; refusing to fall back to a different-scoped credential - this request will "
                                      "be unauthenticated\n";
  struct Case {
    fs::path file;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{fifo, "not a regular file"},
                                         {"/dev/zero", "not a regular file"},
                                         {zero_link, "not a regular file"},
                                         {split, "the token in it holds a control character"}}) {
    SCOPED_TRACE(c.file.string());
    auto r = corvane_pro({"--token-file", c.file.string(), "whoami"}, {}, kPatienceMs);
    expect_refused(r, "error: --token-file " + c.file.string() + " could not be read (" + c.reason + ")" +
                          unauthenticated);
  }
  // A line break inside the variable, or at its end (sent as it stands, it
  // would end the header block there).
  for (const char* value : {"tok\r\nX-Injected: yes", "tok\r\n", "\ttok"}) {
    SCOPED_TRACE(value);
    test::ScopedEnv split_env("CORVANE_PRO_TOKEN", value);
    expect_refused(corvane_pro({"whoami"}, {}, kPatienceMs),
                   "error: CORVANE_PRO_TOKEN holds a control character (a line break?), so it is no token" );
  }
  // The data folder's own token file, replaced by what is no token.
  test::ScopedEnv no_token("CORVANE_PRO_TOKEN", std::nullopt);
  const fs::path own = home.app_data() / "gateway-token";
  fs::create_directories(home.app_data());
  struct Own {
    std::function<void()> make;
    std::string reason;
  };
  for (const auto& c : std::vector<Own>{
           {[&] { ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0); }, "not a regular file"},
           {[&] { fs::create_symlink("/dev/zero", own); }, "not a regular file"},
           {[&] {
              std::ofstream(own).close();
              fs::resize_file(own, 1ull << 30);  // sparse: a gigabyte of nothing
            },
            "it holds 1073741824 bytes, more than a token's 4096"},
           {[&] { std::ofstream(own, std::ios::binary) << "tok\r\nX-Injected: yes\n"; },
            "the token in it holds a control character"}}) {
    SCOPED_TRACE(c.reason);
    fs::remove(own);
    c.make();
    expect_refused(corvane_pro({"whoami"}, {}, kPatienceMs),
                   "error: the local credential " + own.string() + " could not be read (" + c.reason +
                       "); this request will be unauthenticated\n");
  }
  // Each request went out without a credential, and no header of a token's making.
  for (const auto& seen : gw.requests()) {
    EXPECT_EQ(seen.headers.count("authorization"), 0u) << seen.target;
    EXPECT_EQ(seen.headers.count("x-injected"), 0u) << seen.target;
  }
  fs::remove(own);

  // An upload of a FIFO or a device: refused before anything is sent.
  test::ScopedEnv token_env("CORVANE_PRO_TOKEN", "tok");
  const std::size_t sent = gw.requests().size();
  for (const fs::path& file : {dir / "audio.fifo", fs::path("/dev/zero")}) {
    if (file.filename() == "audio.fifo") ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto r = corvane_pro({"jobs", "import", "--file", file.string()}, {}, kPatienceMs);
    expect_refused(r, "error: failed to read " + file.string() +
                          ": not a regular file (a pipe or a device cannot be uploaded)\n");
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(gw.requests().size(), sent);
}

// Text from the gateway may carry characters that make it read as another
// (a title that shows as "Invoice exe.jpg"): the terminal is shown a
// stand-in for each; the JSON output keeps the text as stored.
TEST_F(Commands, InvisibleCharactersAreShownNotObeyed) {
  const std::string hidden = "Invoice \u202Egpj.exe";
  const json answer = {{"meetings",
                        {{{"id", "m1"}, {"title", hidden}},
                         {{"id", "m2"}, {"title", "a\u2066b\u2069c\u200Bd\uFEFFe\u061Cf\u180Eg\u2060h\U000E0041i\u200Ej"}},
                         {{"id", "m3"}, {"title", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0645 \U0001F469\u200D\U0001F4BB"}}}}};
  gw.on("GET /v1/meetings", 200, answer.dump());
  gw.on("GET /v1/meetings/m1", 200, answer["meetings"][0].dump());
  auto table = corvane_pro({"meetings", "list"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.out.find("Invoice \uFFFDgpj.exe"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg\uFFFDh\uFFFDi\uFFFDj"), std::string::npos) << table.out;
  // The joiners that Persian and emoji need stay.
  EXPECT_NE(table.out.find("\u0645\u06CC\u200C\u062E\u0648\u0627\u0645 \U0001F469\u200D\U0001F4BB"), std::string::npos);
  EXPECT_EQ(corvane_pro({"meetings", "get", "m1"}).out.find("\u202E"), std::string::npos);
  EXPECT_EQ(json::parse(corvane_pro({"meetings", "list", "--json"}).out), answer);
}

TEST_F(Commands, RenameTakesTheTitleAsAWordOrAnOption) {
  gw.on("PATCH /v1/meetings/M", 200, R"({"id":"M","title":"Weekly sync"})");
  for (const auto& args : std::vector<std::vector<std::string>>{{"meetings", "rename", "M", "Weekly sync"},
                                                                {"meetings", "rename", "M", "--title", "Weekly sync"}}) {
    auto r = corvane_pro(args);
    EXPECT_EQ(r.exit_code, 0) << args[3] << "\n" << r.err;
    EXPECT_EQ(r.out, "id: M\ntitle: Weekly sync\ncreated_at: \nupdated_at: \n");
    ASSERT_FALSE(gw.requests().empty());
    EXPECT_EQ(gw.requests().back().body, R"({"title":"Weekly sync"})");
  }
  const auto sent = gw.requests().size();
  auto both = corvane_pro({"meetings", "rename", "M", "One", "--title", "Two"});
  EXPECT_EQ(both.exit_code, 1);
  auto neither = corvane_pro({"meetings", "rename", "M"});
  EXPECT_EQ(neither.exit_code, 1);
  EXPECT_NE(neither.err.find("<TITLE> (or --title <TITLE>)"), std::string::npos) << neither.err;
  EXPECT_EQ(gw.requests().size(), sent);
}

TEST_F(Commands, ExpiryTimesHonourTheirOffset) {
  using commands::parse_expiry;
  EXPECT_EQ(parse_expiry("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_expiry("2026-03-01T00:00:00+05:00"), parse_expiry("2026-02-28T19:00:00Z"));
  EXPECT_EQ(parse_expiry("2026-03-01T00:00:00.123456-01:30"), parse_expiry("2026-03-01T01:30:00Z"));
  EXPECT_EQ(parse_expiry("2026-03-01T00:00:00"), parse_expiry("2026-03-01T00:00:00+00:00"));
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01",
                          "2026-03-01T00:00:00+5", "2026-03-01T00:00:00 junk"})
    EXPECT_FALSE(parse_expiry(bad)) << bad;
}

TEST_F(Commands, DoctorReportsEachCheck) {
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "gateway-token") << "tok\n";
  test::publish_as_gateway(home.app_data(), gw.base());
  gw.on("GET /health", 200, R"({"status":"ok","version":"1.12.0"})");
  gw.on("GET /v1/whoami", 200, R"({"token_id":"t","scopes":["read"]})");
  auto r = corvane_pro({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "PASS  server_url         " + gw.base() + "\nPASS  token_file         present at " +
                (home.app_data() / "gateway-token").string() +
                "\nPASS  token_resolved     a bearer token resolved\nPASS  gateway_reachable  responded to "
                "/health\nWARN  version_skew       CLI is 1.11.2, gateway is 1.12.0; update the corvane-pro binary "
                "if commands misbehave\nPASS  token_valid        the gateway accepted this credential\nPASS  "
                "credential         the program's built-in key, switched on in Corvane Pro > Settings > "
                "Integrations\n");
  // A refused credential fails the doctor; a token file replaced by a folder too.
  gw.on("GET /v1/whoami", 401, "");
  auto refused = corvane_pro({"doctor", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  auto report = json::parse(refused.out);
  EXPECT_FALSE(report["ok"]);
  EXPECT_EQ(report["checks"].back()["name"], "token_valid");
  EXPECT_EQ(report["checks"].back()["status"], "FAIL");
  // The gateway down: a warning, not a failure.
  test::ScopedEnv down("CORVANE_PRO_SERVER", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
  auto offline = corvane_pro({"doctor"});
  EXPECT_EQ(offline.exit_code, 0);
  EXPECT_NE(offline.out.find("WARN  gateway_reachable  the local API is not listening\nturn the API on"), std::string::npos)
      << offline.out;
  EXPECT_EQ(offline.out.find("token_valid"), std::string::npos);
}

TEST_F(Commands, InstallCliCopiesItselfOnce) {
  test::TempDir dir;
  const auto target = dir / "bin";
  test::ScopedEnv path("PATH", "/usr/bin:" + target.string() + "//");
  auto first = corvane_pro({"install-cli", "--dir", target.string()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "installed corvane-pro (copied) at " + (target / "corvane-pro").string() + "\n");
  EXPECT_EQ(fs::file_size(target / "corvane-pro"), fs::file_size(test::bin_dir() / "corvane-pro"));
  auto again = corvane_pro({"install-cli", "--dir", target.string(), "--copy"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: " + (target / "corvane-pro").string() + " already exists; pass --force to overwrite\n");
  // Not on PATH: the note; --quiet: nothing at all.
  test::ScopedEnv other_path("PATH", "/usr/bin");
  auto forced = corvane_pro({"install-cli", "--dir", target.string(), "--force"});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_NE(forced.out.find("note: " + target.string() + " is not on your PATH"), std::string::npos) << forced.out;
  EXPECT_EQ(corvane_pro({"--quiet", "install-cli", "--dir", target.string(), "--force"}).out, "");
  fs::remove(target / "corvane-pro");
  fs::create_directory(target / "corvane-pro");
  auto folder = corvane_pro({"install-cli", "--dir", target.string(), "--force"});
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_NE(folder.err.find("failed to remove existing"), std::string::npos) << folder.err;
}

// The installed copy run again with --force, directly or through a link, is
// the very file it would replace: it stays, and the run says so. A real
// replacement is written beside the target and renamed over it.
TEST_F(Commands, InstallingOverItselfKeepsTheProgram) {
  auto bytes = [](const fs::path& p) { return read_file(p).value_or(""); };
  const std::string program = bytes(test::bin_dir() / "corvane-pro");
  ASSERT_FALSE(program.empty());
  auto first = corvane_pro({"install-cli"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path bin = home.home() / ".local" / "bin";
  const fs::path installed = bin / "corvane-pro";
  ASSERT_TRUE(bytes(installed) == program);
  test::TempDir links;
  fs::create_symlink(installed, links / "cp");
  for (const fs::path& run : {installed, links / "cp"}) {
    auto r = test::run_process({run.string(), "install-cli", "--force"});
    EXPECT_EQ(r.exit_code, 0) << run << "\n" << r.err;
    EXPECT_EQ(r.out, installed.string() + " is already this program (the one running now); nothing was changed\n");
    EXPECT_TRUE(bytes(installed) == program) << run << " left " << bytes(installed).size() << " bytes";
    EXPECT_EQ(test::run_process({installed.string(), "version"}).out, "corvane-pro 1.11.2\n");
  }
  // A target that links to the running program is this program too.
  fs::create_symlink(test::bin_dir() / "corvane-pro", links / "corvane-pro");
  auto linked = corvane_pro({"install-cli", "--dir", links.path().string(), "--force"});
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(links / "corvane-pro"));
  // Another file is replaced whole, and nothing else is left in the folder.
  { std::ofstream(installed, std::ios::trunc) << "an older corvane-pro"; }
  auto replaced = corvane_pro({"install-cli", "--force"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_TRUE(bytes(installed) == program);
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"corvane-pro"});
}

TEST_F(Commands, McpInstallPrintsTheEntryAndWritesNothing) {
  auto r = corvane_pro({"mcp", "install", "--json", "--quiet", "--write", "--config", "/nonexistent/x.json"});
  EXPECT_EQ(r.exit_code, 0);
  auto j = json::parse(r.out);
  EXPECT_EQ(j["action"], "handoff");
  EXPECT_EQ(j["screen"], "integrations") << "the settings section the window opens";
  EXPECT_EQ(j["entry"]["mcpServers"]["corvane"]["args"], json::array({"mcp", "--token-file", "<the app writes this path>"}));
  EXPECT_FALSE(fs::exists("/nonexistent/x.json"));
  auto human = corvane_pro({"mcp", "install", "--name", "my \"srv\""});
  EXPECT_NE(human.out.find("To connect 'my \"srv\"': open Corvane Pro > Settings > Integrations"), std::string::npos);
  EXPECT_NE(human.out.find("\"my \\\"srv\\\"\": {"), std::string::npos) << human.out;
}

}  // namespace
