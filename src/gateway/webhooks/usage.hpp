#pragma once
// What webhook deliveries report to usage analytics, as functions the
// analytics area fills; unset members record nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace corvane::gateway::webhooks {

struct WebhookUsage {
  // "automation_egress_decision", "automation_delivery_outcome".
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> track_event;
  // "webhook_events_dropped" and "webhook_delivery_failed"; both also feed
  // the totals /health shows.
  std::function<void(std::uint64_t n)> events_dropped;
  std::function<void(const std::string& webhook_id)> delivery_failed;
};

}  // namespace corvane::gateway::webhooks
