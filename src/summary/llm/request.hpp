#pragma once
// One generate request of the local summary engine, as both ends of the line
// protocol hold it: the program writes it (summary/llm/protocol.hpp) and
// quillet-helper reads it back and generates from it. An empty member is null
// on the line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::summary::llm {

struct SidecarRequest {
  std::string prompt;
  std::optional<std::int32_t> max_tokens;
  std::optional<std::uint32_t> context_size;
  std::optional<std::string> model_path;
  std::optional<float> temperature;
  std::optional<std::int32_t> top_k;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::optional<float> repeat_penalty;
  std::optional<std::int32_t> penalty_last_n;
  std::optional<std::vector<std::string>> stop_tokens;
};

}  // namespace corvane::summary::llm
