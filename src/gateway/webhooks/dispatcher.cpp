/*
 * Events pass through two threads: fan_out moves them from the bus subscription into queue_, and
 * dispatch_loop takes them out and lets dispatch turn each one into deliveries on the runner. mu_
 * guards the queue and the two stop flags, while the separate Wake record carries the signal of
 * the bus callback. stop ends the stages in the direction of the flow, so each stage outlives the
 * one that feeds it.
 */
#include "gateway/webhooks/dispatcher.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/meeting_scope.hpp"
#include "gateway/types.hpp"
#include "gateway/webhooks/envelope.hpp"

namespace corvane::gateway::webhooks {

bool load_webhook_owner_state(const std::optional<std::int64_t>& owner_revoked,
                              const std::optional<std::string>& owner_expires_at, TimePoint now) {
  if (!owner_revoked || *owner_revoked != 0) return false;
  if (!owner_expires_at) return true;
  auto t = parse_rfc3339(*owner_expires_at);
  // An expiry of 12:00:00Z read at exactly 12:00:00Z has already passed.
  return t && *t > now;
}

Result<std::vector<WebhookSubscription>> select_subscribers(GatewayDb& db, const GatewayEvent& event) {
  auto rows = db.query(
      "SELECT ws.id, ws.owner_token_id, ws.url, ws.events, ws.delivery_mode, ws.hmac_secret, ws.status AS sub_status, "
      "gt.is_revoked AS owner_revoked, gt.expires_at AS owner_expires_at, gt.consumer_id AS owner_consumer_id FROM "
      "webhook_subscriptions ws LEFT JOIN gateway_tokens gt ON gt.id = ws.owner_token_id JOIN gateway_consumers gc "
      "ON gc.id = gt.consumer_id WHERE gc.enabled = 1 AND gc.revoked_at IS NULL");
  if (!rows.ok()) return rows.error();
  // One instant for the whole selection, so every owner token is judged against the same time.
  TimePoint now = now_utc();
  std::vector<WebhookSubscription> out;
  for (const auto& r : *rows) {
    std::optional<std::string> expires;
    if (!r.is_null("owner_expires_at")) expires = r.text("owner_expires_at");
    std::optional<std::int64_t> revoked;
    if (!r.is_null("owner_revoked")) revoked = r.integer("owner_revoked");
    if (!load_webhook_owner_state(revoked, expires, now)) continue;
    // A null status passes as active; any other text than "active" drops the row.
    if (!r.is_null("sub_status") && r.text("sub_status") != std::optional<std::string>("active")) continue;
    auto id = r.text("id"), owner = r.text("owner_token_id"), url = r.text("url"), events = r.text("events"),
         mode = r.text("delivery_mode"), secret = r.text("hmac_secret"), consumer = r.text("owner_consumer_id");
    if (!id || !owner || !url || !events || !mode || !secret) continue;
    auto key = webhook_target_host(*url);
    if (!key || !consumer) continue;
    // Consent belongs to the pair of consumer and host, so it is looked up per row. A failed
    // query, a missing row and any state but "allowed" all leave the subscription out, without
    // failing the selection for the others.
    auto consent = db.query_one("SELECT state FROM gateway_egress_consent WHERE consumer_id = ? AND host = ?",
                                {*consumer, *key});
    if (!consent.ok() || !*consent ||
        (*consent)->text("state") != std::optional<std::string>("allowed"))
      continue;
    auto names = split_commas(*events);
    if (std::find(names.begin(), names.end(), event.event) == names.end()) continue;
    out.push_back({*id, *owner, *url, std::move(names), *mode, *secret});
  }
  // Only events about a meeting are scoped: "summary.completed" goes through this filter,
  // "job.completed" does not. It runs last, so a scope is looked up only for subscriptions that
  // passed every other test.
  if (webhook_resource_kind(event.event) == "meeting") {
    std::erase_if(out, [&](const WebhookSubscription& s) {
      return !scope_allows_meeting(meeting_scope_for_token(db, s.owner_token_id), event.resource_id);
    });
  }
  return out;
}

WebhookService::WebhookService(std::shared_ptr<EventBus> bus, WebhookServiceOptions options)
    : options_(std::move(options)), bus_(std::move(bus)) {
  // The runner and the subscription must exist before the threads start, because fan_out and
  // dispatch use them without a lock or a null check.
  runner_ = std::make_unique<DeliveryRunner>(options_.hooks, options_.delivery_threads, options_.clock);
  if (bus_) {
    sub_ = bus_->subscribe();
    fan_out_thread_ = std::thread([this] { fan_out(); });
  }
  dispatch_thread_ = std::thread([this] { dispatch_loop(); });
}

WebhookService::~WebhookService() { stop(); }

void WebhookService::stop() {
  {
    std::lock_guard lk(mu_);
    // A later call, such as the destructor's after an explicit stop, finds the dispatcher joined
    // and returns.
    if (stopping_ && !dispatch_thread_.joinable()) return;
    stopping_ = true;
  }
  {
    // Set under the mutex fan_out waits with, so the change cannot fall between its check of the
    // condition and its sleep and be missed.
    std::lock_guard lk(wake_->mu);
    wake_->halt = true;
  }
  wake_->cv.notify_all();
  if (sub_) sub_->cancel_notify();
  if (fan_out_thread_.joinable()) fan_out_thread_.join();
  {
    // Set only after the fan-out thread has been joined: from here on nothing adds to the queue,
    // so the dispatcher may take an empty queue as the end.
    std::lock_guard lk(mu_);
    fan_out_done_ = true;
  }
  cv_.notify_all();
  if (dispatch_thread_.joinable()) dispatch_thread_.join();
  // The dispatcher submits to the runner until it is joined, so the runner stops after it.
  runner_->stop();
  sub_.reset();
}

void WebhookService::fan_out() {
  for (;;) {
    BusReceive got = sub_->try_recv();
    if (got.kind == BusReceive::Kind::Empty) {
      {
        std::lock_guard lk(wake_->mu);
        if (wake_->halt) return;
        // Cleared before the callback is registered. Clearing it afterwards could erase a signal
        // that had just arrived and leave the thread asleep with an event waiting.
        wake_->ready = false;
      }
      sub_->notify_when_ready([wake = wake_] {
        {
          std::lock_guard g(wake->mu);
          wake->ready = true;
        }
        wake->cv.notify_all();
      });
      std::unique_lock lk(wake_->mu);
      wake_->cv.wait(lk, [&] { return wake_->ready || wake_->halt; });
      if (wake_->halt) return;
      continue;
    }
    if (got.kind == BusReceive::Kind::Lagged) {
      CV_WARN(kDispatchLog,
              "webhook fan-out: receiver lagged behind the event bus, dropped {} event(s) - some webhook subscribers "
              "may not have been notified",
              got.skipped);
      track_webhook_events_dropped(options_.hooks.usage, got.skipped);
      continue;
    }
    bool dropped = false;
    {
      std::lock_guard lk(mu_);
      // With 1024 events waiting the newest one is dropped and reading goes on, so a slow
      // dispatcher does not hold up the bus reader.
      if (queue_.size() >= kFanOutQueue) {
        dropped = true;
      } else {
        queue_.push_back(std::move(got.event));
      }
    }
    if (dropped) {
      track_webhook_events_dropped(options_.hooks.usage, 1);
    } else {
      cv_.notify_all();
    }
  }
}

void WebhookService::dispatch_loop() {
  for (;;) {
    GatewayEvent event;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || fan_out_done_ || (stopping_ && !bus_); });
      if (queue_.empty()) return;  // the fan-out ended and everything queued was handled
      // Taken out under the lock but dispatched after it is released, so fan_out can keep queueing
      // during the database queries.
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    dispatch(event);
  }
}

void WebhookService::dispatch(const GatewayEvent& event) {
  // Taken once per event, so all its deliveries start from the same allow-list.
  AllowList snapshot = allowlist_snapshot();
  if (!options_.hooks.door_open()) {
    CV_DEBUG(kDispatchLog, "webhook dispatch: egress disabled, skipping fan-out for {}", event.event);
    return;
  }
  auto subs = select_subscribers(*options_.hooks.db, event);
  if (!subs.ok()) {
    CV_ERROR(kDispatchLog, "webhook dispatch: failed to list subscribers for event {}: {}", event.event, subs.error().message);
    // Counts one lost event, however many subscriptions it would have reached.
    track_webhook_events_dropped(options_.hooks.usage, 1);
    return;
  }
  for (auto& s : *subs) runner_->submit(std::move(s), event, snapshot, options_.schedule);
}

}  // namespace corvane::gateway::webhooks
