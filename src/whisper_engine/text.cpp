/*
 * Prepares text around the decoder: it bounds the context fed back as a prompt, cleans repetition
 * out of decoded text, and loads the custom-words settings. Cleaning works in stages, from tests
 * that discard the whole text to removal of repeated words and phrases, and an empty result means
 * nothing was worth keeping. Word lists are views into the text they were split from, so that text
 * must outlive them. Cuts and counts go by whole UTF-8 characters, and a settings file that cannot
 * be used yields default settings instead of an error.
 */
#include "whisper_engine/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <unordered_set>

#include "config/config_files.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/unicode_text.hpp"

namespace corvane::whisper_engine {

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::whisper_engine";

// Filler phrases that make a whole decoded text worthless.
constexpr std::array<std::string_view, 9> kFillerPhrases = {
    "thank you for watching", "thanks for watching", "like and subscribe", "music playing", "applause",
    "laughter",               "um um um",            "uh uh uh",           "ah ah ah"};

// A text of at least this many bytes made of at most kMaxDistinctChars characters is noise.
constexpr std::size_t kNoiseMinBytes = 11;
constexpr std::size_t kMaxDistinctChars = 3;
// Short texts (under 3 words) are checked for a repeated half only above this many characters.
constexpr std::size_t kHalfCheckMinChars = 8;
constexpr std::size_t kHalfCheckMinSplit = 8;
// Four words are the fewest that can hold a two-word phrase twice. The final ratio check uses the
// same minimum.
constexpr std::size_t kPhraseMinWords = 4;
constexpr std::size_t kPhraseMaxLength = 5;
constexpr float kRepeatedWordRatio = 0.7f;
constexpr float kCjkShare = 0.3f;

// UTF-8 bytes of the form 10xxxxxx continue a character and never start one.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(text::next_code_point(s, pos));
  return out;
}

// Cleans a text of fewer than three words: a text that is one half repeated
// becomes that half.
std::string clean_short(std::string_view input) {
  const std::string_view t = text::trim(input);
  // Byte offset of every character of t, plus the end.
  std::vector<std::size_t> offsets;
  // next_code_point() moves pos on to the next character. The offsets let the split point count
  // characters while substr() still cuts on byte boundaries.
  for (std::size_t pos = 0; pos < t.size();) {
    offsets.push_back(pos);
    text::next_code_point(t, pos);
  }
  const std::size_t chars = offsets.size();
  offsets.push_back(t.size());
  // When nothing is removed the input goes back untrimmed. The trimmed view serves only for the
  // comparison.
  if (chars < kHalfCheckMinChars) return std::string(input);
  // The split is searched from the middle down to two fifths of the length, because a space
  // between the halves puts the repeat off centre. "goodmorning goodmorning" has 23 characters, so
  // i runs from 11 to 9 and matches at 11, once the second part is trimmed.
  const std::size_t lowest = std::max(2 * chars / 5, kHalfCheckMinSplit);
  for (std::size_t i = chars / 2; i >= lowest && i > 0; --i) {
    const std::string_view head = t.substr(0, offsets[i]);
    if (head == text::trim(t.substr(offsets[i]))) return std::string(head);
  }
  return std::string(input);
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (text::is_unicode_space(text::next_code_point(s, pos))) {
      // Pushed only when a word is open, so runs of spaces and spaces at either end produce no
      // empty words.
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view utf8_tail(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // The cut moves back to the start of a character, so the result can be slightly longer than
  // asked. For "aé" and 1 byte, the cut at 2 falls inside the é and moves to 1, which returns both
  // of its bytes.
  std::size_t cut = text.size() - bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(cut);
}

std::string build_initial_prompt(const std::optional<std::string>& context, std::string_view base_prompt) {
  if (!context) return std::string(base_prompt);
  const std::string_view tail = utf8_tail(*context, kPromptTailBytes);
  // Without a base prompt the tail stands alone, which avoids a leading space.
  if (base_prompt.empty()) return std::string(tail);
  std::string out(base_prompt);
  out += ' ';
  out += tail;
  return out;
}

void append_prompt_text(std::optional<std::string>& accumulator, std::string_view text) {
  // Empty text leaves the accumulator unset, so build_initial_prompt() still sees that there is no
  // context.
  if (text.empty()) return;
  if (!accumulator) {
    accumulator = std::string(text);
    return;
  }
  accumulator->push_back(' ');
  accumulator->append(text);
  // The tail is a view into the accumulator itself, so it is copied into a new string before the
  // old contents are replaced.
  if (accumulator->size() > kPromptMaxBytes) accumulator = std::string(utf8_tail(*accumulator, kPromptKeepBytes));
}

std::string clean_repetitive_text(std::string_view input) {
  if (input.empty()) return {};
  // The lower-case copy is used only for the phrase search. Later stages work on the input, so the
  // kept words retain their case.
  const std::string lower = text::to_lower(input);
  for (auto phrase : kFillerPhrases)
    if (lower.find(phrase) != std::string::npos) return {};

  // The length is counted in bytes but the variety in characters, spaces included. "no no no no"
  // has 11 bytes and only n, o and the space, so it is dropped.
  if (input.size() >= kNoiseMinBytes) {
    const auto cps = code_points(input);
    if (std::set<char32_t>(cps.begin(), cps.end()).size() <= kMaxDistinctChars) return {};
  }

  const auto words = split_words(input);
  if (words.size() < 3) return clean_short(input);

  // Runs of one word repeated become the word once.
  std::vector<std::string_view> collapsed;
  // The comparison is exact: "the the cat" becomes "the cat", but "The the cat" stays as it is.
  for (const auto& w : words)
    if (collapsed.empty() || collapsed.back() != w) collapsed.push_back(w);

  // A phrase of 2 to 5 words said twice in a row is kept once.
  std::vector<std::string_view> kept;
  if (collapsed.size() >= kPhraseMinWords) {
    const std::size_t n = collapsed.size();
    std::size_t s = 0;
    while (s < n) {
      bool matched = false;
      if (n - s >= kPhraseMinWords) {
        // A phrase can be at most half of the words left, and never over five: 4 words left allow
        // only length 2, 12 allow 2 to 5. Shorter phrases are tried first.
        const std::size_t max_p = std::min(kPhraseMaxLength, std::max<std::size_t>(2, (n - s) / 2));
        for (std::size_t p = 2; p <= max_p && !matched; ++p) {
          if (s + 2 * p > n) break;
          if (std::equal(collapsed.begin() + static_cast<std::ptrdiff_t>(s),
                         collapsed.begin() + static_cast<std::ptrdiff_t>(s + p),
                         collapsed.begin() + static_cast<std::ptrdiff_t>(s + p))) {
            kept.insert(kept.end(), collapsed.begin() + static_cast<std::ptrdiff_t>(s),
                        collapsed.begin() + static_cast<std::ptrdiff_t>(s + p));
            // Steps over both copies after keeping one. In "we go we go home", s moves from 0 to 4
            // and "home" is then copied on its own, which gives "we go home".
            s += 2 * p;
            matched = true;
          }
        }
      }
      if (!matched) kept.push_back(collapsed[s++]);
    }
  } else {
    kept = collapsed;
  }
  // Words are joined by single spaces, so other white space and any at the ends is gone, even if
  // no word was removed.
  std::string joined = join(kept);

  const auto final_words = split_words(joined);
  if (final_words.size() >= kPhraseMinWords) {
    std::unordered_set<std::string> distinct;
    // Case is ignored here, unlike in the earlier stages, so variants in capitals count as
    // repeats.
    for (const auto& w : final_words) distinct.insert(text::to_lower(w));
    const float repeated = static_cast<float>(final_words.size() - distinct.size());
    // Ten words of which two are distinct give 8 / 10 = 0.8, above the limit, and the whole text
    // is dropped.
    if (repeated / static_cast<float>(final_words.size()) > kRepeatedWordRatio) return {};
  }
  return joined;
}

bool is_cjk_majority(std::string_view s) {
  std::size_t total = 0;
  std::size_t cjk = 0;
  for (std::size_t pos = 0; pos < s.size(); ++total) {
    const char32_t c = text::next_code_point(s, pos);
    // Besides Han ideographs, the ranges take in Japanese kana and Korean Hangul.
    const bool in = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
                    (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF);
    if (in) ++cjk;
  }
  if (total == 0) return false;
  // The threshold is a share of 0.3, not a half: 4 such characters in 10 are enough, 2 are not.
  // Spaces and punctuation count towards the total.
  return static_cast<float>(cjk) / static_cast<float>(total) >= kCjkShare;
}

config::CustomWordsConfigData parse_whisper_custom_words(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = rec::parse_json(text);
  } catch (const std::exception& e) {
    // The parser's own words, with the place they were found.
    CV_WARN(kLog, "Failed to parse custom words config: {}", e.what());
    // Malformed JSON costs the custom words but does not stop the caller.
    return {};
  }
  return config::custom_words_from_json(j);
}

config::CustomWordsConfigData load_whisper_custom_words(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  std::error_code ec;
  // The error_code form does not throw, and a path that cannot be checked is treated like a
  // missing file, without a log entry.
  if (!std::filesystem::exists(*path, ec)) return {};
  auto content = read_file(*path);
  if (!content) {
    CV_DEBUG(kLog, "Could not read custom words config: {}", content.error().message);
    return {};
  }
  return parse_whisper_custom_words(*content);
}

}  // namespace corvane::whisper_engine
