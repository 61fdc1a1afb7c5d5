#include "core/event_sink.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/log.hpp"

namespace corvane {

namespace {
constexpr const char* kLog = "app_lib::events";
}  // namespace

struct EventHub::Impl {
  std::mutex mu;
  int next_id = 1;
  std::vector<std::pair<int, std::shared_ptr<Listener>>> listeners;
};

EventHub::EventHub() : impl_(std::make_unique<Impl>()) {}
EventHub::~EventHub() = default;

void EventHub::emit(std::string_view name, const nlohmann::json& payload) noexcept {
  std::vector<std::shared_ptr<Listener>> snapshot;
  try {
    std::lock_guard lk(impl_->mu);
    snapshot.reserve(impl_->listeners.size());
    for (auto& [id, l] : impl_->listeners) snapshot.push_back(l);
  } catch (const std::exception& e) {
    CV_ERROR(kLog, "event {} not delivered: {}", name, e.what());
    return;
  }
  for (auto& l : snapshot) {
    try {
      (*l)(name, payload);
    } catch (const std::exception& e) {
      CV_WARN(kLog, "a listener of event {} failed: {}", name, e.what());
    } catch (...) {
      CV_WARN(kLog, "a listener of event {} failed", name);
    }
  }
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
