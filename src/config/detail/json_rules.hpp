#pragma once
// Shared reading and writing rules of the configuration records (internal to
// the configuration area).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/result.hpp"
#include "core/records.hpp"

namespace corvane::config::detail {

using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

// A read that broke a rule; the text is the reader's message. The core's
// record error: the value at fault travels with it, so that a read from
// text names its place.
using ReadError = RecordError;

// Parses a whole document for a strict record read. Keys that occur twice in
// one object are remembered so that the record readers can refuse a repeated
// field (the last value is kept, as for every JSON value). Throws ReadError
// with the parser's message and its place.
json parse_strict(std::string_view text);
// Parses a whole document as a generic JSON value (a repeated key keeps its
// last value). Throws ReadError.
json parse_generic(std::string_view text);
// The same without the exception: InvalidInput with the parser's message.
Result<json> try_parse_generic(std::string_view text);
// Removes the repeated-key bookkeeping from an object (for maps).
void strip_bookkeeping(json& object);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", ...
std::string describe(const json& v);
[[noreturn]] void type_error(const json& v, std::string_view expected);

bool read_bool(const json& v);
std::string read_string(const json& v);
std::uint64_t read_u64(const json& v);
std::uint32_t read_u32(const json& v);
float read_f32(const json& v);
double read_f64(const json& v);
std::optional<std::string> read_opt_string(const json& v);
std::optional<bool> read_opt_bool(const json& v);
std::optional<float> read_opt_f32(const json& v);

// The members of a record's object form.
class Fields {
 public:
  // Refuses a repeated field and, with `deny_unknown`, a key that names no field.
  Fields(const json& object, std::initializer_list<std::string_view> names, bool deny_unknown);
  // The member, or null when absent.
  const json* get(std::string_view name) const;
  // The member, or the missing-field error.
  const json& require(std::string_view name) const;

 private:
  const json& object_;
};

// Array form: fewer than `min` elements fail with "invalid length N, expected
// {short_expectation}", more than `max` with "... expected fewer elements in array".
void check_array_length(const json& array, std::size_t min, std::size_t max, std::string_view short_expectation);

// A 32-bit real as the double whose shortest form is the real's shortest
// 32-bit form (0.3f -> 0.3); NaN for a non-finite value (written as null).
double f32_for_record(float f);
// A 32-bit real widened to 64 bits (0.3f -> 0.30000001192092896); NaN when not finite.
double f32_widened(float f);

// Indented text of a value: two spaces, ": " separators, no final line break.
std::string pretty(const json& v);
// A generic object's file text: pretty, its keys sorted at every level.
std::string pretty_sorted(const json& v);

// Narrows any JSON number to 32 bits (beyond the range it becomes infinite).
float narrow_number(const json& v);
// A non-negative JSON integer (no fraction, no exponent).
std::optional<std::uint64_t> as_count(const json& v);

}  // namespace corvane::config::detail
