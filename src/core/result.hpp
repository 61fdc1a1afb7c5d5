#pragma once
// Failures as values, in one shape for the whole program.
//
// A function that can fail returns `Result<T>` (or `Status` when it has no
// value to give). The error carries a kind that callers branch on and a
// message written for people. An area whose failures need more than that
// (the database's engine code, the gateway's HTTP mapping) keeps its own
// error struct and uses `Result<T, ThatError>`.
//
//   [[nodiscard]] Result<Manifest> build_manifest(const fs::path& root);
//
//   auto manifest = build_manifest(source);
//   if (!manifest) return manifest.error();
//
// Header-only and free of library headers, so any public header may use it.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrorKind {
  Failed,        // anything the other kinds do not name; the message says what
  InvalidInput,  // the caller's arguments or a stored value were refused
  NotFound,      // the thing asked for does not exist
  Io,            // a file, folder or pipe operation failed
  Unavailable,   // a service, device or model is not there (or not yet)
  Conflict,      // the operation clashes with the current state (busy, exists)
  Cancelled,     // stopped on request
  TimedOut,      // gave up waiting
  Unsupported,   // a choice this build or platform does not serve
};

struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;

  static Error failed(std::string m) { return {ErrorKind::Failed, std::move(m)}; }
  static Error invalid(std::string m) { return {ErrorKind::InvalidInput, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static Error io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static Error unavailable(std::string m) { return {ErrorKind::Unavailable, std::move(m)}; }
  static Error conflict(std::string m) { return {ErrorKind::Conflict, std::move(m)}; }
  static Error cancelled(std::string m) { return {ErrorKind::Cancelled, std::move(m)}; }
  static Error timed_out(std::string m) { return {ErrorKind::TimedOut, std::move(m)}; }
  static Error unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }

  bool is(ErrorKind k) const { return kind == k; }
};

// The value of an operation that gives nothing on success.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "value and error types must differ");

 public:
  using value_type = T;
  using error_type = E;

  // A default-constructed Result holds a default value: `return {};` succeeds.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E = Error>
using StatusOf = Result<Unit, E>;
using Status = Result<Unit>;

// Success of a Status-returning function, for readers who prefer a name to `{}`.
inline Status ok_status() { return Unit{}; }

}  // namespace corvane

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define CORVANE_CHECK(expr)                             \
  do {                                                  \
    auto&& corvane_check_r_ = (expr);                   \
    if (!corvane_check_r_) return corvane_check_r_.error(); \
  } while (0)

// Declares `var` holding the value of `expr`, or returns its error.
#define CORVANE_TRY(var, expr)                                                       \
  auto CORVANE_CONCAT(corvane_try_, __LINE__) = (expr);                              \
  if (!CORVANE_CONCAT(corvane_try_, __LINE__))                                       \
    return std::move(CORVANE_CONCAT(corvane_try_, __LINE__)).error();                \
  auto var = std::move(CORVANE_CONCAT(corvane_try_, __LINE__)).value()
