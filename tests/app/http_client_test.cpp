#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/http_client.hpp"

using namespace corvane;

namespace {

// A small HTTP/1.1 server on 127.0.0.1: "/ok" answers at once; "/slow" sends
// its headers at once and then one body byte every 100 ms for 3 s.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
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
    auto send_all = [c](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
    if (req.rfind("GET /slow", 0) == 0) {
      send_all("HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < 30 && !stop_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!send_all("x")) break;
      }
    } else {
      send_all("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    }
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(HttpClient, SharedClientIsBuiltOnceWithATenSecondLimit) {
  std::vector<std::shared_ptr<HttpClient>> seen(4);
  std::vector<std::thread> threads;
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
  auto started = std::chrono::steady_clock::now();
  auto r = client->send({"GET", server.url("/slow"), {}, {}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut)) << r.error().message;
  EXPECT_LT(took, std::chrono::milliseconds(2900));  // stopped before the body was complete
  auto again = client->send({"GET", server.url("/ok"), {}, {}});
  EXPECT_TRUE(again) << again.error().message;
}

TEST(HttpClient, AServerThatNeverAnswersRunsOutOfTheLimit) {
  // Listens but never accepts: the connection sits in the backlog unanswered.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto client = HttpClient::create(std::chrono::milliseconds(500)).value();
  auto r = client->send({"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, {}});
  close(fd);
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
