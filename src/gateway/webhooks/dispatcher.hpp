#pragma once
// The webhook fan-out of one gateway run: a thread reads the gateway event
// bus into a queue of 1024 events (an event that does not fit, and events
// the bus reader missed, are counted as dropped), and the dispatcher thread
// takes them one by one, selects the subscriptions that receive each (live
// owner token of an enabled consumer, active subscription, destination the
// user allowed, the event named exactly, the meeting inside the consumer's
// meeting scope) and hands one delivery per subscription to the runner.
// Flags, allow-list, subscriptions, consents and scopes are read afresh for
// every event. The service owns both threads and the delivery runner.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/db.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/util.hpp"
#include "gateway/webhooks/delivery.hpp"

namespace corvane::gateway::webhooks {

inline constexpr const char* kDispatchLog = "app_lib::gateway::webhooks::dispatcher";
inline constexpr std::size_t kFanOutQueue = 1024;

// Live when not revoked (present and 0) and without expiry or an RFC 3339
// expiry strictly after `now` (unreadable: expired).
bool load_webhook_owner_state(const std::optional<std::int64_t>& owner_revoked,
                              const std::optional<std::string>& owner_expires_at, TimePoint now);

// The subscriptions that receive `event` now, in query order (the selection
// of one event without the door check).
Result<std::vector<WebhookSubscription>> select_subscribers(GatewayDb& db, const GatewayEvent& event);

struct WebhookServiceOptions {
  DeliveryHooks hooks;
  Schedule schedule = event_retry_schedule();
  std::size_t delivery_threads = kEgressPermits;  // one per permit
  DeliveryRunner::SteadyClock clock;  // tests
};

class WebhookService {
 public:
  // Starts the fan-out (reading `bus` from now on) and the dispatcher.
  WebhookService(std::shared_ptr<EventBus> bus, WebhookServiceOptions options);
  ~WebhookService();
  WebhookService(const WebhookService&) = delete;
  WebhookService& operator=(const WebhookService&) = delete;

  DeliveryRunner& runner() { return *runner_; }
  const DeliveryHooks& hooks() const { return options_.hooks; }
  // Handles one event as the dispatcher does (also used by tests).
  void dispatch(const GatewayEvent& event);
  // Stops reading the bus, handles what is queued, then stops the runner.
  void stop();

 private:
  void fan_out();
  void dispatch_loop();

  WebhookServiceOptions options_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<EventBus::Subscription> sub_;
  std::unique_ptr<DeliveryRunner> runner_;
  // The bus calls back on its sender's thread, possibly after we stopped
  // listening: the callback holds only this shared record.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool halt = false;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool fan_out_done_ = false;
  std::deque<GatewayEvent> queue_;
  std::thread fan_out_thread_;
  std::thread dispatch_thread_;
};

}  // namespace corvane::gateway::webhooks
