#pragma once
// The built-in summary engine as summary generation sees it: one prompt run
// on a built-in model (summary/llm/catalog.hpp) by the local engine process.
//
//   auto engine = ctx.states().get<summary::llm::BuiltinEngine>();
//   auto text = engine->generate("qwen3.5:2b", system_prompt, user_prompt, &run_token);
//   if (!text) report(text.error().message);  // kind Cancelled for the three cancellations
//
// One BuiltinEngine per program (a managed state object registered by this
// area). It holds the program's one SidecarManager, created on the first
// generation and replaced after a detach. `generate` blocks until the reply
// (at most 900 s): call it from a worker thread. Generations on one engine
// run one at a time; summary generation serialises them anyway.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::jobs {
class CancelToken;
}

namespace corvane::summary::llm {

struct SidecarTimings;

class BuiltinEngine {
 public:
  explicit BuiltinEngine(std::filesystem::path app_data_dir);
  BuiltinEngine(std::filesystem::path app_data_dir, const SidecarTimings& timings);  // tests
  ~BuiltinEngine();  // force_shutdown_for_exit
  BuiltinEngine(const BuiltinEngine&) = delete;
  BuiltinEngine& operator=(const BuiltinEngine&) = delete;

  // The generated text, or the error whose message the caller shows:
  //   Cancelled: "Generation cancelled before starting", "Generation
  //     cancelled during sidecar startup", "Generation cancelled by user"
  //     (the engine is killed), "Generation cancelled" (reply discarded)
  //   NotFound: "Unknown model: {name}", "Model file not found: {path}.
  //     Please download the model '{name}' first."
  //   TimedOut: "Request timed out after 900s" (the engine is killed)
  //   others: "Sidecar error: {m}", "Generation failed: {e}", "Failed to
  //     parse response: {line}", "Unknown template: {t}", the engine's start
  //     and pipe errors, and the not-found text of the engine executable.
  [[nodiscard]] Result<std::string> generate(std::string_view model_name, std::string_view system_prompt,
                                             std::string_view user_prompt,
                                             const jobs::CancelToken* cancel = nullptr);

  // After the summary model settings were saved: the running engine finishes
  // what it is doing (at most 600 s) and stops; the next generation starts a
  // new one. Returns at once.
  void detach_for_graceful_shutdown();
  // At exit: stops every engine now, a generating one at once.
  void force_shutdown_for_exit();

  // The model file of a catalogue model, when it exists (remembered per name
  // while the file stays). NotFound otherwise, with the texts above.
  [[nodiscard]] Result<std::filesystem::path> resolve_model_path(std::string_view model_name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::summary::llm
