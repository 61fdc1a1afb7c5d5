// Limits of the HTTP server against hostile or slow clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway/import_lifecycle.hpp"
#include "gateway/routes.hpp"
#include "gateway/server.hpp"
#include "gw_test_util.hpp"
#include "support/background_process.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
namespace fs = std::filesystem;

namespace {

// Each test fills in a ServerOptions, hands it to start(), and then talks to a real server on
// loopback. Whole requests go through http(); exchange() and raw sockets carry the bytes and
// pauses an ordinary HTTP client would not produce. start() has to run first, because it sets the
// server and base that the other helpers read. googletest builds a new fixture for each test, so
// no port, database or token is carried over.
struct ServerLimits : ::testing::Test {
  // Declared ahead of server because members are destroyed in reverse order: the server goes down
  // first, while the database and folder its handlers use still exist.
  GatewayDbFixture fx;
  std::unique_ptr<Server> server;
  std::string base;

  // `more` runs before the router is built, so a test can add parts such as an import lifecycle to
  // the state. A failed ASSERT in here leaves only this function; the test body carries on with a
  // null server.
  void start(ServerOptions o, const std::function<void(GatewayState&)>& more = {}) {
    auto state = std::make_shared<GatewayState>();
    state->db = fx.db;
    state->app_data_dir = fx.dir.path();
    state->api_enabled = [] { return true; };
    if (more) more(*state);
    auto router = build_gateway_router(state);
    // Streamed bodies as the gateway streams them, when handlers have a pool to pull from.
    if (o.blocking_threads > 0)
      o.streams_body = [router](std::string_view m, std::string_view p) { return router->streams_body_for(m, p); };
    // Both lambdas hold their own copy of the router handle, since the server calls them long
    // after start() has returned.
    auto started =
        Server::start(o, make_gateway_handler(state, router),
                      [router](std::string_view m, std::string_view p) { return router->max_body_for(m, p); });
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(started).value();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  // Sends `bytes` on a new connection; what came back until the server
  // closed it (or 30 s passed), and whether it closed.
  std::pair<std::string, bool> exchange(const std::string& bytes) {
    const int fd = connect_to(server->port());
    if (fd < 0) return {"no connection", false};
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // without it SIGPIPE would end the whole test process. A short send counts as a failure too,
    // as the cases depend on the exact bytes.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      // The reason travels in the text and the false makes the caller's check of `closed` fail, so
      // the failure message explains itself.
      return {"not sent", false};
    }
    auto answer = read_until_closed(fd, 30000);
    ::close(fd);
    return answer;
  }
  // A keep-alive connection from `ip` that has carried one authenticated
  // request; -1 when that failed.
  int authenticated_connection(const char* ip = "127.0.0.1") {
    // Minted on first use and then shared, so a test holding eight connections still has one
    // credential.
    if (token.empty()) token = fx.mint("holder", {Scope::Read}).token;
    int fd = connect_to(server->port(), std::string(ip));
    if (fd < 0) return -1;
    const std::string req = "GET /v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // Stops at the first closing brace instead of at the end of the stream: the connection is kept
    // alive, so a read to the end would block until the server gave up on it.
    while (got.find('}') == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test. The same
    // idiom checks the status line throughout these tests.
    if (got.rfind("HTTP/1.1 200", 0) != 0) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor and has to close it; while it stays open it occupies a slot
    // of the server.
    return fd;
  }
  std::string token;
};

TEST_F(ServerLimits, OversizedJsonBodyIsRefusedWithoutBeingRead) {
  start({});
  // Spaces alone are no JSON document, so reading and parsing them would end in a 400. The 413
  // below shows that the length is judged first.
  std::string big(3 * 1024 * 1024, ' ');
  auto r = http({"POST", base + "/v1/pair/request", {"Content-Type: application/json"}, big});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"payload_too_large","message":"Failed to buffer the request body: length limit exceeded","retryable":false}})");
  // The reader's other refusals.
  auto wrong_type = http({"POST", base + "/v1/pair/request", {"Content-Type: text/plain"}, std::string("{}")});
  // The body `{}` is valid JSON, so this 400 comes from the content type alone.
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_NE(wrong_type.body.find("Expected request with `Content-Type: application/json`"), std::string::npos);
  auto broken = http({"POST", base + "/v1/pair/request", {"Content-Type: application/json"}, std::string("{")});
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("Failed to parse the request body as JSON: "), std::string::npos);
  auto shape = http({"POST", base + "/v1/pair/request", {"Content-Type: application/json"},
                     std::string(R"({"client_name":5,"scopes":[]})")});
  // 422 is for JSON that parses but does not fit the request, here a number as client_name; text
  // that does not parse, like the lone brace above, gets 400.
  EXPECT_EQ(shape.status, 422);
  EXPECT_NE(shape.body.find("Failed to deserialize the JSON body into the target type: "), std::string::npos);
  // A member given twice is refused, where it came again.
  auto twice = http({"POST", base + "/v1/pair/request", {"Content-Type: application/json"},
                     std::string(R"({"client_name":"a","client_name":"b","scopes":[]})")});
  EXPECT_EQ(twice.status, 422);
  // Column 32 is the closing quote of the second key: the brace is column 1, the first key takes 2
  // to 14, the colon 15, "a" 16 to 18, the comma 19 and the repeated key 20 to 32.
  EXPECT_NE(twice.body.find("Failed to deserialize the JSON body into the target type: duplicate field `client_name` "
                            "at line 1 column 32"),
            std::string::npos)
      << twice.body;
  // The server still serves afterwards.
  EXPECT_EQ(http({"GET", base + "/health"}).status, 200);
}

// The server answers while megabytes are still on their way. TCP can discard a reply the peer has
// not read yet when a socket is closed with input pending, so this checks that the 413 really
// reaches a client that is busy sending.
TEST_F(ServerLimits, ClientStillSendingAnOversizedBodyReadsTheRefusal) {
  start({});
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  const std::size_t size = 3 * 1024 * 1024;
  std::string head = "POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  // Sending needs its own thread: send() blocks once the socket buffers are full, and nobody would
  // then be reading the answer.
  std::thread sender([fd, size] {
    std::string chunk(64 * 1024, ' ');
    for (std::size_t sent = 0; sent < size;) {
      ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL);
      // Once the server has closed the connection send() fails; the loop must end there, or the
      // join below would never return.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  auto [data, closed] = read_until_closed(fd, 10000);
  // Joined before the descriptor is closed, so the sender cannot write to a number that has been
  // closed or given to another socket.
  sender.join();
  EXPECT_EQ(data.rfind("HTTP/1.1 413", 0), 0u) << data.substr(0, 200);
  EXPECT_NE(data.find("length limit exceeded"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerLimits, OversizedHeadersAreRefused) {
  start({});
  auto r = http({"GET", base + "/health", {"X-Filler: " + std::string(20000, 'a')}});
  EXPECT_EQ(r.status, 431);
}

TEST_F(ServerLimits, SlowClientIsCutOffWhileOthersAreServed) {
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(1000);
  start(o);
  int slow = connect_to(server->port());
  ASSERT_GE(slow, 0);
  // The empty line that ends a head is missing, so the server keeps waiting for more headers.
  std::string part = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_GT(::send(slow, part.data(), part.size(), 0), 0);
  // Others are served while the slow head is pending.
  EXPECT_EQ(http({"GET", base + "/health"}).status, 200);
  // Trickling more bytes does not extend the deadline.
  for (int i = 0; i < 3; ++i) {
    // Three pauses of 200 ms make 600 ms, so the extra bytes are sent before the 1000 ms header
    // deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::send(slow, "X", 1, MSG_NOSIGNAL);
  }
  auto [data, closed] = read_until_closed(slow, 30000);
  EXPECT_TRUE(closed);
  // An unfinished head is cut off without any reply, unlike an unfinished body, which is answered
  // 408 in the tests further down.
  EXPECT_TRUE(data.empty()) << data;
  ::close(slow);
}

TEST_F(ServerLimits, ConnectionsBeyondTheLimitAreTurnedAwayAndSlotsComeBack) {
  ServerOptions o;
  o.max_connections = 8;
  // Long enough that the held connections do not run into the header deadline while the test is
  // still counting them.
  o.header_timeout = std::chrono::milliseconds(30000);
  start(o);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    // Authenticated on purpose: an idle connection that never authenticated may be displaced, and
    // then the limit would not be reached by these eight.
    idle.push_back(authenticated_connection());
    ASSERT_GE(idle.back(), 0);
  }
  // The count settles on the server's side a little after the client sees its connection, so it is
  // polled: 1500 rounds of 20 ms, at most 30 seconds.
  for (int i = 0; i < 1500 && server->active_connections() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server->active_connections(), 8u);
  int extra = connect_to(server->port());
  ASSERT_GE(extra, 0);
  // Nothing was sent on this connection; the 503 comes without waiting for a request.
  auto [answer, closed] = read_until_closed(extra, 30000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  ::close(extra);
  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 1500 && server->active_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The server notices the closed sockets only after a while. The request below is made once the
  // count is zero, so it shows that freed slots can be used again.
  ASSERT_EQ(server->active_connections(), 0u);
  EXPECT_EQ(http({"GET", base + "/health"}).status, 200);
}

// Heads the parser refuses still get an answer (then the connection closes).
TEST_F(ServerLimits, MalformedHeadsAreAnsweredNotDropped) {
  start({});
  using namespace std::string_literals;
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  // The literal with the NUL carries the `s` suffix, because a plain C string would end at that
  // byte. The DEL literal is split before the "b", which would otherwise be read as part of the
  // hex escape. In "length and chunked" both framings cover the same five bytes (0, CR, LF, CR,
  // LF), so the refusal is due to the two headers standing together and not to a mismatch.
  const std::vector<Case> cases = {
      {"DEL in a header", "GET /health HTTP/1.1\r\n" + host + "X-A: a\x7f" "b\r\n\r\n", 403},
      {"NUL in a header", "GET /health HTTP/1.1\r\n" + host + "X-A: a\0b\r\n\r\n"s, 403},
      {"DEL in the Host header", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\x7f\r\n\r\n", 403},
      {"negative length", "POST /v1/pair/request HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"length and chunked",
       "POST /v1/pair/request HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two Host headers", "GET /health HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"HTTP/1.1 without a Host header", "GET /health HTTP/1.1\r\n\r\n", 400},
      // A body is read only in the one framing the server decodes ("chunked", alone, on HTTP/1.1):
      // any other leaves its length to guesswork, and the rest of the bytes to the next request.
      {"unknown coding with a length",
       "POST /v1/whoami HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n", 400},
      {"unknown coding alone", "POST /v1/whoami HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked on HTTP/1.0",
       "POST /v1/whoami HTTP/1.0\r\n" + host + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked twice", "POST /v1/whoami HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       400},
      {"a coding before chunked",
       "POST /v1/whoami HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"codings on two lines",
       "POST /v1/whoami HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    auto [data, closed] = exchange(c.request);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(data.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.name << ": " << data;
    // The table holds just two statuses, so the error code follows from them: 403 goes with
    // forbidden, 400 with bad_request.
    EXPECT_NE(data.find(c.status == 403 ? R"("code":"forbidden")" : R"("code":"bad_request")"), std::string::npos)
        << c.name << ": " << data;
  }
  EXPECT_EQ(http({"GET", base + "/health"}).status, 200);
}

// One peer address cannot take every slot: past its own limit, with every
// connection of it authenticated, it is turned away while another address
// is still served. An idle connection that never authenticated gives way.
TEST_F(ServerLimits, ConnectionsPerPeerAddressAreLimited) {
  ServerOptions o;
  // The total of 16 stays well above the 4 for each peer, so a 503 in this test cannot come from
  // the overall limit.
  o.max_connections = 16;
  o.max_connections_per_peer = 4;
  o.header_timeout = std::chrono::milliseconds(30000);
  // Keeps the silent connection from timing out, so that its end below can only be due to being
  // displaced.
  o.first_request_timeout = std::chrono::milliseconds(30000);
  start(o);
  auto connect_from = [&](const char* ip) { return connect_to(server->port(), std::string(ip)); };
  int idle = connect_from("127.0.0.1");
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(authenticated_connection());
  for (int fd : held) ASSERT_GE(fd, 0);
  for (int i = 0; i < 1500 && server->active_connections() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Four connections are the one idle and the three authenticated, which is exactly the limit of
  // this peer.
  ASSERT_EQ(server->active_connections(), 4u);
  // The idle one makes room for the fourth authenticated connection, and is
  // told to come back later rather than closed without a word.
  held.push_back(authenticated_connection());
  ASSERT_GE(held.back(), 0);
  auto [displaced, gone] = read_until_closed(idle, 30000);
  EXPECT_TRUE(gone);
  EXPECT_EQ(displaced.rfind("HTTP/1.1 503", 0), 0u) << displaced;
  EXPECT_NE(displaced.find("\r\nRetry-After: 1\r\n"), std::string::npos) << displaced;
  ::close(idle);
  // By now the four connections of this address are all authenticated. None gives way, so the
  // newcomer is the one turned away.
  int extra = connect_from("127.0.0.1");
  ASSERT_GE(extra, 0);
  auto [answer, closed] = read_until_closed(extra, 30000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  ::close(extra);
  // Another address is another peer.
  int other = connect_from("127.0.0.2");
  ASSERT_GE(other, 0);
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(other, req.data(), req.size(), MSG_NOSIGNAL), 0);
  auto [served, done] = read_until_closed(other, 30000);
  EXPECT_EQ(served.rfind("HTTP/1.1 200", 0), 0u) << served;
  ::close(other);
  // A slot of the first peer comes back when one of its connections ends.
  ::close(held.back());
  // Taken out of the list so that the loop at the end does not close the same descriptor twice.
  held.pop_back();
  for (int i = 0; i < 1500 && server->active_connections() > 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This request needs the peer's fourth slot, next to the three connections still held.
  EXPECT_EQ(http({"GET", base + "/health"}).status, 200);
  for (int fd : held) ::close(fd);
}

// A body that stops arriving is answered 408 once its own deadline passes,
// and its connection closes: it does not hold the request unanswered.
TEST_F(ServerLimits, ABodyThatStopsArrivingIsAnsweredRequestTimeout) {
  ServerOptions o;
  o.body_timeout = std::chrono::milliseconds(300);
  start(o);
  auto [data, closed] = exchange("POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 100\r\n\r\n{\"cli");  // 5 of 100 bytes
  EXPECT_TRUE(closed);
  EXPECT_EQ(data.rfind("HTTP/1.1 408", 0), 0u) << data;
  EXPECT_NE(data.find(R"({"error":{"code":"request_timeout","message":"the request body did not arrive in time","retryable":true}})"),
            std::string::npos)
      << data;
  EXPECT_EQ(http({"GET", base + "/health"}).status, 200);
}

// An upload streamed to its file has the same deadline for its next bytes:
// one that stops is answered 408 and leaves neither a file nor a reservation.
TEST_F(ServerLimits, AnUploadThatStopsArrivingIsAnsweredRequestTimeoutAndLeavesNothing) {
  ServerOptions o;
  o.body_timeout = std::chrono::milliseconds(300);
  // With a pool of blocking threads start() also installs streams_body, which puts the upload on
  // the streaming path instead of buffering it.
  o.blocking_threads = 2;
  const auto imports = fx.dir.path() / "agent-imports";
  // The test keeps a share of the lifecycle so that it can read the reservation counts after the
  // request has ended.
  std::shared_ptr<ImportLifecycle> lifecycle = ImportLifecycle::create();
  start(o, [&](GatewayState& s) {
    s.imports = lifecycle;
    s.imports_dir = imports;
  });
  const std::string key = fx.mint("uploader", {Scope::Write}).token;
  auto [data, closed] = exchange("POST /v1/jobs/import?filename=a.wav HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                 key + "\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\nRIFF");
  EXPECT_TRUE(closed);
  EXPECT_EQ(data.rfind("HTTP/1.1 408", 0), 0u) << data;
  EXPECT_NE(data.find(R"("code":"request_timeout")"), std::string::npos) << data;
  // is_empty throws when the folder does not exist, so this also requires that the upload got as
  // far as creating it.
  EXPECT_TRUE(fs::is_empty(imports)) << "the partial upload stayed";
  // Polled, because the reservation may be given back a moment after the client has seen the
  // connection close.
  EXPECT_TRUE(test::eventually([&] { return lifecycle->active() == 0 && lifecycle->reserved_bytes() == 0; }));
}

TEST_F(ServerLimits, KeepAliveServesSeveralRequestsOnOneConnection) {
  start({});
  int fd = connect_to(server->port());
  // Both requests go out in a single write, so the second already waits in the server's input
  // while the first is answered. Only the second asks for the close, which ends the read below.
  std::string two =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
      "close\r\n\r\n";
  ASSERT_GT(::send(fd, two.data(), two.size(), 0), 0);
  auto [data, closed] = read_until_closed(fd, 30000);
  EXPECT_TRUE(closed);
  std::size_t first = data.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  // The search restarts one character past the first match, so a single answer cannot be counted
  // twice.
  EXPECT_NE(data.find("HTTP/1.1 200", first + 1), std::string::npos);
  ::close(fd);
}

TEST_F(ServerLimits, BindFailureReportsAddressInUse) {
  start({});
  ServerOptions o;
  o.port = server->port();
  // The handler and the empty body rule are never used: binding to the port of the running server
  // has to fail first, as an error value of kind Conflict.
  auto second = Server::start(o, [](HttpRequest&) { return HttpResponse::empty(204); }, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(corvane::ErrorKind::Conflict)) << second.error().message;
}

}  // namespace
