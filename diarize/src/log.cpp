/*
 * Holds the process-wide log callback and level, and implements the standard-error, error
 * conversion and number formatting helpers. Loggers first ask log_enabled, which takes no lock,
 * and only then format the text and pass it to log_record.
 */
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>

#include "internal.hpp"

namespace diarize {
namespace {

std::mutex g_log_mu;
// Shared ownership keeps a callback alive while log_record runs it, even if another thread
// replaces it meanwhile.
std::shared_ptr<const LogCallback> g_callback;
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Trace)};
std::atomic<bool> g_has_callback{false};

}  // namespace

void set_log_callback(LogCallback callback) {
  std::lock_guard lock(g_log_mu);
  if (callback) {
    g_callback = std::make_shared<const LogCallback>(std::move(callback));
    g_has_callback = true;
  } else {
    g_callback.reset();
    g_has_callback = false;
  }
}

void set_log_level(LogLevel max_level) { g_max_level = static_cast<int>(max_level); }

double round3(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

namespace detail {

// The answer may be out of date by the time a record is delivered, so log_record checks the
// callback again.
bool log_enabled(LogLevel level) {
  return g_has_callback.load(std::memory_order_relaxed) && static_cast<int>(level) <= g_max_level.load();
}

// The callback runs after the lock is released, so it may itself call set_log_callback without a
// deadlock.
void log_record(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogCallback> cb;
  {
    std::lock_guard lock(g_log_mu);
    cb = g_callback;
  }
  if (cb && *cb) {
    try {
      (*cb)(level, target, message);
    } catch (...) {
      // A failing host logger must not break a diarization.
    }
  }
}

void stderr_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  const char* p = s.data();
  std::size_t left = s.size();
  // A write may take only part of the line; the loop sends the rest and gives up on an error.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Call only from inside a catch handler: a bare throw with no exception in flight ends the
// process. Specific types come before std::exception, or a cancellation would turn into an
// ordinary failure.
Error current_error() {
  try {
    throw;
  } catch (const EngineCancelled&) {
    return Error::cancelled();
  } catch (const EngineFailure& e) {
    return Error::failure(e.what());
  } catch (const std::bad_alloc&) {
    return Error::failure("out of memory");
  } catch (const std::exception& e) {
    return Error::failure(e.what());
  } catch (...) {
    return Error::failure("unknown error");
  }
}

std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Not routed through double: 0.1f gives "0.1" here, but "0.10000000149011612" once widened.
std::string shortest(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace detail
}  // namespace diarize
