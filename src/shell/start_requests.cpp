/*
 * Holds a bounded queue of start events behind one mutex. A kept request leaves it once, through
 * take or through expire, whichever locks first; the other then finds it gone. The callbacks for
 * refusing and notifying run after the lock is released, so they may call back into this object.
 * It has to be owned by a shared_ptr before events arrive, because the expiry timer reaches it
 * through weak_from_this.
 */
#include "shell/start_requests.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace corvane::shell {

namespace {
constexpr const char* kLog = "app_lib::tray";
constexpr std::string_view kStartEvent = "tray-start-recording";
}  // namespace

struct StartRequests::Impl {
  struct Request {
    std::uint64_t id = 0;
    nlohmann::ordered_json payload;
  };
  Deps d;
  mutable std::mutex mu;
  std::deque<Request> waiting;  // guarded by mu, oldest first
  // Starts at 1, so that an id of 0 in follow_event can mean the queue was full.
  std::uint64_t next_id = 1;    // guarded by mu
};

std::optional<std::uint64_t> start_request_generation(const nlohmann::ordered_json& payload) {
  // Only an unsigned JSON number above zero counts: true, 0 and a number stored as signed give
  // none.
  if (payload.is_number_unsigned() && payload.get<std::uint64_t>() > 0) return payload.get<std::uint64_t>();
  return std::nullopt;
}

StartRequests::StartRequests(Deps deps) : impl_(std::make_unique<Impl>()) { impl_->d = std::move(deps); }
StartRequests::~StartRequests() = default;

void StartRequests::follow_event(std::string_view name, const nlohmann::ordered_json& payload) {
  if (name != kStartEvent) return;
  std::uint64_t id = 0;
  std::size_t count = 0;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->waiting.size() < kMaxWaitingStartRequests) {
      id = impl_->next_id++;
      impl_->waiting.push_back({id, payload});
      count = impl_->waiting.size();
    }
  }
  if (!id) {
    CV_WARN(kLog, "Tray: {} recording starts already wait for the main window; refusing another", kMaxWaitingStartRequests);
    refuse(payload, kStartRequestsFull);
    return;
  }
  CV_INFO(kLog, "Recording start request {} kept for the main window ({} waiting)", id, count);
  if (!impl_->d.schedule) return;
  // A weak reference, so a pending timer does not keep the object alive.
  std::weak_ptr<StartRequests> weak = weak_from_this();
  impl_->d.schedule(impl_->d.wait, [weak, id] {
    if (auto self = weak.lock()) self->expire(id);
  });
}

std::optional<nlohmann::ordered_json> StartRequests::take() {
  std::lock_guard lk(impl_->mu);
  if (impl_->waiting.empty()) return std::nullopt;
  auto request = std::move(impl_->waiting.front());
  impl_->waiting.pop_front();
  CV_INFO(kLog, "Recording start request {} taken by the main window", request.id);
  return std::move(request.payload);
}

std::size_t StartRequests::waiting() const {
  std::lock_guard lk(impl_->mu);
  return impl_->waiting.size();
}

void StartRequests::expire(std::uint64_t id) {
  std::optional<nlohmann::ordered_json> payload;
  {
    std::lock_guard lk(impl_->mu);
    // Searched by id, since the front may be a later request: if 1 was taken and 2 still waits,
    // expire(1) must leave 2 alone.
    for (auto it = impl_->waiting.begin(); it != impl_->waiting.end(); ++it) {
      if (it->id != id) continue;
      payload = std::move(it->payload);
      impl_->waiting.erase(it);
      break;
    }
  }
  if (!payload) return;  // taken in time
  CV_WARN(kLog, "Recording start request {} was not taken by the main window within {} ms; refused", id,
          impl_->d.wait.count());
  refuse(*payload, kStartRequestExpired);
}

void StartRequests::refuse(const nlohmann::ordered_json& payload, const std::string& why) const {
  if (impl_->d.refuse) impl_->d.refuse(start_request_generation(payload), why);
  if (impl_->d.notify) impl_->d.notify(why);
}

}  // namespace corvane::shell
