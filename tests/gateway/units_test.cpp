// Pure rules and database steps of the gateway core, table by table.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "core/atomic_file.hpp"
#include "database/sql.hpp"
#include "gateway/app_hooks.hpp"
#include "gateway/audit.hpp"
#include "gateway/auth.hpp"
#include "gateway/config.hpp"
#include "gateway/credential_cache.hpp"
#include "gateway/deeplink.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/error.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/hardening.hpp"
#include "gateway/integrations.hpp"
#include "gateway/loopback.hpp"
#include "gateway/meeting_scope.hpp"
#include "gateway/pairing.hpp"
#include "gateway/path_redaction.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/search_answers.hpp"
#include "gateway/state.hpp"
#include "gateway/tls_cert.hpp"
#include "gateway/util.hpp"
#include "gateway/write_behind.hpp"
#include "gw_test_util.hpp"
#include "support/background_process.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;

namespace {

// Each row turns an error into a response and compares the whole body text, so member order and
// spelling count as part of the interface that clients see.
TEST(GatewayErrors, StatusCodeAndRetryableTable) {
  struct Case {
    GatewayError e;
    int status;
    std::string body;
  };
  // The internal error is built from a text with a home path, yet its body says only "internal
  // error". The two conflict rows differ in nothing but the code, and `retryable` follows from
  // that code: true for meeting_importing, false for Recording_Stopping.
  std::vector<Case> cases = {
      {GatewayError::not_found(), 404, R"({"error":{"code":"not_found","message":"Not found","retryable":false}})"},
      {GatewayError::internal("db exploded at /home/ann"), 500,
       R"({"error":{"code":"internal","message":"internal error","retryable":true}})"},
      {GatewayError::coded_conflict("meeting_importing", "m"), 409,
       R"({"error":{"code":"meeting_importing","message":"m","retryable":true}})"},
      {GatewayError::coded_conflict("Recording_Stopping", "m"), 409,
       R"({"error":{"code":"Recording_Stopping","message":"m","retryable":false}})"},
      {GatewayError::bad_request(""), 400, R"({"error":{"code":"bad_request","message":"","retryable":false}})"},
      {GatewayError::api_disabled("off"), 503, R"({"error":{"code":"api_disabled","message":"off","retryable":false}})"},
      {GatewayError::scope_denied("nope"), 403,
       R"({"error":{"code":"insufficient_scope","message":"nope","retryable":false}})"},
  };
  for (const auto& c : cases) {
    auto r = c.e.into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  auto limited = GatewayError::rate_limited("import_budget_full", "x", 0).into_response();
  EXPECT_EQ(limited.status, 429);
  // A wait of zero seconds is still written out as a header and not left off.
  EXPECT_EQ(limited.headers.get("Retry-After"), "0");
  // `denial` marks the two scope refusals for whoever handles the response; other refusals leave
  // it empty, so a status alone does not tell them apart.
  EXPECT_EQ(GatewayError::insufficient_scope().into_response().denial, DenialKind::InsufficientScope);
  EXPECT_EQ(GatewayError::scope_denied("x").into_response().denial, DenialKind::InsufficientScope);
  EXPECT_FALSE(GatewayError::forbidden().into_response().denial);
  EXPECT_FALSE(GatewayError::consumer_disabled("x").into_response().denial);
}

// host_allowed judges the text of a Host header. harden_request applies it to a whole request,
// adds the peer and the request target, and returns a response for a refusal or nothing when the
// request may go on.
TEST(GatewayHardening, HostRules) {
  struct Case {
    const char* host;
    bool lan;
    bool allowed;
  };
  for (auto c : std::vector<Case>{{"localhost:8420", false, true},   {"LOCALHOST", false, true},
                                  {"127.0.0.1:8420", false, true},   {"[::1]:8420", false, true},
                                  {"[::1]", false, true},            {"::1", false, false},
                                  {"192.168.1.5:8420", false, false}, {"box.local:8420", false, false},
                                  {"", false, false},                {":8420", false, false},
                                  {"[", false, false},               {"127.0.0.2", false, false},
                                  {"192.168.1.5:8421", true, true},  {"172.16.0.1", true, true},
                                  {"172.32.0.1", true, false},       {"169.254.1.1", true, false},
                                  {"[fe80::1]", true, false}}) {
    EXPECT_EQ(host_allowed(c.host, c.lan), c.allowed) << c.host << " lan=" << c.lan;
  }
  HttpRequest req;
  req.headers.add("Host", std::string("local\x7fhost"));
  // The host contains a DEL character, which is enough for a refusal even on the loopback
  // listener.
  EXPECT_TRUE(harden_request(req, false));
  HttpRequest lan_req;
  lan_req.headers.add("Host", "192.168.1.5:8421");
  // On the network listener the host and the peer must both be acceptable, so the peer is varied
  // below while the host stays good.
  lan_req.peer = PeerAddress{*IpAddress::parse("192.168.1.20"), 5000};
  EXPECT_FALSE(harden_request(lan_req, true));
  lan_req.peer = PeerAddress{*IpAddress::parse("::ffff:192.168.1.20"), 5000};  // a listener on an IPv6 address
  EXPECT_FALSE(harden_request(lan_req, true));
  // A peer outside the ranges is the one refusal that says why: the ranges served.
  lan_req.peer = PeerAddress{*IpAddress::parse("172.32.0.9"), 5000};
  auto far = harden_request(lan_req, true);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 403);
  EXPECT_EQ(json::parse(far->body)["error"]["code"], "forbidden");
  // Built by the same function the server calls, so the wording may change without this line; the
  // checks below pin the part that matters.
  EXPECT_EQ(json::parse(far->body)["error"]["message"], peer_refusal_text(*IpAddress::parse("172.32.0.9")));
  // It names what is served, and only that: the listener is IPv4's alone.
  const std::string served = peer_refusal_text(*IpAddress::parse("172.32.0.9"));
  EXPECT_NE(served.find("IPv4 addresses of the local network (10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16)"),
            std::string::npos)
      << served;
  // A double colon would mean that an IPv6 address or range had found its way into the text.
  EXPECT_EQ(served.find("::"), std::string::npos) << served;
  HttpRequest bare;
  // With neither a Host header nor a peer, a request passes on the loopback listener and is
  // refused on the network one.
  EXPECT_FALSE(harden_request(bare, false));
  EXPECT_TRUE(harden_request(bare, true));
  // An absolute-form target names the host it is for: that host is checked,
  // beside the Host header.
  struct Target {
    const char* target;
    std::optional<std::string> host;
    bool refused;
  };
  // Both names have to pass when both are present: a good Host does not excuse a foreign target,
  // nor the other way round. The scheme is recognised in capitals as well, and a target that is
  // only a path leaves the decision to the header.
  for (const auto& t : std::vector<Target>{{"http://evil.example/v1/whoami", "127.0.0.1:8420", true},
                                            {"HTTP://evil.example/", std::nullopt, true},
                                            {"http://127.0.0.1:8420/v1/whoami", "127.0.0.1:8420", false},
                                            {"http://localhost:8420/health", std::nullopt, false},
                                            {"http://127.0.0.1:8420/health", "evil.example", true},
                                            {"/health", "127.0.0.1:8420", false}}) {
    HttpRequest r;
    r.target = t.target;
    // An empty optional means that no Host header is sent at all, which differs from sending an
    // empty one.
    if (t.host) r.headers.add("Host", *t.host);
    EXPECT_EQ(harden_request(r, false).has_value(), t.refused) << t.target;
  }
}

TEST(GatewayAuth, BearerParsingScopesAndLocalPeers) {
  auto token_of = [](const char* v) {
    Headers h;
    h.add("Authorization", v);
    return bearer_token_from_header(h);
  };
  EXPECT_EQ(token_of("Bearer abc"), "abc");
  // Exactly one space separates the scheme from the token. A second one belongs to the token, so
  // the lookup will fail instead of quietly trimming it.
  EXPECT_EQ(token_of("Bearer  abc"), " abc");
  EXPECT_EQ(token_of("Bearer "), "");
  EXPECT_FALSE(token_of("bearer abc"));
  EXPECT_FALSE(token_of("Bearer"));
  // Bytes outside ASCII make the header unusable: the result is no token, not a token with odd
  // bytes.
  EXPECT_FALSE(token_of("Bearer \xc3\xa9"));
  // Names are matched exactly and unknown ones are skipped: "Read", " write" and "admin" drop out.
  // Order and repeats are kept, so the six names give read, delete, read.
  EXPECT_EQ(parse_scopes({"read", "Read", " write", "delete", "admin", "read"}),
            (std::vector<Scope>{Scope::Read, Scope::Delete, Scope::Read}));
  auto peer = [](const char* ip) { return std::optional<PeerAddress>(PeerAddress{*IpAddress::parse(ip), 1}); };
  EXPECT_TRUE(is_local_peer(peer("127.0.0.1")));
  EXPECT_TRUE(is_local_peer(peer("127.9.9.9")));
  EXPECT_TRUE(is_local_peer(peer("::1")));
  // An IPv4 loopback address mapped into IPv6 is what a dual-stack socket reports for a local
  // client, so it has to count as local.
  EXPECT_TRUE(is_local_peer(peer("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_local_peer(peer("192.168.1.20")));
  // An unknown peer is treated as remote, so missing information never widens access.
  EXPECT_FALSE(is_local_peer(std::nullopt));

  // Scope rule and reach rule of the per-route check.
  struct Case {
    std::vector<Scope> scopes;
    Scope required;
    Reach reach;
    const char* peer;
    int status;  // 0: admitted
  };
  // Write includes Read, but neither Record nor the other direction; Delete stands alone and does
  // not even grant Read. Reach is a second condition: a credential for the computer works only
  // from a loopback peer, and a missing peer is not one.
  for (const auto& c : std::vector<Case>{
           {{Scope::Write}, Scope::Read, Reach::Computer, "127.0.0.1", 0},
           {{Scope::Delete}, Scope::Read, Reach::Computer, "127.0.0.1", 403},
           {{Scope::Delete}, Scope::Delete, Reach::Computer, "127.0.0.1", 0},
           {{Scope::Read}, Scope::Write, Reach::Computer, "127.0.0.1", 403},
           {{Scope::Write}, Scope::Record, Reach::Computer, "127.0.0.1", 403},
           {{Scope::Read}, Scope::Read, Reach::Computer, "192.168.1.20", 403},
           {{Scope::Read}, Scope::Read, Reach::Network, "192.168.1.20", 0},
           {{Scope::Read}, Scope::Read, Reach::Computer, nullptr, 403},
       }) {
    HttpRequest req;
    req.auth = AuthContext{"t", c.scopes, c.reach, std::nullopt};
    if (c.peer) req.peer = PeerAddress{*IpAddress::parse(c.peer), 1};
    auto r = require_scope(req, c.required);
    // require_scope returns a response only when it refuses, so an empty result is mapped to the
    // table's 0.
    EXPECT_EQ(r ? r->status : 0, c.status);
  }
}

TEST(GatewayAudit, PathRedactionAndReadClassification) {
  // A path segment holding white space is replaced as a whole. The percent-encoded form in the
  // next line has no raw space in it and stays as it is.
  EXPECT_EQ(redact_audit_path("/v1/meetings/a b/transcript"), "/v1/meetings/<redacted>/transcript");
  EXPECT_EQ(redact_audit_path("/v1/meetings/a%20b"), "/v1/meetings/a%20b");
  // The bytes C2 A0 are a no-break space in UTF-8: the check covers Unicode white space and not
  // just the ASCII blank.
  EXPECT_EQ(redact_audit_path("/v1/x\xc2\xa0y"), "/v1/<redacted>");
  EXPECT_EQ(redact_audit_path("/v1/x\xE3\x80\x80y"), "/v1/<redacted>");  // ideographic space
  // Only the segment's text is replaced. Empty segments survive, so the number of slashes in the
  // log matches the request.
  EXPECT_EQ(redact_audit_path("//a b//"), "//<redacted>//");
  EXPECT_EQ(redact_audit_path("/health"), "/health");
  EXPECT_TRUE(audited_read_resource("/v1/search").audited);
  // The path must match exactly. Only the transcript of a meeting counts as an audited read, and a
  // trailing slash already makes it a different path.
  auto t = audited_read_resource("/v1/meetings/M/transcript");
  EXPECT_TRUE(t.audited);
  EXPECT_EQ(t.resource_id, "M");
  EXPECT_FALSE(audited_read_resource("/v1/meetings/M").audited);
  EXPECT_FALSE(audited_read_resource("/v1/meetings/M/transcript/").audited);
  EXPECT_FALSE(audited_read_resource("/v1/meetings").audited);
}

TEST(GatewayAudit, KeepsTheNewestRowsOnly) {
  // The table is filled to its limit of 50,000 rows in one statement, so that a single further
  // entry has to push one out.
  GatewayDbFixture fx;
  (void)fx.db->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) INSERT INTO gateway_audit_log "
      "(id, timestamp, operation, result) SELECT 'old-' || i, 't', 'POST /x', 200 FROM n");
  record_audit_entry(*fx.db, "POST /v1/recording/start", std::nullopt, std::nullopt, 200);
  // The count is unchanged because "old-1", the first row put in, made room. The seeded time stamp
  // 't' sorts after any date as text, so the new row would have been the one removed if age were
  // read from that column.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_audit_log"), 50000);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE id = 'old-1'"), 0);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE operation = 'POST /v1/recording/start'"), 1);
}

// Bookkeeping of a stream of requests: the first use is written at once, the
// next batch waits for the interval (here longer than the test) unless a
// flush, enough audit rows or the stop asks for it.
TEST(GatewayWriteBehind, OneBatchPerIntervalUnlessAskedSooner) {
  GatewayDbFixture fx;
  auto m = fx.mint("c1", {Scope::Read});
  // An empty string means the token has never been used, while "?" stands for a failed query or a
  // missing row.
  auto last_used = [&] {
    auto r = fx.db->query_one("SELECT last_used_at FROM gateway_tokens WHERE id = ?", {m.id});
    return r.ok() && *r ? (*r)->text("last_used_at").value_or("") : std::string("?");
  };
  auto audit_rows = [&] { return fx.count("SELECT COUNT(*) FROM gateway_audit_log"); };
  // Remembered now because the batches may change this setting of the connection; the last line
  // checks that it is back to this value.
  const auto cache_size = fx.count("PRAGMA cache_size");
  std::string at_stop;
  auto use = [&] {
    // The stamps are compared as text, and two uses in the same instant would look alike. Five
    // milliseconds keep them apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later time stamp than the last use
    return rfc3339_now();
  };
  {
    // With an interval of ten minutes no timer fires during the test, so each later write has to
    // come from one of the other triggers.
    WriteBehind writes(fx.db, std::chrono::minutes(10));
    const std::string first = use();
    writes.token_used(m.id);
    // The first use is written by the background worker, so even an immediate write has to be
    // waited for.
    ASSERT_TRUE(test::eventually([&] { return !last_used().empty(); }, std::chrono::seconds(10)));
    EXPECT_GE(last_used(), first);
    const std::string written = last_used();

    use();
    writes.token_used(m.id);
    writes.audit(audit_record("POST /v1/webhooks", m.id, std::nullopt, 201));
    // Long enough for a worker that ignored the interval to show itself; the use and the audit row
    // queued above must still be unwritten.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(last_used(), written) << "a second batch within the interval";
    EXPECT_EQ(audit_rows(), 0);

    // Starts at 1 because one audit row is already queued: together they make exactly
    // kEarlyBatchRows, the number that sets off a batch before the interval is over.
    for (std::size_t i = 1; i < kEarlyBatchRows; ++i) writes.audit(audit_record("DELETE /x", m.id, std::nullopt, 404));
    ASSERT_TRUE(test::eventually([&] { return audit_rows() == static_cast<std::int64_t>(kEarlyBatchRows); },
                                 std::chrono::seconds(10)));
    EXPECT_GT(last_used(), written) << "the early batch carries the queued use too";

    const std::string later = use();
    writes.token_used(m.id);
    // flush() returns once the queue is written or the time is up, so the stamp can be read
    // straight afterwards without polling.
    ASSERT_TRUE(writes.flush(std::chrono::seconds(10)));
    EXPECT_GE(last_used(), later);

    // Declared outside the block so that it outlives the writer: the end of the block destroys
    // `writes`, which has to write these last two entries first.
    at_stop = use();
    writes.token_used(m.id);
    writes.audit(audit_record("POST /v1/recording/stop", m.id, std::nullopt, 200));
  }
  EXPECT_GE(last_used(), at_stop) << "the stop writes what is queued";
  // The early batch plus the one row queued just before the stop.
  EXPECT_EQ(audit_rows(), static_cast<std::int64_t>(kEarlyBatchRows) + 1);
  EXPECT_EQ(fx.count("PRAGMA cache_size"), cache_size) << "the connection's own cache size after the batches";
}

// Kept search answers: a commit on any other connection moves the epoch and
// drops them; one search makes a missing answer while the others asking the
// same wait for it (or make their own when it gives up); an older epoch's
// answer is never kept; count and size stay bounded.
TEST(GatewaySearchAnswers, FollowTheLibraryAndMakeEachAnswerOnce) {
  GatewayDbFixture fx;
  // A pool of its own on the same file. Writes through fx therefore come from another connection,
  // which is the case the epoch has to notice.
  auto pool = database::Pool::open((fx.dir.path() / "meeting_minutes.sqlite").string());
  ASSERT_TRUE(pool);
  auto answers = SearchAnswers::open(*pool);
  ASSERT_TRUE(answers);
  const auto e1 = answers->epoch();
  ASSERT_TRUE(e1);
  EXPECT_EQ(answers->epoch(), e1) << "nothing committed";
  // A miss hands the caller a claim on the answer. Whoever holds it owes a keep() or a release(),
  // because others asking for the same key wait until one of them comes.
  auto first = answers->find("q", *e1);
  ASSERT_TRUE(first.claimed);

  // A second search of the same waits for the first; a keep wakes it with
  // the answer, a release lets it make its own.
  auto waiting = std::async(std::launch::async, [&] { return answers->find("q", *e1); });
  // A timeout is the wanted result here: the second search is still blocked on the claim.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  answers->keep("q", *e1, "answer one");
  auto woken = waiting.get();
  ASSERT_TRUE(woken.body);
  EXPECT_EQ(*woken.body, "answer one");
  // The waiter got a finished answer, so it has no claim and nothing to give back.
  EXPECT_FALSE(woken.claimed);
  ASSERT_TRUE(answers->find("other", *e1).claimed);
  waiting = std::async(std::launch::async, [&] { return answers->find("other", *e1); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  answers->release("other", *e1);
  woken = waiting.get();
  EXPECT_FALSE(woken.body);
  // After a release the claim passes to the waiter, which now has to make the answer itself; hence
  // the second release below.
  EXPECT_TRUE(woken.claimed);
  answers->release("other", *e1);

  // A write on another connection: a newer epoch, which finds nothing kept;
  // an answer made in the older one is not kept.
  fx.mint("c1", {Scope::Read});
  const auto e2 = answers->epoch();
  ASSERT_TRUE(e2);
  EXPECT_GT(*e2, *e1);
  // The epoch is part of the lookup, so the same key misses after the write even though its old
  // answer had been kept.
  auto fresh = answers->find("q", *e2);
  EXPECT_FALSE(fresh.body);
  EXPECT_TRUE(fresh.claimed);
  answers->keep("q", *e2, "answer two");
  // The answer carries the epoch it was made in. That one is no longer current, so the call leaves
  // nothing behind, as the search for "late" shows.
  answers->keep("late", *e1, "made before the write");
  EXPECT_FALSE(answers->find("q", *e1).body);
  EXPECT_EQ(*answers->find("q", *e2).body, "answer two");
  auto late = answers->find("late", *e2);
  EXPECT_FALSE(late.body);
  // The miss above may have given this search the claim, so it is handed back.
  answers->release("late", *e2);

  // Every commit is seen, also one that restarts the WAL after a checkpoint
  // and so ends it where the one before ended it.
  sqlite3* other = nullptr;
  // A plain SQLite handle, outside the program's own database layer: the epoch must react to the
  // file itself and not to a notice sent by that layer.
  ASSERT_EQ(sqlite3_open((fx.dir.path() / "meeting_minutes.sqlite").c_str(), &other), SQLITE_OK);
  auto last = *e2;
  for (int i = 0; i < 20; ++i) {
    // Odd rounds first empty the WAL and then write, even rounds only write. A WAL that restarts
    // can end at the same size as before, so its length alone would not reveal the commit.
    const char* sql = i % 2 ? "PRAGMA wal_checkpoint(TRUNCATE); UPDATE gateway_tokens SET client_name = 'a'"
                            : "UPDATE gateway_tokens SET client_name = 'b'";
    ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    const auto now = answers->epoch();
    ASSERT_TRUE(now);
    EXPECT_GT(*now, last) << "commit " << i;
    last = *now;
    // Reading the epoch again must not move it; otherwise each lookup would drop the kept answers.
    EXPECT_EQ(answers->epoch(), now) << "nothing committed after " << i;
  }
  sqlite3_close(other);

  // Bounds: the least recently used answer goes first; an answer over the
  // size kept alone is not kept.
  for (std::size_t i = 0; i < kMaxSearchAnswers; ++i) answers->keep("k" + std::to_string(i), *e2, "a");
  // "q" plus the kMaxSearchAnswers new keys are one more than fits, so the answer used longest ago
  // is dropped while k0 is still there.
  EXPECT_FALSE(answers->find("q", *e2).body) << "the oldest of 65";
  answers->release("q", *e2);
  EXPECT_TRUE(answers->find("k0", *e2).body);
  // One byte over the limit for a single answer. It is not kept, and the search that follows gets
  // the claim as for any missing answer.
  answers->keep("big", *e2, std::string(kMaxKeptSearchAnswer + 1, 'x'));
  auto big = answers->find("big", *e2);
  EXPECT_FALSE(big.body);
  EXPECT_TRUE(big.claimed);
}

// Rows that find no room while the database stays held past their wait are
// not lost in silence: once a batch can be written, one row counts them.
TEST(GatewayWriteBehind, RowsThatFoundNoRoomAreCountedInARowOfTheirOwn) {
  GatewayDbFixture fx;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((fx.dir.path() / "meeting_minutes.sqlite").c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the COMMIT below, so no
  // batch can be written while the queue is being filled.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE gateway_tokens SET id = id;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  WriteBehind writes(fx.db);
  // Fills the queue to its exact limit. These rows have room and must all arrive in the end.
  for (std::size_t i = 0; i < kMaxQueuedAudit; ++i) writes.audit(audit_record("POST /kept", std::nullopt, std::nullopt, 200));
  for (int i = 0; i < 3; ++i)
    writes.audit(audit_record("POST /late", std::nullopt, std::nullopt, 200), std::chrono::milliseconds(20));
  // Each of the three late rows waited its 20 ms in vain; they are counted instead of blocking the
  // caller any longer.
  EXPECT_EQ(writes.dropped(), 3u);
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // The lock has been released, so the queue can drain now.
  ASSERT_TRUE(writes.flush(std::chrono::seconds(30)));
  // The row with the count is recognised by result 0, which no ordinary entry here has. It may
  // come in a later batch than the kept rows, hence the polling.
  ASSERT_TRUE(test::eventually([&] { return fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE result = 0") == 1; },
                               std::chrono::seconds(30)));
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE operation = 'POST /kept'"),
            static_cast<std::int64_t>(kMaxQueuedAudit));
  // The text gives the number of lost rows, and the token is empty because the row belongs to no
  // single client.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_audit_log WHERE operation = "
                     "'3 requests not recorded: the audit log could not be written in time' AND token_id IS NULL"),
            1);
}

TEST(GatewayUtil, TimeStampsAndIds) {
  using namespace std::chrono;
  TimePoint t = TimePoint(seconds(1700000000));
  // The fraction is written with as many groups of three digits as it needs: none for a whole
  // second, then .120, .000005 and .000000007.
  EXPECT_EQ(format_rfc3339(t), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(format_rfc3339(t + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(format_rfc3339(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(format_rfc3339(t + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20Z"), t);
  // An offset of one hour is taken off again, so both spellings name the same instant.
  EXPECT_EQ(parse_rfc3339("2023-11-14T23:13:20+01:00"), t);
  EXPECT_FALSE(parse_rfc3339("tomorrow"));
  // 2023 is not a leap year, so the day is checked against the calendar and not just against 1 to
  // 31.
  EXPECT_FALSE(parse_rfc3339("2023-02-29T00:00:00Z"));
  auto id = uuid_v4();
  EXPECT_EQ(id.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters stand before it),
  // where a UUID carries its version.
  EXPECT_EQ(id[14], '4');
  auto tok = generate_bearer_token();
  // 43 characters is the length of 32 bytes in base64url without padding; the next check rules out
  // "=" and anything else that would need escaping in a URL.
  EXPECT_EQ(tok.size(), 43u);
  EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GatewaySchema, FreshDatabaseIdempotentRunAndOlderTables) {
  test::TempDir dir;
  auto db = *GatewayDb::open(dir.path() / "db.sqlite");
  auto first = ensure_gateway_schema(*db);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The result tells whether duplicate consumers were merged. A new database has none, so it is
  // false here.
  EXPECT_FALSE(*first);
  ASSERT_TRUE(ensure_pairing_claim_schema(*db).ok());
  // SQLite's own tables and automatic indexes carry the sqlite_ prefix and are left out, so the
  // list holds only what the two schema steps create.
  auto names = db->query("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> got;
  for (auto& r : *names) got.push_back(*r.text("name"));
  EXPECT_EQ(got, (std::vector<std::string>{"feature_schema_versions", "gateway_audit_log", "gateway_consumers",
                                           "gateway_door_events", "gateway_egress_consent",
                                           "gateway_summary_operations", "gateway_tokens",
                                           "idx_pairing_requests_token_id", "idx_webhook_deliveries_created_at",
                                           "pairing_requests", "pairing_window", "webhook_deliveries",
                                           "webhook_subscriptions"}));
  auto compat = db->query_one("SELECT updated_at FROM feature_schema_versions WHERE feature_name = 'gateway_release1_compat'");
  std::string compat_time = *(*compat)->text("updated_at");
  // Without the pause a rewritten row could carry the same stamp, and the comparison below would
  // not notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ensure_gateway_schema(*db).ok());
  ASSERT_TRUE(ensure_pairing_claim_schema(*db).ok());
  compat = db->query_one("SELECT updated_at FROM feature_schema_versions WHERE feature_name = 'gateway_release1_compat'");
  // An unchanged stamp shows that the second run left the row alone and did not write it again
  // with equal contents.
  EXPECT_EQ(*(*compat)->text("updated_at"), compat_time);
  auto v = db->query_one("SELECT version FROM feature_schema_versions WHERE feature_name = 'gateway'");
  EXPECT_EQ((*v)->integer("version"), 7);

  // An older tokens table gains the later columns in order.
  test::TempDir dir2;
  auto old = *GatewayDb::open(dir2.path() / "db.sqlite");
  (void)old->exec(
      "CREATE TABLE gateway_tokens (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, client_name TEXT NOT NULL, "
      "scopes TEXT NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT, is_revoked INTEGER NOT NULL DEFAULT 0)");
  (void)old->exec("INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at) VALUES ('t', 'h', 'c', 'read', 'x')");
  // The table already holds a row, so the upgrade runs over existing data. The columns it adds
  // come after the old ones.
  ASSERT_TRUE(ensure_gateway_schema(*old).ok());
  auto cols = old->query("PRAGMA table_info(gateway_tokens)");
  std::vector<std::string> c;
  for (auto& r : *cols) c.push_back(*r.text("name"));
  // The first seven columns are those of the old table; what follows must be the later ones, in
  // the order given here.
  EXPECT_EQ(std::vector<std::string>(c.begin() + 7, c.end()),
            (std::vector<std::string>{"expires_at", "consumer_kind", "consumer_id", "reach", "revoked_at"}));
}

// Three groups share the rows: "notes" twice, "Notes" once and "three" three times. In each group
// one consumer stays live, the others are revoked, and whatever hung on a revoked one goes with
// it.
TEST(GatewaySchema, DuplicateAssistantConsumersAreConsolidated) {
  GatewayDbFixture fx;
  auto& db = *fx.db;
  (void)db.exec("INSERT INTO gateway_consumers (id, kind, name, created_at, enabled) VALUES "
          "('mcp-notes', 'assistant', 'notes', '2024-01-01T00:00:00+00:00', 0),"
          "('other', 'assistant', 'notes', '2025-01-01T00:00:00+00:00', 1),"
          "('a', 'assistant', 'Notes', '2025-01-01T00:00:00+00:00', 0),"
          "('k1', 'assistant', 'three', '2024-01-01T00:00:00+00:00', 0),"
          "('k2', 'assistant', 'three', '2025-06-01T00:00:00+00:00', 0),"
          "('k3', 'assistant', 'three', '2024-06-01T00:00:00+00:00', 0)");
  (void)db.exec("INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at, consumer_id) VALUES "
          "('tok', 'h1', 'c', 'read', 'x', 'other')");
  (void)db.exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
          "VALUES ('w', 'tok', 'http://x', 'job.completed', 'at-least-once', 's', 'x')");
  (void)db.exec("INSERT INTO gateway_egress_consent VALUES ('other', 'http://x:80', 'allowed', 'x')");
  auto r = ensure_gateway_schema(db);
  ASSERT_TRUE(r.ok());
  // True reports that something was merged, unlike the run on a fresh database.
  EXPECT_TRUE(*r);
  auto live = [&](const char* id) {
    return fx.count("SELECT COUNT(*) FROM gateway_consumers WHERE id = ? AND revoked_at IS NULL", {std::string(id)});
  };
  // "mcp-notes" is the one kept although it is older than "other". It was switched off, but a
  // member of its group was on, so the survivor ends up enabled.
  EXPECT_EQ(live("mcp-notes"), 1);
  EXPECT_EQ(fx.count("SELECT enabled FROM gateway_consumers WHERE id = 'mcp-notes'"), 1);
  EXPECT_EQ(live("other"), 0);
  // What belonged to the merged consumer does not move to the survivor: its token is revoked, and
  // the subscription and the egress consent are deleted.
  EXPECT_EQ(fx.count("SELECT is_revoked FROM gateway_tokens WHERE id = 'tok'"), 1);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_subscriptions"), 0);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_egress_consent"), 0);
  EXPECT_EQ(live("a"), 1) << "names differing in case are not grouped";
  // Without such an id in the group the newest stays: k2 dates from June 2025, k3 and k1 from
  // 2024. None of the three was enabled, so k2 stays off as well.
  EXPECT_EQ(live("k2"), 1);
  EXPECT_EQ(live("k1") + live("k3"), 0);
  EXPECT_EQ(fx.count("SELECT enabled FROM gateway_consumers WHERE id = 'k2'"), 0);
  // A second run finds nothing to do.
  EXPECT_FALSE(*ensure_gateway_schema(db));
}

// With the cache, a known token is not read again, yet every change to a
// token or consumer written through the database layer counts at once.
TEST(GatewayCredentialCache, ChangesCountAtOnce) {
  GatewayDbFixture fx;
  auto m = fx.mint("c1", {Scope::Read});
  CredentialCache cache;
  // Runs the same request through authentication each time with one shared cache, and turns "not
  // refused" into 200 so that the results can be compared as statuses.
  auto status = [&] {
    HttpRequest req;
    req.method = "GET";
    req.path = "/v1/whoami";
    req.headers.add("Authorization", "Bearer " + m.token);
    auto refused = authenticate_request(*fx.db, req, &cache);
    return refused ? refused->status : 200;
  };
  // The first call reads the token from the database and leaves it in the cache, which is what
  // gives the changes below something to overturn.
  EXPECT_EQ(status(), 200);
  (void)fx.db->exec("UPDATE gateway_consumers SET enabled = 0 WHERE id = 'c1'");
  // A disabled consumer is a 403, since the token itself is still good; a revoked token further
  // down is a 401.
  EXPECT_EQ(status(), 403);
  (void)fx.db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'c1'");
  EXPECT_EQ(status(), 200);
  ASSERT_TRUE(revoke_token(*fx.db, m.id).ok());
  EXPECT_EQ(status(), 401);

  // A read that a change overtook is not kept; an entry ages out.
  auto stored = load_credential(*fx.db, hash_token(m.token));
  // The outer result says the query worked, the inner optional that a row was found; both are
  // needed before the double dereference below.
  ASSERT_TRUE(stored.ok() && *stored);
  const auto t0 = CredentialCache::Clock::now();
  // The epoch belongs to the moment of the read. put() compares it with the current one, so an
  // entry whose epoch has moved on is ignored and cannot bring an old state back.
  const auto before = credentials_epoch();
  note_credentials_changed();
  cache.put(**stored, before, t0);
  EXPECT_FALSE(cache.get(hash_token(m.token), t0));
  cache.put(**stored, credentials_epoch(), t0);
  EXPECT_TRUE(cache.get(hash_token(m.token), t0 + std::chrono::seconds(1)));
  // An entry is already gone at exactly the maximum age, not just after it.
  EXPECT_FALSE(cache.get(hash_token(m.token), t0 + kCredentialMaxAge));

  struct Case {
    std::string sql;
    bool changes;
  };
  // The statement is recognised through leading white space and in either case. Recording a
  // token's use also writes to the tokens table but must not count, or the cache would be emptied
  // by the very traffic it serves.
  for (const auto& c : std::vector<Case>{{"UPDATE gateway_consumers SET enabled = 1", true},
                                         {"\n  insert into gateway_tokens (id) VALUES (?)", true},
                                         {"DELETE FROM gateway_consumers", true},
                                         {kRecordTokenUseSql, false},
                                         {"SELECT * FROM gateway_tokens", false},
                                         {"UPDATE meetings SET title = ?", false}})
    EXPECT_EQ(changes_credentials(c.sql), c.changes) << c.sql;
}

TEST(GatewayTokens, ValidationRules) {
  GatewayDbFixture fx;
  auto m = fx.mint("c1", {Scope::Read, Scope::Write});
  auto v = validate_token(*fx.db, m.token);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->scopes, (std::vector<std::string>{"read", "write"}));
  // A successful validation records the use by itself, so there is no separate step a caller might
  // leave out.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens WHERE last_used_at IS NOT NULL"), 1);
  // The token is taken as it comes: nothing is trimmed, and one extra character makes it a
  // different token.
  EXPECT_FALSE(validate_token(*fx.db, m.token + "\n"));
  EXPECT_FALSE(validate_token(*fx.db, ""));
  // Writes the column directly, so that values a normal mint would not produce can be tried too.
  auto set_expiry = [&](const std::string& e) {
    (void)fx.db->exec("UPDATE gateway_tokens SET expires_at = ? WHERE id = ?", {e, m.id});
  };
  set_expiry(format_rfc3339(now_utc() + std::chrono::hours(1)));
  EXPECT_TRUE(validate_token(*fx.db, m.token));
  set_expiry(format_rfc3339(now_utc() - std::chrono::seconds(1)));
  EXPECT_FALSE(validate_token(*fx.db, m.token));
  set_expiry("next week");
  // An expiry that cannot be read counts as passed. The token is refused rather than treated as
  // one without a limit.
  EXPECT_FALSE(validate_token(*fx.db, m.token));
  (void)fx.db->exec("UPDATE gateway_tokens SET expires_at = NULL, is_revoked = 2 WHERE id = ?", {m.id});
  // The column holds 2 here, so any value other than zero has to count as revoked; a comparison
  // with 1 would let the token through. The expiry is cleared so that it cannot be the cause.
  EXPECT_FALSE(validate_token(*fx.db, m.token));
  // Missing rows and failures block.
  EXPECT_EQ(consumer_state_for_token(*fx.db, "no-such-token"), ConsumerState::Blocked);
  auto m2 = fx.mint("c2", {Scope::Read});
  EXPECT_EQ(consumer_state_for_token(*fx.db, m2.id), ConsumerState::Active);
  (void)fx.db->exec("UPDATE gateway_tokens SET consumer_id = 'nobody' WHERE id = ?", {m2.id});
  EXPECT_EQ(consumer_state_for_token(*fx.db, m2.id), ConsumerState::NoConsumer);
  fx.db->close();
  // A closed database makes the query fail, and a failure has to block just as a missing row does.
  EXPECT_EQ(consumer_state_for_token(*fx.db, m2.id), ConsumerState::Blocked);
  EXPECT_FALSE(validate_token(*fx.db, m2.token));
}

TEST(GatewayTokens, MintingKeepsConsumerStateAndRefusesTombstones) {
  GatewayDbFixture fx;
  auto first = fx.mint("c", {Scope::Read});
  // The second mint uses the same consumer id with another name, scope, kind and reach, and with a
  // lifetime of 60 seconds, so each effect can be told from the first one.
  auto second = mint_consumer_credential(*fx.db, "c", "renamed", {Scope::Write}, ConsumerKind::Assistant,
                                         Reach::Network, std::chrono::seconds(60));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->expires_at);
  // The id decides: no second consumer appears, and the one that exists stays switched on.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_consumers"), 1);
  EXPECT_EQ(fx.count("SELECT enabled FROM gateway_consumers WHERE id = 'c'"), 1);
  // Minting again does not revoke the earlier credential; both remain usable side by side.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens WHERE is_revoked = 0"), 2);
  EXPECT_EQ(consumer_kind(*fx.db, "c"), ConsumerKind::Assistant);
  // Each credential has one scope, read and write. A union over both would give 2, so the answer
  // comes from a single one.
  EXPECT_EQ(latest_consumer_scopes(*fx.db, "c").size(), 1u);
  (void)fx.db->exec("UPDATE gateway_consumers SET revoked_at = 'x' WHERE id = 'c'");
  auto refused = mint_consumer_credential(*fx.db, "c", "n", {}, ConsumerKind::Key, Reach::Computer, std::nullopt);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "consumer 'c' is revoked (tombstoned); refusing to mint a credential for it");
  // Still the two tokens from before: the refusal leaves no half-made credential in the table.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens"), 2);
}

// The local credential lives twice, as a token in a file and as a hash in the database.
// prepare_loopback_credential compares them and reports whether it kept the pair, minted a new one
// or was stopped by a revoked consumer.
TEST(GatewayLoopback, MintsRewritesAndRespectsARevokedConsumer) {
  GatewayDbFixture fx;
  auto path = loopback_token_path(fx.dir.path());
  ASSERT_TRUE(prepare_loopback_credential(*fx.db, fx.dir.path()).ok());
  auto t1_file = read_file(path);
  ASSERT_TRUE(t1_file);
  std::string t1 = *t1_file;
  // A hand-added newline does no harm.
  ASSERT_TRUE(write_file_atomically(path, t1 + "\n"));
  // The token check itself refuses a trailing newline, so the file's contents are trimmed before
  // they are compared.
  EXPECT_EQ(*prepare_loopback_credential(*fx.db, fx.dir.path()), LoopbackOutcome::Kept);
  // A stale file leads to a new credential; older loopback tokens are revoked.
  ASSERT_TRUE(write_file_atomically(path, "stale"));
  EXPECT_EQ(*prepare_loopback_credential(*fx.db, fx.dir.path()), LoopbackOutcome::Minted);
  auto t2_file = read_file(path);
  ASSERT_TRUE(t2_file);
  std::string t2 = *t2_file;
  EXPECT_NE(t1, t2);
  // The replaced token is really revoked and not merely missing from the file, so a copy made
  // earlier stops working.
  EXPECT_FALSE(validate_token(*fx.db, t1));
  EXPECT_TRUE(validate_token(*fx.db, t2));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask removes the file type bits. What is left must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)fx.db->exec("UPDATE gateway_consumers SET revoked_at = 'x' WHERE id = 'first-party'");
  ASSERT_TRUE(write_file_atomically(path, ""));
  // Revoking the consumer is a decision of the user, so the next start must not undo it by minting
  // again; the file is left as it was.
  EXPECT_EQ(*prepare_loopback_credential(*fx.db, fx.dir.path()), LoopbackOutcome::ConsumerRevoked);
  std::string t3 = read_file(path).value_or("");
  EXPECT_EQ(t3, "");
}

TEST(GatewayFiles, OwnerOnlyWritesTightenTheFolderAndRefuseLinks) {
  test::TempDir dir;
  auto folder = dir.path() / "data";
  // Created first and then set to 0755 explicitly, so that the umask of the machine has no say in
  // the starting point.
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(write_loopback_token(folder / "gateway-token", "secret"));
  struct stat st {};
  ::stat(folder.c_str(), &st);
  // Writing the token also narrows the folder around it from 0755 to 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The link leads to the very folder that was accepted above, so the refusal can only be due to
  // the link itself.
  std::filesystem::create_directory_symlink(folder, dir.path() / "link");
  auto refused = write_loopback_token(dir.path() / "link" / "gateway-token", "secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Failed to create app data directory: ", 0), 0u);
}

TEST(GatewayConfigFile, StrictReadingAndOrderedWriting) {
  test::TempDir dir;
  // No file yet: a missing configuration reads as the defaults and is not an error.
  EXPECT_EQ(load_gateway_config(dir.path()), GatewayConfig{});
  auto write = [&](const std::string& text) { ASSERT_TRUE(write_file_atomically(gateway_config_path(dir.path()), text)); };
  write(R"({"enabled":true,"extra":1})");
  // An unknown member such as "extra" is skipped, so a file with additional settings can still be
  // read.
  GatewayConfig only_enabled;
  only_enabled.enabled = true;
  EXPECT_EQ(load_gateway_config(dir.path()), only_enabled);
  // One bad member discards the whole file. Several of these texts say "enabled":true, yet the
  // result is the plain defaults, so a damaged file cannot switch the API on. The cases cover a
  // port above 65535 or below zero, null for a flag, a repeated member and text after the object.
  for (auto bad : {"", R"({"enabled":true,"port":70000})", R"({"enabled":true,"lan_off":null})",
                   R"({"enabled":true,"enabled":false})", R"({"enabled":true} x)", R"({"port":-1})"}) {
    write(bad);
    EXPECT_EQ(load_gateway_config(dir.path()), GatewayConfig{}) << bad;
  }
  // The folder does not exist, so saving has to create it before it can write.
  auto sub = dir.path() / "missing";
  GatewayConfig c;
  c.lan_enabled = true;
  c.webhook_local_allowlist = {"127.0.0.1:5678"};
  ASSERT_TRUE(save_gateway_config(sub, c));
  auto text_file = read_file(gateway_config_path(sub));
  ASSERT_TRUE(text_file);
  std::string text = *text_file;
  // Compared byte for byte: members stand in a fixed order, two spaces indent them, and no newline
  // follows the last brace.
  EXPECT_EQ(text,
            "{\n  \"lan_enabled\": true,\n  \"port\": 8420,\n  \"tls_port\": 8421,\n  \"remote_recording_prearmed\": "
            "false,\n  \"enabled\": false,\n  \"webhooks_enabled\": false,\n  \"deeplink_enabled\": false,\n  "
            "\"lan_off\": false,\n  \"webhooks_off\": false,\n  \"webhook_local_allowlist\": [\n    "
            "\"127.0.0.1:5678\"\n  ]\n}");
  EXPECT_EQ(load_gateway_config(sub), c);
  std::string empty = serialize_gateway_config(GatewayConfig{});
  // An empty list stays on one line. rfind picks the last member that starts with "webhook", which
  // is the allowlist.
  EXPECT_EQ(empty.substr(empty.rfind("\"webhook")), "\"webhook_local_allowlist\": []\n}") << empty;
}

TEST(GatewayTls, PemDecodingAndPairReplacement) {
  // Text around the markers, carriage returns and indentation are all ignored. The two lines join
  // to "aGVsbG8=", which is base64 for "hello".
  auto ok = decode_pem_body("junk\r\n-----BEGIN X-----\r\n  aGVs\r\nbG8=\r\n-----END X-----\r\ntrailer");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
  EXPECT_EQ(failure_text(decode_pem_body("aGVsbG8=")), "no PEM body found");
  // Markers with nothing between them give the same error as no markers, so an empty body is never
  // returned as a success.
  EXPECT_EQ(failure_text(decode_pem_body("-----BEGIN X-----\n-----END X-----\n")), "no PEM body found");
  // The asterisk is not in the base64 alphabet; the message names the decoding step so that it
  // differs from a missing body.
  auto bad = decode_pem_body("-----BEGIN X-----\naGV*bG8=\n-----END X-----\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("failed to base64-decode PEM body: ", 0), 0u);

  test::TempDir dir;
  auto first = ensure_gateway_tls_cert(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  auto again = ensure_gateway_tls_cert(dir.path());
  // An equal fingerprint means the stored pair was reused. Clients that remember the fingerprint
  // would otherwise have to be set up again after each start.
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  // A certificate beside a key that does not belong to it: both are replaced.
  test::TempDir other;
  auto foreign = ensure_gateway_tls_cert(other.path()).value();
  auto paths = gateway_tls_paths(dir.path());
  // Both files are well formed here and simply do not match, which only a check of the pair can
  // find out.
  ASSERT_TRUE(write_file_atomically(paths.key, foreign.key_pem));
  auto repaired = ensure_gateway_tls_cert(dir.path());
  ASSERT_TRUE(repaired);
  EXPECT_NE(repaired->fingerprint, first->fingerprint);
  // The foreign key is not adopted either: it differs from the new one, so certificate and key
  // were made together.
  EXPECT_NE(repaired->key_pem, foreign.key_pem);
  // Only the certificate present: a new pair.
  std::filesystem::remove(paths.key);
  auto fresh = ensure_gateway_tls_cert(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::filesystem::exists(paths.key));
}

TEST(GatewayPathRedaction, WordsAndHomes) {
  EXPECT_EQ(redact_path_word("/var/data/x.txt"), "x.txt");
  // A drive letter without a separator after it is not taken for a path, so the word stays whole.
  EXPECT_EQ(redact_path_word("D:recordings"), "D:recordings");
  // A separator at the end is ignored; otherwise the name left over would be empty.
  EXPECT_EQ(redact_path_word("C:\\a\\b\\"), "b");
  EXPECT_EQ(redact_path_word("failed:"), "failed:");
  // "/home/bob" has no separator behind it in the middle of a sentence and is left alone, while
  // "/Users/ann/" is shortened. A text that is nothing but a home folder becomes "~", as the next
  // line shows.
  EXPECT_EQ(redact_home_path("/home/bob and /Users/ann/x"), "/home/bob and ~/x");
  EXPECT_EQ(redact_home_path("/home/ann"), "~");
  EXPECT_EQ(redact_home_path("C:\\Users\\ann\\Documents\\x.wav"), "C:~\\Documents\\x.wav");
  // An empty result means there was no home folder to replace, so a caller can tell "unchanged"
  // from "rewritten".
  EXPECT_FALSE(redact_home_path("/var/x"));
  EXPECT_EQ(path_file_name("///"), "");
  // Inside a home folder the part below it is kept behind "~"; other paths shrink to their file
  // name.
  EXPECT_EQ(redact_message_paths("Failed to open C:\\Users\\ann\\x.mp4"), "Failed to open C:~\\x.mp4");
  // A folder named with spaces is one path, up to where the system's words begin.
  const std::string full =
      "Could not save (write /srv/rec/Budget (draft) review_2026-03-07_14-30/metadata.json: No space left on device)";
  // The folder name holds blanks and brackets, and the path still ends at the colon before the
  // system's message. Splitting at blanks would have left "(draft)" and "Budget" in the text.
  EXPECT_EQ(redact_message_paths(full), "Could not save (write metadata.json: No space left on device)");
  EXPECT_EQ(redact_message_paths("copy (/home/ann/My Music/a b.wav) to /tmp/x y/c.wav failed"),
            "copy (~/My Music/a b.wav) to c.wav failed");
  // No path at all, a home folder's included.
  EXPECT_EQ(message_file_names("copy (/home/ann/My Music/a b.wav) to /tmp/x y/c.wav failed"),
            "copy (a b.wav) to c.wav failed");
  EXPECT_EQ(message_file_names("in file:/home/ann/x"), "in x");
}

// Each app event is translated into the name and fields that subscribers see, or into nothing.
// Some events do not carry a meeting themselves, so the function can be given a lookup for the
// active one.
TEST(GatewayEventBus, MappingOfAppEvents) {
  auto active = []() -> std::optional<std::string> { return std::string("meeting-active"); };
  auto none = []() -> std::optional<std::string> { return std::nullopt; };
  auto ev = gateway_event_from_app_event("job-created", json{{"id", "job-42"}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "job.submitted");
  EXPECT_EQ(ev->resource_id, "job-42");
  EXPECT_EQ(gateway_event_from_app_event("recording-started", json::object(), active)->resource_id, "meeting-active");
  EXPECT_FALSE(gateway_event_from_app_event("recording-started", json::object(), none)->resource_id);
  // The payload names meeting "x", but for this event the active meeting is the one that counts.
  EXPECT_EQ(gateway_event_from_app_event("transcript-update", json{{"meetingId", "x"}}, active)->resource_id,
            "meeting-active");
  // The payload is a bare string here and not an object. It becomes the message, with the home
  // folder shortened on the way out.
  auto failed = gateway_event_from_app_event("recording-error", json("device lost at /home/ann/mic"));
  EXPECT_EQ(failed->event, "recording.failed");
  EXPECT_EQ(failed->message, "device lost at ~/mic");
  auto stop = gateway_event_from_app_event("recording-stop-failed", json{{"still_recording", true}, {"message", "m"}});
  EXPECT_EQ(stop->still_recording, true);
  EXPECT_EQ(stop->message, "m");
  // A stop's word on a meeting the library could not take yet; none for a plain stop.
  auto stopped = gateway_event_from_app_event("recording-stopping-finished",
                                              json{{"meetingId", "meeting-9"}, {"message", "not in the library yet"}});
  EXPECT_EQ(stopped->event, "recording.stopped");
  EXPECT_EQ(stopped->resource_id, "meeting-9");
  EXPECT_EQ(stopped->message, "not in the library yet");
  EXPECT_FALSE(gateway_event_from_app_event("recording-stopping-finished", json{{"meetingId", "meeting-9"}})->message);
  auto regen = gateway_event_from_app_event("summary-completed", json{{"regenerationFailed", true}});
  // A failed regeneration still arrives as "completed", since a summary exists. The flag and the
  // message tell subscribers that it is the previous one.
  EXPECT_EQ(regen->content_preserved, true);
  EXPECT_EQ(regen->message, "Regeneration failed; the previous summary was restored");
  auto plain = gateway_event_from_app_event("summary-completed", json{{"regenerationFailed", false}});
  // False and not empty: a payload that has the member gives a definite answer, and only the
  // message is missing.
  EXPECT_EQ(plain->content_preserved, false);
  EXPECT_FALSE(plain->message);
  // The failure text is held back on purpose of the mapping: subscribers learn that the summary
  // failed and get no message with it.
  EXPECT_FALSE(gateway_event_from_app_event("summary-failed", json{{"message", "x"}})->message);
  // This app event has no counterpart on the bus; "recording-stopping-finished" is the one that
  // becomes recording.stopped.
  EXPECT_FALSE(gateway_event_from_app_event("recording-stopped", json::object()));
  // A null payload is accepted and simply yields no resource id.
  EXPECT_FALSE(gateway_event_from_app_event("job-failed", nullptr)->resource_id);
  // Sequence numbers are used even when nobody listens.
  auto a = gateway_event_from_app_event("meeting-created", json::object());
  auto bus = EventBus::create();
  // send() reports false when there is no subscriber, which is an ordinary state and not an error.
  EXPECT_FALSE(bus->send(*a));
  gateway_event_from_app_event("meeting-created", json::object());
  gateway_event_from_app_event("meeting-created", json::object());
  gateway_event_from_app_event("meeting-created", json::object());
  // Three events are mapped and thrown away, and this is the fourth, hence a + 4. The number is
  // drawn during the mapping, not when an event is sent.
  EXPECT_EQ(gateway_event_from_app_event("meeting-created", json::object())->sequence, a->sequence + 4);
  EXPECT_EQ(bus_app_event_names().size(), 18u);
}

// The bus keeps a fixed number of events and drops the oldest. A reader that falls behind gets one
// notice with the number lost and then continues with the oldest event still held.
TEST(GatewayEventBus, SlowReaderIsToldHowManyItMissed) {
  auto bus = EventBus::create(256);
  auto sub = bus->subscribe();
  for (int i = 0; i < 300; ++i) {
    GatewayEvent e;
    e.event = "job.completed";
    e.sequence = static_cast<std::uint64_t>(i);
    bus->send(e);
  }
  auto first = sub->try_recv();
  EXPECT_EQ(first.kind, BusReceive::Kind::Lagged);
  // 300 sent less 256 kept leaves 44 lost, numbers 0 to 43; the first event still to be had is
  // number 44.
  EXPECT_EQ(first.skipped, 44u);
  for (std::uint64_t i = 44; i < 300; ++i) {
    auto r = sub->try_recv();
    ASSERT_EQ(r.kind, BusReceive::Kind::Event);
    EXPECT_EQ(r.event.sequence, i);
  }
  EXPECT_EQ(sub->try_recv().kind, BusReceive::Kind::Empty);
  // The bridge turns the app's events into bus events.
  EventHub hub;
  {
    // The bridge listens to the hub for as long as it lives. After the block the same emit must no
    // longer reach the bus.
    BusBridge bridge(hub, bus);
    hub.emit("job-removed", json{{"id", "j"}});
    auto r = sub->try_recv();
    EXPECT_EQ(r.event.event, "job.removed");
  }
  hub.emit("job-removed", json{{"id", "j"}});
  EXPECT_EQ(sub->try_recv().kind, BusReceive::Kind::Empty);
}

TEST(GatewayMeetingScope, ModesAndFailClosed) {
  using K = MeetingScope::Kind;
  // No value, blanks and "all" with blanks around it mean the same thing: every meeting, and also
  // requests that name none.
  for (auto m : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   "),
                 std::optional<std::string>("all"), std::optional<std::string>(" all ")}) {
    auto s = parse_meeting_scope_mode(m);
    EXPECT_EQ(s.kind, K::All);
    EXPECT_TRUE(scope_allows_meeting(s, std::nullopt));
  }
  // Only the lower-case word is special. "All" is read as a list with one meeting id of that name,
  // so a misspelling narrows the scope instead of opening it.
  auto cap = parse_meeting_scope_mode("All");
  EXPECT_TRUE(scope_allows_meeting(cap, "All"));
  EXPECT_FALSE(scope_allows_meeting(cap, "x"));
  auto list = parse_meeting_scope_mode(" a , ,b,a");
  // Entries are trimmed, empty ones dropped and repeats merged: " a , ,b,a" leaves a and b.
  EXPECT_EQ(list.ids, (std::set<std::string>{"a", "b"}));
  // Under a list, a request that names no meeting is refused, because there is nothing to compare
  // with the list.
  EXPECT_FALSE(scope_allows_meeting(list, std::nullopt));
  // A lone comma gives an empty list, which allows nothing. It must not fall back to "all" just
  // because no ids are left.
  EXPECT_FALSE(scope_allows_meeting(parse_meeting_scope_mode(","), "a"));

  // Read for a token (the routes answer what it gives: routes tests).
  GatewayDbFixture fx;
  auto m = fx.mint("scoped", {Scope::Read});
  (void)fx.db->exec("UPDATE gateway_consumers SET meeting_scope_mode = 'm1' WHERE id = 'scoped'");
  EXPECT_EQ(meeting_scope_for_token(*fx.db, m.id), (MeetingScope{K::AllowList, {"m1"}}));
  (void)fx.db->exec("UPDATE gateway_tokens SET consumer_id = NULL WHERE id = ?", {m.id});
  // A token that belongs to no consumer has no restriction to apply and gets the full scope.
  EXPECT_EQ(meeting_scope_for_token(*fx.db, m.id).kind, K::All);
  fx.db->close();
  auto broken = meeting_scope_for_token(*fx.db, m.id);
  // A failed query has a kind of its own, so it is not confused with "no restriction". It refuses
  // a meeting that the consumer's list contained before, and a request without one.
  EXPECT_EQ(broken.kind, K::Unresolved);
  EXPECT_FALSE(scope_allows_meeting(broken, "m1"));
  EXPECT_FALSE(scope_allows_meeting(broken, std::nullopt));
}

TEST(GatewayEgress, DestinationKeysAndConsentLookup) {
  // The key is scheme, lower-case host and port, with 443 filled in for https. Path and query are
  // left out, so one decision covers all addresses on the same destination.
  EXPECT_EQ(webhook_target_host("https://Hooks.Example.com/a?b"), "https://hooks.example.com:443");
  EXPECT_EQ(webhook_target_host("https://hooks.example.com:443/other"), "https://hooks.example.com:443");
  EXPECT_EQ(webhook_target_host("http://10.0.0.5:8080/x"), "http://10.0.0.5:8080");
  EXPECT_EQ(webhook_target_host("http://[::1]:9000/"), "http://[::1]:9000");
  // Without a scheme there is no default port and no certain host, so there is no key either.
  EXPECT_FALSE(webhook_target_host("hooks.example.com/x"));
  GatewayDbFixture fx;
  auto owner = fx.mint("hooker", {Scope::Read});
  (void)fx.db->exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
              "VALUES ('w1', ?, 'https://hooks.example.com/a', 'job.completed', 'at-least-once', 's', 'x')",
              {owner.id});
  auto state = [&] { return subscription_egress_state(*fx.db, "w1")->value().state; };
  // No decision is stored yet, and that reads as Pending, not as permission.
  EXPECT_EQ(state(), EgressConsentState::Pending);
  // The consumer asks first and the user decides second. The key has to be spelled as
  // webhook_target_host gives it, or the subscription would not find the decision.
  ASSERT_TRUE(request_egress_consent(*fx.db, "hooker", "https://hooks.example.com:443").ok());
  ASSERT_TRUE(set_egress_consent(*fx.db, "hooker", "https://hooks.example.com:443", "allowed").ok());
  EXPECT_EQ(state(), EgressConsentState::Allowed);
  ASSERT_TRUE(request_egress_consent(*fx.db, "hooker", "https://hooks.example.com:443").ok());
  EXPECT_EQ(state(), EgressConsentState::Allowed) << "a request keeps an earlier decision";
  (void)fx.db->exec("UPDATE gateway_egress_consent SET state = 'Allowed'");
  // The stored word is compared exactly. "Allowed" with a capital is not a known state and falls
  // back to Pending.
  EXPECT_EQ(state(), EgressConsentState::Pending);
  // The query succeeds and its optional is empty: an unknown subscription is not a database error.
  EXPECT_FALSE(*subscription_egress_state(*fx.db, "nope"));
}

TEST(GatewayDeepLinks, ParsingRules) {
  using K = DeepLinkAction::Kind;
  EXPECT_EQ(deeplink_parse("corvanepro://record/start")->kind, K::RecordStart);
  EXPECT_EQ(deeplink_parse("corvanepro://record/stop")->kind, K::RecordStop);
  // Further path segments, the query and the fragment are ignored once the action is clear.
  EXPECT_EQ(deeplink_parse("corvanepro://record/start/now?x=1#y")->kind, K::RecordStart);
  // The scheme may be in any case, and the empty segment of a double slash is skipped.
  EXPECT_EQ(deeplink_parse("CorvanePro://record//start")->kind, K::RecordStart);
  auto open = deeplink_parse("corvanepro://meeting/meeting-1%20x");
  ASSERT_TRUE(open);
  // The id is passed on as it stands, so percent-decoding is left to whoever receives it.
  EXPECT_EQ(open->meeting_id, "meeting-1%20x");
  // Action words are case-sensitive, unlike the scheme, and the two slashes are required.
  for (auto bad : {"corvanepro://record/pause", "corvanepro://Record/start", "corvanepro:record/start",
                   "corvanepro://meeting", "https://record/start"})
    EXPECT_FALSE(deeplink_parse(bad)) << bad;
  std::string prefix = "corvanepro://meeting/";
  // The limit counts the whole link: the prefix has 21 characters, so 4075 more make exactly 4096
  // and pass. One more is refused.
  EXPECT_TRUE(deeplink_parse(prefix + std::string(4096 - prefix.size(), 'a')));
  EXPECT_FALSE(deeplink_parse(prefix + std::string(4097 - prefix.size(), 'a')));
}

TEST(GatewayDeepLinks, HoldDrainRoutingAndTheRaiseGate) {
  test::TempDir dir;
  auto sink = std::make_shared<test::CapturingSink>();
  int raised = 0, attention = 0;
  bool visible = true;
  // The window is replaced by counters and a switch, so the test can see how often it would have
  // been raised or flashed.
  WindowOps ops{[&] { ++raised; }, [&] { return std::optional<bool>(visible); }, [&] { ++attention; }};
  DeepLinks links(dir.path(), sink, ops);
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("corvanepro://meeting/m" + std::to_string(i));
  ten.push_back("corvanepro://meeting/m0");
  links.handle(ten);
  // Eleven links come in, the last a repeat of the first, and only eight places exist for links
  // that arrive before the drain.
  EXPECT_EQ(links.held().size(), 8u);
  EXPECT_TRUE(sink->named("deeplink-open-meeting").empty()) << "deep links are off by default";
  GatewayConfig c;
  c.deeplink_enabled = true;
  // The switch is turned on in the file while `links` already exists, so the setting has to be
  // read when a link is delivered and not once in the constructor.
  ASSERT_TRUE(save_gateway_config(dir.path(), c));
  links.drain();
  EXPECT_TRUE(links.held().empty());
  auto opened = sink->named("deeplink-open-meeting");
  ASSERT_EQ(opened.size(), 8u);
  // The first link received is the first delivered, so a full queue turns away newcomers and does
  // not push out what it holds.
  EXPECT_EQ(opened[0].payload, "m0");
  // A second drain finds nothing left; a link must not open its meeting twice.
  links.drain();
  EXPECT_EQ(sink->named("deeplink-open-meeting").size(), 8u);
  links.handle({"corvanepro://record/stop"});
  EXPECT_EQ(sink->named("deeplink-record-request").back().payload, "stop");
  EXPECT_TRUE(links.held().empty()) << "nothing is held after the drain";

  // The raise gate: one raise per burst, a flash for the first quiet link.
  test::TempDir d2;
  // The counters are shared with the first object, whose deliveries may already have raised the
  // window.
  raised = attention = 0;
  DeepLinks gate(d2.path(), sink, ops);
  auto t0 = DeepLinks::Clock::now();
  // Times are passed in, so no waiting is needed. The link at 0 s raises the window, the one at 3
  // s only flashes, the one at 6 s does neither, and at 16 s the burst is over and the window is
  // raised again.
  gate.raise_main_window(t0);
  gate.raise_main_window(t0 + std::chrono::seconds(3));
  gate.raise_main_window(t0 + std::chrono::seconds(6));
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(attention, 1);
  gate.raise_main_window(t0 + std::chrono::seconds(16));
  EXPECT_EQ(raised, 2);
}

// Approval checks the request and the scopes, mints a credential, marks the row pending_claim and
// stashes the plain token in PairingHandoff for the device to fetch.
TEST(GatewayPairing, ApprovalRulesAndRaces) {
  GatewayDbFixture fx;
  auto add = [&](const std::string& id, const std::string& scopes, const std::string& status = "pending") {
    (void)fx.db->exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
                "(?, 'dev', ?, ?, ?, '192.168.1.20')",
                {id, scopes, status, rfc3339_now()});
  };
  add("p", "read,write,record");
  EXPECT_EQ(failure_text(approve_pairing(*fx.db, "p", {"delete"})),
            "scope 'delete' cannot be granted to a paired client (admin and delete are loopback-only)");
  EXPECT_EQ(failure_text(approve_pairing(*fx.db, "p", {"admin"})), "unknown scope: admin");
  // Scope names are matched exactly here too; a capital makes an unknown scope and is not
  // corrected.
  EXPECT_EQ(failure_text(approve_pairing(*fx.db, "p", {"Read"})), "unknown scope: Read");
  EXPECT_EQ(failure_text(approve_pairing(*fx.db, "nope", {"read"})), "pairing request not found");
  // The stored list has a blank after the comma, so its second entry is " write". It is not
  // trimmed, and "write" therefore counts as not requested.
  add("q", "read, write");
  EXPECT_EQ(failure_text(approve_pairing(*fx.db, "q", {"write"})), "scope not requested: write");
  // The checks come before the mint, so none of the refusals has left a credential behind.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens"), 0);
  // The user may grant less than was asked for: "record" is left out, and the token carries just
  // the two scopes given here.
  ASSERT_TRUE(approve_pairing(*fx.db, "p", {"read", "write"}));
  auto row = *load_pairing_request(*fx.db, "p");
  EXPECT_EQ(row->status, "pending_claim");
  auto tok = fx.db->query_one("SELECT scopes, reach, expires_at, created_at FROM gateway_tokens WHERE id = ?", {*row->token_id});
  EXPECT_EQ((*tok)->text("scopes"), "read,write");
  EXPECT_EQ((*tok)->text("reach"), "network");
  auto created = parse_rfc3339(*(*tok)->text("created_at"));
  auto expires = parse_rfc3339(*(*tok)->text("expires_at"));
  // 7,776,000 seconds are 90 days, counted from the creation stamp of the same row.
  EXPECT_EQ(*expires - *created, std::chrono::seconds(7776000));
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_consumers WHERE kind = 'device' AND enabled = 1 AND name = 'dev'"), 1)
      << "the approval switches the device on";
  auto claim = fx.db->query_one("SELECT pending_claim_hash FROM pairing_requests WHERE id = 'p'");
  // The plain token exists only in this process, and the row holds its hash, so the two have to
  // match. take() also removes it, which makes the claim a one-time matter.
  auto stashed = PairingHandoff::instance().take("p");
  ASSERT_TRUE(stashed);
  EXPECT_EQ((*claim)->text("pending_claim_hash"), sha256_hex(*stashed));
  // A denial cannot overwrite the approval.
  EXPECT_EQ(failure_text(deny_pairing(*fx.db, "p")), "pairing request is not pending (status: pending_claim)");

  // Concurrent approvals: one wins, the loser's credential ends revoked.
  add("r", "read");
  auto a = std::async(std::launch::async, [&] { return approve_pairing(*fx.db, "r", {"read"}); });
  auto b = std::async(std::launch::async, [&] { return approve_pairing(*fx.db, "r", {"read"}); });
  auto ra = a.get(), rb = b.get();
  // Exactly one of the two may succeed: both succeeding and both failing make these values equal.
  EXPECT_NE(ra.ok(), rb.ok());
  auto loser = ra ? failure_text(rb) : failure_text(ra);
  // There are two ways to lose. An approval that starts late sees the new status and stops before
  // minting. One that had already passed that check has minted a credential, and then it must have
  // been revoked again, which the count verifies.
  if (loser.find("concurrent") != std::string::npos) {
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM gateway_tokens t JOIN gateway_consumers c ON c.id = t.consumer_id "
                       "WHERE c.name = 'dev' AND t.is_revoked = 0 AND c.revoked_at IS NULL"),
              2);  // p's credential and r's winner
  } else {
    EXPECT_EQ(loser, "pairing request is not pending (status: pending_claim)");
  }
  // The handoff is shared by the whole process, so the winner's token is removed before other
  // tests use it.
  PairingHandoff::instance().clear();
}

TEST(GatewayPairing, RequestRouteChecksWindowCapsAndNames) {
  GatewayDbFixture fx;
  auto sink = std::make_shared<test::CapturingSink>();
  GatewayState state;
  state.db = fx.db;
  state.events = sink;
  // Calls the route function directly, without a server, so the test can choose any peer address.
  // The peers vary below because the number of pending requests is limited for each of them.
  auto request = [&](const std::string& body, const char* peer) {
    HttpRequest req;
    req.method = "POST";
    req.path = "/v1/pair/request";
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    req.peer = PeerAddress{*IpAddress::parse(peer), 4000};
    req.tls = true;  // the network listener
    return pair_request_route(state, req);
  };
  auto msg = [](const HttpResponse& r) { return json::parse(r.body)["error"]["message"].get<std::string>(); };
  const std::string ok_body = R"({"client_name":"phone","scopes":["read"]})";
  EXPECT_EQ(request(ok_body, "192.168.1.20").status, 403) << "window closed";
  // The window is a deadline in the database; opening it needs no restart and no new state object.
  ASSERT_TRUE(set_pairing_window_deadline(*fx.db, now_utc() + std::chrono::minutes(5)).ok());
  EXPECT_EQ(msg(request(R"({"client_name":"   ","scopes":["read"]})", "192.168.1.20")), "client_name must not be empty");
  // The name is also too long here, yet the message is about the scopes: that check comes first.
  EXPECT_EQ(msg(request(R"({"client_name":")" + std::string(200, 'a') + R"(","scopes":[]})", "192.168.1.20")),
            "scopes must not be empty");
  EXPECT_EQ(msg(request(R"({"client_name":"x","scopes":["admin"]})", "192.168.1.20")), "unknown scope: admin");
  EXPECT_EQ(msg(request(R"({"client_name":")" + std::string(101, 'a') + R"(","scopes":["read"]})", "192.168.1.20")),
            "client_name is too long (max 100)");
  // Exactly 100 characters still pass; 101 were refused above.
  EXPECT_EQ(request(R"({"client_name":")" + std::string(100, 'a') + R"(","scopes":["read"]})", "192.168.1.21").status,
            200);
  // A name the user decides on shows every character it holds: no path parts,
  // controls (C0, DEL, C1), direction overrides or isolates, zero-width or
  // other invisible characters, line or paragraph separators. The joiners
  // that scripts and emoji need stay.
  for (auto bad : {"a/b", "a..b", "a\\\\b", "a\\tb", "a\\u007fb", "a\\u0085b", "a\\u009bb", "Bob\\u202egnp.exe",
                   "a\\u2066b\\u2069", "ad\\u200bmin", "a\\ufeffb", "a\\u2028b", "a\\u200eb"})
    EXPECT_EQ(msg(request(std::string(R"({"client_name":")") + bad + R"(","scopes":["read"]})", "192.168.1.22")),
              "client_name must not contain a path separator, '..' or a control character")
        << bad;
  for (auto good : {"caf\\u00e9", "\\ud83d\\udc68\\u200d\\ud83d\\udcbb laptop", "\\u0645\\u06cc\\u200c\\u062e\\u0648\\u0627\\u0647\\u0645"})
    EXPECT_EQ(request(std::string(R"({"client_name":")") + good + R"(","scopes":["read"]})", "192.168.1.23").status, 200)
        << good;
  // Four scopes exist: a list may repeat one, but not grow past four.
  EXPECT_EQ(msg(request(R"({"client_name":"x","scopes":["read","read","read","read","read"]})", "192.168.1.24")),
            "scopes must not list more than 4 entries (there are four scopes: read, write, record, delete)");
  // A repeated scope counts as an entry, so these four just fit although only three different ones
  // are named.
  EXPECT_EQ(request(R"({"client_name":"x","scopes":["read","read","write","record"]})", "192.168.1.24").status, 200);
  // Loopback is judged by its spelling here: the IPv6 address is refused, while the IPv4 address
  // mapped into IPv6 is accepted in the next line.
  EXPECT_EQ(request(R"({"client_name":"x","scopes":["read"]})", "::1").status, 400);
  EXPECT_EQ(request(R"({"client_name":"x","scopes":["read"]})", "::ffff:127.0.0.1").status, 200);
  auto first = request(ok_body, "192.168.1.20");
  ASSERT_EQ(first.status, 200);
  auto j = json::parse(first.body);
  EXPECT_EQ(j["status"], "pending");
  EXPECT_EQ(j.size(), 3u);
  // Seven requests were accepted so far: the name of 100 characters, three international names,
  // the list with a repeated scope, the mapped address and this one. Refused requests raise no
  // event.
  EXPECT_EQ(sink->named("pairing-request").size(), 7u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(request(ok_body, "192.168.1.20").status, 200);
  // The first request and the four after it make five pending ones for this address; the sixth is
  // turned away.
  auto capped = request(ok_body, "192.168.1.20");
  EXPECT_EQ(capped.status, 429);
  EXPECT_EQ(msg(capped), "too many pending pairing requests; try again shortly");
  // The limit belongs to the address, so another device is still served.
  EXPECT_EQ(request(ok_body, "192.168.1.30").status, 200);
  // Listing follows the window.
  auto listed = list_pending_pairings_rows(*fx.db, kPairingLifetime, now_utc());
  // Seven before the loop, four in it and one from the other address make twelve.
  EXPECT_EQ(listed->size(), 12u);
  ASSERT_TRUE(set_pairing_window_deadline(*fx.db, std::nullopt).ok());
  // The rows are still there, but with the window closed none of them is offered for a decision.
  EXPECT_TRUE(list_pending_pairings_rows(*fx.db, kPairingLifetime, now_utc())->empty());
}

TEST(GatewayPairing, UnclaimedCredentialsArePurgedAndRevoked) {
  GatewayDbFixture fx;
  (void)fx.db->exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
              "('u', 'dev', 'read', 'pending', ?, '192.168.1.20')",
              {rfc3339_now()});
  ASSERT_TRUE(approve_pairing(*fx.db, "u", {"read"}));
  // Read before the purge, so the credential can be looked up afterwards whatever the purge does
  // to the request row.
  auto token_id = *(*load_pairing_request(*fx.db, "u"))->token_id;
  auto& h = PairingHandoff::instance();
  auto token = h.take("u");
  // The token is taken out and put back with a time two minutes in the past, which stands in for a
  // device that never came, without any waiting.
  h.stash("u", *token, PairingHandoff::Clock::now() - std::chrono::seconds(120));
  purge_unclaimed_pairings(*fx.db);
  EXPECT_FALSE(h.take("u"));
  // All three places are cleaned up together: the plain token is gone, the request is marked
  // expired, and the credential is revoked so that nobody can use it later.
  EXPECT_EQ((*load_pairing_request(*fx.db, "u"))->status, "expired");
  EXPECT_EQ(fx.count("SELECT is_revoked FROM gateway_tokens WHERE id = ?", {token_id}), 1);
}

TEST(GatewayRuntimeState, GenerationsAndImportLifecycle) {
  // Numbers are handed out in rising order and only the highest published one is current. g3 goes
  // first here, so the late g2 is refused and cannot replace a newer run.
  auto g1 = assign_runtime_generation();
  auto g2 = assign_runtime_generation();
  auto g3 = assign_runtime_generation();
  EXPECT_TRUE(publish_runtime(g3));
  EXPECT_FALSE(publish_runtime(g2));
  EXPECT_TRUE(is_current_generation(g3));
  EXPECT_FALSE(is_current_generation(g1));
  // The published lifecycle is shared by the whole process; this removes whatever an earlier test
  // may have left there.
  publish_import_lifecycle({});
  EXPECT_EQ(active_gateway_imports(), 0u);
  auto lifecycle = ImportLifecycle::create();
  std::optional<ImportReservation> a, b;
  // An empty result means the reservation was made. It is held by the out parameter, and resetting
  // that object gives the place back.
  EXPECT_FALSE(lifecycle->reserve("mp3", 10, a));
  EXPECT_FALSE(lifecycle->reserve("mp3", 10, b));
  publish_import_lifecycle(lifecycle);
  EXPECT_EQ(active_gateway_imports(), 2u);
  a.reset();
  b.reset();
  EXPECT_EQ(active_gateway_imports(), 0u);
  lifecycle.reset();
  // The count has to stay answerable after the test has let go of its lifecycle.
  EXPECT_EQ(active_gateway_imports(), 0u);
  EXPECT_EQ(agent_imports_dir(std::filesystem::path("/data")), std::filesystem::path("/data/agent-imports"));
  // Without a data folder there is no imports folder, and no relative path is made up in its
  // place.
  EXPECT_FALSE(agent_imports_dir(std::nullopt));
}

}  // namespace

namespace {

// The functions take the current configuration and a save function, so the order of saving and
// switching can be tested without a file. The running flags and the one pending undo are shared by
// the process and therefore reset first.
TEST(GatewayIntegrations, ApiSwitchUndoAndSaveFailures) {
  clear_undo_slot();
  GatewayConfig cur;
  cur.webhooks_enabled = true;
  cur.lan_off = true;
  int saves = 0;
  SaveConfig ok = [&](const GatewayConfig&) -> Status {
    ++saves;
    return {};
  };
  SaveConfig broken = [](const GatewayConfig&) -> Status { return Error::io("disk full"); };
  set_api_enabled_flag(false);
  auto refused = set_api_enabled_inner(cur, true, broken);
  // Switching on saves first. The save fails, so the flag must still be off, or the API would run
  // now and be gone after the next launch.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "persist_failed");
  EXPECT_FALSE(runtime_flags().api_enabled.load());
  auto now = now_utc();
  auto on = set_api_enabled_inner(cur, true, ok, now);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(runtime_flags().api_enabled.load());
  // The webhook flag follows the API switch, because the configuration has webhooks enabled and
  // their door is not off.
  EXPECT_TRUE(runtime_flags().webhooks_active.load());
  auto change = on.value();
  EXPECT_EQ(change.expires_at, format_rfc3339(now + std::chrono::seconds(8)));
  GatewayConfig after = change.config;
  // A later change to a door switch, made while the undo is still pending.
  after.lan_off = false;
  // A wrong token does not use up the pending undo: the right one still works in the next step.
  auto wrong = undo_integrations_change_inner(after, "other", ok, now);
  EXPECT_EQ(wrong.error().message, "That undo is no longer the pending one.");
  // Exactly eight seconds is still in time; the case further down is one millisecond over and
  // comes too late.
  auto undone = undo_integrations_change_inner(after, change.undo_token, ok, now + std::chrono::seconds(8));
  ASSERT_TRUE(undone.ok());
  EXPECT_FALSE(undone.value().enabled);
  EXPECT_TRUE(undone.value().lan_off) << "the undo restores the door switches too";
  // An undo works once. After that even the right token finds nothing pending.
  EXPECT_EQ(undo_integrations_change_inner(after, change.undo_token, ok, now).error().message,
            "There is nothing to undo any more.");
  auto again = set_api_enabled_inner(cur, true, ok, now).value();
  auto late = undo_integrations_change_inner(after, again.undo_token, ok, now + std::chrono::milliseconds(8001));
  EXPECT_EQ(late.error().message, "That undo has expired.");
  // Switching off takes effect even when the save fails.
  auto off = set_api_enabled_inner(cur, false, broken);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message,
            "Off now, but the change could not be saved. Corvane will start the API again next launch.");
  EXPECT_FALSE(runtime_flags().api_enabled.load());
  EXPECT_FALSE(runtime_flags().webhooks_active.load());
  auto door = set_door_off_inner(cur, Door::Webhooks, true, broken);
  // A door switch has nothing to say about the next launch, so a failed save gives a plain request
  // to try again.
  EXPECT_EQ(door.error().message, "The change could not be saved. Please try again.");
  EXPECT_TRUE(set_door_off_inner(cur, Door::Webhooks, true, ok).value().webhooks_off);
}

TEST(GatewayIntegrations, LocalWebhookTargets) {
  SaveConfig ok = [](const GatewayConfig&) -> Status { return {}; };
  // Reduces the outcome to its code, with "ok" for success, since callers tell the refusals apart
  // by code.
  auto code = [&](std::vector<std::string> t) {
    auto r = set_webhook_local_targets_inner({}, t, ok);
    return r.ok() ? std::string("ok") : r.error().code;
  };
  // Entries are trimmed before they are compared, so the second one is recognised as a repeat.
  EXPECT_EQ(code({"192.168.1.20:8080", " 192.168.1.20:8080 "}), "target_already_allowed");
  EXPECT_EQ(code({"169.254.169.254:80"}), "target_never_allowed");
  // Some address ranges are refused even if the user lists them, and they have a code of their
  // own, so this does not look like a typing error.
  EXPECT_EQ(code({"100.64.0.1:80"}), "target_never_allowed");
  // A port with a leading zero on an address is refused as never allowed and not as badly written;
  // a port of 0, a missing port and a missing host are the malformed ones.
  EXPECT_EQ(code({"192.168.1.20:080"}), "target_never_allowed");
  EXPECT_EQ(code({"example.com:0"}), "invalid_host_port");
  EXPECT_EQ(code({"example.com"}), "invalid_host_port");
  EXPECT_EQ(code({":80"}), "invalid_host_port");
  EXPECT_EQ(code({"[::1]:8080", "Hooks.Example.com:+443"}), "ok");
  auto r = set_webhook_local_targets_inner({}, {"[::1]:8080"}, ok);
  EXPECT_EQ(r.value().webhook_local_allowlist, std::vector<std::string>{"[::1]:8080"});
  // A saved list takes effect in the running process at once, without a restart.
  EXPECT_EQ(*current_local_targets(), std::vector<std::string>{"[::1]:8080"});
  // An empty list is valid. It also clears the shared list again for the tests that follow.
  EXPECT_EQ(code({}), "ok");
}

}  // namespace

namespace {

// A failed server of the old generation retires while a new run publishes
// itself and turns the flags on. The check and the clearing happen under
// one lock, so the new run's flags always survive.
TEST(GatewayAppHooks, RetireNeverClearsTheFlagsOfANewerRun) {
  // The faulty order needs the starter to slip in between the check and the clearing, which a
  // single round would rarely hit; hence many short ones.
  constexpr int kRounds = 20000;
  std::atomic<int> go{0}, done{0};
  std::atomic<std::uint64_t> old_gen{0}, new_gen{0};
  // Spins, giving the core away each time: with fewer cores than the three
  // threads here a bare spin burns whole time slices every round.
  auto wait_for = [](std::atomic<int>& a, int v) {
    while (a.load(std::memory_order_acquire) < v) std::this_thread::yield();
  };
  // `go` releases both threads into round i together, and each adds one to `done` when it has
  // finished its part.
  std::thread retirer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      wait_for(go, i);
      (void)retire_failed_gateway_server(old_gen.load(), "boom", false);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  std::thread starter([&] {
    for (int i = 1; i <= kRounds; ++i) {
      wait_for(go, i);
      const auto g = new_gen.load();
      // The newer generation is published before the flags are raised. From then on a retirement
      // of the old one must find itself out of date.
      if (publish_runtime(g) && is_current_generation(g)) {
        set_api_enabled_flag(true);
        runtime_flags().gateway_running.store(true);
      }
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  int broken = 0;
  for (int i = 1; i <= kRounds; ++i) {
    // Both numbers are stored before `go` is released, so a thread that sees the new round also
    // sees its generations.
    old_gen = assign_runtime_generation();
    ASSERT_TRUE(publish_runtime(old_gen));
    new_gen = assign_runtime_generation();
    go.store(i, std::memory_order_release);
    // Two threads report in each round, so after round i the counter stands at 2 * i and neither
    // of them is still touching the flags.
    wait_for(done, 2 * i);
    // Either order must end with both flags on: a retirement that comes first clears them and the
    // starter raises them again, and one that comes second is stale and changes nothing.
    if (!runtime_flags().api_enabled.load() || !runtime_flags().gateway_running.load()) ++broken;
  }
  retirer.join();
  starter.join();
  EXPECT_EQ(broken, 0) << "rounds in which the new run's flags were cleared";
}

TEST(GatewayAppHooks, RetireMeetingSummaryAndSystemAudio) {
  auto g_old = assign_runtime_generation();
  auto g_new = assign_runtime_generation();
  ASSERT_TRUE(publish_runtime(g_new));
  set_api_enabled_flag(true);
  runtime_flags().gateway_running.store(true);
  // g_old was never published and g_new is current, so the failure belongs to a run that no longer
  // counts and the flags stay up.
  EXPECT_EQ(retire_failed_gateway_server(g_old, "boom", false), RetireOutcome::Stale);
  EXPECT_TRUE(runtime_flags().api_enabled.load());
  // The failure of the current run takes the flags down and leaves a reason behind, which the user
  // interface can show together with the hint that trying again may help.
  EXPECT_EQ(retire_failed_gateway_server(g_new, "Address already in use", true), RetireOutcome::Retired);
  EXPECT_FALSE(runtime_flags().api_enabled.load());
  EXPECT_FALSE(runtime_flags().gateway_running.load());
  auto f = integrations_failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, "port_in_use");
  EXPECT_TRUE(f->retryable);

  using namespace std::chrono;
  TimePoint t(seconds(1700000000));
  // A meeting without a status of its own is reported as "completed"; one that has a status keeps
  // it, as the next check shows.
  EXPECT_EQ(gateway_meeting_summary({"m", "T", t, t + milliseconds(5), std::nullopt}),
            (GatewayMeetingSummary{"m", "T", "2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20.005+00:00", "completed"}));
  EXPECT_EQ(gateway_meeting_summary({"m", "T", t, t, std::string("recording")}).status, "recording");

  test::CapturingSink sink;
  system_audio_event(sink, std::string("Firefox"));
  system_audio_event(sink, std::nullopt);
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[0].name, "system-audio-started");
  EXPECT_EQ(sink.events()[0].payload, "Firefox");
  // An unknown application is sent as null, so listeners still learn that system audio has
  // started.
  EXPECT_TRUE(sink.events()[1].payload.is_null());

  // No job list at all is an error and not "no active job"; a caller would otherwise go on as if
  // the meeting were free.
  EXPECT_EQ(meeting_has_active_job(std::nullopt, "m").error().message, "job manager not initialized");
  // A failed job is over and does not count, a paused one does. The running job has no meeting and
  // so matches neither of the two ids.
  std::vector<JobView> jobs = {{std::string("m"), "failed"}, {std::nullopt, "running"}, {std::string("p"), "paused"}};
  EXPECT_FALSE(*meeting_has_active_job(jobs, "m"));
  EXPECT_TRUE(*meeting_has_active_job(jobs, "p"));
}

}  // namespace
