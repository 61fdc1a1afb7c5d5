/*
 * Parses JSON text and reads typed values out of it, turning each broken rule into an error raised
 * through the record core. A strict read goes through parse_strict, which leaves a note of
 * repeated keys inside each affected object; Fields later finds that note and refuses the repeats
 * that name one of its fields. The scalar readers check the JSON type first and convert
 * afterwards, so a wrong type is reported with the value at fault. Code that treats an object as a
 * free map has to call strip_bookkeeping, or the note shows up as an ordinary member.
 */
#include "config/detail/json_rules.hpp"

#include "core/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace corvane::config::detail {
namespace {

// A key that text can never produce: parsed text is valid UTF-8, and 0xFF
// never occurs in UTF-8.
const std::string kRepeatedKeys = "\xFF" "repeated";

std::string join_names(std::initializer_list<std::string_view> names) {
  std::string out;
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(n) + "`";
  }
  return out;
}

// One name alone, two joined with "or", more after "one of".
std::string expected_names(std::initializer_list<std::string_view> names) {
  if (names.size() == 1) return join_names(names);
  if (names.size() == 2) return "`" + std::string(*names.begin()) + "` or `" + std::string(*(names.begin() + 1)) + "`";
  return "one of " + join_names(names);
}

}  // namespace

// The parser keeps just the last value of a repeated key, so repeats must be caught while the text
// is being read. For {"a":1,"a":2} the second insert into `seen` fails, "a" goes into `repeated`,
// and the finished object holds a = 2 plus the list ["a"] under kRepeatedKeys.
json parse_strict(std::string_view text) {
  struct Level {
    std::set<std::string> seen;
    std::vector<std::string> repeated;
  };
  // One level per object still open. Arrays push none, which is fine because keys arise only
  // inside objects, so the top level is the one a key belongs to.
  std::vector<Level> stack;
  auto cb = [&stack](int, json::parse_event_t ev, json& parsed) -> bool {
    switch (ev) {
      case json::parse_event_t::object_start:
        stack.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty()) {
          auto k = parsed.get<std::string>();
          if (!stack.back().seen.insert(k).second) stack.back().repeated.push_back(k);
        }
        break;
      case json::parse_event_t::object_end:
        if (!stack.empty()) {
          // Moved out before pop_back destroys the level. The list is added at the object's end,
          // when `parsed` is the whole object.
          auto repeated = std::move(stack.back().repeated);
          stack.pop_back();
          if (!repeated.empty() && parsed.is_object()) parsed[kRepeatedKeys] = repeated;
        }
        break;
      default:
        break;
    }
    // True tells the parser to keep the value; false would drop it from the result.
    return true;
  };
  return rec::parse_json(text, cb);
}

json parse_generic(std::string_view text) { return rec::parse_json(text); }

// Only ReadError becomes a Result; other exceptions, such as a failed allocation, still pass
// through.
Result<json> try_parse_generic(std::string_view text) {
  try {
    return parse_generic(text);
  } catch (const ReadError& e) {
    return Error::invalid(e.what());
  }
}

// Needed before an object from parse_strict is iterated or written as a map: the key is not valid
// UTF-8, and dump throws on such text by default. Values that are not objects are left alone, and
// nested objects are not visited.
void strip_bookkeeping(json& object) {
  if (object.is_object()) object.erase(kRepeatedKeys);
}

std::string describe(const json& v) { return rec::describe_found(v); }

void type_error(const json& v, std::string_view expected) {
  rec::fail_at(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) type_error(v, "a boolean");
  return v.get<bool>();
}

std::string read_string(const json& v) {
  if (!v.is_string()) type_error(v, "a string");
  return v.get<std::string>();
}

std::uint64_t read_u64(const json& v) {
  // Unsigned is tested first because is_number_integer is true for both integer forms. The signed
  // branch below then sees just values stored as signed, and 5.0 counts as floating point and is
  // refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) rec::fail_at(v, "invalid value: integer `" + v.dump() + "`, expected u64");
    return static_cast<std::uint64_t>(i);
  }
  type_error(v, "u64");
}

// 4294967295 is accepted and 4294967296 is reported as an invalid value. A fraction or a string
// gets the type error instead.
std::uint32_t read_u32(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    if (negative || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      rec::fail_at(v, "invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  type_error(v, "u32");
}

// The value must already be known to be a number, as read_f32 checks; otherwise get<double> throws
// the library's own exception, not ReadError. Large integers lose precision: 16777217 becomes
// 16777216.
float narrow_number(const json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(static_cast<double>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return static_cast<float>(static_cast<double>(v.get<std::int64_t>()));
  return static_cast<float>(v.get<double>());
}

float read_f32(const json& v) {
  if (!v.is_number()) type_error(v, "f32");
  return narrow_number(v);
}

double read_f64(const json& v) {
  if (!v.is_number()) type_error(v, "f64");
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// Only an explicit null gives an empty result. A value of another wrong type, such as 5, still
// fails in read_string.
std::optional<std::string> read_opt_string(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

std::optional<bool> read_opt_bool(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_bool(v);
}

std::optional<float> read_opt_f32(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_f32(v);
}

// Unlike read_u64 this never reports an error: -1, 3.0 and "3" all give an empty result, so the
// caller can go on to try another type.
std::optional<std::uint64_t> as_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Fields::Fields(const json& object, std::initializer_list<std::string_view> names, bool deny_unknown)
    : object_(object) {
  auto known = [&](std::string_view k) {
    for (auto n : names)
      if (n == k) return true;
    return false;
  };
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == kRepeatedKeys) continue;
    if (deny_unknown && !known(it.key()))
      rec::fail_at(object, "unknown field `" + it.key() + "`, expected " + expected_names(names), it.key());
  }
  if (auto rep = object.find(kRepeatedKeys); rep != object.end()) {
    for (const auto& k : *rep) {
      // A repeated key that names no field is tolerated here; with deny_unknown the loop above has
      // already refused it.
      auto key = k.get<std::string>();
      if (known(key)) rec::fail_at(object, "duplicate field `" + key + "`", key);
    }
  }
}

// A member that is present but null gives a pointer to a null value, not nullptr, so `require`
// accepts it too and the reader of the value has to decide about null.
const json* Fields::get(std::string_view name) const {
  auto it = object_.find(std::string(name));
  return it == object_.end() ? nullptr : &*it;
}

const json& Fields::require(std::string_view name) const {
  if (const json* v = get(name)) return *v;
  rec::fail_at(object_, "missing field `" + std::string(name) + "`");
}

void check_array_length(const json& array, std::size_t min, std::size_t max, std::string_view short_expectation) {
  auto n = array.size();
  if (n < min) rec::fail_at(array, "invalid length " + std::to_string(n) + ", expected " + std::string(short_expectation));
  if (n > max) rec::fail_at(array, "invalid length " + std::to_string(n) + ", expected fewer elements in array");
}

double f32_for_record(float f) { return rec::f32_as_f64(f); }

double f32_widened(float f) {
  if (!std::isfinite(f)) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(f);
}

std::string pretty(const json& v) { return v.dump(2); }
std::string pretty_sorted(const json& v) { return with_sorted_keys(v).dump(2); }

}  // namespace corvane::config::detail
