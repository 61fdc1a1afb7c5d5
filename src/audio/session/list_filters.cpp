/*
 * Sorts model ids by fixed word lists on a lower-cased copy, so the words in the tables must be
 * lower case themselves. The Groq filter only excludes, so an unknown or empty id passes it.
 */
#include "audio/session/list_filters.hpp"

#include <string>

#include "core/unicode_text.hpp"

namespace corvane::audio::session {

namespace {
constexpr std::string_view kGroqExcluded[] = {"whisper", "embed", "guard", "tool-use"};
constexpr std::string_view kOpenAiPrefixes[] = {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"};
constexpr std::string_view kOpenAiExcluded[] = {"embedding", "tts",      "whisper",  "dall-e", "babbage",
                                                "davinci",   "instruct", "realtime", "audio"};

template <std::size_t N>
bool contains_any(const std::string& text, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}
}  // namespace

bool is_groq_chat_model(std::string_view model_id) { return !contains_any(text::to_lower(model_id), kGroqExcluded); }

bool is_openai_chat_model(std::string_view model_id) {
  const std::string l = text::to_lower(model_id);
  bool prefixed = false;
  // The hyphen belongs to the prefix, so a bare "o1" fails. "gpt-4o-audio-preview" passes here and
  // is dropped by "audio" below.
  for (auto p : kOpenAiPrefixes) prefixed = prefixed || l.starts_with(p);
  return prefixed && !contains_any(l, kOpenAiExcluded);
}

}  // namespace corvane::audio::session
