#include "support/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/unicode_text.hpp"

namespace corvane::test {

namespace {

// The Content-Length of the header block, 0 when absent.
std::size_t content_length(const std::string& head) {
  for (std::size_t pos = 0; pos < head.size();) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const std::string lower = text::ascii_lower(line);
    if (lower.rfind("content-length:", 0) == 0) return std::strtoul(line.c_str() + 15, nullptr, 10);
    pos = end + 2;
  }
  return 0;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  acceptor_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  listener_.stop();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void LoopbackHttpServer::serve() {
  for (;;) {
    const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, c] { handle(c); });
  }
}

void LoopbackHttpServer::handle(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      need = head_end + 4 + content_length(data.substr(0, head_end));
    }
    if (data.size() >= need) break;
  }
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  Request req;
  const auto line_end = data.find("\r\n");
  const std::string line = data.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.headers = data.substr(line_end + 2, head_end - line_end - 2);
  req.body = data.substr(head_end + 4);
  Reply reply = handler_ ? handler_(req) : Reply{};
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();
  if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  ::close(fd);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool LoopbackHttpServer::wait_for(std::size_t count, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

}  // namespace corvane::test
