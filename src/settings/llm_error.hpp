#pragma once
// The error body an LLM provider's web API answers with:
// {"error": {"message": "..."}} (other members ignored) or {"error": "..."},
// also as a one-element array. The chat clients read the provider's message
// from it and fall back to the body text when it does not read.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::settings {

// The provider's message, or the reader's error (InvalidInput):
// "missing field `error`", "duplicate field `error` ...", or
// "data did not match any variant of untagged enum LLMError".
[[nodiscard]] Result<std::string> read_llm_error_message(std::string_view body);

}  // namespace corvane::settings
