#pragma once
// Text helpers of the summary area: Unicode white-space trimming and the
// line splitting that templates, prompts and summaries share.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::summary {

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at line feeds; a carriage return directly before a line feed goes
// with it, and a line feed at the very end opens no further line.
std::vector<std::string_view> split_lines(std::string_view s);

// The code points of UTF-8 text (an invalid byte reads as U+FFFD), and back.
std::u32string to_code_points(std::string_view s);
std::string to_utf8(std::u32string_view s);
// A decimal digit of any script (Unicode Nd).
bool is_decimal_digit(char32_t c);

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace corvane::summary
