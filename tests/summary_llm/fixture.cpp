#include "fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace corvane::test::llm {

const fs::path& tiny_model() {
  static const fs::path path = [] {
    static TempDir dir;  // lives until the test process ends
    fs::path out = dir / "tiny.gguf";
    auto r = run_process({"/usr/bin/python3", (source_dir() / "tests/summary_llm/make_tiny_gguf.py").string(),
                          out.string()});
    if (r.exit_code != 0 || !fs::exists(out)) return fs::path();
    return out;
  }();
  return path;
}

fs::path helper_program() { return bin_dir() / "quillet-helper"; }

void make_sparse(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, bytes);
}

FakeHelper::FakeHelper() {
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_QUILLET_HELPER",
                                             (source_dir() / "tests/summary_llm/fake_helper.py").string()));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_HELPER_LOG", (dir_ / "log").string()));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_HELPER_MODE", (dir_ / "mode.json").string()));
  mode(nlohmann::json::object());
}

void FakeHelper::mode(const nlohmann::json& m) {
  const auto tmp = dir_ / "mode.json.tmp";
  std::ofstream(tmp) << m.dump();
  fs::rename(tmp, dir_ / "mode.json");
}

std::vector<std::string> FakeHelper::log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> FakeHelper::received(std::string_view type) const {
  std::vector<std::string> out;
  const std::string needle = "{\"type\":\"" + std::string(type) + "\"";
  for (auto& l : log())
    if (l.rfind(needle, 0) == 0) out.push_back(l);
  return out;
}

std::vector<pid_t> FakeHelper::starts() const {
  std::vector<pid_t> pids;
  for (auto& l : log())
    if (l.rfind("start ", 0) == 0) pids.push_back(std::stoi(l.substr(6)));
  return pids;
}

bool FakeHelper::wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred(log())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred(log());
}

namespace {

// State letter of /proc/<pid>/stat ('Z' zombie), or 0 when there is no such process.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return 0;
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

}  // namespace

bool process_alive(pid_t pid) {
  const char st = proc_state(pid);
  return st != 0 && st != 'Z' && st != 'X';
}

bool wait_gone(pid_t pid, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_alive(pid);
}

std::vector<pid_t> children_named(const std::string& comm, pid_t parent) {
  std::vector<pid_t> out;
  const std::string self = std::to_string(parent ? parent : ::getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string s;
    if (!std::getline(in, s)) continue;
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && s.substr(open + 1, close - open - 1) == comm.substr(0, 15) && state != "Z")
      out.push_back(std::stoi(name));
  }
  return out;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  listener_.stop();
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HttpServer::serve() {
  for (;;) {
    int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lk(mu_);
    open_fds_.push_back(c);
    workers_.emplace_back([this, c] { handle(c); });
  }
}

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
      seen.headers[lower(l.substr(0, colon))] = value;
    }
    seen.body = req.substr(head + 4);
  }
  Handler handler;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(seen);
    handler = handler_;
  }
  Reply r = handler(seen);
  if (r.delay.count()) std::this_thread::sleep_for(r.delay);
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
  for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  const bool streamed = !r.chunks.empty();
  if (!streamed && !r.no_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  bool ok = send_all(c, out);
  if (streamed) {
    for (std::size_t i = 0; ok && i < r.chunks.size(); ++i) {
      if (i && r.chunk_delay.count()) std::this_thread::sleep_for(r.chunk_delay);
      ok = send_all(c, r.chunks[i]);
    }
  } else if (ok) {
    std::string_view body = r.body;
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

}  // namespace corvane::test::llm
