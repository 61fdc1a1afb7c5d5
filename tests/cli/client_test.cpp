// The gateway client against a scripted server on 127.0.0.1: headers, the
// classification of failures and the reading of answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli/gateway_client.hpp"
#include "support/background_process.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::cli;
using nlohmann::json;
using namespace std::chrono_literals;

// Sets only these three fields; a test that needs a stall or timed chunks fills in a test::Reply
// itself.
test::Reply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  test::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Covers the request side: the first call passes a token and a body, the second neither, so
// seen[0] and seen[1] show what each argument adds.
TEST(GatewayClient, SendsItsHeadersAndCompactSortedBodies) {
  test::HttpServer server([](const test::SeenRequest&) { return reply(200, R"({"ok":true})"); });
  auto answer = post_json(server.base() + "/v1/x", std::string("tok"), json{{"b", 1}, {"a", "é"}}, 5);
  ASSERT_TRUE(answer) << answer.error().text();
  (void)get_json(server.base() + "/v1/y", std::nullopt, 5);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The expected `corvane-pro version` output in the commands tests carries the same number, so a
  // version change touches both.
  EXPECT_EQ(seen[0].headers["x-corvane-client-version"], "1.11.2");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":"é","b":1})");
  // Without a token the header is left out altogether, not sent empty.
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
}

// A redirect, to the same host or another, never receives the credential;
// the redirect is followed (at most five times) for every method.
TEST(GatewayClient, RedirectsAreFollowedWithoutTheCredential) {
  // Declared before `server`, whose handler refers to it: locals are destroyed in reverse order,
  // so it outlives that handler.
  test::HttpServer other([](const test::SeenRequest&) { return reply(200, R"({"where":"other"})"); });
  test::HttpServer server([&](const test::SeenRequest& r) {
    if (r.target == "/v1/old") return reply(302, "", {{"Location", "/v1/new"}});
    if (r.target == "/v1/away") return reply(307, "", {{"Location", other.base() + "/v1/there"}});
    // Points at itself, so only the client's own limit ends the chain.
    if (r.target == "/v1/loop") return reply(302, "", {{"Location", "/v1/loop"}});
    return reply(200, R"({"where":"here"})");
  });
  auto same = get_json(server.base() + "/v1/old", std::string("secret-key"), 5);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ((*same)["where"], "here");
  auto moved = post_json(server.base() + "/v1/away", std::string("secret-key"), json{{"a", 1}}, 5);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ((*moved)["where"], "other");
  auto seen = server.requests();
  // /v1/old, /v1/new and /v1/away; the fourth request went to `other`. The asserted size also
  // guards the indexing below.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer secret-key");
  EXPECT_EQ(seen[1].target, "/v1/new");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u) << "a same-host redirect";
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "POST") << "307 keeps the method";
  EXPECT_EQ(other.requests()[0].body, R"({"a":1})");
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
  auto looping = get_json(server.base() + "/v1/loop", std::string("secret-key"), 5);
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, ClientErrorKind::Other);
  // requests() accumulates over the whole test, hence the 3 from before plus 6 here: the sixth 302
  // is not followed.
  EXPECT_EQ(server.requests().size(), 3u + 6u) << "the first request and five redirects";
}

// Pins both the error kind and the exact text, which is taken from the JSON error message, from
// the plain body, or, when the body is empty, from the status's reason phrase.
TEST(GatewayClient, FailuresAreClassifiedForTheExitStatus) {
  const std::string plain5000(5000, 'x');
  test::HttpServer server([&](const test::SeenRequest& r) {
    if (r.target == "/404") return reply(404, R"({"error":{"code":"not_found","message":"  Not found ","retryable":false}})");
    if (r.target == "/401") return reply(401, "");
    if (r.target == "/403") return reply(403, "nope");
    // The padding shows that trimming comes before the cut to 2000: cut first, two of the 2000
    // characters would be spaces and only 1998 x would remain.
    if (r.target == "/500") return reply(500, "  " + plain5000 + "  ");
    if (r.target == "/204") return reply(204, "");
    if (r.target == "/empty") return reply(200, "");
    return reply(200, "not json");
  });
  struct Case {
    std::string path;
    ClientErrorKind kind;
    std::string text;
    int exit;
  };
  for (const auto& c : std::vector<Case>{
           {"/404", ClientErrorKind::Http, "server returned HTTP 404: Not found", 1},
           {"/401", ClientErrorKind::Denied, "access denied (HTTP 401): Unauthorized", 4},
           {"/403", ClientErrorKind::Denied, "access denied (HTTP 403): nope", 4},
           {"/500", ClientErrorKind::Http, "server returned HTTP 500: " + plain5000.substr(0, 2000), 1},
       }) {
    auto r = get_json(server.base() + c.path, std::nullopt, 5);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().text(), c.text) << c.path;
    EXPECT_EQ(exit_status_for(r.error()), c.exit) << c.path;
  }
  // A POST answered 204 without a body reads as null; a GET without a body is an invalid body.
  auto posted = post_json(server.base() + "/204", std::nullopt, json::object(), 5);
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->is_null());
  auto empty = get_json(server.base() + "/empty", std::nullopt, 5);
  ASSERT_FALSE(empty);
  // Only the prefix is compared, because what follows it is the detail of the parse failure.
  EXPECT_EQ(empty.error().text().rfind("invalid response body: ", 0), 0u) << empty.error().text();
  // get_text does not parse: /text falls through to the handler's last reply, which get_json would
  // reject.
  auto text = get_text(server.base() + "/text", std::nullopt, 5);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "not json");
}

TEST(GatewayClient, SilentServerTimesOutAndAClosedPortCannotConnect) {
  // The kernel completes the handshake for a listening socket even if nobody calls accept(), so
  // the client does connect and then waits; that makes this a Timeout and not a Connect failure.
  test::LoopbackListener silent;  // accepts nothing, answers nothing
  const auto begun = std::chrono::steady_clock::now();
  auto r = get_json(silent.url("/health"), std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Timeout) << r.error().message;
  EXPECT_EQ(exit_status_for(r.error()), 2);
  // A loose upper bound on the 1 s limit, leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);

  const int port = test::free_loopback_port();
  auto refused = get_json("http://127.0.0.1:" + std::to_string(port) + "/health", std::nullopt, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Connect);
  // The message names the base address without the /health path; the system's reason after the
  // last colon is left uncompared.
  EXPECT_EQ(refused.error().text().rfind("cannot connect to server at http://127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << refused.error().text();
  EXPECT_EQ(exit_status_for(refused.error()), 3);

  // With neither scheme nor host there is no server to be unreachable, so this is Other and not
  // Connect.
  auto malformed = get_json("/health", std::nullopt, 5);  // an empty base URL
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ClientErrorKind::Other);
}

// A peer that takes the request and then resets the connection, before any
// answer, is as unreachable as a closed port; one that closes it cleanly
// without a word sent a malformed answer.
TEST(GatewayClient, AResetConnectionCannotConnectAnEmptyReplyIsAnotherFailure) {
  for (const bool reset : {true, false}) {
    // A new listener for each pass, so neither case sees a connection from the other.
    test::LoopbackListener listener;
    std::thread peer([&] {
      const int c = ::accept(listener.fd(), nullptr, nullptr);
      if (c < 0) return;
      // The request has to be read before the close: on Linux, closing a socket with unread data
      // sends RST, which would turn the clean case into a reset.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      if (reset) {
        const linger abort_at_close{1, 0};  // close() then sends RST
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
      }
      ::close(c);
    });
    auto r = get_json(listener.url("/v1/whoami"), std::string("tok"), 5);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a
    // joinable std::thread ends the whole process.
    peer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, reset ? ClientErrorKind::Connect : ClientErrorKind::Other) << r.error().text();
    EXPECT_EQ(exit_status_for(r.error()), reset ? 3 : 1) << r.error().text();
  }
}

// The time limit covers the whole transfer: a 200 status that has already arrived does not turn a
// stalled body into a success or a partial answer.
TEST(GatewayClient, TimeLimitWhileReadingTheBodyIsATimeout) {
  test::HttpServer server([](const test::SeenRequest&) {
    test::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.body = ": keep-alive\n\n" + std::string(100, ' ');
    // 14 is the length of ": keep-alive\n\n", 12 characters and two line feeds, and must follow
    // any change to that text; the 100 spaces are the part held back.
    r.stall_after = 14;  // the status and a comment arrive, then nothing
    return r;
  });
  auto r = get_text(server.base() + "/v1/jobs/j/wait", std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Timeout) << r.error().message;
}

TEST(GatewayClient, UploadStreamsTheFile) {
  test::TempDir dir;
  const auto file = dir / "Team sync.m4a";
  std::string bytes(3 * 1024 * 1024, '\0');
  // As 7 is odd, each run of 256 bytes holds every byte value once (0, 7, 14, ... and 3 at i =
  // 37), so NUL, CR and LF are all in the upload and any text handling would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the upload opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  test::HttpServer server([](const test::SeenRequest&) { return reply(200, R"({"job_id":"job-1"})"); });
  auto r = upload_file(server.base() + "/v1/jobs/import?filename=x", std::string("t"), file, 5);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["job_id"], "job-1");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(seen[0].body.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(seen[0].body == bytes);
}

TEST(GatewayClient, EncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(encode_path_segment("meeting-123"), "meeting-123");
  EXPECT_EQ(encode_path_segment("a b/c"), "a%20b%2Fc");
  // Encoding works on bytes, not characters: é is C3 A9 in UTF-8 and gives two escapes.
  EXPECT_EQ(encode_path_segment("é"), "%C3%A9");
  // Left bare, ? would start a query and # a fragment, so a typed id could add delete_files=true
  // to a request.
  EXPECT_EQ(encode_path_segment("X?delete_files=true#"), "X%3Fdelete_files%3Dtrue%23");
  EXPECT_EQ(encode_path_segment("~._-"), "~._-");
  // Whole dot segments would be removed from the path before sending.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("."), "%2E");
  // Only one or two dots have a special meaning as a path segment; three are an ordinary name and
  // stay as typed.
  EXPECT_EQ(encode_path_segment("..."), "...");
}

}  // namespace
