/*
 * Provides the time, encoding, comparison and white-space helpers used across the gateway. Time
 * goes through now_utc and core's RFC 3339 code, and the trimming and searching functions share
 * one white-space test, space_len, which works on raw UTF-8 bytes.
 */
#include "gateway/util.hpp"
#include "core/time_format.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace corvane::gateway {

// The cast is needed because the tick of system_clock differs between platforms, while TimePoint
// is fixed to nanoseconds.
TimePoint now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

std::string format_rfc3339(TimePoint t) { return format_rfc3339_utc(t, "+00:00"); }

std::string rfc3339_now() { return format_rfc3339(now_utc()); }

std::optional<TimePoint> parse_rfc3339(std::string_view s) { return corvane::parse_rfc3339(s); }

std::string base64url_nopad(std::string_view bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters and two fill three, with zero bits at the end. The byte
  // 0xFF gives 63 and 48, that is "_w".
  if (rest == 1) {
    unsigned v = p[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must end
  // here. Only the length can show in the timing, not the content.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_visible_ascii_or_tab(std::string_view v) {
  // Reading as unsigned char keeps bytes from 128 up positive, so UTF-8 text is rejected. An empty
  // text passes.
  for (unsigned char c : v)
    if (!(c == 9 || (c >= 32 && c <= 126))) return false;
  return true;
}

namespace {
// Length of a Unicode white-space character at `i`, or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  // Gives 0 past the end, so a sequence cut off at the end of the text matches nothing and is
  // never read beyond it.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}
}  // namespace

std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_len(s, b);
    if (!n) break;
    b += n;
  }
  // Scan forward remembering the end of the last non-space character.
  std::size_t end = b, i = b;
  while (i < s.size()) {
    std::size_t n = space_len(s, i);
    if (n) {
      i += n;
    } else {
      // Stepping by single bytes is enough: in valid UTF-8 a continuation byte is never one of the
      // lead bytes space_len looks for. For " a b " the start is 1 and the end 4, which keeps "a
      // b".
      ++i;
      end = i;
    }
  }
  return std::string(s.substr(b, end - b));
}

bool contains_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (space_len(s, i)) return true;
  return false;
}

}  // namespace corvane::gateway
