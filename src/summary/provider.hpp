#pragma once
// The summary provider kinds and the names that select them. Pure.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::summary {

enum class LLMProvider : std::uint8_t { OpenAI, Claude, Groq, Ollama, OpenRouter, CustomOpenAI, BuiltInAI, Hosted };

// The kind of a stored provider name, compared after lower-casing: "openai",
// "claude", "groq", "ollama", "openrouter", "custom-openai", "builtin-ai"
// (also "localllama", "local-llama"), "hosted". Nothing is trimmed. Fails
// with "Unsupported LLM provider: {name as given}".
[[nodiscard]] Result<LLMProvider> parse_llm_provider(std::string_view name);

// "openai", "claude", ..., "builtin-ai", "hosted": the one name of the kind
// under which its key is stored and its failures are reported.
std::string_view canonical_name(LLMProvider p);
// How the LLM client names the kind in its log lines ("Custom OpenAI", "Built-in AI").
std::string_view display_name(LLMProvider p);
// The kind's own name ("CustomOpenAI", "BuiltInAI"), as the processor logs it.
std::string_view variant_name(LLMProvider p);

}  // namespace corvane::summary
