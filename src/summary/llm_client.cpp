/*
 * Sends one pair of prompts to the chosen provider and returns the reply text with a truncation
 * flag, or a cancelled, API or other error. The built-in engine is reached through a supplied
 * callback and returns early. For the HTTP providers the URL, headers and body are built first,
 * one shared sender posts them, and a reader matching the provider's format takes the reply apart.
 * Request format and reader must stay paired, also when Ollama falls back to its compatible path.
 */
#include "summary/llm_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "settings/commands.hpp"
#include "summary/chunking.hpp"

namespace corvane::summary {

namespace {

constexpr const char* kLog = "app_lib::summary::llm_client";
// Given to each POST separately, so an Ollama call that falls back may take up to twice this long.
constexpr std::chrono::milliseconds kRequestLimit{300'000};
constexpr std::uint32_t kUnknownOllamaContext = 131072;
constexpr std::uint64_t kBuiltinOutputBudget = 4096;  // tokens the engine is asked for at most
constexpr const char* kAnthropicVersion = "2023-06-01";

// The parts that differ between providers; method, time limit and cancellation are added when
// sending.
struct Outgoing {
  std::string url;
  Headers headers;
  std::string body;
};

// "/" characters at the end removed.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Redirect statuses count as failures here: a 302 ends as an API error.
bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

std::string LLMClientError::display() const {
  switch (kind) {
    case Kind::Cancelled: return display_summary_error(SummaryErrorKind::Cancelled, message);
    case Kind::Api: return display_summary_error(SummaryErrorKind::Llm, message);
    case Kind::Other: break;
  }
  // Reached for Other, whose message is passed on with the Other summary kind.
  return display_summary_error(SummaryErrorKind::Other, message);
}

LlmClient::LlmClient(Collaborators c) : c_(std::move(c)) {}

LLMResult LlmClient::generate_summary(const ChatCall& call) const {
  // Checked before anything else, so a call cancelled in advance contacts neither a service nor
  // the engine.
  if (call.cancel && call.cancel->cancelled()) return LLMClientError::cancelled();
  const LLMProvider p = call.provider;

  if (p == LLMProvider::BuiltInAI) {
    if (!call.app_data_dir) return LLMClientError::other("app_data_dir is required for BuiltInAI provider");
    if (!c_.builtin_generate) return LLMClientError::other("The built-in AI engine is not available in this build");
    auto text = c_.builtin_generate(*call.app_data_dir, call.model, call.system_prompt, call.user_prompt, call.cancel);
    if (!text) return LLMClientError::other(text.error().message);
    // Near the engine's output budget the reply was most likely cut off.
    const bool truncated = estimate_reply_tokens(*text) >= kBuiltinOutputBudget;
    // The text is moved out only after its length was estimated above; an estimate of 4096 already
    // counts as truncated, 4095 does not.
    return LLMReply{std::move(*text), truncated};
  }
  // Must return before the switch below, which has no URL for this provider and would leave it
  // empty.
  if (p == LLMProvider::Hosted) return LLMClientError::other("The hosted service is not reached through the LLM client");

  Outgoing out;
  // Stays 0 except for Ollama, where the size asked for in the request is later handed to the
  // reply reader as well.
  std::uint32_t num_ctx = 0;
  // Kept outside the switch because the fallback request builds its URL from the same base.
  const std::string ollama_base = call.ollama_endpoint.value_or(c_.endpoints.ollama_endpoint);
  switch (p) {
    case LLMProvider::OpenAI: out.url = without_trailing_slashes(c_.endpoints.openai_base) + "/v1/chat/completions"; break;
    case LLMProvider::Groq:
      out.url = without_trailing_slashes(c_.endpoints.groq_base) + "/openai/v1/chat/completions";
      break;
    case LLMProvider::OpenRouter:
      out.url = without_trailing_slashes(c_.endpoints.openrouter_base) + "/api/v1/chat/completions";
      break;
    // Only the chat path is appended, so the configured base has to contain any version part
    // itself: a base ending in "/v1/" gives "/v1/chat/completions".
    case LLMProvider::CustomOpenAI:
      if (!call.custom_endpoint) return LLMClientError::other("Custom OpenAI endpoint not configured");
      out.url = without_trailing_slashes(*call.custom_endpoint) + "/chat/completions";
      break;
    case LLMProvider::Claude:
      out.url = without_trailing_slashes(c_.endpoints.anthropic_base) + "/v1/messages";
      break;
    case LLMProvider::Ollama: out.url = ollama_base + "/api/chat"; break;  // used as configured
    default: break;
  }
  if (p == LLMProvider::Claude) {
    // This branch places the key in a header itself, so it checks it first; the other providers
    // leave that to openai_compatible_headers, which can fail too.
    if (!is_valid_header_value(call.api_key)) return LLMClientError::other("Invalid API key format");
    out.headers = {{"x-api-key", call.api_key}, {"anthropic-version", kAnthropicVersion},
                   {"Content-Type", "application/json"}};
    out.body = claude_request_body(call.model, call.system_prompt, call.user_prompt).dump();
  } else {
    auto headers = openai_compatible_headers(call.api_key);
    if (!headers) return LLMClientError::other(headers.error().message);
    out.headers = std::move(*headers);
    if (p == LLMProvider::Ollama) {
      // Both prompts are joined because they share the one context window.
      num_ctx = ollama_context_size(call.system_prompt + call.user_prompt,
                                    call.context_window.value_or(kUnknownOllamaContext));
      out.body = ollama_native_body(call.model, call.system_prompt, call.user_prompt, num_ctx).dump();
    } else {
      // Sampling settings on a call to another provider are ignored in favour of the defaults.
      SamplingOptions sampling = p == LLMProvider::CustomOpenAI ? call.sampling : SamplingOptions{};
      out.body = chat_request_body(call.model, call.system_prompt, call.user_prompt, sampling).dump();
    }
  }
  CV_INFO(kLog, "LLM Request to {}: model={}", display_name(p), call.model);

  // Turns transport failures into client errors. An HTTP error status is not one of them: it comes
  // back as a response, which lets the Ollama fallback inspect it.
  auto send = [&](const Outgoing& o) -> corvane::Result<HttpResponse, LLMClientError> {
    HttpRequest req;
    req.method = "POST";
    req.url = o.url;
    req.headers = o.headers;
    req.body = o.body;
    req.timeout = kRequestLimit;
    // The callback holds its own copy of the token, so it does not depend on the lifetime of
    // `call`.
    if (call.cancel) req.cancelled = [token = *call.cancel] { return token.cancelled(); };
    auto r = c_.http->send(req);
    if (r) return std::move(*r);
    // Comes before the error kinds are looked at, since an aborted transfer also arrives as an
    // error and would otherwise be shown as a network failure.
    if (call.cancel && call.cancel->cancelled()) return LLMClientError::cancelled();
    CV_ERROR(kLog, "[LLM] Request failed: {}", redact_urls(r.error().message));
    switch (r.error().kind) {
      case ErrorKind::TimedOut: return LLMClientError::other("LLM request timed out after 300 seconds");
      case ErrorKind::Unavailable:
        return LLMClientError::other("Could not connect to the LLM service. Please check the service is running.");
      default: return LLMClientError::other(describe_network_error(r.error().message));
    }
  };

  auto response = send(out);
  if (!response) return response.error();
  bool fallback = false;
  // These statuses are taken to mean that the native path is not served. Others, such as 500, go
  // straight to the error return below without a second request.
  if (p == LLMProvider::Ollama && (response->status == 404 || response->status == 405 || response->status == 501)) {
    CV_WARN(kLog, "Ollama /api/chat unavailable ({}); falling back to /v1/chat/completions",
            settings::status_line(response->status));
    auto headers = openai_compatible_headers(call.api_key);
    if (!headers) return LLMClientError::other(headers.error().message);
    Outgoing compat{ollama_base + "/v1/chat/completions", std::move(*headers),
                    ollama_fallback_body(call.model, call.system_prompt, call.user_prompt).dump()};
    response = send(compat);
    if (!response) return response.error();
    // The compatible path answers in the chat completions format, so the native Ollama reader must
    // not be used on it.
    fallback = true;
  }
  if (!is_success(response->status))
    return LLMClientError::api(describe_llm_error_body(response->body), static_cast<std::uint16_t>(response->status));

  // Only a placeholder: one of the three branches below replaces it.
  Result<ReplyText> reply = Error::failed("");
  if (p == LLMProvider::Claude) reply = read_claude_response(response->body);
  else if (p == LLMProvider::Ollama && !fallback) reply = read_ollama_response(response->body, num_ctx);
  else reply = read_chat_response(response->body);
  // A reply that does not read was never received as one.
  if (!reply && reply.error().is(ErrorKind::InvalidInput)) return LLMClientError::other(reply.error().message);
  CV_INFO(kLog, "LLM Response received from {}", display_name(p));
  // Errors other than InvalidInput get here, after the reply was logged as received.
  if (!reply) return LLMClientError::other(reply.error().message);
  return LLMReply{std::move(reply->text), reply->truncated};
}

}  // namespace corvane::summary
