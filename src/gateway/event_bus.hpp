#pragma once
// The gateway event bus: app events turned into dotted gateway events and
// broadcast to in-process readers (webhooks, waits, import clean-up).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
class EventHub;
}

namespace corvane::gateway {

struct GatewayEvent {
  std::string event;
  std::string occurred_at;  // Unix seconds, decimal
  std::optional<std::string> resource_id;
  std::optional<std::string> message;
  std::uint64_t sequence = 0;
  std::optional<bool> still_recording;
  std::optional<bool> content_preserved;
};

// The next value of the process-wide event sequence (bus events, events the
// wait routes and the webhook test build themselves).
std::uint64_t next_event_sequence();

// The 18 app events the bus listens to, in order.
const std::vector<std::string>& bus_app_event_names();

// Converts one app event; nothing for names outside the table (no sequence
// number is taken then). `active_meeting` answers the recording's meeting id.
std::optional<GatewayEvent> gateway_event_from_app_event(
    std::string_view name, const nlohmann::ordered_json& payload,
    const std::function<std::optional<std::string>()>& active_meeting = {});

struct BusReceive {
  enum class Kind { Event, Lagged, Empty } kind = Kind::Empty;
  GatewayEvent event;
  std::uint64_t skipped = 0;
};

// A broadcast channel with a fixed capacity: a send never waits; a reader
// that falls behind by more than the capacity is told how many it missed.
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static std::shared_ptr<EventBus> create(std::size_t capacity = 256);

  class Subscription {
   public:
    ~Subscription();
    BusReceive try_recv();
    // Calls `fn` once (from the sending thread) when an event is ready, or at
    // once when one already is. Replaces an earlier pending callback.
    void notify_when_ready(std::function<void()> fn);
    void cancel_notify();

   private:
    friend class EventBus;
    std::shared_ptr<EventBus> bus_;
    std::uint64_t cursor_ = 0;
    std::function<void()> waiter_;
  };

  std::shared_ptr<Subscription> subscribe();
  // Answers false (and drops the event) when nobody is subscribed.
  bool send(GatewayEvent event);
  std::size_t receiver_count() const;
  // The last event of that name sent on this bus within `max_age`, whether
  // or not anyone read it (a wait opened after the fact looks here).
  std::optional<GatewayEvent> latest(std::string_view name, std::chrono::steady_clock::duration max_age) const;

 private:
  explicit EventBus(std::size_t capacity) : capacity_(capacity) {}
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::uint64_t oldest_ = 0;  // index of the first retained event
  std::uint64_t next_ = 0;    // index the next event gets
  std::vector<GatewayEvent> ring_;
  std::vector<Subscription*> subs_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, GatewayEvent>, std::less<>> latest_;
};

// Forwards the app's event stream to a bus while alive.
class BusBridge {
 public:
  BusBridge(EventHub& hub, std::shared_ptr<EventBus> bus,
            std::function<std::optional<std::string>()> active_meeting = {});
  ~BusBridge();
  BusBridge(const BusBridge&) = delete;
  BusBridge& operator=(const BusBridge&) = delete;

 private:
  EventHub& hub_;
  int listener_ = -1;
};

}  // namespace corvane::gateway
