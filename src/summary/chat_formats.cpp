/*
 * Builds the JSON requests for three chat protocols (OpenAI-compatible, Anthropic messages and
 * Ollama's own), reads the replies back into a ReplyText, and turns error bodies and transport
 * errors into readable text. The body builders fill an ordered_json in whatever order suits them
 * and leave the final key order to with_sorted_keys. The three readers run as lambdas inside
 * read_reply, so a record that does not read gives the same kind of error whatever the protocol.
 * Nothing is kept between calls, but a native Ollama request and its reply are linked by the
 * context size, which the reader needs as it was sent.
 */
#include "summary/chat_formats.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "settings/llm_error.hpp"
#include "summary/chunking.hpp"
#include "summary/text.hpp"

namespace corvane::summary {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::summary::llm_client";
// Ollama's context holds prompt and reply together, so this covers the 4096 tokens of
// kOutputTokens and leaves 2048 spare for an estimate that runs low.
constexpr std::uint32_t kOllamaPromptReserve = 6144;
constexpr std::uint32_t kOllamaMinContext = 4096;
constexpr std::uint32_t kOllamaMaxContext = 16384;
constexpr std::uint32_t kOutputTokens = 4096;

json message(std::string_view role, std::string_view content) {
  return {{"content", std::string(content)}, {"role", std::string(role)}};
}

json messages(std::string_view system, std::string_view user) {
  return json::array({message("system", system), message("user", user)});
}

// A 32-bit float widened exactly to 64 bits, in the shortest form that reads
// back as that value (0.7f goes out as 0.699999988079071); non-finite as null.
json widened(float v) { return rec::float_value(static_cast<double>(v)); }

// OpenAI-compatible services and Ollama report "length", Claude reports "max_tokens"; one test
// serves all three readers. A missing reason counts as a finished reply.
bool is_cut_off(const std::optional<std::string>& reason) {
  return reason && (*reason == "length" || *reason == "max_tokens");
}

// Runs a reader; its RecordError becomes "Failed to parse LLM response: ..."
// (kind InvalidInput: the reply did not read; a reply that reads but holds no
// text fails with another kind).
template <class F>
Result<ReplyText> read_reply(std::string_view body, F reader) {
  try {
    return rec::read_text(body, reader);
  } catch (const RecordError& e) {
    return Error::invalid(std::string("Failed to parse LLM response: ") + e.what());
  }
}

// Hands back the same reference, not a copy, so the parsed document has to outlive the loop over
// it.
const json& sequence(const json& v) {
  if (!v.is_array()) rec::fail_type(v, "a sequence");
  return v;
}

std::string message_content(const json& v) {
  rec::ObjectReader r(v, "MessageContent", {"content"});
  return r.req("content", rec::read_string);
}

}  // namespace

// Every request body is written with the members of each object in
// ascending order of their keys.
json chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                       const SamplingOptions& options) {
  json body = {{"model", std::string(model)}, {"messages", messages(system, user)}};
  // Unset options are left out rather than sent as null, which leaves the choice to the service.
  // Sorting afterwards moves late additions such as max_tokens ahead of messages.
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.temperature) body["temperature"] = widened(*options.temperature);
  if (options.top_p) body["top_p"] = widened(*options.top_p);
  return with_sorted_keys(body);
}

json claude_request_body(std::string_view model, std::string_view system, std::string_view user) {
  return with_sorted_keys({{"model", std::string(model)},
                           {"max_tokens", claude_max_tokens(model)},
                           {"system", std::string(system)},
                           {"messages", json::array({message("user", user)})}});
}

json ollama_native_body(std::string_view model, std::string_view system, std::string_view user,
                        std::uint32_t num_ctx) {
  // Temperature 0 with top_k 1 leaves the model only its likeliest token at each step, so a
  // summary varies as little as possible between runs.
  return with_sorted_keys(
      {{"model", std::string(model)},
       {"messages", messages(system, user)},
       {"options",
        {{"temperature", 0.0}, {"top_k", 1}, {"top_p", 1.0}, {"num_ctx", num_ctx}, {"num_predict", kOutputTokens}}},
       {"think", false},
       {"stream", false},
       {"keep_alive", "5m"}});
}

json ollama_fallback_body(std::string_view model, std::string_view system, std::string_view user) {
  // This protocol has no member for the context size, so num_ctx cannot be sent here; max_tokens
  // plays the part that num_predict has in the native body.
  return with_sorted_keys({{"model", std::string(model)},
                           {"messages", messages(system, user)},
                           {"temperature", 0.0},
                           {"top_p", 1.0},
                           {"stream", false},
                           {"max_tokens", kOutputTokens}});
}

std::uint32_t claude_max_tokens(std::string_view model) {
  const std::string name = text::ascii_lower(model);
  // The narrower names must be tried first: "claude-3-5-x" also contains "claude-3" and would
  // otherwise get 4096 instead of 8192. The search is for a substring, so a prefix before the name
  // does no harm.
  for (std::string_view v : {"claude-3-5", "claude-3.5", "claude-3-7", "claude-3.7"})
    if (name.find(v) != std::string::npos) return 8192;
  if (name.find("claude-3") != std::string::npos) return 4096;
  return 16384;
}

std::uint32_t ollama_context_size(std::string_view prompt, std::uint32_t known_context) {
  // The sum is made in 64 bits and clamped, so a huge prompt cannot wrap round to a small context.
  const std::uint64_t estimate = std::min<std::uint64_t>(estimate_tokens(prompt) + kOllamaPromptReserve,
                                                         std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t cap = std::max(known_context, kOllamaMinContext);
  // The smallest of the three wins. A prompt of 1000 tokens asks for 7144: a model with 32768 gets
  // 7144, while an unknown context of 0 is raised to 4096 and gets 4096. A prompt of 20000 tokens
  // on the larger model stops at 16384.
  return static_cast<std::uint32_t>(std::min({cap, estimate, std::uint64_t{kOllamaMaxContext}}));
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass for a control
    // character; the cast keeps UTF-8 bytes acceptable. Line breaks are below 32, so a value
    // cannot start another header.
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

Result<Headers> openai_compatible_headers(std::string_view api_key) {
  Headers h;
  if (!api_key.empty()) {
    std::string value = "Bearer " + std::string(api_key);
    if (!is_valid_header_value(value)) return Error::invalid("Invalid authorization header");
    h.emplace_back("Authorization", std::move(value));
  }
  h.emplace_back("Content-Type", "application/json");
  return h;
}

Result<ReplyText> read_chat_response(std::string_view body) {
  return read_reply(body, [](const json& v) -> Result<ReplyText> {
    rec::ObjectReader r(v, "ChatResponse", {"choices"});
    const json& choices = sequence(r.need("choices"));
    std::optional<ReplyText> first;
    for (const auto& c : choices) {  // every choice must read; only the first counts
      rec::ObjectReader cr(c, "Choice", {"message", "finish_reason"});
      ReplyText t{std::string(trim(message_content(cr.need("message")))),
                  is_cut_off(cr.opt("finish_reason", rec::read_string))};
      if (!first) first = std::move(t);
    }
    // Reached only when the array is empty. A first choice whose text trims to nothing is still a
    // reply, with empty text.
    if (!first) return Error::failed("No content in LLM response");
    return *first;
  });
}

Result<ReplyText> read_claude_response(std::string_view body) {
  return read_reply(body, [](const json& v) -> Result<ReplyText> {
    rec::ObjectReader r(v, "ClaudeChatResponse", {"content", "stop_reason"});
    std::optional<std::string> text;
    for (const auto& block : sequence(r.need("content"))) {
      rec::ObjectReader br(block, "ClaudeChatContent", {"text"});
      auto t = br.opt("text", rec::read_string);
      // Blocks without text are passed over and the first one with text wins, but the loop goes on
      // so that the later blocks are read and checked too.
      if (t && !text) text = std::string(trim(*t));
    }
    // Read before the test for missing text, so a malformed stop_reason is reported as a parse
    // failure even when no block held text.
    const bool cut = is_cut_off(r.opt("stop_reason", rec::read_string));
    if (!text) return Error::failed("No text content in LLM response");
    return ReplyText{*text, cut};
  });
}

Result<ReplyText> read_ollama_response(std::string_view body, std::uint32_t num_ctx) {
  return read_reply(body, [num_ctx](const json& v) -> Result<ReplyText> {
    rec::ObjectReader r(v, "OllamaChatResponse", {"message", "prompt_eval_count", "done_reason"});
    rec::ObjectReader mr(r.need("message"), "OllamaChatMessage", {"content"});
    ReplyText t{std::string(trim(mr.req("content", rec::read_string))), false};
    auto evaluated = r.opt("prompt_eval_count", [](const json& x) { return rec::read_uint(x, UINT32_MAX, "u32"); });
    // With num_ctx 4096 and 4096 prompt tokens evaluated, the reply counts as cut off even if
    // done_reason is "stop": the prompt left no room, and part of it may have been dropped.
    t.truncated = is_cut_off(r.opt("done_reason", rec::read_string)) || (evaluated && *evaluated >= num_ctx);
    return t;
  });
}

std::string describe_llm_error_body(std::string_view body) {
  const std::string masked = redact_secrets(body);
  CV_INFO(kLog, "LLM Error: {}", masked);
  // The message is taken from the raw body, not from the masked copy, so it needs its own masking
  // before it is returned.
  auto message = settings::read_llm_error_message(body);
  return message ? redact_secrets(*message) : masked;
}

std::string describe_network_error(std::string_view error_text) {
  auto mask_urls = [](std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      auto http = s.find("http://", pos);
      auto https = s.find("https://", pos);
      // npos is the largest value, so min picks the nearer hit, or npos when neither scheme is
      // left. The two schemes cannot match at the same position, which lets `hit == https` tell
      // their lengths, 8 and 7, apart.
      auto hit = std::min(http, https);
      if (hit == std::string_view::npos) break;
      out.append(s.substr(pos, hit - pos));
      std::size_t end = hit + (hit == https ? 8 : 7);
      std::size_t url_end = end;
      while (end < s.size()) {
        std::size_t next = end;
        char32_t c = text::next_code_point(s, next);
        // A closing parenthesis ends the URL because error texts often wrap it in a pair; whole
        // code points are read so that a non-ASCII space ends it as well.
        if (c == U')' || text::is_unicode_space(c)) break;
        end = next;
        url_end = end;
      }
      if (url_end == hit + (hit == https ? 8 : 7)) {  // a scheme with nothing after it is no URL
        out.append(s.substr(hit, url_end - hit));
      } else {
        out.append("[redacted]");
      }
      pos = url_end;
    }
    out.append(s.substr(pos));
    return out;
  };
  auto cut = error_text.find("): ");
  // Skips the three characters of the separator: "request (x): timed out" becomes "Network error:
  // timed out". Without a separator the whole text is kept and gets no prefix.
  if (cut != std::string_view::npos) return "Network error: " + mask_urls(error_text.substr(cut + 3));
  return mask_urls(error_text);
}

}  // namespace corvane::summary
