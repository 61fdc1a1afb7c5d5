#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that stands in for an LLM provider or
// the hosted service: every request is recorded (method, path, headers,
// body) and answered by the test's handler, optionally after a delay.
// Each connection is served on a thread of its own; every reply closes its
// connection, and a delayed reply is dropped when the client hangs up.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct StandInReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
};

class StandIn {
 public:
  using Handler = std::function<StandInReply(const SeenRequest&)>;

  explicit StandIn(Handler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    stopping_ = true;
    listener_.stop();
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lk(mu_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }
  std::string base() const { return listener_.url(); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serve() {
    for (;;) {
      int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      connections_.emplace_back([this, c] {
        answer(c);
        ::close(c);
      });
    }
  }

  // Whether the client hung up (it abandoned the request).
  static bool client_gone(int c) {
    char probe;
    return recv(c, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  void answer(int c) {
    SeenRequest req;
    if (!read_request(c, req)) return;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    StandInReply reply = handler_(req);
    for (int waited = 0; waited < reply.delay_ms; waited += 10) {
      if (stopping_ || client_gone(c)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
    bool typed = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      typed = typed || lower(k) == "content-type";
    }
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  bool read_request(int c, SeenRequest& req) {
    std::string buf;
    char chunk[8192];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      auto n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      head_end = buf.find("\r\n\r\n");
    }
    std::size_t line_end = buf.find("\r\n");
    std::string first = buf.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head_end;) {
      auto end = buf.find("\r\n", pos);
      std::string line = buf.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    if (req.headers.count("expect")) ::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < length) {
      auto n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      req.body.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  Handler handler_;
  LoopbackListener listener_{16};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;            // guarded by mu_
  std::vector<std::thread> connections_;     // guarded by mu_
};

// Replies of the OpenAI-compatible chat API.
inline std::string chat_reply(const std::string& content, const std::string& finish = "stop") {
  nlohmann::json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}}}};
  return j.dump();
}

// Polls `pred` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace corvane::test
