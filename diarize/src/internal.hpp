#pragma once
// Helpers shared by the engine's sources: logging, standard-error lines and
// the internal error types that the public functions turn into Results.
#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "diarize/log.hpp"
#include "diarize/output.hpp"
#include "diarize/result.hpp"

namespace diarize::detail {

bool log_enabled(LogLevel level);
void log_record(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(level)) return;
  log_record(level, kSegmentorTarget, fmt::format(f, std::forward<Args>(args)...));
}

// Writes one line (a line feed is added) to standard error in one write.
void stderr_line(std::string_view line);
template <class... Args>
void eprint(fmt::format_string<Args...> f, Args&&... args) {
  stderr_line(fmt::format(f, std::forward<Args>(args)...));
}

// Thrown inside the engine; converted to an Error at the public boundary.
struct EngineFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EngineCancelled : std::exception {
  const char* what() const noexcept override { return kCancelledMessage; }
};

[[noreturn]] inline void fail(std::string message) { throw EngineFailure(std::move(message)); }

inline void check_keep_going(const KeepGoingFn& keep_going) {
  if (keep_going && !keep_going()) throw EngineCancelled();
}

// Converts the exception in flight into an Error value.
Error current_error();

// Runs fn, turning any exception into an Error.
template <class T, class Fn>
Result<T> guarded(Fn&& fn) {
  try {
    return Result<T>(fn());
  } catch (...) {
    return Result<T>(current_error());
  }
}

// Throws the Result's error (as an internal exception) or gives its value.
template <class T>
T unwrap(Result<T> r) {
  if (!r.ok()) {
    if (r.error().is_cancelled()) throw EngineCancelled();
    throw EngineFailure(r.error().message);
  }
  return std::move(r).value();
}

// Shortest decimal form that reads back as the same value ("1" for 1.0).
std::string shortest(double v);
std::string shortest(float v);

}  // namespace diarize::detail
