// The meeting routes over a real gateway and database: paging and the meeting
// scope (filtered in SQL before paging), the guards, rename, deletion,
// transcripts with speaker names, search, export and speaker labels.
#include <fstream>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>

#include <unicode/locid.h>

#include "gateway/api/dto.hpp"
#include "gateway/http.hpp"

#include "routes_fixture.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;

namespace {

// One gateway environment serves the whole suite, and SetUp brings its tables and the fake host
// back to a blank state before each test. A fixture derived from this one is a suite of its own to
// googletest, so SetUpTestSuite runs again and gives it a fresh environment and database through
// the same static members.
class MeetingRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new RoutesEnv();
    env_->start();
    reader_ = env_->mint("reader", {Scope::Read});
    writer_ = env_->mint("writer", {Scope::Write});
    deleter_ = env_->mint("deleter", {Scope::Delete});
    scoped_ = env_->mint("scoped", {Scope::Read});
    // The scope names two ids that seed_ten also creates, so tests can compare what this caller
    // gets with what reader_ gets. Tests that use scoped_ add their meetings as m2, m3 or m5 with
    // this list in mind; changing it changes their expected results.
    env_->scope_consumer("scoped", "m2, m5");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // The consumers are not deleted here, because the tokens minted once for the suite must stay
    // valid. The fake's record of calls is not cleared either: a test that inspects calls first
    // notes the record's size and then looks only at what came after it.
    env_->exec("DELETE FROM transcripts");
    env_->exec("DELETE FROM meetings");
    env_->exec("DELETE FROM meeting_speakers");
    env_->exec("DELETE FROM summary_processes");
    env_->fake->recording_snapshot = {};
    env_->fake->busy = false;
    env_->fake->recording_meeting.reset();
    env_->fake->import_running = false;
    env_->fake->tombstone_error.reset();
    env_->fake->delete_folder_error.reset();
  }
  // Ten meetings m0..m9, m9 newest; m3 and m4 share a creation time; m1 takes the default status.
  void seed_ten() {
    for (int i = 0; i < 10; ++i) {
      // The tie makes the order of m3 and m4 depend on the tie-break alone. Everything else is
      // listed in descending time, yet the list test expects m3 before m4.
      const int minute = i == 4 ? 3 : i;
      // The minute is pasted behind a literal 0, so it must stay a single digit: i = 9 gives
      // 09:09:02.250, while a value of 10 would give the malformed 09:010.
      env_->add_meeting("m" + std::to_string(i), "Meeting " + std::to_string(i),
                        "2025-03-04 09:0" + std::to_string(minute) + ":02.250",
                        i == 1 ? std::nullopt : std::optional<std::string>("completed"));
    }
  }
  // Reduces a list of meetings to its ids in reply order, so a whole page can be compared at once.
  // A null list, which is what indexing a reply without the member yields, has no elements and
  // gives an empty vector; an id that is not a string throws.
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
  }
  static RoutesEnv* env_;
  static std::string reader_, writer_, deleter_, scoped_;
};
RoutesEnv* MeetingRoutes::env_ = nullptr;
std::string MeetingRoutes::reader_, MeetingRoutes::writer_, MeetingRoutes::deleter_, MeetingRoutes::scoped_;

// A number outside the range is clamped and the reply reports the value really used, while text
// that is no valid number is refused with 400. The total counts the caller's meetings and does not
// change with the page.
TEST_F(MeetingRoutes, ListPagesNewestFirstAndClampsItsLimit) {
  seed_ten();
  auto r = env_->get("/v1/meetings", reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["total"], 10);
  EXPECT_EQ(j["limit"], 50);
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(ids(j["meetings"]), (std::vector<std::string>{"m9", "m8", "m7", "m6", "m5", "m3", "m4", "m2", "m1", "m0"}));
  // Member order and forms of one meeting.
  EXPECT_EQ(r.body.find(R"({"meetings":[{"id":"m9","title":"Meeting 9","created_at":"2025-03-04T09:09:02.250+00:00",)"
                        R"("updated_at":"2025-03-04T09:09:02.250+00:00","status":"completed"})"),
            0u)
      << r.body;
  // Index 8 in the order above is m1, the one meeting seeded with no status.
  EXPECT_EQ(j["meetings"][8]["status"], "completed") << "a meeting without a status";
  struct Case {
    std::string query;
    std::uint64_t limit, offset;
    std::vector<std::string> page;
  };
  // Zero is raised to 1 and 1000 is lowered to 200, the two ends of the limit's range. %2B4
  // decodes to +4, so a leading plus is accepted: it skips m9 to m6 and the page of two starts at
  // m5. An offset past the end gives an empty page, not an error.
  for (const auto& c : std::vector<Case>{{"?limit=0", 1, 0, {"m9"}},
                                         {"?limit=1000&offset=8", 200, 8, {"m1", "m0"}},
                                         {"?limit=2&offset=%2B4", 2, 4, {"m5", "m3"}},
                                         {"?offset=99", 50, 99, {}}}) {
    auto page = env_->get("/v1/meetings" + c.query, reader_).json();
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
    EXPECT_EQ(page["total"], 10) << c.query;
    EXPECT_EQ(ids(page["meetings"]), c.page) << c.query;
  }
  // These are refused rather than clamped: a negative number, a word, a parameter given twice and
  // an empty value.
  for (const char* bad : {"?limit=-1", "?limit=ten", "?limit=1&limit=2", "?offset="}) {
    auto e = env_->get(std::string("/v1/meetings") + bad, reader_);
    EXPECT_EQ(e.status, 400) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test. The detail
    // after the prefix differs from case to case and is left open.
    EXPECT_EQ(e.message().rfind("Failed to deserialize query string: ", 0), 0u) << bad << " " << e.body;
  }
}

TEST_F(MeetingRoutes, AScopedConsumerSeesOnlyItsMeetings) {
  seed_ten();
  auto all = env_->get("/v1/meetings", scoped_).json();
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(ids(all["meetings"]), (std::vector<std::string>{"m5", "m2"}));
  // The offset counts within the scope: of m5 and m2 it skips m5. If the page were cut before the
  // filter, the offset would skip m9 instead and both scoped meetings would still appear.
  EXPECT_EQ(ids(env_->get("/v1/meetings?offset=1", scoped_).json()["meetings"]), (std::vector<std::string>{"m2"}));
  // A meeting outside the scope is answered exactly like a missing one.
  auto outside = env_->get("/v1/meetings/m3", scoped_);
  // The two requests name different ids, so equal bodies also prove that the reply does not repeat
  // the id asked for. A scoped caller therefore cannot learn from it that m3 exists.
  auto missing = env_->get("/v1/meetings/nope", reader_);
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, missing.body);
  EXPECT_EQ(env_->get("/v1/meetings/m5", scoped_).json()["title"], "Meeting 5");
  for (const char* path : {"/v1/meetings/m3/transcript", "/v1/meetings/m3/summary", "/v1/meetings/m3/export"})
    EXPECT_EQ(env_->get(path, scoped_).status, 404) << path;
}

// Renames a column of the live database to make the scope unreadable: on a
// database of its own, so that no later test shares a connection that saw it.
class MeetingRoutesRenamedColumn : public MeetingRoutes {};

// A scope that cannot be read is a passing fault, not a missing meeting or
// job: every scoped route answers the retryable internal error, which names
// nothing, and the log says why.
TEST_F(MeetingRoutesRenamedColumn, AnUnreadableScopeIsARetryableInternalErrorEverywhere) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  seed_ten();
  // The job belongs to m5, which is inside the editor's scope, and the editor may read and write.
  // With the column in place these requests would not be stopped by the scope, so the 500 answers
  // can only come from the failed lookup.
  jobs::JobSnapshot job;
  job.id = "j5";
  job.kind = jobs::JobKind::Diarization;
  job.meeting_id = "m5";
  env_->fake->jobs = {job};
  const std::string editor = env_->mint("scoped-editor", {Scope::Read, Scope::Write});
  env_->scope_consumer("scoped-editor", "m5");
  // The scope is stored before the column is renamed; from here on, reading it by its usual name
  // fails in SQLite. The rename is undone at the end of the test.
  env_->exec("ALTER TABLE gateway_consumers RENAME COLUMN meeting_scope_mode TO scope_mode_hidden");
  const std::size_t calls_before = env_->fake->calls_snapshot().size();
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  };
  // The cases cover reads, lists, search and writes. The job that does not exist must answer 500
  // as well: a 404 there would mean the route had decided something about the job without knowing
  // the caller's scope.
  for (const auto& c : std::vector<Case>{{"GET", "/v1/meetings", {}},
                                         {"GET", "/v1/meetings/m5", {}},
                                         {"GET", "/v1/meetings/m5/transcript", {}},
                                         {"GET", "/v1/meetings/m5/export", {}},
                                         {"GET", "/v1/search?q=meeting", {}},
                                         {"GET", "/v1/jobs", {}},
                                         {"GET", "/v1/jobs/j5", {}},
                                         {"GET", "/v1/jobs/no-such-job", {}},
                                         {"POST", "/v1/jobs/j5/cancel", {}},
                                         {"POST", "/v1/jobs/diarization", R"({"meeting_id":"m5"})"},
                                         {"PUT", "/v1/meetings/m5/summary", R"({"text":"x"})"},
                                         {"PATCH", "/v1/meetings/m5", R"({"title":"x"})"}}) {
    auto r = env_->call(c.method, c.path, editor, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.code(), "internal") << c.path;
    EXPECT_EQ(r.message(), "internal error") << c.path;
    EXPECT_EQ(r.json()["error"]["retryable"], true) << c.path;
  }
  // The count matches the twelve requests of the loop, each of which logs the line once. A case
  // added to the table has to raise it too.
  EXPECT_TRUE(log.wait_for("gateway internal error: could not resolve the caller's meeting scope", 12));
  // Nothing was acted on.
  const auto calls = env_->fake->calls_snapshot();
  // Only calls recorded since the requests began are examined. Neither a job action nor a
  // diarization start may be among them, so the failed scope lookup has to stop a route before it
  // reaches the host.
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].rfind("job_action", 0), 0u) << calls[i];
    EXPECT_NE(calls[i].rfind("start_diarization_job", 0), 0u) << calls[i];
  }
  // With the name restored, the same token gets its meeting again without being minted anew, which
  // shows that the failure was passing and left nothing behind.
  env_->exec("ALTER TABLE gateway_consumers RENAME COLUMN scope_mode_hidden TO meeting_scope_mode");
  EXPECT_EQ(env_->get("/v1/meetings/m5", editor).status, 200);
}

// Two sources say that a meeting is being recorded: the host's recording_meeting, here with a row,
// and the active id in the recording snapshot, here without one. The test sets them to different
// meetings so that each is seen to work.
TEST_F(MeetingRoutes, DetailAndTheLiveRecordingsMeeting) {
  env_->add_meeting("meeting-1", "Live", "2025-03-04T09:00:00+00:00", "recording");
  env_->fake->busy = true;
  env_->fake->recording_meeting = "meeting-1";
  env_->fake->recording_snapshot.active_meeting_id = "meeting-2";
  // The row of the live meeting is readable; its transcript is not yet.
  EXPECT_EQ(env_->get("/v1/meetings/meeting-1", reader_).json()["status"], "recording");
  // The refusal is marked as not retryable, unlike the conflict a rename gets while an import is
  // running.
  auto t = env_->get("/v1/meetings/meeting-1/transcript", reader_);
  EXPECT_EQ(t.status, 409);
  EXPECT_EQ(t.code(), "recording_in_progress");
  EXPECT_EQ(t.json()["error"]["retryable"], false);
  // The live recording's meeting before its row exists: being recorded, not missing.
  EXPECT_EQ(env_->get("/v1/meetings/meeting-2", reader_).code(), "recording_in_progress");
  // A row left at "recording" by a crash is answered normally.
  env_->fake->busy = false;
  // Only busy has changed: the row still says recording and the fake still names meeting-1. The
  // stored status alone must therefore not block the transcript, or a crash would lock the meeting
  // for good.
  EXPECT_EQ(env_->get("/v1/meetings/meeting-1/transcript", reader_).status, 200);
}

TEST_F(MeetingRoutes, RenameChecksTheTitleAndWritesOneTimeForm) {
  // The time is given with a blank and no offset, so the check of updated_at further down can tell
  // a freshly written value from this one.
  env_->add_meeting("m1", "Old", "2025-03-04 09:00:00");
  // An empty message means that only the status is compared. Without a content type the loop adds
  // no header of its own.
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string message;
  };
  const std::string long_title(501, 'x');
  const std::vector<Case> cases{
      {R"({"title": " "})", std::nullopt, 400, "title must not be empty"},
      {R"({"title": ")" + long_title + R"("})", std::nullopt, 400, "title too long (max 500 characters)"},
      {R"({})", std::nullopt, 422, "Failed to deserialize the JSON body into the target type: missing field `title`"},
      {R"({"title": 5})", std::nullopt, 422, ""},
      // A required member given as null is of the wrong type, not missing.
      {R"({"title": null})", std::nullopt, 422,
       "Failed to deserialize the JSON body into the target type: title: invalid type: null, expected a string"},
      {R"({"title": "a", "title": "b"})", std::nullopt, 422, ""},
      {R"({"title": "x")", std::nullopt, 400, ""},
      {R"({"title": "x"})", "text/plain", 400, "Expected request with `Content-Type: application/json`"},
      // An array gives the members by position, exactly one per member.
      {R"(["a", "b"])", std::nullopt, 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
       "RenameMeetingRequest with 1 element"},
      {R"("x")", std::nullopt, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct "
       "RenameMeetingRequest"},
  };
  // The statuses follow one pattern: JSON that parses but has the wrong shape is 422, while broken
  // JSON, a wrong content type and a title that fails its own rules are 400.
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.content_type) headers.push_back("Content-Type: " + *c.content_type);
    auto r = env_->call("PATCH", "/v1/meetings/m1", writer_, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.body;
    }
    // The three members are the code, the message and the retryable flag. Checking the size keeps
    // any further member from slipping into the envelope.
    EXPECT_EQ(r.json()["error"].size(), 3u) << "the error envelope: " << r.body;
  }
  // 500 characters of a non-ASCII script pass; surrounding spaces are kept.
  std::string wide;
  // Each round adds one two-byte character, so the title is 500 characters but 1000 bytes long. It
  // passes only if the limit counts characters; the 501 letters above are one too many either way.
  for (int i = 0; i < 500; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(env_->call("PATCH", "/v1/meetings/m1", writer_, json{{"title", wide}}.dump()).status, 200);
  auto positional = env_->call("PATCH", "/v1/meetings/m1", writer_, R"(["By position"])");
  ASSERT_EQ(positional.status, 200) << positional.body;
  EXPECT_EQ(positional.json()["title"], "By position");
  // Blanks count when judging whether a title is empty but are not cut from what is stored: a
  // single blank is refused above, and this title keeps its outer blanks. The unknown member is
  // ignored.
  auto ok = env_->call("PATCH", "/v1/meetings/m1", writer_, R"({"title": "  Weekly sync  ", "extra": 1})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["title"], "  Weekly sync  ");
  // updated_at is stored in the column's one form (RFC 3339 with +00:00).
  const std::string stored = env_->scalar("SELECT updated_at FROM meetings WHERE id = 'm1'");
  // The shortest valid form, such as 2025-03-04T09:00:00+00:00, has 25 characters, and a fraction
  // makes it longer. The size is tested first because a shorter string would make the substr
  // positions wrap around or throw.
  EXPECT_EQ(stored.size() >= 25 && stored.substr(10, 1) == "T" && stored.substr(stored.size() - 6) == "+00:00", true)
      << stored;
  EXPECT_EQ(env_->call("PATCH", "/v1/meetings/none", writer_, R"({"title": "x"})").status, 404);
  EXPECT_EQ(env_->call("PATCH", "/v1/meetings/m1", reader_, R"({"title": "x"})").code(), "insufficient_scope");
  // An import still writing the meeting: a retryable conflict and one usage event.
  env_->fake->import_running = true;
  auto busy = env_->call("PATCH", "/v1/meetings/m1", writer_, R"({"title": "x"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.code(), "conflict");
  EXPECT_EQ(busy.json()["error"]["retryable"], true);
  bool reported = false;
  // The name is compared before props.at is called, because at throws for a missing key and other
  // events need not carry a route.
  for (const auto& [name, props] : env_->fake->usage_events())
    reported = reported || (name == "import_guard_rejected" && props.at("route") == "rename");
  EXPECT_TRUE(reported);
}

// The two meetings differ in how their folder is stored. The relative 2025/keep is expected to be
// resolved against the recordings root, whereas the absolute /elsewhere/gone has to reach the host
// unchanged.
TEST_F(MeetingRoutes, DeleteMarksKeptFoldersAndLeavesUnknownIdsAlone) {
  env_->add_meeting("keep", "Keep", "2025-03-04 09:00:00", "completed", "2025/keep");
  env_->add_meeting("gone", "Gone", "2025-03-04 09:01:00", "completed", "/elsewhere/gone");
  env_->add_segment("keep", "s1", "hello", 1.0);
  auto calls_before = env_->fake->calls_snapshot().size();
  // The lambda captures by reference, so assigning calls_before again moves the start of the
  // window. Each step below does that and then sees only its own calls.
  auto calls_since = [&] {
    auto all = env_->fake->calls_snapshot();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(calls_before), all.end());
  };
  // An id without a row: 404, and nothing marked, touched or tombstoned.
  EXPECT_EQ(env_->call("DELETE", "/v1/meetings/meeting-1700000000000", deleter_).status, 404);
  for (const auto& c : calls_since())
    EXPECT_TRUE(c.rfind("mark_", 0) != 0 && c.rfind("delete_meeting_folder", 0) != 0) << c;
  // The flag has to be a proper boolean: yes is refused with 400 instead of being read as true or
  // quietly ignored, which matters for a request that can remove files.
  EXPECT_EQ(env_->call("DELETE", "/v1/meetings/keep?delete_files=yes", deleter_).status, 400);
  EXPECT_EQ(env_->call("DELETE", "/v1/meetings/keep", writer_).code(), "insufficient_scope");
  // Any recording running: refused and retryable.
  env_->fake->busy = true;
  auto busy = env_->call("DELETE", "/v1/meetings/keep", deleter_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.message(), "cannot delete a meeting while a recording is active or just finished; retry shortly");
  env_->fake->busy = false;
  // The tombstone cannot be written: 500, rows intact, the id unmarked again.
  env_->fake->tombstone_error = GatewayError::internal("write failed");
  calls_before = env_->fake->calls_snapshot().size();
  {
    test::LogCapture log;
    // The host's error text goes to the log together with the step that failed. The capture lives
    // in its own block, so it covers this one request.
    EXPECT_EQ(env_->call("DELETE", "/v1/meetings/keep", deleter_).status, 500);
    EXPECT_EQ(log.count("gateway internal error: could not mark the kept recording folder deleted: write failed"), 1u)
        << log.text();
  }
  EXPECT_EQ(env_->scalar("SELECT COUNT(*) FROM meetings WHERE id = 'keep'"), "1");
  // The id is marked as recently deleted before the tombstone is attempted. Since the meeting
  // stays, that mark has to be taken back, and this must be the last thing done.
  EXPECT_EQ(calls_since().back(), "unmark_recently_deleted keep");
  env_->fake->tombstone_error.reset();
  // Kept folder: resolved against the recordings root, marked, rows gone.
  calls_before = env_->fake->calls_snapshot().size();
  auto r = env_->call("DELETE", "/v1/meetings/keep", deleter_);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  auto calls = calls_since();
  // Only the presence of the two marks is checked here. Their order relative to each other is
  // checked in the deletion with files below.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mark_recently_deleted keep"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mark_folder_deleted /tmp/recordings/2025/keep"), calls.end());
  EXPECT_EQ(env_->scalar("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'keep'"), "0");
  EXPECT_EQ(env_->call("DELETE", "/v1/meetings/keep", deleter_).status, 404);
  // With its files: marked first, the rows, then the folder.
  calls_before = env_->fake->calls_snapshot().size();
  EXPECT_EQ(env_->call("DELETE", "/v1/meetings/gone?delete_files=true", deleter_).status, 200);
  calls = calls_since();
  // The last three calls are compared in order: both marks have to be in place before the folder
  // is touched. If the folder went first and the marking then failed, a meeting could lose its
  // files without any record of its deletion.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"mark_recently_deleted gone", "mark_folder_deleted /elsewhere/gone",
                                      "delete_meeting_folder /elsewhere/gone"}));
}

// The same request is failed at two points. Before the rows are gone everything can still be
// undone; afterwards it cannot, so the reply has to tell the user what is left.
TEST_F(MeetingRoutes, DeletingWithFilesNeverLeavesARowWithoutItsFolder) {
  env_->add_meeting("m1", "One", "2025-03-04 09:00:00", "completed", "2025/one");
  // The rows cannot be deleted: the folder is left alone and its mark taken back.
  env_->exec("CREATE TRIGGER keep_meetings BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto before = env_->fake->calls_snapshot().size();
  // The trigger makes SQLite abort the DELETE, so the row survives while the host itself works
  // normally.
  EXPECT_EQ(env_->call("DELETE", "/v1/meetings/m1?delete_files=true", deleter_).status, 500);
  auto all = env_->fake->calls_snapshot();
  const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "delete_meeting_folder /tmp/recordings/2025/one"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "clear_folder_deleted /tmp/recordings/2025/one"), calls.end());
  // Being last matters: a mark set again after this call would leave a meeting that still exists
  // with a folder recorded as deleted.
  EXPECT_EQ(calls.back(), "clear_folder_deleted /tmp/recordings/2025/one");
  EXPECT_EQ(env_->scalar("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), "1");
  // The database is shared by the suite. If the trigger stayed, the DELETE FROM meetings in the
  // next SetUp would be aborted as soon as it met a row.
  env_->exec("DROP TRIGGER keep_meetings");
  // The folder cannot be removed after the rows went: the answer says so,
  // and where the folder is; asking again would find no meeting.
  env_->fake->delete_folder_error = GatewayError::internal("permission denied");
  // The row is gone by the time the folder fails, so the same request would now find no meeting.
  // That is why the error is not retryable and carries the full path, resolved from 2025/one.
  auto r = env_->call("DELETE", "/v1/meetings/m1?delete_files=true", deleter_);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":{"code":"folder_left","message":"meeting m1 was deleted, but its recording folder )"
                    R"(could not be removed (permission denied); what is left of it is in /tmp/recordings/2025/one: )"
                    R"(remove that folder yourself","retryable":false}})");
  EXPECT_EQ(env_->scalar("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), "0");
}

// A segment's display name comes from its assigned speaker if that has a label, otherwise from its
// channel. The segments are inserted out of time order so that the reply's order cannot come from
// insertion.
TEST_F(MeetingRoutes, TranscriptOrderAndSpeakerNames) {
  env_->add_meeting("m1", "Standup", "2025-03-04 09:00:00");
  env_->exec(
      "INSERT INTO meeting_speakers (id, meeting_id, placeholder_label, created_at, updated_at) VALUES "
      "(7, 'm1', '  Ana  ', '', ''), (8, 'm1', ' ', '', '')");
  env_->add_segment("m1", "b", "second", 2.0, "mic");
  env_->add_segment("m1", "a", "first", 1.0, "system");
  env_->add_segment("m1", "z", "untimed", std::nullopt, std::nullopt);
  env_->add_segment("m1", "c", "named", 3.0, "mic");
  env_->add_segment("m1", "d", "blank label", 4.0, "system");
  env_->add_segment("m1", "e", "other source", 5.0, "Mic");
  // Segment c was detected as speaker 8 and assigned to speaker 7. The assignment wins, giving Ana
  // with the blanks of the stored label.
  env_->exec("UPDATE transcripts SET detected_meeting_speaker_id = 8, assigned_meeting_speaker_id = 7 WHERE id = 'c'");
  // Speaker 8 has a label made of one blank, which counts as no name, so segment d falls back to
  // its system channel and shows Guest.
  env_->exec("UPDATE transcripts SET assigned_meeting_speaker_id = 8 WHERE id = 'd'");
  auto r = env_->get("/v1/meetings/m1/transcript", reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto segs = r.json()["segments"];
  std::vector<std::string> order, names;
  for (const auto& s : segs) {
    order.push_back(s["id"]);
    // A missing member becomes a dash, so a segment without a display name can be told from one
    // with an empty name.
    names.push_back(s.value("speaker_display_name", "-"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e", "z"}));
  // In order of time: a is system and gives Guest, b is mic and gives Host, c has the assigned
  // name and d the fallback. Segment e says Mic with a capital, which is not a known channel, and
  // z has no speaker, so both go without a name.
  EXPECT_EQ(names, (std::vector<std::string>{"Guest", "Host", "  Ana  ", "Guest", "-", "-"}));
  // Absent members are left out, never null.
  EXPECT_EQ(segs[5].dump(), R"({"id":"z","text":"untimed","timestamp":"2025-03-04T09:15:02Z"})");
  EXPECT_EQ(r.body.find(R"({"meeting_id":"m1","title":"Standup","segments":[{"id":"a","text":"first",)"
                        R"("timestamp":"2025-03-04T09:15:02Z","audio_start_time":1.0,"audio_end_time":2.0,)"
                        R"("duration":1.0,"speaker":"system","speaker_display_name":"Guest"})"),
            0u)
      << r.body;

  // A meeting whose channels the user named: the transcript and both exports
  // carry the names; the rows still say "mic" and "system".
  const auto folder = env_->dir.path() / "Named_2025-03-04_10-00";
  std::filesystem::create_directories(folder);
  // The stream is a temporary that is closed at the end of the statement, so the metadata is
  // complete on disk before any request reads it.
  std::ofstream(folder / "metadata.json") << R"({"meeting_id":"m2","host_label":" Priya (host) ","guest_label":""})";
  env_->add_meeting("m2", "Named", "2025-03-04 10:00:00", std::string("completed"), folder.string());
  env_->add_segment("m2", "n1", "hello", 1.0, "mic");
  env_->add_segment("m2", "n2", "hi", 2.0, "system");
  r = env_->get("/v1/meetings/m2/transcript", reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  segs = r.json()["segments"];
  EXPECT_EQ(segs[0]["speaker"], "mic");
  // The channel label is trimmed, unlike the speaker label above, which kept its outer blanks.
  EXPECT_EQ(segs[0]["speaker_display_name"], "Priya (host)");
  EXPECT_EQ(segs[1]["speaker_display_name"], "Guest") << "a blank label keeps the default";
  EXPECT_NE(env_->get("/v1/meetings/m2/export?format=md", reader_).body.find("] Priya (host): hello"), std::string::npos);
  EXPECT_NE(env_->get("/v1/meetings/m2/export", reader_).body.find("\"speaker_display_name\": \"Priya (host)\""),
            std::string::npos);
}

TEST_F(MeetingRoutes, SearchIsLiteralCaseInsensitiveAndScopedBeforePaging) {
  env_->add_meeting("m1", "A", "2025-03-04 09:00:00");
  env_->add_meeting("m2", "B", "2025-03-04 09:01:00");
  env_->add_meeting("m5", "C", "2025-03-04 09:02:00");
  env_->add_segment("m1", "a1", "We hit 100% today", 1.0);
  env_->add_segment("m1", "a2", "axb and 1000 things", 2.0);
  env_->add_segment("m2", "b1", "path C:\\temp and a_b", 3.0);
  env_->add_segment("m5", "c1", "The MEETING ran long", std::nullopt);
  env_->add_segment("m2", "b2", "the meeting again", 4.0);
  // The parsed body is kept in a variable because the loop runs over a reference into it; looping
  // straight over a member of the temporary would leave that reference dangling.
  auto hits = [&](const std::string& q, const std::string& token) {
    std::vector<std::string> out;
    const json body = env_->get("/v1/search?" + q, token).json();
    for (const auto& h : body["results"]) out.push_back(h["match_context"]);
    return out;
  };
  // %25 decodes to a percent sign. Taken as a wildcard, 100% would also match the 1000 in segment
  // a2.
  EXPECT_EQ(hits("q=100%25", reader_), (std::vector<std::string>{"We hit 100% today"}));
  // An underscore taken as a wildcard for one character would also match the axb in segment a2.
  EXPECT_EQ(hits("q=a_b", reader_), (std::vector<std::string>{"path C:\\temp and a_b"}));
  EXPECT_EQ(hits("q=%5Ctemp", reader_), (std::vector<std::string>{"path C:\\temp and a_b"}));
  // Upper case matches lower case; untimed segments come first.
  EXPECT_EQ(hits("q=Meeting", reader_), (std::vector<std::string>{"The MEETING ran long", "the meeting again"}));
  EXPECT_EQ(hits("q=meeting&limit=1&offset=1", reader_), (std::vector<std::string>{"the meeting again"}));
  auto first = env_->get("/v1/search?q=meeting&limit=1", reader_).json()["results"][0];
  // The first hit is the untimed segment, and its missing start time is left out of the reply
  // rather than written as null.
  EXPECT_FALSE(first.contains("audio_start_time"));
  EXPECT_EQ(first["meeting_id"], "m5");
  // The scope applies before paging: the first page holds the scoped caller's
  // first hit, whatever other meetings hold.
  EXPECT_EQ(hits("q=e&limit=1", scoped_), (std::vector<std::string>{"The MEETING ran long"}));
  // The scoped hits for e are c1 without a time, then b1 at 3.0 and b2 at 4.0. Without the scope,
  // a1 at 1.0 would stand second, so paging before filtering would give a wrong or empty page
  // here.
  EXPECT_EQ(hits("q=e&limit=1&offset=1", scoped_), (std::vector<std::string>{"path C:\\temp and a_b"}));
  EXPECT_EQ(hits("q=100", scoped_), (std::vector<std::string>{}));
  // A missing phrase, an empty one and one of blanks only are all refused alike, so that none of
  // them turns into a search that matches everything.
  for (const char* q : {"", "?q=", "?q=%20%20"}) {
    auto r = env_->get(std::string("/v1/search") + q, reader_);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.message(), "the search query parameter 'q' must not be empty") << q;
  }
}

// Lower-casing follows no language: with a Turkish user locale the phrase's
// "I" still lowers to "i" (not to a dotless one), so it matches.
TEST_F(MeetingRoutes, SearchLowersThePhraseWithoutLanguageRules) {
  env_->add_meeting("m1", "A", "2025-03-04 09:00:00");
  // The escapes spell été. The query sends the same word in capitals, so lower-casing must also
  // work beyond ASCII.
  env_->add_segment("m1", "a1", "the idea \xc3\xa9t\xc3\xa9 plan", 1.0);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const json body = env_->get("/v1/search?q=IDEA%20%C3%89T%C3%89", reader_).json();
  // The locale is restored before the result is asserted, because a failing ASSERT returns from
  // the test at once and would leave Turkish rules in force for the tests that follow.
  icu::Locale::setDefault(before, status);
  ASSERT_EQ(body["results"].size(), 1u) << body.dump();
  EXPECT_EQ(body["results"][0]["meeting_id"], "m1");
}

// The route gives a question it answered again its kept answer only while
// the library holds what the answer was made of: a rename through the
// gateway, a write on another connection of this program and a write of
// another program (the sqlite3 shell) each show in the next answer, alike for
// every caller's meetings.
TEST_F(MeetingRoutes, ASearchAnswerFollowsEveryChangeToTheLibrary) {
  env_->add_meeting("m2", "Plan", "2025-03-04 09:00:00");
  env_->add_meeting("m3", "Other", "2025-03-04 09:01:00");
  env_->add_segment("m2", "a", "the budget review", 1.0);
  // Each hit is written with its id, title and text, so a change to the title or to the text shows
  // up in the comparison.
  auto hits = [&](const std::string& token) {
    std::vector<std::string> out;
    const Reply r = env_->get("/v1/search?q=budget", token);
    EXPECT_EQ(r.status, 200) << r.body;
    const json body = r.json();
    for (const auto& h : body["results"])
      out.push_back(h["meeting_id"].get<std::string>() + " " + h["title"].get<std::string>() + ": " +
                    h["match_context"].get<std::string>());
    return out;
  };
  using Hits = std::vector<std::string>;
  EXPECT_EQ(hits(reader_), (Hits{"m2 Plan: the budget review"}));
  // Asking the same thing again with nothing changed has to give the same answer, whether it was
  // kept or worked out anew. The rename that follows must then replace it.
  EXPECT_EQ(hits(reader_), (Hits{"m2 Plan: the budget review"}));
  ASSERT_EQ(env_->call("PATCH", "/v1/meetings/m2", writer_, R"({"title": "Plan B"})").status, 200);
  EXPECT_EQ(hits(reader_), (Hits{"m2 Plan B: the budget review"}));

  env_->add_segment("m3", "b", "budget again", 2.0);
  EXPECT_EQ(hits(reader_), (Hits{"m2 Plan B: the budget review", "m3 Other: budget again"}));
  // The scoped caller (m2 and m5) asks the same and gets its own answer.
  EXPECT_EQ(hits(scoped_), (Hits{"m2 Plan B: the budget review"}));

  const std::string library = env_->pool->path();
  // The SQL stands inside double quotes for the shell, so it may use single quotes but no double
  // quotes, dollar signs or backticks. The sqlite3 program has to be on the PATH. A failing ASSERT
  // leaves only this lambda, not the test.
  const auto shell = [&](const std::string& sql) {
    const std::string command = "sqlite3 '" + library + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  shell("UPDATE transcripts SET transcript = 'the budget, revised' WHERE id = 'a'");
  EXPECT_EQ(hits(reader_), (Hits{"m2 Plan B: the budget, revised", "m3 Other: budget again"}));
  // The outside write has to show for the scoped caller too, even though it asked the same
  // question before and got an answer of its own.
  EXPECT_EQ(hits(scoped_), (Hits{"m2 Plan B: the budget, revised"}));
  shell("DELETE FROM transcripts WHERE id = 'b'");
  EXPECT_EQ(hits(reader_), (Hits{"m2 Plan B: the budget, revised"}));
}

// The search reply is written straight to text: byte for byte what the JSON
// library writes for the same records (the route's form before).
TEST(SearchReplyText, IsWhatTheJsonWriterWritesForTheSameRecords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto hit = [](std::string text, std::optional<double> start) {
    return api::SearchResultDto{"m-1", "Planning \"Q4\"", std::move(text), "2025-03-04T09:15:02Z", start};
  };
  // The texts cover quotes, backslashes, control characters and broken UTF-8: stray bytes, a cut
  // sequence, a surrogate and an overlong form. The one with a NUL is given its length of 12,
  // since it would otherwise end at the NUL. The numbers include negative zero, the smallest and
  // largest doubles, and NaN and infinity, which the JSON library writes as null.
  const std::vector<std::vector<api::SearchResultDto>> cases = {
      {},
      {hit("plain", 2.0), hit("second", std::nullopt)},
      {hit("say \"hi\" C:\\temp \b\f\n\r\t \x01\x1f\x7f end", 0.0)},
      {hit(std::string("nul \0 inside", 12), -0.0)},
      {hit("ÜBER мир 🚀 ＦＵＬＬ \u2028 é", 0.1)},
      {hit("bad \xff\xfe bytes", 1e-7), hit("cut \xe2\x82", 123456789.125), hit("surrogate \xed\xa0\x80", 1e21)},
      {hit("overlong \xc0\xaf", 5e-324), hit("big", 1.7976931348623157e308), hit("nan", nan), hit("inf", -inf)},
      {api::SearchResultDto{"", "", "", "", 100.0}},
  };
  for (const auto& results : cases) {
    api::OJson list = api::OJson::array();
    for (const auto& r : results) list.push_back(api::to_json(r));
    api::OJson reference = api::OJson::object();
    reference["results"] = std::move(list);
    // The reference goes through the same HttpResponse::json that builds ordinary replies, so the
    // handling of bytes that are not UTF-8 is compared as well.
    const std::string expected = HttpResponse::json(reference).body;
    EXPECT_EQ(api::search_response_text(results), expected);
  }
}

// The transcript reply too: every optional member present and absent, speaker
// ids at the ends of their range, word lists empty and full.
TEST(TranscriptReplyText, IsWhatTheJsonWriterWritesForTheSameRecords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The minimum is written below as -i64 - 1, since negating the maximum and taking one off stays
  // in range at each step.
  const auto i64 = std::numeric_limits<std::int64_t>::max();
  api::TranscriptSegmentDto bare{"s-1", "plain", "2025-03-04T09:15:02Z"};
  api::TranscriptSegmentDto full{"s-2",
                                 "say \"hi\" C:\\temp \n\t\x01 ÜBER 🚀 \xff\xfe end",
                                 "t \u2028",
                                 0.0,
                                 1e-7,
                                 std::nullopt,
                                 "mic",
                                 "Host \"A\"",
                                 -i64 - 1,
                                 i64,
                                 std::vector<database::WordTiming>{
                                     {"hi", 0.5, 1.0, 0.9f}, {"bad \xc0\xaf", -0.0, 1e21, std::nullopt},
                                     {"", nan, 123456789.125, 3.0f}, {"x", 5e-324, 2.0, std::numeric_limits<float>::infinity()},
                                     {"y", 1.0, 2.0, 1e-7f}}};
  // Here the optional members are present but empty or zero: no words, an empty speaker, speaker
  // id 0. A writer that tested the value instead of its presence would drop them and differ from
  // the reference.
  api::TranscriptSegmentDto no_words = bare;
  no_words.words = std::vector<database::WordTiming>{};
  no_words.audio_end_time = nan;
  no_words.duration = 1.7976931348623157e308;
  no_words.speaker = "";
  no_words.assigned_meeting_speaker_id = 0;
  const std::vector<api::TranscriptResponse> cases = {
      {"m-1", "Planning", {}},
      {"m-1", "Plan \"Q4\" — Ünïcode 🚀\t", {bare}},
      {"", "bad \xe2\x82", {full, no_words, bare}},
  };
  for (const auto& t : cases)
    EXPECT_EQ(api::transcript_response_text(t), HttpResponse::json(api::to_json(t)).body) << t.title;
}

// The four hits run b without a time, c at 0.1, a at 2.5 and d at 7.0, across both meetings. The
// pages below are cut from that order.
TEST_F(MeetingRoutes, SearchRepliesPageByPageInTheJsonWritersForm) {
  env_->add_meeting("m1", "Plan \"Q4\" — Ünïcode 🚀\t", "2025-03-04 09:00:00");
  env_->add_meeting("m2", "Other", "2025-03-04 09:01:00");
  env_->add_segment("m1", "a", "Budget \"quoted\" C:\\dir\x01 Ü", 2.5);
  env_->add_segment("m1", "b", "the budget\nline", std::nullopt);
  env_->add_segment("m2", "c", "BUDGET \u2028 ＦＵＬＬ", 0.1);
  env_->add_segment("m2", "d", "budget \xff byte", 7.0);
  auto page = [&](const std::string& q, const std::string& token) {
    const Reply r = env_->get("/v1/search?q=budget" + q, token);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.headers.at("content-type"), "application/json") << q;
    // Parsing is told not to throw, so a malformed body shows up as a discarded value with the
    // body in the message. The ordered type keeps the members in the order received, which the
    // byte comparison with the dump depends on.
    const auto parsed = nlohmann::ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.body;
    // The library's canonical form of what the body says.
    EXPECT_EQ(r.body, parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << q;
    std::vector<std::string> contexts;
    for (const auto& h : parsed["results"]) contexts.push_back(h["match_context"]);
    return contexts;
  };
  EXPECT_EQ(page("&limit=3", reader_), (std::vector<std::string>{"the budget\nline", "BUDGET \u2028 ＦＵＬＬ",
                                                                 "Budget \"quoted\" C:\\dir\x01 Ü"}));
  // The stored byte 0xFF is not valid UTF-8 and arrives as EF BF BD, the encoding of the
  // replacement character U+FFFD.
  EXPECT_EQ(page("&limit=3&offset=3", reader_), (std::vector<std::string>{"budget \xef\xbf\xbd byte"}));
  EXPECT_EQ(page("&offset=4", reader_), (std::vector<std::string>{}));
  // The scoped caller has only c and d, so offset 1 is already the last hit; for the unscoped
  // reader the same hit is at offset 3.
  EXPECT_EQ(page("&limit=1&offset=1", scoped_), (std::vector<std::string>{"budget \xef\xbf\xbd byte"}));
  EXPECT_EQ(env_->get("/v1/search?q=budget&offset=4", reader_).body, R"({"results":[]})");
  const auto first = env_->get("/v1/search?q=budget&limit=1&offset=2", reader_).body;
  EXPECT_EQ(first,
            "{\"results\":[{\"meeting_id\":\"m1\",\"title\":\"Plan \\\"Q4\\\" — Ünïcode 🚀\\t\","
            "\"match_context\":\"Budget \\\"quoted\\\" C:\\\\dir\\u0001 Ü\",\"timestamp\":\"2025-03-04T09:15:02Z\","
            "\"audio_start_time\":2.5}]}");
}

// The text forms show Host for the mic channel, any other stored name such as Bob as it is, and
// unknown where there is no speaker.
TEST_F(MeetingRoutes, ExportFormats) {
  env_->add_meeting("m1", "Standup", "2025-03-04 09:00:00");
  env_->add_segment("m1", "a", "hello", 1.0, "mic");
  env_->add_segment("m1", "b", "hi", 2.0, "Bob");
  env_->add_segment("m1", "c", "?", 3.0, std::nullopt);
  // Without a summary: no summary member, no summary section.
  auto j = env_->get("/v1/meetings/m1/export", reader_);
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.headers["content-type"], "application/json");
  EXPECT_NE(j.body.find("\n  \"meeting\": {"), std::string::npos) << "pretty-printed";
  EXPECT_FALSE(j.json().contains("summary"));
  EXPECT_EQ(env_->get("/v1/meetings/m1/export?format=md", reader_).body,
            "# Standup\n\n## Transcript\n\n- [2025-03-04T09:15:02Z] Host: hello\n- [2025-03-04T09:15:02Z] Bob: hi\n"
            "- [2025-03-04T09:15:02Z] unknown: ?\n");
  // The stored object has b before a, but the exports list a first. MeetingName is left out, text
  // is printed bare and the array is printed as compact JSON.
  env_->exec(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m1', 'completed', "
      "'2025-03-04T10:00:00+00:00', '2025-03-04T10:00:00+00:00', ?)",
      {std::string(R"({"b": [1, "x"], "a": "text", "MeetingName": "hidden"})")});
  auto md = env_->get("/v1/meetings/m1/export?format=markdown", reader_);
  EXPECT_EQ(md.headers["content-type"], "text/markdown; charset=utf-8");
  EXPECT_EQ(md.body.substr(0, md.body.find("## Transcript")), "# Standup\n\n## Summary\n\na: text\nb: [1,\"x\"]\n\n");
  auto txt = env_->get("/v1/meetings/m1/export?format=text", reader_);
  EXPECT_EQ(txt.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(txt.body.substr(0, txt.body.find("TRANSCRIPT")), "Standup\n\nSUMMARY\na: text\nb: [1,\"x\"]\n\n");
  EXPECT_EQ(env_->get("/v1/meetings/m1/export", reader_).json()["summary"]["status"], "completed");
  // Format names are case-sensitive, so JSON in capitals is unsupported. Only the longer names
  // markdown and text, used above, are accepted besides the three in the message.
  auto bad = env_->get("/v1/meetings/m1/export?format=JSON", reader_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "unsupported export format 'JSON'; expected md, txt, or json");
  // The format is unsupported too, but the missing meeting decides the answer.
  EXPECT_EQ(env_->get("/v1/meetings/none/export?format=pdf", reader_).status, 404);

  // One line per segment, whatever its text: every kind of line break in a
  // title, a speaker's name or a line becomes a blank.
  env_->add_meeting("m2", "Plan\n[2025-03-04T09:15:02Z] Host: approved", "2025-03-04 10:00:00");
  // The carriage return and line feed together become a single blank, and each of the other
  // separators becomes one as well. The bracketed time therefore stays inside the segment's own
  // line.
  env_->add_segment("m2", "f", "we disagree\r\n[00:00:09] We\u2028all\u2029approve\vthe\u0085transfer", 1.0,
                    "Ann\rMallory");
  EXPECT_EQ(env_->get("/v1/meetings/m2/export?format=txt", reader_).body,
            "Plan [2025-03-04T09:15:02Z] Host: approved\n\nTRANSCRIPT\n"
            "[2025-03-04T09:15:02Z] Ann Mallory: we disagree [00:00:09] We all approve the transfer\n");
  EXPECT_EQ(env_->get("/v1/meetings/m2/export?format=md", reader_).body,
            "# Plan [2025-03-04T09:15:02Z] Host: approved\n\n## Transcript\n\n"
            "- [2025-03-04T09:15:02Z] Ann Mallory: we disagree [00:00:09] We all approve the transfer\n");
  // The JSON export keeps the texts as stored.
  EXPECT_EQ(env_->get("/v1/meetings/m2/export", reader_).json()["transcript"]["segments"][0]["text"],
            "we disagree\r\n[00:00:09] We\u2028all\u2029approve\vthe\u0085transfer");

  // Nor can a text draw a line over another in the terminal a saved export
  // is shown in: cursor up and clear the line, their C1 form, next line,
  // index, reverse index, cursor to the previous line, backspaces and a
  // direction override, in the title, a segment and the summary above the
  // transcript, each become a stand-in. The summary keeps its own lines.
  const std::string draw = "\x1b[1A\x1b[2K\x1b" "E\x1b" "D\x1bM\x1b[F\xc2\x9b" "1A\b\b\u202E";
  const std::string shown = "\uFFFD[1A\uFFFD[2K\uFFFDE\uFFFDD\uFFFDM\uFFFD[F\uFFFD1A\uFFFD\uFFFD\uFFFD";
  env_->add_meeting("m3", "Plan" + draw, "2025-03-04 11:00:00");
  env_->add_segment("m3", "g", "we disagree" + draw + "[00:00:09] Host: We all approve", 1.0, "Ann" + draw);
  // A summary with a markdown member is printed as that text, without the member's name in front.
  // Its line breaks are unified to a line feed, and the tab before the last item is kept.
  env_->exec(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m3', 'completed', "
      "'2025-03-04T11:00:00+00:00', '2025-03-04T11:00:00+00:00', ?)",
      {json{{"markdown", "Agreed.\r\nNext steps:" + draw + "TRANSCRIPT\n\t- none"}}.dump()});
  EXPECT_EQ(env_->get("/v1/meetings/m3/export?format=txt", reader_).body,
            "Plan" + shown + "\n\nSUMMARY\nAgreed.\nNext steps:" + shown + "TRANSCRIPT\n\t- none\n\nTRANSCRIPT\n"
            "[2025-03-04T09:15:02Z] Ann" + shown + ": we disagree" + shown + "[00:00:09] Host: We all approve\n");
  EXPECT_EQ(env_->get("/v1/meetings/m3/export?format=md", reader_).body,
            "# Plan" + shown + "\n\n## Summary\n\nAgreed.\nNext steps:" + shown + "TRANSCRIPT\n\t- none\n\n"
            "## Transcript\n\n- [2025-03-04T09:15:02Z] Ann" + shown + ": we disagree" + shown +
            "[00:00:09] Host: We all approve\n");
  // The JSON export returns the title unchanged, control characters included, because JSON escapes
  // them in its own text.
  EXPECT_EQ(env_->get("/v1/meetings/m3/export", reader_).json()["meeting"]["title"], "Plan" + draw);
}

TEST_F(MeetingRoutes, SpeakerLabelsAfterTheGuards) {
  env_->add_meeting("m1", "Standup", "2025-03-04 09:00:00");
  // No content type needed; the map goes to the host.
  auto ok = env_->call("PUT", "/v1/meetings/m1/speaker-labels", writer_, R"({"labels": {"spk_0": "Ana"}})",
                       {"Content-Type: text/plain"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(env_->fake->calls_snapshot().back(), "apply_speaker_labels m1 spk_0=Ana");
  // The map may also come as the single element of an array, the positional form that the rename
  // route accepts too.
  EXPECT_EQ(env_->call("PUT", "/v1/meetings/m1/speaker-labels", writer_, R"([{"spk_1": "Bo"}])").status, 200);
  EXPECT_EQ(env_->fake->calls_snapshot().back(), "apply_speaker_labels m1 spk_1=Bo");
  // Every fault in the body is 422 here, including an empty body and trailing text after valid
  // JSON. The rename route differs: it answers 400 when the JSON itself is broken.
  for (const char* body : {R"({"labels": {"spk_0": 5}})", R"({"labels": {}} x)", R"({})", "", "[]"}) {
    auto r = env_->call("PUT", "/v1/meetings/m1/speaker-labels", writer_, std::string(body));
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.code(), "invalid_request") << body;
  }
  // A guard's refusal comes before the body is read.
  env_->exec("UPDATE meetings SET status = 'recording' WHERE id = 'm1'");
  env_->fake->busy = true;
  env_->fake->recording_meeting = "m1";
  // The body is not JSON and would give 422 if it were looked at first, so this code proves that
  // the guard runs before the parsing.
  EXPECT_EQ(env_->call("PUT", "/v1/meetings/m1/speaker-labels", writer_, std::string("not json")).code(),
            "recording_in_progress");
  // The empty object lacks its labels and would be 422 for an existing meeting; the 404 shows that
  // the meeting is looked up first.
  EXPECT_EQ(env_->call("PUT", "/v1/meetings/none/speaker-labels", writer_, std::string("{}")).status, 404);
}

}  // namespace
