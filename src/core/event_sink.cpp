#include "core/event_sink.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace corvane {

struct EventHub::Impl {
  std::mutex mu;
  int next_id = 1;
  std::vector<std::pair<int, std::shared_ptr<Listener>>> listeners;
};

EventHub::EventHub() : impl_(std::make_unique<Impl>()) {}
EventHub::~EventHub() = default;

void EventHub::emit(std::string_view name, const nlohmann::json& payload) {
  std::vector<std::shared_ptr<Listener>> snapshot;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, l] : impl_->listeners) snapshot.push_back(l);
  }
  for (auto& l : snapshot) (*l)(name, payload);
}

int EventHub::subscribe(Listener listener) {
  std::lock_guard lk(impl_->mu);
  int id = impl_->next_id++;
  impl_->listeners.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void EventHub::unsubscribe(int id) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->listeners, [id](auto& e) { return e.first == id; });
}

}  // namespace corvane
