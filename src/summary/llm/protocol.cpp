/*
 * Converts between values and the text exchanged with the local engine. Sampling defaults go
 * through normalize_sampling, whose result build_generate_request copies into a request next to a
 * finished prompt; serialize_request then writes that request as one line of JSON. format_prompt
 * fills the placeholders of a model family's layout. In the other direction, parse_reply goes
 * through the strict reader while check_pong looks at a single member. No state is kept between
 * calls.
 */
#include "summary/llm/protocol.hpp"

#include <charconv>
#include <cmath>

#include "core/unicode_text.hpp"
#include "summary/llm/strict_json.hpp"

namespace corvane::summary::llm {

namespace {

using json = nlohmann::ordered_json;

// dump() throws on invalid UTF-8 by default, so the text is repaired first. It also escapes
// control characters, so a line feed inside a prompt does not split the request line.
std::string json_string(std::string_view s) { return json(text::utf8_lossy(s)).dump(); }

template <class T>
std::string json_opt_int(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

struct Layout {
  std::string_view name;
  std::string_view text;
};
// The chat layouts of the model families. Gemma has no system turn: the
// system prompt goes into a first user turn of its own.
constexpr std::string_view kGemma =
    "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n"
    "<start_of_turn>model\n";
// Each text ends inside an opened model turn, so generation continues with the answer itself. The
// qwen3.5_nonthinking entry already closes an empty think block there.
constexpr Layout kLayouts[] = {
    {"gemma3", kGemma},
    {"gemma3n", kGemma},
    {"lfm2_transcript",
     "<|startoftext|><|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
     "<|im_start|>assistant\n"},
    {"qwen3.5_nonthinking",
     "<|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
     "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
};

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again and cannot keep the loop going. `from` must not be empty, because an empty string
// is found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

}  // namespace

std::string float_json(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  // A whole number such as 1 comes out of to_chars without a point and gets ".0"; "0.2" and an
  // exponent form such as "1e+20" stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string serialize_request(const SidecarRequest& r) {
  auto opt_float = [](const std::optional<float>& v) { return v ? float_json(*v) : std::string("null"); };
  std::string s;
  s.reserve(r.prompt.size() + 512);
  s += R"({"type":"generate","prompt":)";
  s += json_string(r.prompt);
  s += R"(,"max_tokens":)" + json_opt_int(r.max_tokens);
  s += R"(,"context_size":)" + json_opt_int(r.context_size);
  s += R"(,"model_path":)" + (r.model_path ? json_string(*r.model_path) : std::string("null"));
  s += R"(,"temperature":)" + opt_float(r.temperature);
  s += R"(,"top_k":)" + json_opt_int(r.top_k);
  s += R"(,"top_p":)" + opt_float(r.top_p);
  s += R"(,"presence_penalty":)" + opt_float(r.presence_penalty);
  s += R"(,"repeat_penalty":)" + opt_float(r.repeat_penalty);
  s += R"(,"penalty_last_n":)" + json_opt_int(r.penalty_last_n);
  s += R"(,"stop_tokens":)";
  // An absent list becomes null and a present but empty one becomes [], so the two stay distinct
  // on the line.
  if (r.stop_tokens) {
    s += '[';
    for (std::size_t i = 0; i < r.stop_tokens->size(); ++i) {
      if (i) s += ',';
      s += json_string((*r.stop_tokens)[i]);
    }
    s += ']';
  } else {
    s += "null";
  }
  s += '}';
  return s;
}

Result<EngineReply> parse_reply(std::string_view line) {
  return strict::read<EngineReply>(line, [](const json& v) {
    strict::Object o(v, "");
    // The type is read first because it decides which members are asked for next. A `response` may
    // carry an error beside its text, so callers have to look at both.
    const std::string type = o.string("type");
    EngineReply r;
    if (type == "response") {
      r.kind = EngineReply::Kind::Response;
      r.text = o.string("text");
      r.error = o.opt_string("error");
    } else if (type == "error") {
      r.kind = EngineReply::Kind::Error;
      r.message = o.string("message");
    } else {
      throw strict::ReadError("unknown variant `" + type + "`, expected `response` or `error`");
    }
    return r;
  });
}

Status check_pong(std::string_view line) {
  json v;
  try {
    v = json::parse(line);
  } catch (const json::exception& e) {
    return Error::invalid(e.what());
  }
  if (v.is_object()) {
    auto it = v.find("type");
    // The is_string test has to come before get_ref, which throws on any other type, and here that
    // would happen outside the try. Other members are ignored, so {"type":"pong","id":1} passes.
    if (it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "pong") return ok_status();
  }
  return Error::invalid("Unexpected ping response: " + std::string(line));
}

Result<std::string> format_prompt(std::string_view template_name, std::string_view system_prompt,
                                  std::string_view user_prompt) {
  for (const auto& l : kLayouts) {
    if (l.name != template_name) continue;
    // The system prompt goes in first, so a "{user_prompt}" inside it is filled too.
    return replace_all(replace_all(std::string(l.text), "{system_prompt}", system_prompt), "{user_prompt}",
                       user_prompt);
  }
  return Error::invalid("Unknown template: " + std::string(template_name));
}

NormalizedSampling normalize_sampling(const SamplingDefaults& s) {
  NormalizedSampling n;
  // NaN and both infinities become 0, as does a negative value: -0.5 gives 0, while 0.7 is kept.
  auto non_negative = [](float v) { return std::isfinite(v) ? std::max(v, 0.0f) : 0.0f; };
  n.temperature = non_negative(s.temperature);
  n.top_k = std::max(s.top_k, 1);
  // Zero, negative and non-finite values turn into 1, not into a small number; 1.5 is capped to 1
  // and 0.9 is kept.
  n.top_p = std::isfinite(s.top_p) && s.top_p > 0.0f ? std::min(s.top_p, 1.0f) : 1.0f;
  n.presence_penalty = non_negative(s.presence_penalty);
  // There is no upper bound here: 0 gives 1, while 3 stays 3.
  n.repeat_penalty = std::isfinite(s.repeat_penalty) && s.repeat_penalty > 0.0f ? s.repeat_penalty : 1.0f;
  n.penalty_last_n = std::max(s.penalty_last_n, 0);
  // Bit-level comparison: a NaN that became 0 counts as changed.
  auto same = [](float a, float b) { return a == b && std::signbit(a) == std::signbit(b); };
  n.changed = !same(n.temperature, s.temperature) || n.top_k != s.top_k || !same(n.top_p, s.top_p) ||
              !same(n.presence_penalty, s.presence_penalty) || !same(n.repeat_penalty, s.repeat_penalty) ||
              n.penalty_last_n != s.penalty_last_n;
  return n;
}

// The prompt is taken as it is, so any layout must be applied beforehand. The sampling numbers
// come from `n`, and only the context size and stop tokens are read from the model.
SidecarRequest build_generate_request(const BuiltinModelDef& model, std::string prompt, const std::string& model_path,
                                      const NormalizedSampling& n) {
  SidecarRequest r;
  r.prompt = std::move(prompt);
  r.max_tokens = kGenerateMaxTokens;
  r.context_size = model.context_size;
  r.model_path = model_path;
  r.temperature = n.temperature;
  r.top_k = n.top_k;
  r.top_p = n.top_p;
  r.presence_penalty = n.presence_penalty;
  r.repeat_penalty = n.repeat_penalty;
  r.penalty_last_n = n.penalty_last_n;
  r.stop_tokens = model.sampling.stop_tokens;
  return r;
}

}  // namespace corvane::summary::llm
