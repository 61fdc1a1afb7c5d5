#pragma once
// The LLM client: the one place where a summary prompt leaves the program
// for a language model. One chat exchange per call (plus, for an Ollama
// server without its own chat API, one request to its compatible path):
// OpenAI-compatible services, Anthropic, Ollama, or the built-in engine
// through the generation call its owner supplies. No retries here (the
// processor retries), no state between calls; any number of calls may run
// at once. Blocking: each call runs on its caller's thread, bounded by 300 s
// per request and cut short by the caller's cancellation token.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "jobs/cancel_token.hpp"
#include "summary/chat_formats.hpp"
#include "summary/endpoints.hpp"
#include "summary/provider.hpp"

namespace corvane {
class HttpClient;
}

namespace corvane::summary {

struct LLMReply {
  std::string text;
  bool truncated = false;  // the model stopped at a length limit (or the prompt filled its context)
};

struct LLMClientError {
  enum class Kind { Cancelled, Api, Other };
  Kind kind = Kind::Other;
  std::string message;
  std::uint16_t status = 0;  // Api: the HTTP status

  static LLMClientError cancelled() { return {Kind::Cancelled, {}, 0}; }
  static LLMClientError api(std::string message, std::uint16_t status) { return {Kind::Api, std::move(message), status}; }
  static LLMClientError other(std::string message) { return {Kind::Other, std::move(message), 0}; }
  // "Summary generation was cancelled", "LLM API request failed: {message}", or the message.
  std::string display() const;
};

using LLMResult = corvane::Result<LLMReply, LLMClientError>;

// One exchange: the provider, its settings and the two prompts.
struct ChatCall {
  LLMProvider provider = LLMProvider::OpenAI;
  std::string model;
  std::string api_key;
  std::string system_prompt;
  std::string user_prompt;
  std::optional<std::string> ollama_endpoint;  // Ollama: the server (default from the endpoints)
  std::optional<std::string> custom_endpoint;  // CustomOpenAI: the base the chat path is appended to
  SamplingOptions sampling;                    // CustomOpenAI only
  std::optional<std::uint32_t> context_window;  // Ollama: the model's context (131072 when unknown)
  std::optional<std::filesystem::path> app_data_dir;  // BuiltInAI
  std::optional<jobs::CancelToken> cancel;
};

// The built-in engine's generation call (LLM providers area): the reply
// text, or the engine's error text.
using BuiltinGenerate =
    std::function<Result<std::string>(const std::filesystem::path& app_data_dir, const std::string& model,
                                      const std::string& system_prompt, const std::string& user_prompt,
                                      const std::optional<jobs::CancelToken>& cancel)>;

class LlmClient {
 public:
  struct Collaborators {
    std::shared_ptr<const HttpClient> http;  // the run's client
    ProviderEndpoints endpoints;
    BuiltinGenerate builtin_generate;  // unset: the built-in engine is not available
  };
  explicit LlmClient(Collaborators c);

  LLMResult generate_summary(const ChatCall& call) const;

 private:
  Collaborators c_;
};

}  // namespace corvane::summary
