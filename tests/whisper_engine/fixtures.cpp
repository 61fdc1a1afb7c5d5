/*
 * Serves scripted HTTP replies on a local port and supplies machine figures, generated model files
 * and synthetic audio to the Whisper tests. An accept thread starts one thread per connection,
 * which parses the request head, records it, runs the current handler and sends the reply. One
 * mutex guards the handler, the recorded requests, the thread list and the stop flag, while the
 * condition variable cuts delays and stalls short at shutdown. Model files are written on first
 * use into a folder named after the process id and deleted at exit.
 */
#include "fixtures.hpp"

#include "core/unicode_text.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace corvane::app {
void register_whisper_engine(AppContext& ctx);
}

namespace corvane::test {

namespace fs = std::filesystem;

std::optional<std::string> HubRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_lower(k) == text::ascii_lower(name)) return v;
  return std::nullopt;
}

HubReply HubReply::file(const HubRequest& req, const std::string& content) {
  HubReply r;
  // For "bytes=5-", substr(6) leaves "5-" and stoull stops at the dash. With 10 bytes of content
  // the reply is 206 with the last five bytes and "bytes 5-9/10".
  if (auto range = req.header("Range"); range && range->rfind("bytes=", 0) == 0) {
    const std::size_t from = std::stoull(range->substr(6));
    // Empty content ends up here too, even for offset 0, so size() - 1 below cannot wrap around.
    if (from >= content.size()) return {416, ""};
    r.status = 206;
    r.body = content.substr(from);
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(content.size() - 1) + "/" +
                                                std::to_string(content.size()));
    return r;
  }
  r.body = content;
  return r;
}

HubServer::HubServer(Handler handler) : handler_(std::move(handler)) { accept_ = std::thread([this] { serve(); }); }

// The flag is set before the listener stops, so a connection accepted late is closed instead of
// getting a thread. Joining the accept thread before the swap means the list can no longer grow.
HubServer::~HubServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  listener_.stop();
  accept_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  // Joined without holding mu_, because the connection threads take that lock themselves and would
  // deadlock.
  for (auto& t : conns) t.join();
}

std::vector<HubRequest> HubServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void HubServer::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HubServer::serve() {
  for (;;) {
    int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    conns_.emplace_back([this, c] { handle(c); });
  }
}

void HubServer::handle(int fd) {
  std::string req;
  char buf[4096];
  // The head may arrive in several reads, so the search runs over what has accumulated. A client
  // that leaves before the blank line is not recorded.
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    req.append(buf, static_cast<std::size_t>(n));
  }
  HubRequest r;
  std::istringstream lines(req.substr(0, req.find("\r\n\r\n")));
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> r.method >> r.target;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  Handler handler;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(r);
    // Copied under the lock but run outside it, so a handler may call requests() or set_handler()
    // and a slow one does not hold up other connections.
    handler = handler_;
  }
  HubReply reply = handler(r);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // Declares the full body size even when stall_after sends less, so the client can tell that the
  // transfer is incomplete.
  if (reply.declare_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "\r\n";
  auto send_all = [&](std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE could
      // end the test process.
      auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  bool ok = send_all(head);
  // With a body of 100000, pieces of 65536 and stall_after 70000, the loop writes 65536 and then
  // 4464 bytes.
  const std::size_t limit = std::min(reply.body.size(), reply.stall_after.value_or(reply.body.size()));
  for (std::size_t at = 0; ok && at < limit; at += reply.piece) {
    ok = send_all(std::string_view(reply.body).substr(at, std::min(reply.piece, limit - at)));
    if (ok && reply.piece_delay.count() > 0) {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, reply.piece_delay, [&] { return stopping_; })) break;
    }
  }
  if (reply.stall_after) {
    std::unique_lock lk(mu_);
    // Holds the connection open, silent, until the client gives up or the server stops.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return stopping_; });
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

whisper_engine::SystemSnapshot ScriptedMachine::read_all() {
  std::lock_guard lk(*mu_);
  return {f_->total, f_->available, f_->cpu};
}

void ScriptedMonitor::set_memory_used_percent(double p) {
  std::lock_guard lk(*mu);
  // With 16 GiB in total, 75 percent used leaves 4 GiB available.
  figures->available = static_cast<std::uint64_t>(static_cast<double>(figures->total) * (100.0 - p) / 100.0);
}

void ScriptedMonitor::set_cpu(std::vector<float> cpu) {
  std::lock_guard lk(*mu);
  figures->cpu = std::move(cpu);
}

namespace {
fs::path model_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("corvane-whisper-models-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}
// Removes the generated models when the test binary ends.
struct ModelDirCleanup {
  // Builds the path anew, since the static inside model_dir() is created later than this global
  // and so destroyed before it. The error_code overload keeps a failed removal from throwing here.
  ~ModelDirCleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("corvane-whisper-models-" + std::to_string(::getpid())), ec);
  }
} g_cleanup;
}  // namespace

const fs::path& tiny_test_model() {
  static const fs::path p = [] {
    fs::path f = model_dir() / "ggml-tiny-test.bin";
    write_whisper_model(f, WhisperModelShape{});
    return f;
  }();
  return p;
}

const fs::path& f32_test_model() {
  static const fs::path p = [] {
    fs::path f = model_dir() / "ggml-f32-test.bin";
    WhisperModelShape s;
    s.ftype = 0;
    write_whisper_model(f, s);
    return f;
  }();
  return p;
}

void install_custom_model(const fs::path& models_dir, const std::string& name, const fs::path& from) {
  fs::create_directories(models_dir / "custom");
  fs::copy_file(from, models_dir / "custom" / name, fs::copy_options::overwrite_existing);
}

whisper_engine::DecodeTuning test_tuning() {
  whisper_engine::DecodeTuning t;
  t.threads = 1;
  t.max_tokens = 16;
  t.temperature_inc = 0.0f;
  return t;
}

std::vector<float> synthetic_audio(double seconds) {
  // The fixed seed makes the signal the same on each call; two seconds give 32000 samples.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A pitched tone whose loudness comes and goes like syllables.
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    out[i] = static_cast<float>(0.3 * env * std::sin(2 * M_PI * 180.0 * t)) + noise(rng);
  }
  return out;
}

void AreaTest::register_area() { app::register_whisper_engine(ctx); }

app::Outcome AreaTest::call(const std::string& name, nlohmann::json payload) {
  return ctx.dispatcher().invoke(name, std::move(payload));
}

}  // namespace corvane::test
