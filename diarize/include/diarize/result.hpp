#pragma once
// Error values of the diarization engine. Engine operations never throw
// across the library's interface: they return a Result.
#include <string>
#include <utility>
#include <variant>

namespace diarize {

enum class ErrorKind {
  Failure,    // any failure (model, file, numeric); the message says which
  Cancelled,  // the keep-going callback answered false
};

// The text of a cancellation.
inline constexpr const char* kCancelledMessage = "Speaker diarization cancelled";

struct Error {
  ErrorKind kind = ErrorKind::Failure;
  std::string message;

  static Error failure(std::string msg) { return {ErrorKind::Failure, std::move(msg)}; }
  static Error cancelled() { return {ErrorKind::Cancelled, kCancelledMessage}; }
  bool is_cancelled() const { return kind == ErrorKind::Cancelled; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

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
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that give nothing on success.
struct Ok {};
using Status = Result<Ok>;

}  // namespace diarize
