/*
 * Runs an HTTP client against a loopback server inside the test process, so replies, delays and
 * refused connections are under the tests' control. The server has one accepting thread, which
 * gives each connection its own worker; atomics carry the counts and the stop flag between
 * threads. The tests compare wall-clock limits with the server's pace, and check that one shared
 * client is handed to concurrent callers and that a timeout is told apart from other errors.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/http_client.hpp"
#include "support/test_support.hpp"

using namespace corvane;

namespace {

// A small HTTP/1.1 server on 127.0.0.1: "/ok" answers at once; "/slow" sends
// its headers at once and then one body byte every 100 ms for 3 s.
class LoopbackServer {
 public:
  LoopbackServer() {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters: the flag cuts a running "/slow" reply short, stopping the listener ends
    // the accept loop, and joining that thread first means nothing can still add to workers_ while
    // it is walked.
    stop_ = true;
    listener_.stop();
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url(const std::string& path) const { return listener_.url(path); }
  int requests() const { return requests_.load(); }
  // Body bytes "/slow" has sent so far (30 make the whole body).
  int slow_bytes_sent() const { return slow_bytes_sent_.load(); }

 private:
  void serve() {
    const int fd = listener_.fd();
    while (!stop_) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    // MSG_NOSIGNAL turns a client that has hung up into a failed send; without it SIGPIPE would
    // end the whole test process.
    auto send_all = [c](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
    if (req.rfind("GET /slow", 0) == 0) {
      send_all("HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < 30 && !stop_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!send_all("x")) break;
        ++slow_bytes_sent_;
      }
    } else {
      send_all("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    }
    close(c);
  }
  test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> slow_bytes_sent_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(HttpClient, SharedClientIsBuiltOnceWithATenSecondLimit) {
  std::vector<std::shared_ptr<HttpClient>> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own, already allocated element, so no lock is needed. A failed
  // build becomes null and fails the comparisons below.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = shared_http_client().value_or(nullptr); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto& c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(seen[0]->timeout(), std::chrono::seconds(10));

  LoopbackServer server;
  auto r = seen[0]->send({"GET", server.url("/ok"), {}, {}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpClient, ASlowBodyRunsOutOfTheTotalLimitAndTheClientStaysUsable) {
  LoopbackServer server;
  auto built = HttpClient::create(std::chrono::milliseconds(1000));
  ASSERT_TRUE(built) << built.error().message;
  auto client = *built;
  auto r = client->send({"GET", server.url("/slow"), {}, {}});
  // Read as soon as the client returns: with a byte every 100 ms and a 1000 ms limit, about ten
  // should have gone out, well short of 30.
  const int sent = server.slow_bytes_sent();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut)) << r.error().message;
  EXPECT_LT(sent, 30) << "the client gave up only once the whole body had come";
  // The "/slow" worker may still be sending; this request gets a worker of its own and need not
  // wait for it.
  auto again = client->send({"GET", server.url("/ok"), {}, {}});
  EXPECT_TRUE(again) << again.error().message;
}

TEST(HttpClient, AServerThatNeverAnswersRunsOutOfTheLimit) {
  // Listens but never accepts: the connection sits in the backlog unanswered.
  test::LoopbackListener silent(1);
  auto client = HttpClient::create(std::chrono::milliseconds(500)).value();
  auto r = client->send({"GET", silent.url("/"), {}, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut)) << r.error().message;
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  int port = 0;
  {
    LoopbackServer s;  // find a free port, then close it
    port = std::stoi(s.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto r = shared_http_client().value()->send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrorKind::TimedOut));
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
