#pragma once
// The generation core of quillet-helper: one GGUF model loaded with llama.cpp
// and kept between requests, generating from a finished prompt with the
// request's sampling settings. The helper program drives it from its request
// loop; the engine benchmark calls it in process to compare against the
// helper. Not thread-safe: one generation at a time, from one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "summary/llm/request.hpp"

namespace corvane::summary::llm::helper {

// What one generate request asks for (the request line read back).
using GenerateParams = SidecarRequest;

struct GenerateStats {
  int prompt_tokens = 0;
  int generated_tokens = 0;
  double prompt_seconds = 0;    // evaluating the prompt
  double generate_seconds = 0;  // sampling and decoding the answer
};

class Engine {
 public:
  // `threads`: compute threads (0: half the machine's cores, at most 8).
  explicit Engine(int threads = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the model when it differs from the loaded one (a context is made
  // anew when the context size changes), then generates. `abort` is asked
  // between tokens; true ends the generation with a Cancelled error.
  [[nodiscard]] Result<std::string> generate(const GenerateParams& params, GenerateStats* stats = nullptr,
                                             const std::function<bool()>& abort = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Default token limit when a request names none.
inline constexpr std::int32_t kDefaultMaxTokens = 4096;

}  // namespace corvane::summary::llm::helper
