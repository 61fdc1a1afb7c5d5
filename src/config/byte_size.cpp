#include "config/byte_size.hpp"

#include <fmt/format.h>

#include <cmath>

namespace corvane::config {

std::string format_byte_size(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  const char* unit;
  int shift;
  if (n < (1LL << 20)) unit = "KB", shift = -10;
  else if (n < (1LL << 30)) unit = "MB", shift = -20;
  else unit = "GB", shift = -30;
  double q = std::ldexp(static_cast<double>(n), shift);
  // Rounds the exact binary value (an exact tie goes to the even digit),
  // independent of the locale.
  return fmt::format("{:.1f} {}", q, unit);
}

}  // namespace corvane::config
