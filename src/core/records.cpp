/*
 * Turns records into JSON and back, and prints JSON with sorted keys. On the way in, parse_text
 * builds the document and refuses repeated keys; a from_json then wraps an object or array in an
 * ObjectReader and passes its fields through the typed read functions. A mismatch throws by way of
 * fail_at, which gets the value at fault so that its place in the text can be found later. On the
 * way out, to_json and to_ordered_json build a tree, and write_sorted_json walks one without
 * recursion. Enumerations travel as tags matched by position in fixed tables.
 */
#include "core/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "core/json_text.hpp"
#include "core/record_reader.hpp"

namespace corvane {
namespace rec {

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

void fail_type(const json& v, std::string_view expected) {
  fail_at(v, "invalid type: " + describe_found(v) + ", expected " + std::string(expected));
}

std::string list_names(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + q(names[i]);
  return out;
}

namespace {
// Finds the first key given twice while parsing: one frame per open object
// or array, an object's frame with its keys so far and its latest key.
struct DupTracker {
  // `keys` is filled for objects alone. `current` is the member whose value is being parsed, so
  // the object frames together spell the path to the innermost one.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string current;
  };
  std::vector<Frame> stack;
  std::optional<DuplicateKey> dup;
};
}  // namespace

// The callback only records; the result is judged after parse_json has returned. Text with a
// repeated key and a later syntax error therefore fails with the syntax error.
json parse_text(std::string_view text, std::size_t max_depth) {
  DupTracker t;
  json::parser_callback_t cb = [&t](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: t.stack.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: t.stack.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!t.stack.empty()) t.stack.pop_back();
        break;
      case json::parse_event_t::key: {
        if (t.stack.empty() || !t.stack.back().object) break;
        auto& frame = t.stack.back();
        frame.current = parsed.get<std::string>();
        // insert() gives false in `second` for a key this object already has. For
        // {"a":[{"b":1,"b":2}]} the frames are the outer object at "a", the array, and the inner
        // object at "b": the path becomes ["a"] and the key "b". Once `dup` is set nothing more is
        // recorded, so it stays the first one in the text.
        if (!t.dup && !frame.keys.insert(frame.current).second) {
          DuplicateKey d{{}, frame.current};
          for (std::size_t i = 0; i + 1 < t.stack.size(); ++i)
            if (t.stack[i].object) d.path.push_back(t.stack[i].current);
          t.dup = std::move(d);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  json out = parse_json(text, cb, max_depth);
  if (t.dup) {
    // The callback is told no position, so the place is found by going over the text again.
    // `placed` makes placed_in_text hand the error back unchanged.
    DuplicateFieldError e(std::move(*t.dup), first_duplicate_place(text));
    e.placed = true;
    throw e;
  }
  return out;
}

// The base is built before `where`, so the message reads d.key before d is moved from.
DuplicateFieldError::DuplicateFieldError(DuplicateKey d, std::string_view place)
    : RecordError("duplicate field `" + d.key + "`" + std::string(place)), where(std::move(d)) {}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string duplicate_args_message(std::string_view command, const DuplicateKey& where) {
  // The refusal names the top-level argument: path ["settings"] with key "a" blames `settings` and
  // reports "duplicate field `a`". With an empty path the repeated key is itself the argument.
  const std::string& arg = where.path.empty() ? where.key : where.path.front();
  return invalid_args_message(arg, command, "duplicate field `" + where.key + "`");
}

std::string read_string(const json& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return v.get<std::string>();
}
bool read_bool(const json& v) {
  if (!v.is_boolean()) fail_type(v, "a boolean");
  return v.get<bool>();
}
double read_f64(const json& v) {
  if (!v.is_number()) fail_type(v, "f64");
  return v.get<double>();
}
float read_f32(const json& v) {
  if (!v.is_number()) fail_type(v, "f32");
  return static_cast<float>(v.get<double>());
}
// Expects lo at most 0 and hi at least 0, as the ranges of integer types are: an unsigned value is
// held against hi alone. With hi 127, the text 200 parses as unsigned and fails as an invalid
// value, while 1.5 fails on its type.
std::int64_t read_int(const json& v, std::int64_t lo, std::int64_t hi, std::string_view type_name) {
  auto out_of_range = [&]() -> std::int64_t {
    fail_at(v, "invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
  };
  // Must come before the next test: is_number_integer() is true for unsigned values too, and one
  // above INT64_MAX read as signed would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return out_of_range();
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return out_of_range();
    return i;
  }
  fail_type(v, type_name);
}
std::uint64_t read_uint(const json& v, std::uint64_t hi, std::string_view type_name) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // A negative number has to be caught separately: read as uint64, -1 becomes
    // 18446744073709551615, which would pass when hi is UINT64_MAX.
    bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    if (neg || v.get<std::uint64_t>() > hi)
      fail_at(v, "invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
    return v.get<std::uint64_t>();
  }
  fail_type(v, type_name);
}
std::size_t read_tag(const json& v, const std::vector<std::string_view>& tags) {
  if (!v.is_string()) fail_type(v, "variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (s == tags[i]) return i;
  fail_at(v, "unknown variant `" + s + "`, expected " + list_names(tags));
}

json float_value(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

double f32_as_f64(float v) {
  if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
  char buf[64];
  // Without a precision, to_chars writes the shortest decimal that reads back as the same float.
  // It adds no terminating null, so r.ptr marks the end. Reading those digits as a double gives
  // the double nearest to the decimal, not the widened float.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);  // locale-independent, unlike strtod
  return d;
}

ObjectReader::ObjectReader(const nlohmann::json& v, std::string_view struct_name,
                           std::vector<std::string_view> fields, bool deny_unknown, bool all_optional)
    : ObjectReader(std::make_shared<const json>(v), struct_name, std::move(fields), deny_unknown, all_optional) {}

ObjectReader::ObjectReader(std::shared_ptr<const json> owned, std::string_view struct_name,
                           std::vector<std::string_view> fields, bool deny_unknown, bool all_optional)
    : ObjectReader(*owned, struct_name, std::move(fields), deny_unknown, all_optional) {
  // The delegated constructor has already bound src_ to the object on the heap and run its checks.
  // Moving the pointer does not move that object, and copies of the reader share it, so src_ stays
  // valid.
  owned_ = std::move(owned);
}

ObjectReader::ObjectReader(const json& v, std::string_view struct_name, std::vector<std::string_view> fields,
                           bool deny_unknown, bool all_optional)
    : src_(v), name_(struct_name), fields_(std::move(fields)) {
  if (v.is_array()) {
    array_form_ = true;
    const std::size_t n = fields_.size();
    auto expected = "struct " + name_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    // A longer array is refused even with all_optional, a shorter one only without it. WordTiming
    // has four fields, so ["hi",0,1] fails with "invalid length 3, expected struct WordTiming with
    // 4 elements"; in array form an absent confidence has to be written as null.
    if (v.size() > n) fail_at(v, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    if (v.size() < n && !all_optional) fail_at(v, "invalid length " + std::to_string(v.size()) + ", expected " + expected);
    return;
  }
  if (!v.is_object()) fail_type(v, "struct " + name_);
  if (deny_unknown) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = false;
      for (auto f : fields_) known = known || it.key() == f;
      if (!known) fail_at(v, "unknown field `" + it.key() + "`, expected " + list_names(fields_), it.key());
    }
  }
}

const json* ObjectReader::find(std::string_view field) const {
  if (array_form_) {
    // The position in fields_ is the position in the array. An index past the end of a short array
    // counts as an absent field, as does a name that was not listed.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == field) return i < src_.size() ? &src_[i] : nullptr;
    return nullptr;
  }
  auto it = src_.find(std::string(field));
  return it == src_.end() ? nullptr : &*it;
}

// A member holding JSON null counts as present, so req() hands the null to its reader, and the
// scalar readers refuse it by type. opt() takes null and absence alike as no value.
const json& ObjectReader::need(std::string_view field) const {
  const json* v = find(field);
  if (!v) fail_at(src_, "missing field `" + std::string(field) + "`");
  return *v;
}

}  // namespace rec

using json = nlohmann::ordered_json;

namespace {
// These tables serve both directions: writers index them by enumerator value, and readers cast the
// index from read_tag back. An entry must sit at its enumerator's value, and a new enumerator
// needs an entry, or writing it would index past the end.
const std::vector<std::string_view> kNoOpReasons = {"already_stopping", "not_recording", "start_in_progress"};
const std::vector<std::string_view> kFlagSources = {"ManagedPolicy", "EnterpriseConfig", "LocalFile", "EnvOverride",
                                                    "Default"};
const std::vector<std::string_view> kMatchStates = {"strong_match", "ambiguous_match", "no_match"};
const std::vector<std::string_view> kModelStatusTags = {"Available", "Missing", "Downloading", "Error", "Corrupted"};
}  // namespace

json to_json_value(StopNoOpReason r) { return std::string(kNoOpReasons[static_cast<std::size_t>(r)]); }
StopNoOpReason stop_no_op_reason_from_json(const json& j) {
  return static_cast<StopNoOpReason>(rec::read_tag(j, kNoOpReasons));
}

void to_json(json& j, const StopOutcome& v) {
  j = json::object();
  if (!v.no_op) {
    j["outcome"] = "stopped";
  } else {
    j["outcome"] = "no_op";
    j["reason"] = to_json_value(*v.no_op);
  }
}
void from_json(const json& j, StopOutcome& v) {
  rec::ObjectReader r(j, "StopOutcome", {"outcome", "reason"});
  auto tag = rec::read_tag(r.need("outcome"), {"stopped", "no_op"});
  // `reason` is required only for no_op; beside "stopped" it is ignored. The array form needs both
  // elements in either case, since the reader was not told that fields may be absent.
  v.no_op = tag == 0 ? std::nullopt : std::optional(stop_no_op_reason_from_json(r.need("reason")));
}

void to_json(json& j, FlagSource v) { j = std::string(kFlagSources[static_cast<std::size_t>(v)]); }
void from_json(const json& j, FlagSource& v) { v = static_cast<FlagSource>(rec::read_tag(j, kFlagSources)); }
void to_json(json& j, MatchState v) { j = std::string(kMatchStates[static_cast<std::size_t>(v)]); }
void from_json(const json& j, MatchState& v) { v = static_cast<MatchState>(rec::read_tag(j, kMatchStates)); }

// States without data are written as a bare string, the others as an object with the tag as its
// one key: progress 40 gives {"Downloading":{"progress":40}}. The nested braces matter, because
// the library turns a list of pairs that start with a string into an object.
nlohmann::ordered_json to_ordered_json(const ModelStatus& v) {
  using K = ModelStatus::Kind;
  using ojson = nlohmann::ordered_json;
  switch (v.kind) {
    case K::Available: return "Available";
    case K::Missing: return "Missing";
    case K::Downloading: return ojson{{"Downloading", ojson{{"progress", v.progress}}}};
    case K::Error: return ojson{{"Error", v.message}};
    case K::Corrupted:
      return ojson{{"Corrupted", ojson{{"file_size", v.file_size}, {"expected_min_size", v.expected_min_size}}}};
  }
  return nullptr;
}
void to_json(json& j, const ModelStatus& v) { j = json(to_ordered_json(v)); }
void from_json(const json& j, ModelStatus& v) {
  using K = ModelStatus::Kind;
  v = ModelStatus{};
  if (j.is_string()) {
    auto k = static_cast<K>(rec::read_tag(j, kModelStatusTags));
    // A state that carries data may not come as a bare string: "Error" alone fails, as it brings
    // no message.
    if (k != K::Available && k != K::Missing) rec::fail_type(j, "struct variant");
    v.kind = k;
    return;
  }
  if (!j.is_object() || j.size() != 1) rec::fail_type(j, "enum ModelStatus");
  auto it = j.begin();
  v.kind = static_cast<K>(rec::read_tag(json(it.key()), kModelStatusTags));
  const json& body = it.value();
  switch (v.kind) {
    case K::Downloading: {
      rec::ObjectReader r(body, "Downloading", {"progress"});
      v.progress = static_cast<std::uint8_t>(rec::read_uint(r.need("progress"), 255, "u8"));
      break;
    }
    case K::Error: v.message = rec::read_string(body); break;
    case K::Corrupted: {
      rec::ObjectReader r(body, "Corrupted", {"file_size", "expected_min_size"});
      v.file_size = rec::read_uint(r.need("file_size"), UINT64_MAX, "u64");
      v.expected_min_size = rec::read_uint(r.need("expected_min_size"), UINT64_MAX, "u64");
      break;
    }
    default:
      // Available and Missing are also accepted in object form, as {"Missing":null}, but not with
      // data.
      if (!body.is_null()) rec::fail_type(body, "unit variant");
  }
}

void to_json(json& j, const WordTiming& v) {
  j = json::object();
  j["word"] = v.word;
  j["startSec"] = rec::float_value(v.startSec);
  j["endSec"] = rec::float_value(v.endSec);
  j["confidence"] = v.confidence ? rec::float_value(*v.confidence) : json(nullptr);
}
void from_json(const json& j, WordTiming& v) {
  rec::ObjectReader r(j, "WordTiming", {"word", "startSec", "endSec", "confidence"});
  v.word = r.req("word", rec::read_string);
  v.startSec = r.req("startSec", rec::read_f64);
  v.endSec = r.req("endSec", rec::read_f64);
  v.confidence = r.opt("confidence", rec::read_f32);
}

void to_json(json& j, const TranscriptUpdate& v) {
  j = json::object();
  j["text"] = v.text;
  j["timestamp"] = v.timestamp;
  j["source"] = v.source;
  j["sequence_id"] = v.sequence_id;
  j["chunk_start_time"] = rec::float_value(v.chunk_start_time);
  j["is_partial"] = v.is_partial;
  j["confidence"] = rec::float_value(v.confidence);
  j["audio_start_time"] = rec::float_value(v.audio_start_time);
  j["audio_end_time"] = rec::float_value(v.audio_end_time);
  j["duration"] = rec::float_value(v.duration);
  if (v.speaker) j["speaker"] = *v.speaker;
  if (v.word_timestamps) j["word_timestamps"] = *v.word_timestamps;
}
namespace {
using ojson = nlohmann::ordered_json;
ojson ordered_f64(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }
ojson ordered_f32(float v) { return ordered_f64(rec::f32_as_f64(v)); }
}  // namespace

namespace {

using Member = ojson::object_t::value_type;

// The members of an object in ascending byte order of their keys.
std::vector<const Member*> sorted_members(const ojson& object) {
  // ordered_json keeps members in insertion order, so the order is made by sorting pointers into
  // the object, which must stay alive and unchanged while they are used.
  const auto& members = object.get_ref<const ojson::object_t&>();
  std::vector<const Member*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  // std::string compares bytes as unsigned, so "Z" comes before "a" and non-ASCII text after both.
  std::sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  return out;
}

bool is_container(const ojson& v) { return v.is_object() || v.is_array(); }

}  // namespace

ojson with_sorted_keys(const ojson& v) {
  // Containers are filled whole before their children are copied, so the
  // places the stack points at never move.
  ojson out;
  // A list of pending copies replaces recursion, so deep nesting costs heap and not call stack.
  // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}; array elements keep their order.
  std::vector<std::pair<const ojson*, ojson*>> todo{{&v, &out}};
  while (!todo.empty()) {
    // Copied out, not referenced: pop_back ends the entry's life, and the pushes below may move
    // the rest.
    const auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_object()) {
      *to = ojson::object();
      // The keys are unique already: append without the map's lookup.
      auto& members = static_cast<ojson::object_t::Container&>(to->get_ref<ojson::object_t&>());
      const auto order = sorted_members(*from);
      members.reserve(order.size());
      for (const Member* m : order) members.emplace_back(m->first, nullptr);
      for (std::size_t i = 0; i < order.size(); ++i) todo.emplace_back(&order[i]->second, &members[i].second);
    } else if (from->is_array()) {
      *to = ojson::array();
      auto& items = to->get_ref<ojson::array_t&>();
      items.resize(from->size());
      for (std::size_t i = 0; i < items.size(); ++i) todo.emplace_back(&(*from)[i], &items[i]);
    } else {
      *to = *from;
    }
  }
  return out;
}

namespace {

void append_scalar(std::string& out, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: out += "null"; break;
    case ojson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case ojson::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    // The two integer kinds are kept apart, since an unsigned value above INT64_MAX would print as
    // negative if read as signed.
    case ojson::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case ojson::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case ojson::value_t::number_float: append_json_number(out, v.get<double>()); break;
    default: out += v.dump(-1, ' ', false, ojson::error_handler_t::replace); break;
  }
}

}  // namespace

std::string sorted_json_text(const ojson& v, int indent) {
  std::string text;
  write_sorted_json(v, indent, [&](std::string_view piece) { text += piece; });
  return text;
}

// The sink gets a view into `out`, which is cleared right afterwards, so it must use or copy the
// bytes before returning. Pieces hold at least 64 KiB except the last, and may be larger, since
// the size is tested only after a child was begun. An indent of 0 still breaks lines; a negative
// one gives compact text.
void write_sorted_json(const ojson& v, int indent, const std::function<void(std::string_view)>& sink) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  const bool pretty = indent >= 0;
  const auto width = static_cast<std::size_t>(pretty ? indent : 0);
  std::string out;
  auto flush_if_full = [&] {
    if (out.size() < kPieceBytes) return;
    sink(out);
    out.clear();
  };
  auto new_line = [&](std::size_t level) {
    if (!pretty) return;
    out += '\n';
    out.append(level * width, ' ');
  };
  struct Frame {
    const ojson* value;
    std::vector<const Member*> members;  // objects: in key order
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Writes a scalar or an empty container whole; opens any other container.
  auto begin = [&](const ojson& value) {
    if (!is_container(value) || value.empty()) {
      if (is_container(value))
        out += value.is_object() ? "{}" : "[]";
      else
        append_scalar(out, value);
      return;
    }
    out += value.is_object() ? '{' : '[';
    stack.push_back({&value, value.is_object() ? sorted_members(value) : std::vector<const Member*>{}});
  };
  begin(v);
  while (!stack.empty()) {
    Frame& top = stack.back();
    // The stack size is the indent level of the children, and one less is that of the closing
    // bracket. With indent 2, {"b":[1]} puts "b" at 2 spaces, the 1 at 4 and the ] back at 2.
    const std::size_t level = stack.size();
    const bool object = top.value->is_object();
    // Empty containers never reach the stack, so a child was written before this and the closing
    // bracket belongs on a line of its own.
    if (top.next == top.value->size()) {
      new_line(level - 1);
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    new_line(level);
    const ojson* child = nullptr;
    if (object) {
      const Member* m = top.members[top.next];
      append_json_string(out, m->first);
      out += pretty ? ": " : ":";
      child = &m->second;
    } else {
      child = &(*top.value)[top.next];
    }
    ++top.next;
    begin(*child);  // may grow the stack: `top` is not used after this
    flush_if_full();
  }
  if (!out.empty()) sink(out);
}

// Counts brackets in the raw text without parsing it: a bare scalar gives 0, [[1]] gives 2.
// Brackets inside strings are skipped, and `escaped` keeps an escaped quote from ending the
// string. The kinds are not paired, so [} counts as closed; judging malformed text is left to a
// parser.
std::size_t json_nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above 0 keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return deepest;
}

// The depth is measured before parsing, so text that goes too deep never becomes a tree; with
// max_depth 1, [[1]] is refused. Parser exceptions come back as an error result. A repeated key is
// not refused here, unlike in parse_text.
Result<ojson> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text) > max_depth)
    return Error::invalid("nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return ojson::parse(text.begin(), text.end());
  } catch (const ojson::exception& e) {
    return Error::invalid(e.what());
  }
}

ojson to_ordered_json(const TranscriptUpdate& v) {
  ojson j = ojson::object();
  j["text"] = v.text;
  j["timestamp"] = v.timestamp;
  j["source"] = v.source;
  j["sequence_id"] = v.sequence_id;
  j["chunk_start_time"] = ordered_f64(v.chunk_start_time);
  j["is_partial"] = v.is_partial;
  // Written through the shortest decimal, so 0.85f appears as 0.85; to_json for the same record
  // widens the float and gives 0.8500000238418579.
  j["confidence"] = ordered_f32(v.confidence);
  j["audio_start_time"] = ordered_f64(v.audio_start_time);
  j["audio_end_time"] = ordered_f64(v.audio_end_time);
  j["duration"] = ordered_f64(v.duration);
  if (v.speaker) j["speaker"] = *v.speaker;
  if (v.word_timestamps) {
    ojson words = ojson::array();
    for (const auto& w : *v.word_timestamps) {
      ojson o = ojson::object();
      o["word"] = w.word;
      o["startSec"] = ordered_f64(w.startSec);
      o["endSec"] = ordered_f64(w.endSec);
      // Left out when absent, where to_json writes null; reading accepts both.
      if (w.confidence) o["confidence"] = ordered_f32(*w.confidence);
      words.push_back(std::move(o));
    }
    j["word_timestamps"] = std::move(words);
  }
  return j;
}

void from_json(const json& j, TranscriptUpdate& v) {
  // The order of the names is the order of the array form, which needs all twelve elements, null
  // standing for an absent speaker or word_timestamps. A failure part-way leaves v with the fields
  // read up to then.
  rec::ObjectReader r(j, "TranscriptUpdate",
                      {"text", "timestamp", "source", "sequence_id", "chunk_start_time", "is_partial", "confidence",
                       "audio_start_time", "audio_end_time", "duration", "speaker", "word_timestamps"});
  v.text = r.req("text", rec::read_string);
  v.timestamp = r.req("timestamp", rec::read_string);
  v.source = r.req("source", rec::read_string);
  v.sequence_id = r.req("sequence_id", [](const json& x) { return rec::read_uint(x, UINT64_MAX, "u64"); });
  v.chunk_start_time = r.req("chunk_start_time", rec::read_f64);
  v.is_partial = r.req("is_partial", rec::read_bool);
  v.confidence = r.req("confidence", rec::read_f32);
  v.audio_start_time = r.req("audio_start_time", rec::read_f64);
  v.audio_end_time = r.req("audio_end_time", rec::read_f64);
  v.duration = r.req("duration", rec::read_f64);
  v.speaker = r.opt("speaker", rec::read_string);
  v.word_timestamps = r.opt("word_timestamps", [](const json& x) {
    if (!x.is_array()) rec::fail_type(x, "a sequence");
    std::vector<WordTiming> out;
    for (const auto& e : x) out.push_back(e.get<WordTiming>());
    return out;
  });
}

namespace {
struct AdminKindInfo {
  std::string_view code;
  bool retryable;
};
// Indexed by the numeric value of a GatewayAdminError's kind, so the rows must keep the order of
// that enumeration and a new kind needs a row at its place. `retryable` is true for db,
// persist_failed, revoke_failed and internal alone.
constexpr AdminKindInfo kAdminKinds[] = {
    {"api_off", false},          {"lan_off", false},
    {"port_in_use", false},      {"tls_cert", false},
    {"db", true},                {"persist_failed", true},
    {"name_required", false},    {"invalid_host_port", false},
    {"invalid_input", false},    {"target_already_allowed", false},
    {"target_never_allowed", false}, {"consumer_not_found", false},
    {"revoke_failed", true},     {"pairing_window_expired", false},
    {"pairing_not_found", false}, {"client_not_supported", false},
    {"sidecar_missing", false},  {"scope_widen_refused", false},
    {"import_in_flight", false}, {"internal", true},
};
}  // namespace

// The text is a literal, so the view stays valid after the error object is gone.
std::string_view GatewayAdminError::code() const { return kAdminKinds[static_cast<std::size_t>(kind)].code; }
bool GatewayAdminError::retryable() const { return kAdminKinds[static_cast<std::size_t>(kind)].retryable; }

void to_json(json& j, const GatewayAdminError& v) {
  j = json::object();
  j["code"] = std::string(v.code());
  j["message"] = v.message;
  j["retryable"] = v.retryable();
}

}  // namespace corvane
