#pragma once
// Reading rules shared by every JSON record (see core/records.hpp). For the
// .cpp files that read or write records; pulls in the full JSON library.
#include <nlohmann/json.hpp>

#include <memory>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace corvane {

namespace rec {

using json = nlohmann::ordered_json;

// "null", "boolean `true`", "string \"x\"", "integer `5`", "floating point `1.5`", "sequence", "map".
std::string describe_found(const json& v);
[[noreturn]] void fail_type(const json& v, std::string_view expected);
std::string list_names(const std::vector<std::string_view>& names);  // "`a`, `b`" / "`a` or `b`" / "one of `a`, `b`, `c`"

// Where a read met a key given twice: the keys that lead to the object that
// holds it, outermost first (array elements add none), and the key.
struct DuplicateKey {
  std::vector<std::string> path;
  std::string key;
};
struct DuplicateFieldError : RecordError {
  // what(): "duplicate field `k`" and `place`.
  DuplicateFieldError(DuplicateKey d, std::string_view place);
  DuplicateKey where;
};

// Parses JSON text (the parser's callback, when given, sees every event).
// A syntax error fails with the parser's words and their place ("syntax
// error while parsing object - ... at line 2 column 7"; text after the
// document: "trailing characters at ..."), as does a number beyond a double;
// with `max_depth`, nesting deeper than that fails with "recursion limit
// exceeded" at the bracket that went too deep.
json parse_json(std::string_view text, const json::parser_callback_t& cb = nullptr, std::size_t max_depth = 0);

// Parses JSON text as parse_json does; a key that occurs twice in one
// object fails with DuplicateFieldError, placed where it came again.
json parse_text(std::string_view text, std::size_t max_depth = 0);

// Throws the reader's failure at `at` (the value at fault, or the object
// whose `key` is), for a read from text to place.
[[noreturn]] void fail_at(const json& at, std::string message, std::optional<std::string> key = std::nullopt);

// The failure of reading `doc`, parsed from `text`, with its place in the
// text after the message; the end of the document when the value at fault
// is not part of `doc` (the reader worked on a copy). A failure already
// placed comes back as it is.
RecordError placed_in_text(const RecordError& e, std::string_view text, const json& doc);
// " at line L column C" of the first key given twice in `text`.
std::string first_duplicate_place(std::string_view text);

// Runs `read` on `doc`, parsed from `text`: a RecordError it throws gets
// its place in the text.
template <class F>
auto read_parsed(std::string_view text, const json& doc, F&& read) -> decltype(read(doc)) {
  try {
    return read(doc);
  } catch (const RecordError& e) {
    throw placed_in_text(e, text, doc);
  }
}
// A record read from JSON text: parse_text, then `read` of the document,
// every failure with its place.
template <class F>
auto read_text(std::string_view text, F&& read) {
  const json doc = parse_text(text);
  return read_parsed(text, doc, std::forward<F>(read));
}

// The command channel's refusal of one argument:
// "invalid args `key` for command `command`: detail".
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail);
// The same refusal for arguments in which a key is given twice; `where`'s
// path starts inside the arguments object (empty: an argument itself was
// given twice).
std::string duplicate_args_message(std::string_view command, const DuplicateKey& where);

// Scalar readers (the same wording as the command channel).
std::string read_string(const json& v);
bool read_bool(const json& v);
double read_f64(const json& v);  // any JSON number
float read_f32(const json& v);
std::int64_t read_int(const json& v, std::int64_t lo, std::int64_t hi, std::string_view type_name);
std::uint64_t read_uint(const json& v, std::uint64_t hi, std::string_view type_name);
// Index of `v`'s tag among `tags`.
std::size_t read_tag(const json& v, const std::vector<std::string_view>& tags);

// Non-finite floats become null.
json float_value(double v);
// The double that a 32-bit float's shortest decimal form names (0.85f gives
// 0.85, not 0.8500000238418579), so that it is written as that decimal; NaN
// for a non-finite float. Locale-independent.
double f32_as_f64(float v);

// Reads one record from an object or an array in declaration order.
class ObjectReader {
 public:
  // `all_optional`: every field may be absent, so a short array is fine.
  ObjectReader(const json& v, std::string_view struct_name, std::vector<std::string_view> fields,
               bool deny_unknown = false, bool all_optional = false);
  // A sorted generic value: the reader keeps its own copy to point into.
  ObjectReader(const nlohmann::json& v, std::string_view struct_name, std::vector<std::string_view> fields,
               bool deny_unknown = false, bool all_optional = false);
  // The reader points into its source: a temporary would be gone before the first read.
  ObjectReader(json&&, std::string_view, std::vector<std::string_view>, bool = false, bool = false) = delete;
  // The value under `field`, or null when absent (or JSON null).
  const json* find(std::string_view field) const;
  const json& need(std::string_view field) const;  // "missing field `f`"

  template <class F>
  auto req(std::string_view field, F reader) const {
    return reader(need(field));
  }
  template <class F>
  auto opt(std::string_view field, F reader) const -> std::optional<decltype(reader(std::declval<const json&>()))> {
    const json* v = find(field);
    if (!v || v->is_null()) return std::nullopt;
    return reader(*v);
  }

 private:
  ObjectReader(std::shared_ptr<const json> owned, std::string_view struct_name, std::vector<std::string_view> fields,
               bool deny_unknown, bool all_optional);
  std::shared_ptr<const json> owned_;  // set when the source was another kind of JSON value
  const json& src_;
  std::string name_;
  std::vector<std::string_view> fields_;
  bool array_form_ = false;
};

}  // namespace rec

}  // namespace corvane
