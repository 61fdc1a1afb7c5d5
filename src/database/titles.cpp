#include "database/titles.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace corvane::database {

namespace {
bool ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The title after "Meeting " as code points; none for text that is not UTF-8.
std::optional<std::vector<UChar32>> code_points(std::string_view s) {
  std::vector<UChar32> out;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The two automatic forms, one character per place: 'd' any decimal digit
// (the date's digits may be any script's), 'H' and 'M' the hour's and the
// minute's digits, anything else that very character.
constexpr std::string_view kShortForm = "dd_dd_dd_HH_MM_dd";
constexpr std::string_view kLongForm = "dddd-dd-dd_HH-MM-dd";

// Matches `rest` against `form`; the hour's and minute's characters as
// written (still to be read as ASCII digits).
bool match(const std::vector<UChar32>& rest, std::string_view form, std::u32string& hh, std::u32string& mm) {
  if (rest.size() != form.size()) return false;
  hh.clear();
  mm.clear();
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char f = form[i];
    const UChar32 c = rest[i];
    if (f == 'd' || f == 'H' || f == 'M') {
      if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return false;
      if (f == 'H') hh.push_back(static_cast<char32_t>(c));
      if (f == 'M') mm.push_back(static_cast<char32_t>(c));
    } else if (c != static_cast<UChar32>(f)) {
      return false;
    }
  }
  return true;
}

// A two-digit group written in ASCII digits; none for other digits.
std::optional<int> ascii_number(const std::u32string& digits) {
  int n = 0;
  for (char32_t c : digits) {
    if (c < U'0' || c > U'9') return std::nullopt;
    n = n * 10 + static_cast<int>(c - U'0');
  }
  return n;
}
}  // namespace

std::optional<std::string> humanize_legacy_meeting_title(std::string_view title) {
  constexpr std::string_view kPrefix = "Meeting ";
  if (title.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const auto rest = code_points(title.substr(kPrefix.size()));
  if (!rest) return std::nullopt;
  std::u32string hh, mm;
  if (!match(*rest, kShortForm, hh, mm) && !match(*rest, kLongForm, hh, mm)) return std::nullopt;
  const auto h = ascii_number(hh);
  const auto m = ascii_number(mm);
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  int h12 = *h % 12 == 0 ? 12 : *h % 12;
  return fmt::format("New Meeting \u00B7 {}:{:02} {}", h12, *m, *h < 12 ? "AM" : "PM");
}

namespace {
constexpr std::string_view kNumberedPrefix = "Meeting ";
// More digits than any library reaches; longer runs are no number of ours.
constexpr std::size_t kMaxNumberDigits = 9;
}  // namespace

std::string numbered_meeting_title(std::uint64_t n) { return fmt::format("{}{}", kNumberedPrefix, n); }

std::optional<std::uint64_t> numbered_meeting_title_number(std::string_view title) {
  if (title.substr(0, kNumberedPrefix.size()) != kNumberedPrefix) return std::nullopt;
  const std::string_view digits = title.substr(kNumberedPrefix.size());
  if (digits.empty() || digits.size() > kMaxNumberDigits || digits[0] == '0' || !ascii_digits(digits)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

std::string humanize_meeting_title(std::string title) {
  if (auto h = humanize_legacy_meeting_title(title)) return *h;
  return title;
}

}  // namespace corvane::database
