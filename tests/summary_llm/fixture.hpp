#pragma once
// Shared pieces of the summary_llm tests: the tiny generated GGUF model, a
// scripted stand-in for the engine program, sparse model files, and a small
// HTTP server on 127.0.0.1 that stands in for the model hub, Ollama and the
// cloud providers.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace corvane::test::llm {

namespace fs = std::filesystem;

// A random-weight llama model written by make_tiny_gguf.py once per test
// process; empty when python3-gguf is missing (the caller skips).
const fs::path& tiny_model();
#define REQUIRE_TINY_MODEL()                                                                   \
  do {                                                                                         \
    if (::corvane::test::llm::tiny_model().empty())                                            \
      GTEST_SKIP() << "needs python3-gguf (scripts/setup installs it) to write the test model"; \
  } while (0)

// The built engine program, build/bin/quillet-helper.
fs::path helper_program();

// A file of `bytes` bytes that takes no disk space (its content reads as zeros).
void make_sparse(const fs::path& path, std::uint64_t bytes);

// The stand-in engine (fake_helper.py), made the program's engine through
// CORVANE_QUILLET_HELPER for the scope. `mode` rewrites its behaviour file.
class FakeHelper {
 public:
  FakeHelper();
  void mode(const nlohmann::json& m);
  // Every line of its log: "start <pid> idle=<n>", the lines it received, "exit".
  std::vector<std::string> log() const;
  std::vector<std::string> received(std::string_view type) const;  // lines of that "type"
  std::vector<pid_t> starts() const;
  // Waits until the log satisfies `pred` (at most `ms`).
  bool wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, int ms = 5000) const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

bool process_alive(pid_t pid);
// Waits up to `ms` for the process to be gone (or a zombie nobody reaps).
bool wait_gone(pid_t pid, int ms);
// Running children of `parent` (default: this process) whose program name is `comm`.
std::vector<pid_t> children_named(const std::string& comm, pid_t parent = 0);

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
  std::chrono::milliseconds delay{0};  // before anything is written
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  std::string base() const { return listener_.url(); }
  std::vector<SeenRequest> requests() const;
  void set_handler(Handler handler);

 private:
  void serve();
  void handle(int fd);
  LoopbackListener listener_;
  mutable std::mutex mu_;
  Handler handler_;                   // guarded by mu_
  std::vector<SeenRequest> seen_;     // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::thread thread_;
};

}  // namespace corvane::test::llm
