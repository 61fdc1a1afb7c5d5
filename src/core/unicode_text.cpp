/*
 * Decodes, checks, cleans, splits and folds UTF-8 text, with ICU supplying the character
 * properties and case mappings. Most of the scanning goes through `next_code_point`, which turns
 * an invalid sequence into U+FFFD and moves a byte position forward, so loops end on damaged input
 * and cuts fall between characters. The ASCII helpers work on plain bytes instead. No state is
 * kept between calls; functions that return views point into the caller's text, which has to
 * outlive them.
 */
#include "core/unicode_text.hpp"

#include <cstring>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvane::text {

bool is_unicode_space(char32_t cp) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

bool is_control_or_hidden(char32_t cp) noexcept {
  constexpr char32_t kZeroWidthNonJoiner = 0x200C;
  constexpr char32_t kZeroWidthJoiner = 0x200D;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // ICU classes both joiners as format characters, so this exit has to come before the category
  // test.
  if (cp == kZeroWidthNonJoiner || cp == kZeroWidthJoiner) return false;
  return u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR;
}

std::string shown_text(std::string_view text, Breaks breaks) {
  constexpr std::string_view kStandIn = "\xEF\xBF\xBD";  // U+FFFD
  constexpr char32_t kNextLine = 0x85, kLineSeparator = 0x2028, kParagraphSeparator = 0x2029;
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  // Copies the untouched bytes since `run`, appends the replacement and skips the original bytes
  // up to `end`. Text that needs no change is thus copied in whole runs.
  auto put = [&](std::size_t start, std::size_t end, std::string_view instead) {
    out.append(text.substr(run, start - run));
    out.append(instead);
    run = end;
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t cp = next_code_point(text, at);
    // `at` already stands behind the CR here, so it indexes the possible LF.
    const bool crlf = cp == '\r' && at < text.size() && text[at] == '\n';
    const bool line_break = cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == kNextLine ||
                            cp == kLineSeparator || cp == kParagraphSeparator;
    if (line_break || cp == '\t') {
      // With StandIn the pair is not merged: the CR is replaced now and the LF on the next pass,
      // giving two U+FFFD.
      if (crlf && breaks != Breaks::StandIn) {
        put(start, at + 1, breaks == Breaks::Kept ? "\n" : " ");
        at += 1;
        continue;
      }
      // Nothing is copied here; the character stays in the pending run and goes out with the next
      // `put` or the final append.
      if (breaks == Breaks::Kept && (cp == '\n' || cp == '\t')) continue;
      put(start, at, breaks == Breaks::Blank ? std::string_view(" ") : kStandIn);
      continue;
    }
    // An invalid sequence decodes as U+FFFD too.
    if (is_control_or_hidden(cp) || cp == 0xFFFD) put(start, at, kStandIn);
  }
  out.append(text.substr(run));
  return out;
}

// `pos` must be below s.size(), because U8_NEXT reads the first byte before it compares with the
// length.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(pos);
  const int32_t len = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(p, i, len, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

// Returns the full size when the text is shorter than the limit. For "aéb" and 2 characters the
// result is 3, as "é" takes two bytes.
std::size_t prefix_bytes_for_chars(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) next_code_point(s, pos);
  return pos;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::size_t ascii_prefix(std::string_view s) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    // One set top bit means a non-ASCII byte somewhere in these eight, whatever the machine's byte
    // order. The byte loop below then finds its exact place, and also handles a tail of fewer than
    // eight bytes.
    if (w & kHigh) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    // Runs of ASCII are valid as they stand.
    i += static_cast<int32_t>(ascii_prefix(s.substr(static_cast<std::size_t>(i))));
    // The ASCII run may have reached the end, where U8_NEXT would read past the text.
    if (i >= len) break;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means that no word is open, which makes `flush` harmless on repeated, leading or trailing
  // white space.
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    words.push_back(s.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(s, pos);
    if (is_unicode_space(cp)) {
      flush(at);
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // Closes a word that runs to the end of the text with no white space after it.
  flush(s.size());
  return words;
}

std::string join_words(std::string_view s, std::string_view sep) {
  std::string out;
  for (std::string_view w : split_words(s)) {
    // Words are never empty, so an empty `out` can only mean that this is the first one.
    if (!out.empty()) out.append(sep);
    out.append(w);
  }
  return out;
}

bool contains_space(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    if (is_unicode_space(next_code_point(s, pos))) return true;
  }
  return false;
}

void ascii_lower_into(std::string_view s, char* out) noexcept {
  // Without a branch per byte, so that the compiler can do many at once.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes below 'A' wrap to large values, so one comparison covers both ends of the range: 'A'
    // gives 0, 'Z' 25, '[' 26 and '@' 255.
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s.size(), '\0');
  ascii_lower_into(s, out.data());
  return out;
}

// The result can differ in length from the input, and invalid sequences come back as U+FFFD.
std::string to_lower(std::string_view s) {
  std::string out;
  // The root locale: the default one follows the user's language (a Turkish
  // one lowers "I" to a dotless i), and no caller wants that.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Decoding moves a copy, so `begin` stays on the first character that is not white space.
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;  // end of the last non-space character
  std::size_t pos = begin;
  while (pos < s.size()) {
    const char32_t cp = next_code_point(s, pos);
    // Inner white space is kept once a later character moves `end` past it: " a b " gives "a b".
    // Text of white space alone leaves `end` at `begin`, an empty view.
    if (!is_unicode_space(cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::u32string letters_and_digits_folded(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = static_cast<UChar32>(next_code_point(s, pos));
    // "Don't" and "DONT" both become "dont". Combining marks are neither letters nor digits, so a
    // decomposed accent is dropped while a precomposed letter keeps its own.
    if (u_isalnum(cp)) out.push_back(static_cast<char32_t>(u_tolower(cp)));
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product itself could wrap. With v at
    // 1844674407370955161 a final 5 still fits, giving UINT64_MAX, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace corvane::text
