/*
 * Turns a command name and a JSON payload into one Outcome. Dispatcher::dispatch looks up the
 * spec, wraps the payload in a Request and runs the handler on the calling thread or as a runtime
 * task; invoke takes the same path and waits for the reply. Handlers read their arguments through
 * Request, whose failures travel as ArgumentError up to run_handler, which makes them failure
 * outcomes. The table's mutex is released before a handler runs, so a handler can itself use the
 * dispatcher.
 */
#include "app_api/dispatcher.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/record_reader.hpp"
#include "core/runtime.hpp"

namespace corvane::app {

using json = nlohmann::ordered_json;

std::string describe_mismatch(const json& v, std::string_view expected) {
  return "invalid type: " + rec::describe_found(v) + ", expected " + std::string(expected);
}

// Expects lo <= 0 <= hi: the unsigned branch compares with hi alone. That branch comes first
// because is_number_integer is also true for unsigned values.
std::int64_t read_integer(const json& v, std::int64_t lo, std::int64_t hi, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For an i32, 3000000000 is stored as unsigned and exceeds 2147483647, so it is refused here
    // before the cast.
    if (u > static_cast<std::uint64_t>(hi))
      throw ArgumentError("invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi)
      throw ArgumentError("invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
    return i;
  }
  // Floating-point numbers end here too, even whole ones such as 3.0; nothing is rounded.
  throw ArgumentError(describe_mismatch(v, type_name));
}

std::uint64_t read_unsigned(const json& v, std::uint64_t hi, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) throw ArgumentError("invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
    // pass as a u64.
    if (i < 0 || static_cast<std::uint64_t>(i) > hi)
      throw ArgumentError("invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
    return static_cast<std::uint64_t>(i);
  }
  throw ArgumentError(describe_mismatch(v, type_name));
}

RecordingArgs ArgReader<RecordingArgs>::read(const json& v) {
  rec::ObjectReader r(v, "RecordingArgs", {"save_path"});
  return RecordingArgs{rec::read_string(r.need("save_path"))};
}

// Returns a pointer into payload_, valid while the request lives. A payload that is not an object
// counts as having no keys, while a bytes payload fails even for optional ones. A key holding null
// is found, so arg passes the null to the reader and opt_arg turns it into an empty result.
const json* Request::lookup(std::string_view key, bool required) const {
  if (bytes_payload_)
    invalid(key, "command " + name_ + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  if (payload_.is_object()) {
    auto it = payload_.find(std::string(key));
    if (it != payload_.end()) return &*it;
  }
  if (required) invalid(key, "command " + name_ + " missing required key " + std::string(key));
  return nullptr;
}

void Request::invalid(std::string_view key, const std::string& detail) const {
  throw ArgumentError(rec::invalid_args_message(key, name_, detail));
}

void Request::state_missing(std::string_view key) const {
  throw ArgumentError("state not managed for field `" + std::string(key) + "` on command `" + name_ +
                      "`. You must call `.manage()` before using this command");
}

std::string Request::json_error_text(const json::exception& e) {
  // nlohmann prefixes "[json.exception.type_error.302] "; keep only the text.
  std::string s = e.what();
  // Cuts only when the text starts with the library's prefix, so a "] " inside any other message
  // stays untouched.
  if (auto p = s.find("] "); p != std::string::npos && s.rfind("[json.exception", 0) == 0) s = s.substr(p + 2);
  return s;
}

struct Dispatcher::Impl {
  AppContext& ctx;
  mutable std::mutex mu;
  // Grouped by name length: a name is compared only with names of its length.
  std::map<std::size_t, std::map<std::string, std::shared_ptr<CommandSpec>, std::less<>>> by_length;
  explicit Impl(AppContext& c) : ctx(c) {}

  // Hands out shared ownership, so the spec stays valid after the lock is released.
  std::shared_ptr<CommandSpec> find(std::string_view name) const {
    std::lock_guard lk(mu);
    auto g = by_length.find(name.size());
    if (g == by_length.end()) return nullptr;
    auto it = g->second.find(name);
    return it == g->second.end() ? nullptr : it->second;
  }
};

Dispatcher::Dispatcher(AppContext& ctx) : impl_(std::make_unique<Impl>(ctx)) {}
Dispatcher::~Dispatcher() = default;

void Dispatcher::add(CommandSpec spec) {
  std::lock_guard lk(impl_->mu);
  auto& group = impl_->by_length[spec.name.size()];
  if (group.count(spec.name)) throw std::logic_error("command registered twice: " + spec.name);
  // Copied before the spec is moved: in the call below the move may empty spec.name before the map
  // has taken its key.
  auto name = spec.name;
  group.emplace(std::move(name), std::make_shared<CommandSpec>(std::move(spec)));
}

bool Dispatcher::contains(std::string_view name) const { return impl_->find(name) != nullptr; }

std::vector<std::string> Dispatcher::names() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (auto& [len, g] : impl_->by_length)
    for (auto& [n, s] : g) out.push_back(n);
  // The table runs by length first, so "zoo" would come before "apple" without this sort.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Dispatcher::not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

static Outcome run_handler(const CommandSpec& spec, Request& req) {
  try {
    return spec.handler(req);
  } catch (const ArgumentError& e) {
    return Outcome::failure(e.what());
  } catch (const std::exception& e) {
    // A body that throws is a bug; the caller still gets one answer.
    return Outcome::failure(std::string(e.what()));
  }
}

bool Dispatcher::dispatch(std::string name, json payload, Reply reply, bool bytes_payload) {
  auto spec = impl_->find(name);
  if (!spec) return false;
  // Held by shared_ptr, since an asynchronous task uses the request after dispatch has returned.
  auto req = std::make_shared<Request>(std::move(name), std::move(payload), impl_->ctx, bytes_payload);
  if (spec->mode == Mode::Sync) {
    reply(run_handler(*spec, *req));
    return true;
  }
  impl_->ctx.runtime().post([spec, req, reply = std::move(reply)]() mutable { reply(run_handler(*spec, *req)); });
  return true;
}

Outcome Dispatcher::invoke(std::string name, json payload) {
  // A promise cannot be copied but the callable inside a std::function must be, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  // Kept for the error text, because name is moved into dispatch.
  std::string n = name;
  if (!dispatch(std::move(name), std::move(payload), [promise](Outcome o) { promise->set_value(std::move(o)); }))
    return Outcome::failure(not_found_message(n));
  // Already filled for a synchronous command; for an asynchronous one this blocks until the
  // runtime has run the task, so a runtime thread waiting here cannot run that task itself.
  return future.get();
}

}  // namespace corvane::app
