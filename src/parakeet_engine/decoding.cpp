#include "parakeet_engine/decoding.hpp"

namespace corvane::parakeet_engine {

std::optional<std::size_t> argmax_later_wins(std::span<const float> values) {
  if (values.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // Replace unless the best so far is strictly greater: ties and NaN move on.
    if (!(values[best] > values[i])) best = i;
  }
  return best;
}

}  // namespace corvane::parakeet_engine
