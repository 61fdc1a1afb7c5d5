/*
 * Fans events out to subscribers on the emitting thread. An emit goes through deliver, which
 * copies the list of listeners under the mutex, releases it and then calls them one by one,
 * turning the first failure into the returned status. Subscribing and unsubscribing change the
 * list under that same mutex.
 */
#include "core/event_sink.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/log.hpp"

namespace corvane {

namespace {
constexpr const char* kLog = "app_lib::events";

// Runs one delivery; a throwing listener (or a failed payload conversion) is
// logged, kept in `failure` when it is the first, and the fan-out goes on.
template <class F>
void deliver_guarded(std::string_view name, std::optional<Error>& failure, F&& deliver) noexcept {
  std::string why;
  try {
    deliver();
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  // Logged before `why` is moved into the kept error.
  CV_WARN(kLog, "a listener of event {} failed: {}", name, why);
  if (!failure) failure = Error::failed(std::move(why));
}

Status to_status(std::optional<Error> failure) {
  if (failure) return std::move(*failure);
  return ok_status();
}
}  // namespace

Status EventSink::deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  emit(name, payload);
  return ok_status();
}

struct EventHub::Impl {
  using Entry = Listener;
  std::mutex mu;
  int next_id = 1;
  std::vector<std::pair<int, std::shared_ptr<Entry>>> listeners;  // guarded by mu

  // Shares ownership of the listeners, so one that is unsubscribed during a fan-out stays alive
  // and may still get that event. None means the copy failed, unlike an empty list, which counts
  // as delivered.
  std::optional<std::vector<std::shared_ptr<Entry>>> snapshot(std::string_view name) noexcept {
    try {
      std::vector<std::shared_ptr<Entry>> out;
      std::lock_guard lk(mu);
      out.reserve(listeners.size());
      for (auto& [id, l] : listeners) out.push_back(l);
      return out;
    } catch (const std::exception& e) {
      CV_ERROR(kLog, "event {} not delivered: {}", name, e.what());
      return std::nullopt;
    }
  }
  int add(Entry e) {
    std::lock_guard lk(mu);
    int id = next_id++;
    listeners.emplace_back(id, std::make_shared<Entry>(std::move(e)));
    return id;
  }
};

EventHub::EventHub() : impl_(std::make_unique<Impl>()) {}
EventHub::~EventHub() = default;

// The status is dropped because the failures behind it are already logged.
void EventHub::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept { (void)deliver(name, payload); }

Status EventHub::deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  auto listeners = impl_->snapshot(name);
  if (!listeners) return Error::failed("event not delivered");
  std::optional<Error> failure;
  // The mutex is free here, so a listener may itself subscribe or unsubscribe; the change shows in
  // the next snapshot.
  for (auto& l : *listeners) deliver_guarded(name, failure, [&] { (*l)(name, payload); });
  return to_status(std::move(failure));
}

int EventHub::subscribe(Listener listener) { return impl_->add(std::move(listener)); }

void EventHub::unsubscribe(int id) {
  std::lock_guard lk(impl_->mu);
  // An unknown id removes nothing.
  std::erase_if(impl_->listeners, [id](auto& e) { return e.first == id; });
}

}  // namespace corvane
