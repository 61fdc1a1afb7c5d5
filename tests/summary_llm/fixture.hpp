#pragma once
// Shared pieces of the summary_llm tests: the tiny generated GGUF model, a
// scripted stand-in for the engine program and sparse model files. The model
// hub, Ollama and the cloud providers are played by test::HttpServer.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace corvane::test::llm {

namespace fs = std::filesystem;

// A random-weight llama model written by make_tiny_gguf.py once per test
// process; empty when python3-gguf is missing (the caller skips, or fails
// under the test services: see CORVANE_REQUIRE).
const fs::path& tiny_model();
#define REQUIRE_TINY_MODEL() \
  CORVANE_REQUIRE(!::corvane::test::llm::tiny_model().empty(), "python3-gguf to write the test model")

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
  bool wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, int ms = 30000) const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

bool process_alive(pid_t pid);
// Waits up to `ms` for the process to be gone (or a zombie nobody reaps).
bool wait_gone(pid_t pid, int ms);
// Running children of `parent` (default: this process) whose program name is `comm`.
std::vector<pid_t> children_named(const std::string& comm, pid_t parent = 0);

}  // namespace corvane::test::llm
