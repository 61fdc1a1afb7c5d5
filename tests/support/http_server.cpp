/*
 * An accept thread gives each connection a worker of its own, which reads one request, records it,
 * asks the handler for a reply, sends that and closes. The lock mu_ guards what these threads
 * share with the test: the requests seen, the handler, the workers and the open descriptors.
 * Handlers therefore run on worker threads, possibly several at once.
 */
#include "support/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>

namespace corvane::test {

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // The order matters: once the accept thread is joined, no new worker or descriptor can appear
  // behind the sweep below.
  listener_.stop();
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Shutting down wakes a worker blocked in recv or poll but leaves the close to that worker.
    // The threads are moved out and joined without the lock, since each needs mu_ to finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

bool HttpServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts requests since the server started, so it returns at once when enough have already come.
  return arrived_.wait_for(lk, timeout, [&] { return seen_.size() >= count; });
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HttpServer::serve() {
  for (;;) {
    int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // One lock covers both additions, so a descriptor is listed before its worker can remove it.
    std::lock_guard lk(mu_);
    open_fds_.push_back(c);
    workers_.emplace_back([this, c] { handle(c); });
  }
}

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a client that hung up into an error; otherwise SIGPIPE could
    // end the test program. A short send just loops with what remains.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits `delay` before a reply, ending early when the client hung up (it
// abandoned the request) or the server stopped (which shuts the connection
// down): true when the reply is still wanted.
bool wait_before_reply(int fd, std::chrono::milliseconds delay) {
  const auto end = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // Waits in slices of at most 50 ms: a delay of 120 ms takes about 50, 50 and 20.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (n <= 0) continue;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return false;
    char b;
    if (::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));  // stray bytes: keep waiting
  }
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

void HttpServer::handle(int c) {
  std::string req;
  char buf[8192];
  std::size_t need = std::string::npos, head = std::string::npos;
  for (;;) {
    auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
    if (head == std::string::npos) head = req.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    if (need == std::string::npos) {
      std::size_t length = 0;
      auto cl = lower(req.substr(0, head)).find("content-length:");
      if (cl != std::string::npos) length = std::stoul(req.substr(cl + 15));
      // Offsets in the lowered copy match those in req, and 15 is the length of "content-length:".
      // With the blank line at 60 and a length of 12, the request is complete at 76 bytes.
      need = head + 4 + length;
    }
    if (req.size() >= need) break;
  }
  SeenRequest seen;
  if (head != std::string::npos) {
    std::istringstream lines(req.substr(0, head));
    std::string first;
    std::getline(lines, first);
    std::istringstream parts(first);
    parts >> seen.method >> seen.target;
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      auto colon = l.find(':');
      if (colon == std::string::npos) continue;
      auto value = l.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names are stored in lower case, so tests look them up that way; a repeated header keeps
      // its last value.
      seen.headers[lower(l.substr(0, colon))] = value;
    }
    seen.body = req.substr(head + 4);
  }
  Handler handler;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(seen);
    arrived_.notify_all();
    // Copied under the lock and called outside it, so a handler may itself call requests() or
    // set_handler(), and a slow one does not hold up other connections.
    handler = handler_;
  }
  Reply r = handler(seen);
  if (r.delay.count() && !wait_before_reply(c, r.delay)) {
    std::lock_guard lk(mu_);
    // Removed from the list before the close: the kernel may reuse the number at once, and the
    // destructor would then shut down a different connection.
    std::erase(open_fds_, c);
    ::close(c);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
  for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  const bool streamed = !r.chunks.empty();
  if (!streamed && !r.no_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  bool ok = send_all(c, out);
  if (streamed) {
    for (std::size_t i = 0; ok && i < r.chunks.size(); ++i) {
      // The pause falls between chunks, not before the first: three chunks 100 ms apart take about
      // 200 ms. Chunks go out exactly as given, with no framing added.
      if (i && r.chunk_delay.count()) std::this_thread::sleep_for(r.chunk_delay);
      ok = send_all(c, r.chunks[i]);
    }
  } else if (ok) {
    std::string_view body = r.body;
    // Content-Length still announces the whole body. With 100 bytes and a stall after 40, the
    // client is left waiting for 60 more.
    if (r.stall_after) body = body.substr(0, std::min(*r.stall_after, body.size()));
    ok = send_all(c, body);
    if (ok && r.stall_after) {
      // Hold the connection open, sending nothing, until the server stops.
      char b;
      while (::recv(c, &b, 1, 0) > 0) {
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    std::erase(open_fds_, c);
  }
  ::shutdown(c, SHUT_WR);
  ::close(c);
}

}  // namespace corvane::test
