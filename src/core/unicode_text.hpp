#pragma once
// Small UTF-8 helpers shared by the logging code (white space and character
// counts follow Unicode, not ASCII).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// Unicode White_Space property.
bool is_unicode_space(char32_t cp) noexcept;
// C0 and C1 controls and DEL (which move a terminal's cursor or start its
// escape sequences), and the invisible format characters (direction marks,
// overrides and isolates, zero-width spaces, the byte order mark, tags),
// which make a text read as another ("Invoice \u202Egpj.exe" shows as
// "Invoice exe.jpg"). The two zero-width joiners are not: Persian, the Indic
// scripts and emoji sequences need them to be shown right.
bool is_control_or_hidden(char32_t cp) noexcept;
// How `shown_text` treats the line breaks (CR LF, CR, LF, VT, FF, NEL, the
// Unicode line and paragraph separators) and tabs of a text.
enum class Breaks {
  // A whole text of its own (a summary, a help page): line feeds and tabs
  // stay, CR LF becomes a line feed; every other break becomes U+FFFD.
  Kept,
  // One line of a saved text (an export's title or segment): each break
  // (CR LF as one) and each tab becomes a blank.
  Blank,
  // One value inside a terminal's line or row: breaks and tabs become
  // U+FFFD, like the other controls.
  StandIn,
};
// What a terminal or a saved text may be given of a user's, a file's or a
// server's text: every control and invisible format character
// (is_control_or_hidden: escape sequences, backspace, a lone carriage
// return, direction overrides) and every invalid UTF-8 sequence becomes
// U+FFFD, so that nothing in the text moves the cursor, draws over a line or
// reads as another text; line breaks and tabs as `breaks` says. The rest of
// the text stays as it is.
std::string shown_text(std::string_view text, Breaks breaks);
// Decodes the code point at `pos` and advances `pos`; an invalid sequence
// yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;
// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view s) noexcept;
// Byte length of the first `max_chars` characters.
std::size_t prefix_bytes_for_chars(std::string_view s, std::size_t max_chars) noexcept;
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s) noexcept;
// The words between runs of white space (no empty pieces), in order.
std::vector<std::string_view> split_words(std::string_view s);
// Splits at runs of white space, drops empty pieces, joins them with `sep`.
std::string join_words(std::string_view s, std::string_view sep);
bool contains_space(std::string_view s) noexcept;
// Full Unicode lower-casing (root locale, so "İ" and "ẞ" follow the default rules).
std::string to_lower(std::string_view s);
// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view s) noexcept;
// The letters and digits of the text, each lower-cased on its own (simple
// case mapping): what is left of a word once case, punctuation and symbols
// are set aside, for telling whether two spellings are one word.
std::u32string letters_and_digits_folded(std::string_view s);

// A–Z become a–z; every other byte stays (file-name and header rules).
std::string ascii_lower(std::string_view s);
// The same into `out`, which has room for s.size() bytes.
void ascii_lower_into(std::string_view s, char* out) noexcept;
// Length of the leading run of ASCII bytes (below 0x80), read eight at a time.
std::size_t ascii_prefix(std::string_view s) noexcept;
// An unsigned decimal: an optional "+", then one or more digits and nothing
// else; none on anything else or on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

}  // namespace corvane::text
