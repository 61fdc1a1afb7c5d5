// Placeholder sink until the file logger is configured: warnings and errors to stderr.
#include "core/log.hpp"

#include <cstdio>

namespace corvane::log {

bool enabled(Level level, std::string_view) noexcept { return level <= Level::Warn && level != Level::Off; }

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept {
  std::fprintf(stderr, "[%d][%.*s][%s:%d] %.*s\n", static_cast<int>(level), static_cast<int>(target.size()),
               target.data(), file, line, static_cast<int>(message.size()), message.data());
}

}  // namespace corvane::log
