/*
 * Parses JSON text and hands out object members with their types checked. The parse step watches
 * for repeated members, which the library alone would accept with the last value winning. An
 * Object wraps one JSON object by reference and throws ReadError through fail() when a member is
 * missing or of the wrong type, naming the spot by a dotted path. The parsed value must therefore
 * outlive each Object and every pointer or reference taken from it.
 */
#include "summary/llm/strict_json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace corvane::summary::llm::strict {

namespace {

// The library's own type_name() says "number" for both kinds, so they are told apart here first.
std::string type_name(const json& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating point number";
  return v.type_name();
}

[[noreturn]] void fail(const std::string& what) { throw ReadError(what); }

}  // namespace

Result<json> parse(std::string_view text) {
  // One set of names per open object, innermost last, so a name may recur at another level:
  // {"a":{"a":1}} passes, while {"a":1,"a":2} is refused for `a`.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // True keeps the value; false would make the library drop it from the result.
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), check);
    // Looked at only once the whole text has parsed, so a syntax error is reported in preference
    // to a duplicate.
    if (duplicate) return Error::invalid("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const json::exception& e) {
    return Error::invalid(e.what());
  }
}

// The parser stores integers without a minus sign as unsigned, hence two branches. 4294967295 is
// returned, 4294967296 and -1 give none, and so does 1.0, which is stored as a float.
std::optional<std::uint32_t> as_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared while still unsigned: 9223372036854775808 cast first would turn negative.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Object::Object(const json& value, std::string where) : value_(value), where_(std::move(where)) {
  // The message uses where_ because the parameter has already been moved from.
  if (!value.is_object()) fail("invalid type: " + type_name(value) + ", expected an object at " + where_);
}

// For example "data[2]" and `id` give "data[2].id"; at the top level just "id".
std::string Object::path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

const json* Object::member(const char* key) const {
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::string Object::string(const char* key) const {
  const json* v = member(key);
  // A missing member is reported at its parent, a mistyped one at its own path.
  if (!v) fail("missing field `" + std::string(key) + "` at " + (where_.empty() ? "top level" : where_));
  if (!v->is_string()) fail("invalid type: " + type_name(*v) + ", expected a string at " + path(key));
  return v->get<std::string>();
}

std::optional<std::string> Object::opt_string(const char* key) const {
  const json* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail("invalid type: " + type_name(*v) + ", expected a string at " + path(key));
  return v->get<std::string>();
}

std::string Object::string_or_empty(const char* key) const {
  const json* v = member(key);
  if (!v) return {};
  if (!v->is_string()) fail("invalid type: " + type_name(*v) + ", expected a string at " + path(key));
  return v->get<std::string>();
}

std::int64_t Object::i64(const char* key) const {
  const json* v = member(key);
  if (!v) fail("missing field `" + std::string(key) + "` at " + (where_.empty() ? "top level" : where_));
  auto n = as_i64(*v);
  if (!n) fail("invalid value: " + v->dump() + ", expected a signed 64-bit integer at " + path(key));
  return *n;
}

std::optional<std::uint32_t> Object::opt_u32(const char* key) const {
  const json* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = as_u32(*v);
  // Only absent and null mean none; a present but unusable value such as -1 throws.
  if (!n) fail("invalid value: " + v->dump() + ", expected an unsigned 32-bit integer at " + path(key));
  return n;
}

Object Object::object(const char* key) const {
  const json* v = member(key);
  if (!v) fail("missing field `" + std::string(key) + "` at " + (where_.empty() ? "top level" : where_));
  // Null needs no check here: the constructor refuses whatever is not an object.
  return Object(*v, path(key));
}

std::optional<Object> Object::opt_object(const char* key) const {
  const json* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  return Object(*v, path(key));
}

std::optional<Object> Object::object_or_absent(const char* key) const {
  const json* v = member(key);
  if (!v) return std::nullopt;
  return Object(*v, path(key));
}

// Returns a reference into the parsed value; the elements' types are left for the caller to check.
const json& Object::array(const char* key) const {
  const json* v = member(key);
  if (!v) fail("missing field `" + std::string(key) + "` at " + (where_.empty() ? "top level" : where_));
  if (!v->is_array()) fail("invalid type: " + type_name(*v) + ", expected an array at " + path(key));
  return *v;
}

}  // namespace corvane::summary::llm::strict
