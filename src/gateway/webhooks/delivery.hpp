#pragma once
// One webhook delivery from start to its final log row, and the runner that
// owns the threads deliveries run on.
//
// A delivery checks the webhooks door, resolves and checks the destination
// once (holding an egress permit), writes a "pending" row, signs the
// envelope once, then posts it to the pinned address (no redirects, a 5 s
// limit per request) up to 1 + the schedule's length times ("at-most-once":
// once), re-checking the door, the destination and the owner's consumer
// before every attempt. The outcome lands in the row ("success", "failed",
// "skipped", "blocked"), the log and the usage events.
//
// The runner keeps deliveries in a timed queue and runs each step on one of
// its threads: the target check and every attempt only once an egress permit
// is free (the 32 permits bound the network work of every delivery
// together), the database steps without one. A delivery that waits, between
// attempts or for a permit, holds no thread and no permit, so a receiver that
// never answers delays nobody beyond the permits it holds. Stopping it ends
// the waiting deliveries as "skipped" and joins its threads.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/db.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/webhooks/guard.hpp"
#include "gateway/webhooks/resolve.hpp"
#include "gateway/webhooks/store.hpp"
#include "gateway/webhooks/usage.hpp"

namespace corvane::gateway::webhooks {

inline constexpr const char* kDeliveryLog = "app_lib::gateway::webhooks::delivery";
inline constexpr std::chrono::seconds kRequestLimit{5};
using Schedule = std::vector<std::chrono::milliseconds>;
// The pauses between attempts of event deliveries; a test delivery has none.
const Schedule& event_retry_schedule();


// True when webhooks may leave now: the API, webhook delivery (enabled and
// webhooks_enabled), the running listener, and the user's webhooks door not
// switched off by hand.
bool webhooks_door_open();
// Counts lost events (usage analytics and the /health totals).
void track_webhook_events_dropped(const WebhookUsage& usage, std::uint64_t n);

struct DeliveryHooks {
  std::shared_ptr<GatewayDb> db;
  std::function<bool()> door_open = webhooks_door_open;
  // The allow-list current at a gate (the start uses the snapshot it is given).
  std::function<AllowList()> allowlist = allowlist_snapshot;
  WebhookUsage usage;
  std::chrono::milliseconds request_limit = kRequestLimit;
  std::chrono::milliseconds resolve_limit = kResolveLimit;
};

class DeliveryRunner {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // A piece of network work of another caller (a subscription's name lookup)
  // run on a runner thread once a permit is free, holding it; nothing when
  // the runner stopped before a permit came free.
  using PermitTask = std::function<void(std::optional<PermitPool::Permit>)>;
  // `clock` replaces the steady clock for the waits between attempts (tests).
  // One thread per egress permit: every permit can be in use at once.
  explicit DeliveryRunner(DeliveryHooks hooks, std::size_t threads = kEgressPermits, SteadyClock clock = {});
  ~DeliveryRunner();
  DeliveryRunner(const DeliveryRunner&) = delete;
  DeliveryRunner& operator=(const DeliveryRunner&) = delete;

  // Starts one delivery of `event` to `subscription` and returns at once;
  // `done` runs after the delivery has ended (its row written, if any), or
  // at once when the runner has stopped and nothing will be delivered.
  // Without a snapshot the hooks' current allow-list is taken.
  void submit(WebhookSubscription subscription, GatewayEvent event, AllowList snapshot, Schedule schedule,
              std::function<void()> done = {});
  // Queues `task` behind the deliveries waiting for a permit; returns at once.
  void submit_task(PermitTask task);
  // Deliveries and tasks started and not yet ended.
  std::size_t in_flight() const;
  // Those of them queued: waiting for their time (between attempts) or for
  // a permit, not running a step.
  std::size_t queued() const;
  // Ends waiting deliveries as "skipped" (tasks get no permit), lets running
  // steps finish, joins.
  void stop();
  // Wakes the workers to look at the clock again (after a test clock moved).
  void poke();

 private:
  struct Delivery;
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Delivery> delivery;  // or
    PermitTask task;
  };
  // What the workers wait on; permit releases wake them through it.
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
  };
  void work();
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // One step: the start or one attempt; answers the wait before the next step.
  std::optional<std::chrono::milliseconds> step(Delivery& d, std::optional<PermitPool::Permit> permit);
  std::optional<std::chrono::milliseconds> start(Delivery& d, std::optional<PermitPool::Permit> permit);
  std::optional<std::chrono::milliseconds> attempt(Delivery& d, std::optional<PermitPool::Permit> permit);
  void finish(Delivery& d, const std::string& status, const std::string& outcome);
  enum class Gate { Open, Closed, ConsumerOff };
  Gate gate(const Delivery& d) const;

  DeliveryHooks hooks_;
  SteadyClock clock_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::uint64_t permit_listener_ = 0;
  std::vector<Item> queue_;  // guarded by core_->mu; unordered, the earliest due is searched
  std::size_t in_flight_ = 0;  // guarded by core_->mu
  bool stopping_ = false;      // guarded by core_->mu
  std::vector<std::thread> threads_;
};

// The test event "webhook.test": now in whole seconds, the next sequence number.
GatewayEvent build_test_event(const std::string& name, std::optional<std::string> id = std::nullopt,
                              std::optional<std::string> message = std::nullopt,
                              std::optional<bool> still_recording = std::nullopt);

}  // namespace corvane::gateway::webhooks
