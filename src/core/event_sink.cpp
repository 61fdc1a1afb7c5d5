#include "core/event_sink.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

namespace corvane {

void EventSink::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  emit(name, nlohmann::json(payload));
}

struct EventHub::Impl {
  using Entry = std::variant<Listener, OrderedListener>;
  std::mutex mu;
  int next_id = 1;
  std::vector<std::pair<int, std::shared_ptr<Entry>>> listeners;  // guarded by mu

  std::vector<std::shared_ptr<Entry>> snapshot() {
    std::vector<std::shared_ptr<Entry>> out;
    std::lock_guard lk(mu);
    for (auto& [id, l] : listeners) out.push_back(l);
    return out;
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

void EventHub::emit(std::string_view name, const nlohmann::json& payload) {
  std::optional<nlohmann::ordered_json> ordered;  // built once, only when someone wants it
  for (auto& l : impl_->snapshot()) {
    if (auto* plain = std::get_if<Listener>(l.get())) {
      (*plain)(name, payload);
    } else {
      if (!ordered) ordered = nlohmann::ordered_json(payload);
      std::get<OrderedListener>(*l)(name, *ordered);
    }
  }
}

void EventHub::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  std::optional<nlohmann::json> sorted;
  for (auto& l : impl_->snapshot()) {
    if (auto* ordered = std::get_if<OrderedListener>(l.get())) {
      (*ordered)(name, payload);
    } else {
      if (!sorted) sorted = nlohmann::json(payload);
      std::get<Listener>(*l)(name, *sorted);
    }
  }
}

int EventHub::subscribe(Listener listener) { return impl_->add(std::move(listener)); }

int EventHub::subscribe_ordered(OrderedListener listener) { return impl_->add(std::move(listener)); }

void EventHub::unsubscribe(int id) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->listeners, [id](auto& e) { return e.first == id; });
}

}  // namespace corvane
