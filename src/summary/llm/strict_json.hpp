#pragma once
// Reading outside services' replies (and the engine's reply lines) by one
// rule set: the whole text is one JSON value with only whitespace after it,
// a member given twice in an object makes the text unreadable, and typed
// member readers refuse a value of the wrong JSON type (a number where a
// string is named, a fraction or an exponent where an integer is named, a
// value outside the integer's range). The error texts say what is wrong and
// where, e.g. "missing field `id` at data[2]".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::summary::llm::strict {

using json = nlohmann::ordered_json;

// Parses the whole text; InvalidInput with the reason when it is not one
// JSON value, has trailing text or an object repeats a member.
[[nodiscard]] Result<json> parse(std::string_view text);

// A member reader over one object. Each accessor throws ReadError, which
// `read` below turns into an InvalidInput error with the reader's text.
class Object {
 public:
  Object(const json& value, std::string where);  // throws when value is not an object
  const std::string& where() const { return where_; }

  std::string string(const char* key) const;                        // required string
  std::optional<std::string> opt_string(const char* key) const;     // absent or null: none
  std::string string_or_empty(const char* key) const;               // absent: ""; null refused
  std::int64_t i64(const char* key) const;                          // required signed 64-bit integer
  std::optional<std::uint32_t> opt_u32(const char* key) const;      // absent or null: none
  bool has(const char* key) const { return value_.contains(key); }
  const json* member(const char* key) const;                        // null when absent
  Object object(const char* key) const;                             // required object
  std::optional<Object> opt_object(const char* key) const;          // absent or null: none
  std::optional<Object> object_or_absent(const char* key) const;    // absent: none; null refused
  const json& array(const char* key) const;                         // required array
  std::string path(const char* key) const;

 private:
  const json& value_;
  std::string where_;
};

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The integer held by a JSON number, when it is written as an integer
// (no fraction, no exponent) and fits the type.
std::optional<std::uint32_t> as_u32(const json& v);
std::optional<std::int64_t> as_i64(const json& v);
std::optional<std::uint64_t> as_u64(const json& v);

// Runs a reader over parsed text: its value, or InvalidInput with the
// reader's message.
template <class T, class F>
Result<T> read(std::string_view text, F&& reader) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  try {
    return reader(*parsed);
  } catch (const ReadError& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace corvane::summary::llm::strict
