/*
 * Ties each provider kind to its three spellings and turns a stored name back into a kind. Both
 * directions use one table indexed by the enum's numeric value, so parsing and naming agree as
 * long as table and enum keep the same order.
 */
#include "summary/provider.hpp"

#include <array>

#include "core/unicode_text.hpp"

namespace corvane::summary {

namespace {

struct Names {
  std::string_view canonical, display, variant;
};
// Rows follow the order of LLMProvider's enumerators: names() indexes by the enum value and the
// parser casts a row index back. "custom-openai" in row 5 is CustomOpenAI, value 5; a row out of
// place would rename kinds without any compile error.
constexpr std::array<Names, 8> kNames = {{{"openai", "OpenAI", "OpenAI"},
                                          {"claude", "Claude", "Claude"},
                                          {"groq", "Groq", "Groq"},
                                          {"ollama", "Ollama", "Ollama"},
                                          {"openrouter", "OpenRouter", "OpenRouter"},
                                          {"custom-openai", "Custom OpenAI", "CustomOpenAI"},
                                          {"builtin-ai", "Built-in AI", "BuiltInAI"},
                                          {"hosted", "Hosted", "Hosted"}}};

const Names& names(LLMProvider p) { return kNames[static_cast<std::size_t>(p)]; }

}  // namespace

Result<LLMProvider> parse_llm_provider(std::string_view name) {
  // Every accepted name is ASCII, and no character outside ASCII lower-cases
  // to one of their letters, so ASCII lower-casing decides as full Unicode
  // lower-casing would.
  const std::string lowered = text::ascii_lower(name);
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (lowered == kNames[i].canonical) return static_cast<LLMProvider>(i);
  // These aliases are accepted but not given back: canonical_name answers "builtin-ai" for them.
  if (lowered == "localllama" || lowered == "local-llama") return LLMProvider::BuiltInAI;
  return Error::invalid("Unsupported LLM provider: " + std::string(name));
}

std::string_view canonical_name(LLMProvider p) { return names(p).canonical; }
std::string_view display_name(LLMProvider p) { return names(p).display; }
std::string_view variant_name(LLMProvider p) { return names(p).variant; }

}  // namespace corvane::summary
