/*
 * Splits the text into code points with their byte ranges first, so that each white-space
 * character can be judged by the one after it. Other characters are copied by range, which keeps
 * invalid bytes unchanged.
 */
#include "core/decode_spacing.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace corvane {

namespace {

bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto mask = U_GET_GC_MASK(c);
  if (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
  return u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

struct CodePoint {
  UChar32 c;  // negative for an invalid byte sequence
  std::size_t begin, end;
};

}  // namespace

std::string tidy_decoded_spacing(std::string_view text) {
  std::vector<CodePoint> cps;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    cps.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)});
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const auto& cp = cps[k];
    bool space = cp.c >= 0 && u_hasBinaryProperty(cp.c, UCHAR_WHITE_SPACE);
    if (!space) {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
      continue;
    }
    // Drops the very first character only, so "  a" gives " a".
    if (k == 0) continue;  // leading white space
    // In a run, only the last space can have a word character next: "a  b" gives "a b", and "a ,"
    // gives "a,".
    if (k + 1 < cps.size() && is_word_char(cps[k + 1].c)) out += ' ';
  }
  return out;
}

}  // namespace corvane
