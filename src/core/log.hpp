#pragma once
// The log facade every module writes through.
//
//   CV_INFO("app_lib::audio::pipeline", "[PIPELINE] started rate={}", rate);
//
// The target names the writing module ("app_lib::..." for the app's own
// code). Records that the level configuration drops cost one comparison and
// are never formatted. Every message passes the line formatter's redaction,
// but callers still redact user text, paths and device names themselves
// (see core/redact.hpp).
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace corvane::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether a record of this level and target would be written.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one record (already known to be enabled). Never throws; a failure to
// write is not reported to the caller.
void write(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept;

}  // namespace corvane::log

#define CV_LOG(level, target, ...)                                                              \
  do {                                                                                          \
    if (::corvane::log::enabled((level), (target))) {                                           \
      try {                                                                                     \
        ::corvane::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
      } catch (...) {                                                                           \
      }                                                                                         \
    }                                                                                           \
  } while (0)

#define CV_ERROR(target, ...) CV_LOG(::corvane::log::Level::Error, target, __VA_ARGS__)
#define CV_WARN(target, ...) CV_LOG(::corvane::log::Level::Warn, target, __VA_ARGS__)
#define CV_INFO(target, ...) CV_LOG(::corvane::log::Level::Info, target, __VA_ARGS__)
#define CV_DEBUG(target, ...) CV_LOG(::corvane::log::Level::Debug, target, __VA_ARGS__)
#define CV_TRACE(target, ...) CV_LOG(::corvane::log::Level::Trace, target, __VA_ARGS__)
