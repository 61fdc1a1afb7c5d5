/*
 * Turns a nanosecond UTC time into RFC 3339 text and reads such text back. Formatting splits the
 * time into day, clock and fraction and writes the digits into a stack buffer. Parsing checks
 * fixed positions from left to right, then the optional fraction and the offset, and gives up at
 * the first mismatch. The fields then meet in a day count from 1970, and the offset is subtracted
 * to reach UTC.
 */
#include "core/time_format.hpp"

#include <chrono>
#include <optional>

namespace corvane {

// Formatted by hand from the civil date: no time-zone lock, no printf.
std::string format_rfc3339_utc(UtcNanos t, std::string_view offset) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the remainders from going negative before 1970: one
  // nanosecond before the epoch gives 1969-12-31, 23:59:59 and 999'999'999 nanoseconds.
  const auto day = floor<days>(t);
  const auto secs = floor<seconds>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{secs - day};
  const long long nanos = (t - secs).count();  // 0 .. 999'999'999
  char buf[48];
  char* end = buf;
  auto put = [&end](long long v, int width) {
    // Fills the field from its last digit backwards, which pads with zeros: 7 at width 2 gives
    // "07".
    for (int i = width - 1; i >= 0; --i, v /= 10) end[i] = static_cast<char>('0' + v % 10);
    end += width;
  };
  put(static_cast<int>(date.year()), 4);  // 1677 .. 2262: what nanoseconds since 1970 reach
  *end++ = '-';
  put(static_cast<unsigned>(date.month()), 2);
  *end++ = '-';
  put(static_cast<unsigned>(date.day()), 2);
  *end++ = 'T';
  put(clock.hours().count(), 2);
  *end++ = ':';
  put(clock.minutes().count(), 2);
  *end++ = ':';
  put(clock.seconds().count(), 2);
  if (nanos != 0) {
    *end++ = '.';
    // The coarsest unit that loses nothing wins: 1'500'000 ns is no whole number of milliseconds
    // but is 1500 microseconds, written as ".001500".
    if (nanos % 1'000'000 == 0)
      put(nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0)
      put(nanos / 1'000, 6);
    else
      put(nanos, 9);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(end - buf) + offset.size());
  out.append(buf, static_cast<std::size_t>(end - buf));
  out += offset;
  return out;
}

namespace {
// Leaves `out` untouched on failure, so a caller may read it only after true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

std::optional<UtcNanos> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The 19 characters of date and time plus at least "Z"; the fixed indexes below rely on this
  // length.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (D > mdays[M - 1]) return std::nullopt;
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // After nine digits `scale` is 0, so further digits are accepted but dropped without
      // rounding.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time is ahead of UTC for "+", hence the subtraction below: 13:05:51+02:00 is 11:05:51
    // UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second is read as the last second of its minute
  long long total = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400LL + h * 3600LL +
                    m * 60LL + sec - offset;
  return UtcNanos(std::chrono::seconds(total)) + std::chrono::nanoseconds(nanos);
}

}  // namespace corvane
