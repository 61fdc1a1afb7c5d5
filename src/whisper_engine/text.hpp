#pragma once
// The Whisper engine's text rules, pure and thread-free: the decoder prompt
// (a base sentence and the tail of the rolling transcript), the rolling
// prompt accumulator, the clean-up of repeated or filler text, the test for
// CJK-heavy text, and the reader of the custom-words file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"

namespace corvane::whisper_engine {

// The English base prompt, used only when the language is exactly "en".
inline constexpr std::string_view kBasePrompt = "Meeting discussion with team members.";
// Bytes of rolling context handed to the decoder.
inline constexpr std::size_t kPromptTailBytes = 800;
// The accumulator is cut back to its last kPromptKeepBytes once it is longer
// than kPromptMaxBytes.
inline constexpr std::size_t kPromptMaxBytes = 2000;
inline constexpr std::size_t kPromptKeepBytes = 1600;

// The last `bytes` bytes of `text`, moved back to the first byte of the
// character the cut falls in (so up to three bytes more); the whole text
// when it is not longer.
std::string_view utf8_tail(std::string_view text, std::size_t bytes);

// No context: the base prompt. Otherwise the context's tail, preceded by the
// base prompt and one space when the base prompt is not empty.
std::string build_initial_prompt(const std::optional<std::string>& context, std::string_view base_prompt);

// Appends an accepted transcript to the rolling prompt: nothing for an empty
// text; the text itself when the accumulator is empty; else one space and
// the text, then the cut to the last 1600 bytes once over 2000.
void append_prompt_text(std::optional<std::string>& accumulator, std::string_view text);

// Strips filler phrases, whole-text loops and repetitions; may yield "".
std::string clean_repetitive_text(std::string_view text);

// At least 30 % of the characters are CJK ideographs, kana or hangul.
bool is_cjk_majority(std::string_view text);

// Words split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// Reads the custom-words file by the configuration loader's lenient rules
// (config::custom_words_from_json): objects with a string "word" are kept,
// anything else in "words" is skipped. A missing path or file gives enabled,
// 0.2 and no words silently; an unreadable file (Debug log) or bad JSON
// (Warning) gives them too. Never fails.
config::CustomWordsConfigData load_whisper_custom_words(const std::optional<std::filesystem::path>& path);
// The same rules on a file's text (the JSON part of the reader).
config::CustomWordsConfigData parse_whisper_custom_words(std::string_view text);

}  // namespace corvane::whisper_engine
