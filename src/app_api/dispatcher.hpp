#pragma once
// The UI command dispatcher: looks a command up by its exact name and runs its
// handler, synchronously on the calling thread or as a task on the runtime.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/state_registry.hpp"
#include "core/records.hpp"

namespace corvane::app {

class AppContext;

enum class Mode { Sync, Async };

// A command's answer: the result's JSON, or the error value (usually a message string).
struct Outcome {
  bool ok = true;
  nlohmann::ordered_json value;
  static Outcome success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v)}; }
  static Outcome failure(nlohmann::ordered_json v) { return {false, std::move(v)}; }
};

// Thrown by argument extraction; the dispatcher turns it into a failure outcome.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Describes a JSON type mismatch the way the command channel reports it,
// e.g. "invalid type: string \"x\", expected u16".
std::string describe_mismatch(const nlohmann::ordered_json& value, std::string_view expected);

// Converts a JSON value to T; throws ArgumentError(detail) on mismatch.
// Specialised for the common scalar, list and optional types; records use
// their from_json (a thrown nlohmann error's text becomes the detail).
template <class T>
struct ArgReader;

class Request {
 public:
  Request(std::string name, nlohmann::ordered_json payload, AppContext& ctx, bool bytes_payload = false)
      : name_(std::move(name)), payload_(std::move(payload)), ctx_(ctx), bytes_payload_(bytes_payload) {}

  const std::string& name() const { return name_; }
  const nlohmann::ordered_json& payload() const { return payload_; }
  AppContext& ctx() const { return ctx_; }

  // Required payload argument under `key` (camelCase).
  template <class T>
  T arg(std::string_view key) const {
    const nlohmann::ordered_json* v = lookup(key, /*required=*/true);
    return convert<T>(key, *v);
  }
  // Optional payload argument: absent when missing or null.
  template <class T>
  std::optional<T> opt_arg(std::string_view key) const {
    const nlohmann::ordered_json* v = lookup(key, /*required=*/false);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }
  // Managed-state argument; `key` is used only in the error text.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const;

 private:
  const nlohmann::ordered_json* lookup(std::string_view key, bool required) const;
  [[noreturn]] void invalid(std::string_view key, const std::string& detail) const;
  template <class T>
  T convert(std::string_view key, const nlohmann::ordered_json& v) const {
    try {
      return ArgReader<T>::read(v);
    } catch (const ArgumentError& e) {
      invalid(key, e.what());
    } catch (const RecordError& e) {
      invalid(key, e.what());
    } catch (const nlohmann::ordered_json::exception& e) {
      invalid(key, json_error_text(e));
    }
  }
  static std::string json_error_text(const nlohmann::ordered_json::exception& e);
  [[noreturn]] void state_missing(std::string_view key) const;

  std::string name_;
  nlohmann::ordered_json payload_;
  AppContext& ctx_;
  bool bytes_payload_;
};

using Handler = std::function<Outcome(Request&)>;

struct CommandSpec {
  std::string name;
  Mode mode = Mode::Async;
  Handler handler;
};

class Dispatcher {
 public:
  using Reply = std::function<void(Outcome)>;

  explicit Dispatcher(AppContext& ctx);
  ~Dispatcher();

  // Adds a command; a name registered twice is a programming error (throws std::logic_error).
  void add(CommandSpec spec);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // Returns false ("not handled") when the name is not in the table; the
  // caller then answers "Command {name} not found". Otherwise `reply` is
  // called exactly once: before return for synchronous commands, from a
  // runtime task for asynchronous ones.
  bool dispatch(std::string name, nlohmann::ordered_json payload, Reply reply, bool bytes_payload = false);

  // Dispatches and waits for the answer; an unknown name fails with
  // "Command {name} not found".
  Outcome invoke(std::string name, nlohmann::ordered_json payload = nlohmann::ordered_json::object());

  static std::string not_found_message(std::string_view name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- argument readers ----

template <>
struct ArgReader<std::string> {
  static std::string read(const nlohmann::ordered_json& v) {
    if (!v.is_string()) throw ArgumentError(describe_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};
template <>
struct ArgReader<bool> {
  static bool read(const nlohmann::ordered_json& v) {
    if (!v.is_boolean()) throw ArgumentError(describe_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};
template <>
struct ArgReader<float> {
  static float read(const nlohmann::ordered_json& v) {
    if (!v.is_number()) throw ArgumentError(describe_mismatch(v, "f32"));
    return static_cast<float>(v.get<double>());
  }
};
template <>
struct ArgReader<double> {
  static double read(const nlohmann::ordered_json& v) {
    if (!v.is_number()) throw ArgumentError(describe_mismatch(v, "f64"));
    return v.get<double>();
  }
};
std::int64_t read_integer(const nlohmann::ordered_json& v, std::int64_t lo, std::int64_t hi, std::string_view type_name);
std::uint64_t read_unsigned(const nlohmann::ordered_json& v, std::uint64_t hi, std::string_view type_name);
template <>
struct ArgReader<std::int64_t> {
  static std::int64_t read(const nlohmann::ordered_json& v) {
    return read_integer(v, INT64_MIN, INT64_MAX, "i64");
  }
};
template <>
struct ArgReader<std::int32_t> {
  static std::int32_t read(const nlohmann::ordered_json& v) {
    return static_cast<std::int32_t>(read_integer(v, INT32_MIN, INT32_MAX, "i32"));
  }
};
template <>
struct ArgReader<std::uint64_t> {
  static std::uint64_t read(const nlohmann::ordered_json& v) { return read_unsigned(v, UINT64_MAX, "u64"); }
};
template <>
struct ArgReader<std::uint32_t> {
  static std::uint32_t read(const nlohmann::ordered_json& v) {
    return static_cast<std::uint32_t>(read_unsigned(v, UINT32_MAX, "u32"));
  }
};
template <>
struct ArgReader<std::uint16_t> {
  static std::uint16_t read(const nlohmann::ordered_json& v) {
    return static_cast<std::uint16_t>(read_unsigned(v, UINT16_MAX, "u16"));
  }
};
template <>
struct ArgReader<std::uint8_t> {
  static std::uint8_t read(const nlohmann::ordered_json& v) {
    return static_cast<std::uint8_t>(read_unsigned(v, UINT8_MAX, "u8"));
  }
};
template <>
struct ArgReader<nlohmann::ordered_json> {
  static nlohmann::ordered_json read(const nlohmann::ordered_json& v) { return v; }
};
template <class T>
struct ArgReader<std::vector<T>> {
  static std::vector<T> read(const nlohmann::ordered_json& v) {
    if (!v.is_array()) throw ArgumentError(describe_mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(ArgReader<T>::read(e));
    return out;
  }
};
// A JSON object whose values all convert to T.
template <class T>
struct ArgReader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const nlohmann::ordered_json& v) {
    if (!v.is_object()) throw ArgumentError(describe_mismatch(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, value] : v.items()) out.emplace(key, ArgReader<T>::read(value));
    return out;
  }
};
template <class T>
struct ArgReader<std::optional<T>> {
  static std::optional<T> read(const nlohmann::ordered_json& v) {
    if (v.is_null()) return std::nullopt;
    return ArgReader<T>::read(v);
  }
};
// The argument record of `stop_recording`: {"save_path": "..."} or ["..."].
struct RecordingArgs {
  std::string save_path;
};
template <>
struct ArgReader<RecordingArgs> {
  static RecordingArgs read(const nlohmann::ordered_json& v);
};

// Records: anything with an ADL from_json.
template <class T>
struct ArgReader {
  static T read(const nlohmann::ordered_json& v) { return v.get<T>(); }
};

}  // namespace corvane::app

#include "app_api/app_context.hpp"

template <class T>
std::shared_ptr<T> corvane::app::Request::state(std::string_view key) const {
  auto p = ctx_.states().get<T>();
  if (!p) state_missing(key);
  return p;
}
