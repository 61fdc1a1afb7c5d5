#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that stand a real server in
// for an outside service: each request is answered by a handler, on its own
// thread, one request per connection. A reply can be written whole, in timed
// chunks without a length (the body ends when the connection closes), or cut
// off after some bytes with the connection held open (a stalled transfer).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::test {

// One request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// What a handler sends back. `chunks` (when not empty) are written one by
// one, `chunk_delay` apart, with no Content-Length (the body ends when the
// connection closes); else `body` with its Content-Length unless
// `no_length`. `stall_after` stops writing after that many bytes and holds
// the connection open until the server stops.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  bool no_length = false;
  std::optional<std::size_t> stall_after;
  // Before anything is written; the reply is dropped when the client hangs up
  // (or the server stops) meanwhile.
  std::chrono::milliseconds delay{0};
};

// An OpenAI-compatible transcription service that knows the model
// "whisper-1" and hears "hello" in whatever it is sent.
inline Reply transcription_service_reply(const SeenRequest& r) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = r.method == "GET" ? R"({"data":[{"id":"whisper-1"}]})"
                                 : R"({"text":"hello","segments":[{"text":"hello","start":0,"end":1,"avg_logprob":-0.1}],"words":[]})";
  return reply;
}

class HttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  std::string base() const { return listener_.url(); }
  std::vector<SeenRequest> requests() const;
  // Waits up to `timeout` until at least `count` requests arrived (only a
  // failing test waits it out).
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void set_handler(Handler handler);

 private:
  void serve();
  void handle(int fd);
  LoopbackListener listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Handler handler_;                   // guarded by mu_
  std::vector<SeenRequest> seen_;     // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::thread thread_;
};

}  // namespace corvane::test
