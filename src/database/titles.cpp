#include "database/titles.hpp"

#include <fmt/format.h>

namespace corvane::database {

namespace {
bool ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
// Matches "<d2>_<d2>_<d2>_<HH>_<MM>_<d2>" or "<d4>-<d2>-<d2>_<HH>-<MM>-<d2>".
// Only ASCII digits can form a valid time, so other digit forms give none.
bool match(std::string_view rest, std::string_view& hh, std::string_view& mm) {
  auto group = [&](std::size_t pos, std::size_t n) { return rest.substr(pos, n); };
  if (rest.size() == 17 && rest[2] == '_' && rest[5] == '_' && rest[8] == '_' && rest[11] == '_' && rest[14] == '_') {
    for (std::size_t p : {0u, 3u, 6u, 9u, 12u, 15u})
      if (!ascii_digits(group(p, 2))) return false;
    hh = group(9, 2);
    mm = group(12, 2);
    return true;
  }
  if (rest.size() == 19 && rest[4] == '-' && rest[7] == '-' && rest[10] == '_' && rest[13] == '-' && rest[16] == '-') {
    if (!ascii_digits(group(0, 4))) return false;
    for (std::size_t p : {5u, 8u, 11u, 14u, 17u})
      if (!ascii_digits(group(p, 2))) return false;
    hh = group(11, 2);
    mm = group(14, 2);
    return true;
  }
  return false;
}
}  // namespace

std::optional<std::string> humanize_legacy_meeting_title(std::string_view title) {
  constexpr std::string_view kPrefix = "Meeting ";
  if (title.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view hh, mm;
  if (!match(title.substr(kPrefix.size()), hh, mm)) return std::nullopt;
  int h = (hh[0] - '0') * 10 + (hh[1] - '0');
  int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  if (h >= 24 || m >= 60) return std::nullopt;
  int h12 = h % 12 == 0 ? 12 : h % 12;
  return fmt::format("New Meeting \u00B7 {}:{:02} {}", h12, m, h < 12 ? "AM" : "PM");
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
