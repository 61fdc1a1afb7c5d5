#pragma once
// A value or one line of error text: what every load and save of the
// configuration files returns.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::config {

// The failure side of a Result: `return Error{"Failed to ..."};`.
struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value.
using Status = Result<std::monostate>;

}  // namespace corvane::config
