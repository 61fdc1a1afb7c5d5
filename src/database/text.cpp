/*
 * Lower-cases, trims and measures UTF-8 text, and converts between nanosecond UTC times and their
 * stored text. Trimming, counting and offsets walk the bytes through one code point reader, and
 * the time formats share one date writer. The SQL function lowers by the same rule as the C++ one,
 * so a column lowered in a query can be compared with a term lowered in code. Nothing here keeps
 * state, but the SQL function exists only on connections it was registered on.
 */
#include "database/text.hpp"

#include "core/unicode_text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstring>
#include <vector>

namespace corvane::database {

std::string unicode_lower(std::string_view text) {
  // Plain ASCII (most stored text) lowers letter by letter, as the full
  // Unicode mapping does for it.
  if (text::ascii_prefix(text) == text.size()) return text::ascii_lower(text);
  if (!text::is_valid_utf8(text)) return std::string(text);
  return text::to_lower(text);
}

// Reads the code point at byte `i` and moves `i` past it; at the end it returns false and leaves
// both alone. A malformed sequence gives a negative `c` but still advances, so the loops built on
// this end.
static bool next_cp(std::string_view s, int32_t& i, UChar32& c) {
  if (i >= static_cast<int32_t>(s.size())) return false;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return true;
}

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view trim_unicode(std::string_view text) {
  int32_t i = 0, start = 0;
  UChar32 c;
  // leading
  while (true) {
    // next_cp has already stepped over the first non-space when it is recognised, so its start
    // must be kept beforehand.
    int32_t before = i;
    if (!next_cp(text, i, c)) { start = i; break; }
    if (c < 0 || !u_isUWhiteSpace(c)) { start = before; break; }
  }
  // trailing: scan from start and remember the end of the last non-space
  int32_t end = start;
  // Steps back onto the first non-space; without this a one-letter text would leave `end` at
  // `start` and come out empty.
  i = start;
  while (next_cp(text, i, c)) {
    // For " a b " `start` is 1 and `end` goes 2, then 4, giving "a b". Malformed bytes count as
    // non-space and are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  int32_t i = 0;
  UChar32 c;
  while (next_cp(text, i, c)) ++n;
  return n;
}

// In "aéb" character 2 is at byte 3, because é takes two bytes.
std::size_t char_offset(std::string_view text, std::size_t n) {
  int32_t i = 0;
  UChar32 c;
  for (std::size_t k = 0; k < n; ++k) {
    if (!next_cp(text, i, c)) break;
  }
  return static_cast<std::size_t>(i);
}

static void sql_lower(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* t = sqlite3_value_text(argv[0]);
  // Asked for after sqlite3_value_text, which may convert the value, so that the length is that of
  // the converted text.
  int n = sqlite3_value_bytes(argv[0]);
  const std::string_view in(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n));
  // Searches lower every candidate's text: ASCII text is lowered straight
  // into the result's own buffer.
  if (text::ascii_prefix(in) == in.size()) {
    // The extra byte keeps the request above zero for empty text: sqlite3_malloc64(0) returns
    // null, which would be reported as out of memory.
    auto* out = static_cast<char*>(sqlite3_malloc64(in.size() + 1));
    if (!out) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    text::ascii_lower_into(in, out);
    // SQLite now owns the buffer and releases it with sqlite3_free.
    sqlite3_result_text64(ctx, out, in.size(), sqlite3_free, SQLITE_UTF8);
    return;
  }
  std::string out = unicode_lower(in);
  // SQLITE_TRANSIENT makes SQLite take a copy, since `out` is gone on return.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int register_unicode_lower(sqlite3* db) {
  return sqlite3_create_function_v2(db, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    sql_lower, nullptr, nullptr, nullptr);
}

TimePoint now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Picks the shortest of the three widths that loses nothing: 500'000'000 gives ".500", 1'500'000
// gives ".001500".
static std::string fraction(std::int64_t ns) {
  if (ns == 0) return {};
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

static std::string date_time(TimePoint t, char sep) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so that times before 1970 keep a time of day that is not
  // negative.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999)
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", year, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), sep, h.count(), m.count(), s.count(), fraction(ns));
  // The common years written digit by digit (lists write two per row).
  char out[19];
  // Fills from the right and pads with zeros: put(5, 3, 2) writes "03" at places 5 and 6.
  auto put = [&](int at, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  out[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = sep;
  put(11, h.count(), 2);
  out[13] = ':';
  put(14, m.count(), 2);
  out[16] = ':';
  put(17, s.count(), 2);
  return std::string(out, sizeof out) + fraction(ns);
}

std::string rfc3339(TimePoint t) { return date_time(t, 'T') + "+00:00"; }
std::string sql_datetime(TimePoint t) { return date_time(t, ' '); }
// Cuts the seconds off without rounding, so 14:05:59 stays 14:05. The 16 counts on a year of four
// characters.
std::string minute_stamp(TimePoint t) { return date_time(t, ' ').substr(0, 16); }

std::optional<TimePoint> parse_datetime(std::string_view s) {
  using namespace std::chrono;
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index, which keeps the fixed positions up to 18
  // in range.
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != ' ' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) ||
      s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (nd < 9) ns = ns * 10 + (s[pos] - '0');
      ++nd;
      ++pos;
    }
    if (nd == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times. Digits after the ninth were skipped above.
    for (std::size_t k = nd; k < 9; ++k) ns *= 10;
  }
  // Stays zero when no zone follows, so such a text is read as UTC.
  std::int64_t offset_min = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh, om;
      if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
        return std::nullopt;
      offset_min = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
      pos += 6;
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  TimePoint t = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + nanoseconds{ns};
  // The text holds local time, so the offset is taken away: 14:00+02:00 becomes 12:00 UTC.
  return t - minutes{offset_min};
}

}  // namespace corvane::database
