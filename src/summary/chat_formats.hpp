#pragma once
// What crosses the wire to the LLM chat services: request bodies (the
// members of every object in ascending byte order of their keys), headers, the reply
// records and how the text and the cut-off flag are taken from them, the two
// model-dependent size values, and how an error body or a transport error
// becomes a message. Pure, except that describe_llm_error_body logs the
// masked body.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corvane::summary {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The optional sampling members of an OpenAI-compatible request (sent only
// for a custom endpoint, each only when set).
struct SamplingOptions {
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

// {"max_tokens","messages":[system, user],"model","temperature","top_p"},
// a message {"content","role"}; 32-bit floats widened exactly (0.7f goes out
// as 0.699999988079071), non-finite ones as null.
nlohmann::ordered_json chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                                 const SamplingOptions& options = {});
// Anthropic messages {"max_tokens","messages","model","system"}: max_tokens
// from the model name, the system prompt on its own, one user message.
nlohmann::ordered_json claude_request_body(std::string_view model, std::string_view system, std::string_view user);
// Ollama's own chat API: fixed sampling, num_ctx, 4096 tokens out, no
// thinking, no streaming, kept loaded five minutes.
nlohmann::ordered_json ollama_native_body(std::string_view model, std::string_view system, std::string_view user,
                                  std::uint32_t num_ctx);
// Ollama's OpenAI-compatible path.
nlohmann::ordered_json ollama_fallback_body(std::string_view model, std::string_view system, std::string_view user);

// 8192 for Claude 3.5 and 3.7 names, 4096 for other Claude 3 names, else 16384.
std::uint32_t claude_max_tokens(std::string_view model);
// The context Ollama gets: the prompt's estimate plus 6144, at most 16384
// and at most the model's own context (raised to at least 4096).
std::uint32_t ollama_context_size(std::string_view prompt, std::uint32_t known_context);

// No control character but tab.
bool is_valid_header_value(std::string_view value);
// Authorization (only for a non-empty key) and Content-Type; fails with
// "Invalid authorization header" for a key that cannot be a header value.
[[nodiscard]] Result<Headers> openai_compatible_headers(std::string_view api_key);

// The text of a reply and whether the model stopped at a length limit.
struct ReplyText {
  std::string text;
  bool truncated = false;
};
// Each fails with "Failed to parse LLM response: {reader's text}"; the
// OpenAI-compatible reader also with "No content in LLM response" (no
// choice) and the Claude reader with "No text content in LLM response".
[[nodiscard]] Result<ReplyText> read_chat_response(std::string_view body);
[[nodiscard]] Result<ReplyText> read_claude_response(std::string_view body);
// Cut off also when the prompt filled the whole `num_ctx` that was sent.
[[nodiscard]] Result<ReplyText> read_ollama_response(std::string_view body, std::uint32_t num_ctx);

// The provider's message in an error body (or the whole body), with API
// keys and bearer credentials masked; logs the masked body at Info.
std::string describe_llm_error_body(std::string_view body);

// A transport error for people: the cause after the first "): " prefixed
// "Network error: ", or the whole text; every URL becomes "[redacted]".
std::string describe_network_error(std::string_view error_text);

}  // namespace corvane::summary
