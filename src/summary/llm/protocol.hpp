#pragma once
// The local summary engine's line protocol, the program's side: the
// `generate` request line, the reading of reply lines, the control lines, the
// prompt layouts of the model families and the bounds applied to a model's
// sampling values before they are sent. Pure functions.
//
// A request line is one compact JSON object whose members are always all
// written, in a fixed order, null standing for a missing value; a float is
// written in the shortest form that reads back as the same 32-bit value, with
// a fractional part (1 is written 1.0). Replies carry no request identity:
// the line read after a request line is that request's answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/request.hpp"

namespace corvane::summary::llm {

inline constexpr std::string_view kPingLine = R"({"type":"ping"})";
inline constexpr std::string_view kShutdownLine = R"({"type":"shutdown"})";
// Every generation asks for at most this many tokens, whatever the model.
inline constexpr std::int32_t kGenerateMaxTokens = 4096;

// The request line without its line feed. Text that is not valid UTF-8 is
// written with U+FFFD in place of the broken bytes.
std::string serialize_request(const SidecarRequest& request);

// "0.2", "1.0", "1.05": the shortest decimal that reads back as the same
// float, with a fractional part; "null" for a value that is not finite.
std::string float_json(float value);

// A reply line of a generate request: `response` (text, optional error) or
// `error` (message).
struct EngineReply {
  enum class Kind { Response, Error };
  Kind kind = Kind::Response;
  std::string text;                  // Response
  std::optional<std::string> error;  // Response: a failed generation
  std::string message;               // Error
};
// InvalidInput with the reader's text when the line is no such reply (a pong
// included).
[[nodiscard]] Result<EngineReply> parse_reply(std::string_view line);

// A pong: any JSON object whose "type" is the string "pong" (case matters).
// The failure's message is the parser's, or "Unexpected ping response: {line}".
[[nodiscard]] Status check_pong(std::string_view line);

// The prompt in the family's layout: "{system_prompt}" replaced by the
// system prompt, then "{user_prompt}" by the user prompt. "Unknown template:
// {name}" for a family this program does not know.
[[nodiscard]] Result<std::string> format_prompt(std::string_view template_name, std::string_view system_prompt,
                                                std::string_view user_prompt);

// A model's sampling values brought into the ranges the engine accepts.
struct NormalizedSampling {
  float temperature = 0;
  std::int32_t top_k = 1;
  float top_p = 1;
  float presence_penalty = 0;
  float repeat_penalty = 1;
  std::int32_t penalty_last_n = 0;
  bool changed = false;  // some value was moved
};
NormalizedSampling normalize_sampling(const SamplingDefaults& s);

// The full generate request for a catalogue model.
SidecarRequest build_generate_request(const BuiltinModelDef& model, std::string prompt, const std::string& model_path,
                                      const NormalizedSampling& sampling);

}  // namespace corvane::summary::llm
