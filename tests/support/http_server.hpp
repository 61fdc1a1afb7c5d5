#pragma once
// A small HTTP/1.1 server on 127.0.0.1 standing in for an outside service:
// every request (method, target, headers, body) is kept, and a handler
// chooses the answer. One thread per connection; each answer closes its
// connection. Stops (and joins its threads) when destroyed.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::test {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string headers;  // the raw header lines
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body = "{}";
    int delay_ms = 0;  // before the answer is sent
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHttpServer(Handler handler = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url(const std::string& path = "") const { return listener_.url(path); }
  std::vector<Request> requests() const;
  // Waits up to `timeout_ms` until at least `count` requests arrived.
  bool wait_for(std::size_t count, int timeout_ms = 5000) const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  LoopbackListener listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace corvane::test
